/*
 * Pins the byte layouts of both saved records and how their decoders treat damaged input. The
 * layout tests compare the encoded bytes with literal arrays, then decode them again, so a change
 * made alike to writer and reader still fails. The other tests feed hand-built bytes to the
 * decoders to fix which oddities are accepted and which are refused. An Error converts to true
 * when it is set, so ASSERT_FALSE around an unmarshal call demands success.
 */
#include "engine/adapter/saved_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::adapter {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point At(int64_t unix_seconds) { return system_clock::time_point(seconds(unix_seconds)); }

// Joins the parts in order, so that a long expected record can be written field by field.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SavedBinaryTest, WritesFixedLayout) {
  struct Case {
    const char* name;
    SavedBinary value;
    Bytes want;
  };
  std::string long_content(300, 'x');
  Bytes long_bytes(long_content.begin(), long_content.end());
  const std::vector<Case> cases = {
      {"empty at epoch", {"", At(0), ""}, {0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}},
      {"content and etag",
       {"abc", At(0x0102030405), "W/\"e\""},
       {0x01, 0x03, 'a', 'b', 'c', 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x05, 'W', '/', '"', 'e', '"'}},
      // 300 needs two varint bytes: 0xAC 0x02.
      {"two-byte length",
       {long_content, At(1), ""},
       Concat({{0x01, 0xAC, 0x02}, long_bytes, {0, 0, 0, 0, 0, 0, 0, 1, 0x00}})},
      {"before epoch", {"", At(-1), ""}, {0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
      {"sub-second dropped",
       {"", At(5) + std::chrono::milliseconds(999), ""},
       {0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 5, 0x00}},
  };
  for (const auto& c : cases) {
    auto got = c.value.MarshalBinary();
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    SavedBinary back;
    ASSERT_FALSE(back.UnmarshalBinary(*got)) << c.name;
    EXPECT_EQ(back.Content, c.value.Content) << c.name;
    EXPECT_EQ(back.LastEtag, c.value.LastEtag) << c.name;
    // Only whole seconds are stored, so the expected time is floored too; the 5.999 second case
    // comes back as 5.
    EXPECT_EQ(back.LastUpdated, std::chrono::floor<seconds>(c.value.LastUpdated)) << c.name;
  }
}

TEST(SavedBinaryTest, ReadsAnyVersionAndIgnoresTrailingBytes) {
  SavedBinary v;
  // Version 2, content "z", second 9 and etag "e", then two bytes that belong to no field.
  ASSERT_FALSE(v.UnmarshalBinary({0x02, 0x01, 'z', 0, 0, 0, 0, 0, 0, 0, 9, 0x01, 'e', 0xAA, 0xBB}));
  EXPECT_EQ(v.Content, "z");
  EXPECT_EQ(v.LastUpdated, At(9));
  EXPECT_EQ(v.LastEtag, "e");
}

TEST(SavedBinaryTest, RefusesTruncatedAndOverlongData) {
  const Bytes good = {0x01, 0x02, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 7, 0x01, 'e'};
  // Every strict prefix of a valid record ends inside some field.
  for (size_t n = 0; n < good.size(); ++n) {
    // A fresh record for each cut, so nothing decoded from a longer prefix carries over.
    SavedBinary v;
    EXPECT_TRUE(v.UnmarshalBinary(Bytes(good.begin(), good.begin() + n))) << "cut at " << n;
  }
  struct Case {
    const char* name;
    Bytes data;
  };
  // The first length is nine varint bytes carrying 63 one bits, that is 2^63 - 1, with a single
  // byte of content behind it. The second has ten bytes that all announce another, so reading
  // stops before the eleventh. The third ends in a tenth byte of 2, one bit more than fits in 64.
  const std::vector<Case> bad = {
      // A huge declared length must fail as an early end, not allocate.
      {"length beyond data", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}},
      {"varint of 11 bytes", {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {"varint beyond 64 bits", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}},
  };
  for (const auto& c : bad) {
    SavedBinary v;
    EXPECT_TRUE(v.UnmarshalBinary(c.data)) << c.name;
  }
}

TEST(SavedBinaryTest, FarFutureSecondsDoNotOverflow) {
  SavedBinary v;
  // The seconds field is 2^63 - 1, the largest signed value, which the decoder has to clamp.
  ASSERT_FALSE(v.UnmarshalBinary({0x01, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
  // A wrapped conversion could land before the epoch; a clamped one stays after it.
  EXPECT_GT(v.LastUpdated, At(0));
}

// P and A dereference the parse result unchecked, so they are only for literals known to parse.
Prefix P(const char* text) { return *Prefix::Parse(text); }
IPAddr A(const char* text) { return *IPAddr::Parse(text); }

TEST(FakeIPMetadataTest, WritesFixedLayout) {
  struct Case {
    const char* name;
    FakeIPMetadata value;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {"all unset", {}, {0x00, 0x01, 0xFF, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x00}},
      {"v4 range only",
       {P("198.18.0.0/15"), {}, {}, {}},
       {0x00, 0x05, 0xC6, 0x12, 0x00, 0x00, 0x0F, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x00}},
      {"typical",
       {P("198.18.0.0/15"), P("fc00::/18"), A("198.18.0.7"), A("fc00::9")},
       Concat({{0x00, 0x05, 0xC6, 0x12, 0x00, 0x00, 0x0F},
               {0x00, 0x11, 0xFC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 18},
               {0x00, 0x04, 0xC6, 0x12, 0x00, 0x07},
               {0x00, 0x10, 0xFC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09}})},
  };
  for (const auto& c : cases) {
    auto got = c.value.MarshalBinary();
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    FakeIPMetadata back;
    ASSERT_FALSE(back.UnmarshalBinary(*got)) << c.name;
    EXPECT_EQ(back.Inet4Range.IsValid(), c.value.Inet4Range.IsValid()) << c.name;
    if (c.value.Inet4Range.IsValid()) {
      EXPECT_EQ(back.Inet4Range, c.value.Inet4Range) << c.name;
    }
    if (c.value.Inet6Range.IsValid()) {
      EXPECT_EQ(back.Inet6Range, c.value.Inet6Range) << c.name;
    }
    EXPECT_EQ(back.Inet4Current, c.value.Inet4Current) << c.name;
    EXPECT_EQ(back.Inet6Current, c.value.Inet6Current) << c.name;
  }
  // Four length fields of 2 bytes plus payloads of 5, 17, 4 and 16 bytes make 50.
  EXPECT_EQ(cases[2].want.size(), 50u);
}

TEST(FakeIPMetadataTest, ReadsBlockForms) {
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
    bool v4_range_set;
  };
  // The three blocks after the IPv4 range, all unset: the IPv6 range as FF and two empty
  // addresses. Each case can then vary the first block alone.
  const Bytes tail = {0x00, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x00};
  // A bad prefix length, or a lone length byte, leaves the range unset and decoding goes on. An
  // empty prefix block or a 3-byte address fails the record, as does a block that declares more
  // bytes than follow.
  const std::vector<Case> cases = {
      {"prefix length too long for v4 is unset", Concat({{0x00, 0x05, 10, 0, 0, 0, 33}, tail}), true, false},
      {"prefix without address is unset", Concat({{0x00, 0x01, 8}, tail}), true, false},
      {"empty prefix block", Concat({{0x00, 0x00}, tail}), false, false},
      {"address of 3 bytes", Concat({{0x00, 0x04, 10, 0, 0, 8}, tail}), false, false},
      {"cut after 3 bytes", {0x00, 0x05, 0xC6}, false, false},
      {"block longer than data", {0x00, 0xFF, 0x01}, false, false},
      {"trailing bytes ignored", Concat({{0x00, 0x05, 10, 0, 0, 0, 8}, tail, {0xDE, 0xAD}}), true, true},
  };
  for (const auto& c : cases) {
    FakeIPMetadata v;
    Error err = v.UnmarshalBinary(c.data);
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.Text();
    // The range is compared only after success, since a failed decode may stop before or after
    // setting it.
    if (c.ok) {
      EXPECT_EQ(v.Inet4Range.IsValid(), c.v4_range_set) << c.name;
    }
  }
  FakeIPMetadata v;
  // Checks the text as well, so that the failure is known to come from the empty block and not
  // from data running out.
  EXPECT_EQ(v.UnmarshalBinary(Concat({{0x00, 0x00}, tail})).Text(), "unexpected slice size");
}

TEST(FakeIPMetadataTest, CurrentV6WithZoneRoundTrips) {
  FakeIPMetadata v;
  v.Inet6Current = A("fe80::1%1");
  auto bytes = v.MarshalBinary();
  ASSERT_TRUE(bytes.ok());
  // A record with nothing set takes 10 bytes and the bare IPv6 address adds 16, so anything above
  // 26 is the zone text.
  ASSERT_GT(bytes->size(), 10u + 16u);
  FakeIPMetadata back;
  ASSERT_FALSE(back.UnmarshalBinary(*bytes));
  EXPECT_EQ(back.Inet6Current, v.Inet6Current);
}

}  // namespace
}  // namespace corvane::adapter
