/*
 * Exercises the message codec and the record-data helpers on records parsed from zone-file text
 * and on packets assembled byte by byte. Text goes through FromText into an RR, records are
 * gathered into a Message that is packed, unpacked or truncated, and OurText turns an RR back into
 * text for comparison. Fixture feeds both the round-trip test and the padding and hint test, which
 * pick its records by position. The hand-made packets are built with Header and Cat, so every
 * offset in them can be counted.
 */
#include "engine/protocol/dns/message.h"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/protocol/dns/rdata.h"

namespace corvane::dns {
namespace {

// The DNS library is an independent reader and writer of the same wire form:
// what we pack it must read record for record, and what it packs (with its own
// compression) we must read.
std::string LdnsText(const ldns_rr* rr) {
  // The text is allocated by ldns and ends in a newline, so it is copied, released with free and
  // then trimmed. A null result becomes an empty string, and free accepts null.
  char* s = ldns_rr2str_fmt(ldns_output_format_nocomments, rr);
  std::string out = s != nullptr ? s : "";
  std::free(s);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Packs the record on its own and has ldns parse and print it. A failure is returned as text as
// well, so the caller's comparison fails and shows the reason.
std::string OurText(const RR& rr) {
  auto wire = PackRR(rr);
  if (!wire.ok()) return "pack error: " + wire.error().Text();
  ldns_rr* parsed = nullptr;
  size_t pos = 0;
  // The section matters: for a question ldns would stop after the class, while any other section
  // makes it read the TTL and data too.
  if (ldns_wire2rr(&parsed, wire->data(), wire->size(), &pos, LDNS_SECTION_ANSWER) != LDNS_STATUS_OK) {
    return "ldns cannot read";
  }
  std::string text = LdnsText(parsed);
  ldns_rr_free(parsed);
  return text;
}

// Builds an RR by letting ldns parse the text and write the wire form, which UnpackRR then reads.
// The checks are EXPECT because ASSERT cannot be used in a function that returns a value; a record
// that does not unpack yields an empty RR. The result owns its name and data, so raw can be freed
// before it is returned.
RR FromText(const std::string& text) {
  ldns_rr* rr = nullptr;
  EXPECT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
  uint8_t* raw = nullptr;
  size_t size = 0;
  EXPECT_EQ(ldns_rr2wire(&raw, rr, LDNS_SECTION_ANSWER, &size), LDNS_STATUS_OK);
  auto parsed = UnpackRR(std::span<const uint8_t>(raw, size));
  std::free(raw);
  ldns_rr_free(rr);
  EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error().Text();
  return parsed.ok() ? *parsed : RR{};
}

// The order of the records is relied on elsewhere: answer[1] is an A record, answer[6] the HTTPS
// record, ns[0] the SOA, ns[1] the NS, and the OPT is the last additional record. Add new records
// without shifting these.
Message Fixture() {
  Message m;
  m.id = 0xBEEF;
  m.response = true;
  m.recursion_desired = true;
  m.recursion_available = true;
  m.authenticated_data = true;
  m.rcode = kRcodeSuccess;
  m.question.push_back({"www.example.com.", kTypeA, kClassINET});
  for (const char* text : {
           "www.example.com. 300 IN CNAME web.example.com.",
           "web.example.com. 300 IN A 192.0.2.1",
           "web.example.com. 300 IN A 192.0.2.2",
           "web.example.com. 60 IN AAAA 2001:db8::1",
           "example.com. 60 IN MX 10 mail.example.com.",
           "example.com. 60 IN TXT \"v=spf1 -all\" \"second\"",
           "example.com. 60 IN HTTPS 1 . alpn=h2 ipv4hint=192.0.2.7,192.0.2.8 ipv6hint=2001:db8::7",
       }) {
    m.answer.push_back(FromText(text));
  }
  m.ns.push_back(
      FromText("example.com. 900 IN SOA ns1.example.com. admin.example.com. 7 3600 600 86400 120"));
  m.ns.push_back(FromText("example.com. 900 IN NS ns1.example.com."));
  m.extra.push_back(FromText("ns1.example.com. 900 IN A 192.0.2.53"));
  RR opt = NewOpt(1232, true);
  SetEDNSOptions(opt, {ClientSubnetOption(*Prefix::Parse("198.51.100.0/24"))});
  m.extra.push_back(opt);
  return m;
}

TEST(MessageTest, PacksAndUnpacksWithAndWithoutCompression) {
  const Message original = Fixture();
  // Indexed by the compress flag: lengths[0] is the plain size, lengths[1] the compressed one.
  size_t lengths[2] = {};
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    Message m = original;
    m.compress = compress;
    auto wire = m.Pack();
    ASSERT_TRUE(wire.ok()) << wire.error().Text();
    EXPECT_EQ(m.PackedLength(), wire->size());
    lengths[compress] = wire->size();

    auto back = Unpack(*wire);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    // Message equality includes the compress flag, so the result is compared with original, whose
    // flag is still false, and not with m, whose flag is true in the second pass.
    EXPECT_EQ(*back, original);

    ldns_pkt* pkt = nullptr;
    ASSERT_EQ(ldns_wire2pkt(&pkt, wire->data(), wire->size()), LDNS_STATUS_OK);
    EXPECT_EQ(ldns_pkt_id(pkt), 0xBEEF);
    EXPECT_TRUE(ldns_pkt_ad(pkt));
    ASSERT_EQ(ldns_pkt_ancount(pkt), original.answer.size());
    for (size_t i = 0; i < original.answer.size(); ++i) {
      // The left side was expanded by ldns from the whole packet, the right side comes from the
      // record packed alone; both are printed by ldns, so only a difference in content can show.
      EXPECT_EQ(LdnsText(ldns_rr_list_rr(ldns_pkt_answer(pkt), i)), OurText(original.answer[i]));
    }
    ASSERT_EQ(ldns_pkt_nscount(pkt), original.ns.size());
    EXPECT_EQ(LdnsText(ldns_rr_list_rr(ldns_pkt_authority(pkt), 0)), OurText(original.ns[0]));
    // ldns moves the OPT record out of the additional section into fields of the packet, so its
    // payload size and DO bit are read from there.
    EXPECT_EQ(ldns_pkt_edns_udp_size(pkt), 1232);
    EXPECT_TRUE(ldns_pkt_edns_do(pkt));
    ldns_pkt_free(pkt);
  }
  // Every owner and the SOA, MX and NS targets share "example.com.".
  EXPECT_LT(lengths[1] + 100, lengths[0]);
}

TEST(MessageTest, ReadsTheLibrarysCompressedPacket) {
  ldns_pkt* pkt = nullptr;
  ASSERT_EQ(ldns_pkt_query_new_frm_str(&pkt, "a.example.org.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD),
            LDNS_STATUS_OK);
  ldns_pkt_set_qr(pkt, true);
  ldns_pkt_set_id(pkt, 77);
  // Written with tabs exactly as ldns prints records, so the same strings serve as input here and
  // as the expected output of OurText below.
  std::vector<std::string> texts = {"a.example.org.\t30\tIN\tCNAME\tb.example.org.",
                                    "b.example.org.\t30\tIN\tA\t203.0.113.5",
                                    "example.org.\t30\tIN\tSOA\tns.example.org. h.example.org. 1 2 3 4 5"};
  for (size_t i = 0; i < texts.size(); ++i) {
    ldns_rr* rr = nullptr;
    ASSERT_EQ(ldns_rr_new_frm_str(&rr, texts[i].c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK);
    // The packet takes ownership of rr, which is why only the packet is freed later. The first two
    // records are answers, the SOA goes to the authority section.
    ldns_pkt_push_rr(pkt, i < 2 ? LDNS_SECTION_ANSWER : LDNS_SECTION_AUTHORITY, rr);
  }
  uint8_t* raw = nullptr;
  size_t size = 0;
  ASSERT_EQ(ldns_pkt2wire(&raw, pkt, &size), LDNS_STATUS_OK);
  std::vector<uint8_t> wire(raw, raw + size);
  std::free(raw);
  ldns_pkt_free(pkt);

  auto m = Unpack(wire);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->id, 77);
  ASSERT_EQ(m->question.size(), 1u);
  EXPECT_EQ(m->question[0].name, "a.example.org.");
  ASSERT_EQ(m->answer.size(), 2u);
  EXPECT_EQ(OurText(m->answer[0]), texts[0]);
  EXPECT_EQ(OurText(m->answer[1]), texts[1]);
  ASSERT_EQ(m->ns.size(), 1u);
  EXPECT_EQ(OurText(m->ns[0]), texts[2]);
  EXPECT_EQ(SOAMinimum(m->ns[0]), 5u);
}

// A 12-byte header with ID 1 and flags 0x8180 (QR, RD and RA), the four counts in network byte
// order. The first question therefore starts at offset 12, the target of the pointer bytes 0xC0,
// 12 below.
std::vector<uint8_t> Header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  return {0,
          1,
          0x81,
          0x80,
          uint8_t(qd >> 8),
          uint8_t(qd),
          uint8_t(an >> 8),
          uint8_t(an),
          uint8_t(ns >> 8),
          uint8_t(ns),
          uint8_t(ar >> 8),
          uint8_t(ar)};
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MessageTest, UnpackRefusesMalformedInput) {
  const std::vector<uint8_t> q = {1, 'a', 0, 0, 1, 0, 1};  // a. IN A
  std::vector<uint8_t> long_name;
  // Five labels of 63 bytes are each legal, but with their length bytes and the root they make 5 *
  // 64 + 1 = 321 octets, so only the total length is wrong.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'x');
  }
  long_name.push_back(0);
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
  };
  // Each packet is meant to break one rule. The forward pointer aims at offset 20, where a zero
  // byte would read as a valid root name, so only its direction is at fault. In the loop the first
  // question takes offsets 12 to 17 and points to 18, where the second points back to 12. The cut
  // OPT has three data bytes, one short of an option's code and length.
  const std::vector<Case> cases = {
      {"header cut", {0, 1, 0, 0, 0, 1}},
      {"question missing", Header(1, 0)},
      {"question type cut", Cat(Header(1, 0), {1, 'a', 0, 0})},
      {"label past the end", Cat(Header(1, 0), {9, 'a', 'b'})},
      {"pointer to itself", Cat(Header(1, 0), {0xC0, 12, 0, 1, 0, 1})},
      {"pointer forward", Cat(Header(1, 0), {0xC0, 20, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"pointer loop", Cat(Header(2, 0), {0xC0, 18, 0, 1, 0, 1, 0xC0, 12, 0, 1, 0, 1})},
      {"extended label type", Cat(Header(1, 0), {0x41, 'a', 0, 0, 1, 0, 1})},
      {"name over 255 octets", Cat(Header(1, 0), Cat(long_name, {0, 1, 0, 1}))},
      {"answers announced, none sent", Cat(Header(1, 0xFFFF), q)},
      {"rdata past the end", Cat(Cat(Header(1, 1), q), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2})},
      {"A of five bytes", Cat(Cat(Header(1, 1), q), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5})},
      {"CNAME target past its data", Cat(Cat(Header(1, 1), q), {0, 0, 5, 0, 1, 0, 0, 0, 1, 0, 2, 3, 'a'})},
      {"OPT option cut", Cat(Cat(Header(1, 0, 0, 1), q), {0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 3, 0, 8, 0})},
  };
  for (const auto& c : cases) {
    auto m = Unpack(c.wire);
    EXPECT_FALSE(m.ok()) << c.what;
  }
  // A pointer back to an earlier name is fine, bytes after the message are ignored.
  auto ok = Unpack(Cat(Cat(Header(2, 0), q), {0xC0, 12, 0, 28, 0, 1, 0xFF, 0xFF}));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  // The second question's name is only the pointer 0xC0, 12, which leads to the first question's
  // name right after the header.
  EXPECT_EQ(ok->question[1].name, "a.");
  EXPECT_EQ(ok->question[1].type, kTypeAAAA);
}

TEST(MessageTest, NamesKeepEveryByteThroughTextForm) {
  // Labels holding dots, blanks, backslashes and non-printing bytes come
  // back as escapes and pack to the same bytes.
  const std::vector<uint8_t> labels = {3, 'a', '.', 'b', 4, ' ', '\\', 0, 0xFF, 3, 'C', 'o', 'M', 0};
  auto m = Unpack(Cat(Cat(Header(1, 0), labels), {0, 1, 0, 1}));
  ASSERT_TRUE(m.ok()) << m.error().Text();
  // The dot inside a label becomes "\.", the blank "\032", the backslash "\\", and the bytes 0 and
  // 255 "\000" and "\255"; letter case is kept.
  EXPECT_EQ(m->question[0].name, "a\\.b.\\032\\\\\\000\\255.CoM.");
  auto wire = NameToWire(m->question[0].name);
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(*wire, labels);

  struct Case {
    std::string name;
    bool ok;
  };
  // The refused names have an empty label, a label of 64 bytes, a backslash with nothing after it,
  // or an escape above 255, the largest byte value.
  const std::vector<Case> cases = {
      {"example.com", true},
      {"example.com.", true},
      {".", true},
      {"", true},
      {"a..b.", false},
      {".a.", false},
      {std::string(63, 'x') + ".", true},
      {std::string(64, 'x') + ".", false},
      {"a\\", false},
      {"\\256.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NameToWire(c.name).ok(), c.ok) << c.name;
  std::string long_name;
  for (int i = 0; i < 4; ++i) long_name += std::string(62, 'x') + ".";
  EXPECT_TRUE(NameToWire(long_name).ok());  // 4 * 63 + 1 = 253 octets
  // The extra label adds 4 octets, giving 257, over the limit of 255.
  EXPECT_FALSE(NameToWire(long_name + "abc.").ok());

  EXPECT_EQ(Fqdn("example.com"), "example.com.");
  EXPECT_EQ(Fqdn("example.com."), "example.com.");
  // The final dot here is escaped and belongs to the label, so the name still lacks its root dot
  // and gets one.
  EXPECT_EQ(Fqdn("a\\."), "a\\..");
  EXPECT_EQ(FqdnToDomain("example.com."), "example.com");
}

// Makes records of equal size, so the cut can be computed. With the owner compressed to a pointer
// one takes 2 + 10 + 41 = 53 bytes; after 12 header and 17 question bytes, nine fit in 512 (29 +
// 477 = 506) and a tenth does not.
Message BigAnswer(int records) {
  Message m;
  m.id = 9;
  m.response = true;
  m.question.push_back({"big.example.", kTypeTXT, kClassINET});
  for (int i = 0; i < records; ++i) {
    RR rr;
    rr.name = "big.example.";
    rr.type = kTypeTXT;
    rr.ttl = 60;
    rr.rdata.push_back(40);
    rr.rdata.insert(rr.rdata.end(), 40, static_cast<uint8_t>('a' + i % 26));
    m.answer.push_back(rr);
  }
  return m;
}

TEST(MessageTest, TruncateKeepsQuestionAndOpt) {
  struct Case {
    const char* what;
    int records;
    bool with_opt;
    bool with_extra;
    size_t limit;
    bool truncated;
    std::string opt_owner = ".";
  };
  const std::vector<Case> cases = {
      {"fits", 5, true, false, 512, false},
      {"answers cut", 40, false, false, 512, true},
      {"answers cut, OPT kept", 40, true, false, 512, true},
      {"larger limit", 40, true, false, 1232, true},
      {"only additional records dropped", 5, true, true, 512, false},
      // A peer's OPT may come with a name: the room kept for it counts the name.
      {"OPT with a long owner", 40, true, false, 512, true,
       std::string(60, 'o') + "." + std::string(60, 'p') + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Message m = BigAnswer(c.records);
    if (c.with_extra) {
      // These go in before the OPT, so keeping only a leading run of additional records would lose
      // it.
      for (int i = 0; i < 30; ++i) m.extra.push_back(BigAnswer(1).answer[0]);
    }
    if (c.with_opt) {
      m.extra.push_back(NewOpt(c.limit));
      m.extra.back().name = c.opt_owner;
    }
    const size_t answers = m.answer.size();
    Truncate(m, c.limit);
    size_t len = m.PackedLength();
    // PackedLength gives 0 for a message that cannot be packed, which would otherwise pass the
    // limit check below.
    EXPECT_GT(len, 0u);
    EXPECT_LE(len, c.limit);
    EXPECT_EQ(m.truncated, c.truncated);
    ASSERT_EQ(m.question.size(), 1u);
    EXPECT_EQ(FindOpt(m) != nullptr, c.with_opt);
    if (c.with_opt) {
      EXPECT_EQ(m.extra.back().type, kTypeOPT);
    }
    if (c.truncated) {
      EXPECT_LT(m.answer.size(), answers);
      // The next record would not have fitted.
      Message more = m;
      // The added record is as long as the dropped ones, whatever its letter, so it measures
      // whether one more would have fitted.
      more.answer.push_back(BigAnswer(1).answer[0]);
      EXPECT_GT(more.PackedLength(), c.limit);
    } else {
      EXPECT_EQ(m.answer.size(), answers);
    }
    auto back = Unpack(*m.Pack());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->answer.size(), m.answer.size());
  }
}

TEST(RdataTest, ClientSubnetOption) {
  struct Case {
    std::string prefix;
    std::vector<uint8_t> data;
    std::string parsed;
  };
  // The data is a two-byte family (1 for IPv4, 2 for IPv6), the source prefix length, a scope
  // length of 0, and only as many address bytes as the prefix needs: 3 for /24, 7 for /56, none
  // for /0. Host bits such as the final 77 under /24 are gone after parsing.
  const std::vector<Case> cases = {
      {"198.51.100.77/24", {0, 1, 24, 0, 198, 51, 100}, "198.51.100.0/24"},
      {"198.51.100.77/32", {0, 1, 32, 0, 198, 51, 100, 77}, "198.51.100.77/32"},
      {"10.1.2.3/0", {0, 1, 0, 0}, "0.0.0.0/0"},
      {"2001:db8:aa:bbff::1/56",
       {0, 2, 56, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0xaa, 0xbb},
       "2001:db8:aa:bb00::/56"},
  };
  for (const auto& c : cases) {
    auto o = ClientSubnetOption(*Prefix::Parse(c.prefix));
    EXPECT_EQ(o.code, kEDNSClientSubnet);
    EXPECT_EQ(o.data, c.data) << c.prefix;
    auto p = ParseClientSubnet(o);
    ASSERT_TRUE(p.ok()) << c.prefix;
    EXPECT_EQ(p->String(), c.parsed);
  }
  // In order: no scope byte, an unknown family, 33 bits for an IPv4 address, and two address bytes
  // where /24 needs three.
  for (const auto& bad : std::vector<std::vector<uint8_t>>{
           {0, 1, 24}, {0, 3, 8, 0, 1}, {0, 1, 33, 0, 1, 2, 3, 4, 5}, {0, 1, 24, 0, 1, 2}}) {
    EXPECT_FALSE(ParseClientSubnet({kEDNSClientSubnet, bad}).ok());
  }
}

TEST(RdataTest, PaddingHintsAndSOA) {
  Message m = Fixture();
  RR& opt = m.extra.back();
  auto options = *ParseEDNSOptions(opt.rdata);
  // Padding is placed before and after the subnet option, once with data and once empty, so
  // stripping must remove every occurrence and keep what lies between.
  options.insert(options.begin(), EDNSOption{kEDNSPadding, std::vector<uint8_t>(20, 0)});
  options.push_back({kEDNSPadding, {}});
  SetEDNSOptions(opt, options);
  StripPadding(m);
  auto left = *ParseEDNSOptions(FindOpt(m)->rdata);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].code, kEDNSClientSubnet);

  // A copy, so removing parameters below leaves the message's own record alone.
  RR https = m.answer[6];
  auto hints = SVCBHints(https);
  ASSERT_EQ(hints.size(), 3u);
  EXPECT_EQ(hints[0].String(), "192.0.2.7");
  EXPECT_EQ(hints[2].String(), "2001:db8::7");
  RemoveSVCBParam(https, kSVCBIPv6Hint);
  EXPECT_EQ(SVCBHints(https).size(), 2u);
  // Removing one parameter must leave the priority, the target and the other parameters as they
  // were.
  EXPECT_EQ(OurText(https), "example.com.\t60\tIN\tHTTPS\t1 . alpn=h2 ipv4hint=192.0.2.7,192.0.2.8");
  RemoveSVCBParam(https, kSVCBIPv4Hint);
  EXPECT_TRUE(SVCBHints(https).empty());

  EXPECT_EQ(SOAMinimum(m.ns[0]), 120u);
  // An NS record has no minimum field, so the result is empty and not zero.
  EXPECT_EQ(SOAMinimum(m.ns[1]), std::nullopt);
  EXPECT_EQ(RecordAddress(m.answer[1])->String(), "192.0.2.1");
  // An IPv4-mapped address must stay an IPv6 address through the record and not come back as
  // 1.2.3.4.
  EXPECT_EQ(RecordAddress(AddressRecord("x.", *IPAddr::Parse("::ffff:1.2.3.4"), 5))->String(),
            "::ffff:1.2.3.4");
}

}  // namespace
}  // namespace corvane::dns
