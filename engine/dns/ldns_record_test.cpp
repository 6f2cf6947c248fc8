/*
 * Checks the record wrapper and the name tables against literal expected values. Records go from
 * text to wire bytes and back, and must keep the same presentation at each stage. One record is
 * also compared byte by byte, and malformed text, malformed wire data and empty records must be
 * refused. The name tables are looked up in both directions, including names and codes they do not
 * hold.
 */
#include "engine/dns/ldns_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::dns {
namespace {

TEST(RecordTest, TextRoundTripsThroughWire) {
  struct Case {
    std::string in;
    std::string text;
  };
  // Inputs separate fields with single spaces while the expected text has tabs, except inside the
  // data, as in "10 mail.example.com.". The AAAA owner lacks its final dot and gains one, because
  // FromText completes relative names from the root.
  const std::vector<Case> cases = {
      {"example.com. 300 IN A 192.0.2.1", "example.com.\t300\tIN\tA\t192.0.2.1"},
      {"example.com 60 IN AAAA 2001:db8::1", "example.com.\t60\tIN\tAAAA\t2001:db8::1"},
      {"www.example.com. 10 IN CNAME example.com.", "www.example.com.\t10\tIN\tCNAME\texample.com."},
      {"example.com. 3600 IN TXT \"hello world\"", "example.com.\t3600\tIN\tTXT\t\"hello world\""},
      {"example.com. 5 IN MX 10 mail.example.com.", "example.com.\t5\tIN\tMX\t10 mail.example.com."},
      {"example.com. 5 IN HTTPS 1 . alpn=h2,h3", "example.com.\t5\tIN\tHTTPS\t1 . alpn=h2,h3"},
      {"example.com. 5 IN CAA 0 issue \"ca.example\"", "example.com.\t5\tIN\tCAA\t0 issue \"ca.example\""},
      {"*.example.com. 5 IN A 192.0.2.9", "*.example.com.\t5\tIN\tA\t192.0.2.9"},
  };
  for (const auto& c : cases) {
    auto r = Record::FromText(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->Text(), c.text);
    auto wire = r->Wire();
    ASSERT_TRUE(wire.ok()) << c.in;
    auto back = Record::FromWire(*wire);
    ASSERT_TRUE(back.ok()) << c.in;
    EXPECT_EQ(back->Text(), c.text);
    // Equality also covers the TTL, so a TTL lost on the wire would fail here.
    EXPECT_TRUE(*back == *r);
    // The copy and its source are both destroyed when the iteration ends, so they need separate
    // handles; a shared one would be freed twice.
    Record copy = *back;
    EXPECT_EQ(copy.Text(), c.text);
  }
}

TEST(RecordTest, WireIsUncompressedAndExact) {
  auto r = Record::FromText("a.b. 1 IN A 10.0.0.1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Owner(), "a.b.");
  EXPECT_EQ(r->Type(), 1);
  EXPECT_EQ(r->Class(), 1);
  EXPECT_EQ(r->TTL(), 1u);
  auto wire = r->Wire();
  ASSERT_TRUE(wire.ok());
  // In order: owner a.b. as length-prefixed labels with a closing zero (5 bytes), type 1, class 1,
  // TTL 1 in four bytes, data length 4, then the address. That makes 5 + 2 + 2 + 4 + 2 + 4 = 19
  // bytes.
  const std::vector<uint8_t> want = {1, 'a', 1, 'b', 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 10, 0, 0, 1};
  EXPECT_EQ(*wire, want);
}

TEST(RecordTest, RefusesMalformedInput) {
  for (const char* text : {"", "example.com. 300 IN A not-an-address", "example.com. 300 IN BOGUS x"}) {
    EXPECT_FALSE(Record::FromText(text).ok()) << text;
  }
  // The second entry announces four bytes of data but holds one, so the parser must check the
  // length against what is left.
  const std::vector<std::vector<uint8_t>> wires = {
      {0x69, 0xB7, 0x1D},                             // "abcd" in Base64
      {1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 10},  // rdata cut short
  };
  for (const auto& w : wires) EXPECT_FALSE(Record::FromWire(w).ok());
  EXPECT_FALSE(Record().Wire().ok());
  EXPECT_EQ(Record().Text(), "");
}

TEST(NameTablesTest, TypesAndRcodes) {
  EXPECT_EQ(RRTypeFromName("AAAA"), std::optional<uint16_t>(28));
  EXPECT_EQ(RRTypeFromName("HTTPS"), std::optional<uint16_t>(65));
  // Lookup is exact: lower case, the numeric form, an empty name and a trailing space all miss.
  for (const char* bad : {"aaaa", "TYPE28", "", "A "}) EXPECT_FALSE(RRTypeFromName(bad)) << bad;
  EXPECT_EQ(RRTypeName(1), "A");
  EXPECT_EQ(RRTypeName(65), "HTTPS");
  EXPECT_EQ(RRTypeName(65280), "");

  struct Case {
    const char* name;
    int code;
  };
  // Each pair must hold in both directions. NOTIMPL is tested apart because it reads as 4, but 4
  // is written as NOTIMP.
  for (const Case& c : std::vector<Case>{{"NOERROR", 0},
                                         {"NOTIMP", 4},
                                         {"REFUSED", 5},
                                         {"DSOTYPENI", 11},
                                         {"BADSIG", 16},
                                         {"BADCOOKIE", 23}}) {
    EXPECT_EQ(RcodeFromName(c.name), c.code) << c.name;
    EXPECT_EQ(RcodeName(c.code), c.name);
  }
  EXPECT_EQ(RcodeFromName("NOTIMPL"), 4);
  EXPECT_FALSE(RcodeFromName("refused"));
  // 12 lies in the gap between 11 and 16, so it has no name.
  EXPECT_EQ(RcodeName(12), "");
}

}  // namespace
}  // namespace corvane::dns
