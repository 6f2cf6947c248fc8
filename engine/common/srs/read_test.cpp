/*
 * Builds binary rule-set files in memory, byte by byte, and checks what Read makes of them: the
 * decoded options on success, the exact error text on refusal. The helpers stack up: Uvarint,
 * Words and TrieBytes write pieces of a body, and File compresses the finished body behind the
 * plain header. Other tests skip the file layer and query the domain, AdGuard and address matchers
 * directly. The same matchers also supply the arrays and ranges that the file tests serialize, so
 * a change to their layout shows up in both places.
 */
#include "engine/common/srs/read.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "engine/common/srs/domain_set.h"
#include "engine/common/srs/ip_set.h"

namespace corvane::srs {
namespace {

// compressBound gives the worst-case size to allocate; compress then overwrites n with the length
// it really wrote, and the resize drops the unused tail.
std::string Deflate(const std::string& body) {
  uLongf n = compressBound(uLong(body.size()));
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(body.data()),
           uLong(body.size()));
  out.resize(n);
  return out;
}

// The magic and the version byte stay outside the zlib stream, so a version can be refused before
// any inflating: the four bytes "SRS\x05" give the version error, not an EOF.
std::string File(const std::string& body, uint8_t version = 1) {
  return std::string("SRS") + char(version) + Deflate(body);
}

// Seven bits per byte, lowest group first, with the high bit set while more follow. 300 becomes
// 0xAC 0x02: the low seven bits 0x2C plus 0x80, then 300 >> 7 = 2. Zero still yields one byte.
std::string Uvarint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(char(v | 0x80));
    v >>= 7;
  }
  s.push_back(char(v));
  return s;
}

// The count is a varint, but each word takes eight bytes, most significant first: the word 2 is
// seven zero bytes, then 0x02.
std::string Words(const std::vector<uint64_t>& words) {
  std::string s = Uvarint(words.size());
  for (uint64_t w : words) {
    for (int i = 7; i >= 0; --i) s.push_back(char(w >> (8 * i)));
  }
  return s;
}

// The order is fixed by the format: a leading byte, the leaf bitmap, the label bitmap, then the
// length-prefixed labels.
std::string TrieBytes(const SuccinctSet& set) {
  return std::string(1, '\0') + Words(set.leaves()) + Words(set.label_bitmap()) +
         Uvarint(set.labels().size()) + set.labels();
}

// One rule: default, a network item, final.
const std::string kNetworkRule =
    std::string("\x00\x01", 2) + Uvarint(1) + Uvarint(3) + "udp" + std::string("\xff\x00", 2);

TEST(SrsRead, HandWrittenFiles) {
  {
    auto r = Read(File(Uvarint(1) + kNetworkRule), false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->version, 1);
    ASSERT_EQ(r->options.rules.size(), 1u);
    EXPECT_EQ(r->options.rules[0].default_options.network, std::vector<std::string>{"udp"});
    EXPECT_FALSE(r->options.rules[0].default_options.invert);
  }
  {
    // Codes 19 and 20 carry nothing; logical "or" of two, inverted; trailing bytes unread.
    std::string member = std::string("\x00\x13\x14\xff\x01", 5);
    // Literals holding a zero byte need the explicit length, or the string would end at that byte.
    // The "\x01" after kNetworkRule is the invert flag of the outer logical rule; the member
    // before it has already closed with its own \xff\x00.
    std::string body =
        Uvarint(1) + std::string("\x01\x01", 2) + Uvarint(2) + member + kNetworkRule + "\x01" + "junk";
    auto r = Read(File(body, 0), false);
    ASSERT_TRUE(r) << r.error().Text();
    const auto& l = r->options.rules[0].logical_options;
    EXPECT_EQ(l.mode, "or");
    EXPECT_TRUE(l.invert);
    ASSERT_EQ(l.rules.size(), 2u);
    EXPECT_TRUE(l.rules[0].default_options.network_is_expensive);
    EXPECT_TRUE(l.rules[0].default_options.network_is_constrained);
    EXPECT_TRUE(l.rules[0].default_options.invert);
    EXPECT_FALSE(r->Upgrade()) << "version 0 is read but not loaded";
  }
  {
    // An address-range set and a domain set, restored to their lists.
    IPSetBuilder b;
    b.AddPrefix(*Prefix::Parse("10.0.0.0/8"));
    b.AddPrefix(*Prefix::Parse("2001:db8::/32"));
    IPSet set = b.Build();
    std::string ranges = std::string("\x01", 1);
    // The count covers ranges of both families together, and is a fixed eight-byte big-endian
    // number, unlike the varint counts elsewhere.
    uint64_t count = set.V4().size() + set.V6().size();
    for (int i = 7; i >= 0; --i) ranges.push_back(char(count >> (8 * i)));
    // The length prefix, 4 or 16, is what tells the two address families apart.
    auto addr = [](const IPAddr& a) {
      std::string raw;
      if (a.Is4()) {
        auto bytes = ToAsio(a).to_v4().to_bytes();
        raw.assign(bytes.begin(), bytes.end());
      } else {
        auto bytes = ToAsio(a).to_v6().to_bytes();
        raw.assign(bytes.begin(), bytes.end());
      }
      return Uvarint(raw.size()) + raw;
    };
    for (auto [f, t] : set.V4()) ranges += addr(V4Addr(f)) + addr(V4Addr(t));
    for (auto [f, t] : set.V6()) ranges += addr(V6Addr(f)) + addr(V6Addr(t));
    auto domains = DomainMatcher::Build({"a.example"}, {".b.example", "c.example"});
    std::string body = Uvarint(1) + std::string("\x00\x06", 2) + ranges + "\x02" + TrieBytes(domains.set()) +
                       std::string("\xff\x00", 2);
    auto r = Read(File(body), true);
    ASSERT_TRUE(r) << r.error().Text();
    const auto& d = r->options.rules[0].default_options;
    EXPECT_EQ(d.ip_cidr, (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32"}));
    EXPECT_EQ(d.domain, std::vector<std::string>{"a.example"});
    EXPECT_EQ(d.domain_suffix, (std::vector<std::string>{".b.example", "c.example"}));
    ASSERT_TRUE(d.ip_set);
    // The option holds the matcher through a type-erased pointer, so the cast is right only while
    // the reader stores an IPSet there.
    EXPECT_TRUE(std::static_pointer_cast<const IPSet>(d.ip_set)->Contains(*IPAddr::Parse("10.9.9.9")));
  }
}

TEST(SrsRead, Refusals) {
  std::string deep;
  // Each round opens an "and" rule with a single member, so 70 rounds go past kMaxLogicalNesting,
  // which is 64.
  for (int i = 0; i < 70; ++i) deep += std::string("\x01\x00", 2) + Uvarint(1);
  SuccinctSet good = SuccinctSet::Build({"ab", "b"});
  std::vector<uint64_t> bad_bitmap = good.label_bitmap();
  // A zero bit is an edge and a one bit closes a node. The root has the edges "a" and "b", so its
  // bits are 0, 0, 1; flipping bit 1 closes it after the first edge.
  bad_bitmap[0] ^= 0x2;  // one edge fewer than there are labels
  std::string bad_trie = std::string(1, '\0') + Words(good.leaves()) + Words(bad_bitmap) +
                         Uvarint(good.labels().size()) + good.labels();
  // An empty error selects the looser check in the loop below.
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  } cases[] = {
      {"bad magic", "SRX\x01", "invalid Corvane rule-set file"},
      {"two bytes", "SR", "unexpected EOF"},
      {"no compressed body", std::string("SRS\x01", 4), "unexpected EOF"},
      {"version 5", "SRS\x05", "unsupported version: 5"},
      {"not zlib", "SRS\x01xxxx", "zlib: incorrect header check"},
      {"unknown item after 2", File(Uvarint(1) + std::string("\x00\x02", 2) + TrieBytes(good) + "\x17"),
       "read rule[0]: unknown rule item type: 23, last type: 2"},
      {"unknown rule type", File(Uvarint(1) + "\x07"), "read rule[0]: unknown rule type: 7"},
      {"unknown mode", File(Uvarint(1) + "\x01\x02"), "read rule[0]: unknown logical mode: 2"},
      {"nested member failure",
       File(Uvarint(1) + std::string("\x01\x00", 2) + Uvarint(1) + std::string("\x00\x63", 2)),
       "read rule[0]: read logical rule [0]: unknown rule item type: 99, last type: 0"},
      {"range set version 2", File(Uvarint(1) + std::string("\x00\x06\x02", 3) + std::string(8, '\0')),
       "read rule[0]: invalid argument"},
      {"inconsistent bitmaps",
       File(Uvarint(1) + std::string("\x00\x02", 2) + bad_trie + std::string("\xff\x00", 2)),
       "read rule[0]: label bitmap edge points backwards"},
      {"rule count beyond input", File(Uvarint(1000)), "rule count 1000 exceeds the 0 bytes left"},
      {"list count beyond input", File(Uvarint(1) + std::string("\x00\x01", 2) + Uvarint(uint64_t(1) << 40)),
       "read rule[0]: list count 1099511627776 exceeds the 0 bytes left"},
      {"deep nesting", File(Uvarint(1) + deep), ""},
      {"varint overflow", File(std::string(10, '\xff') + "\x01"),
       "binary: varint overflows a 64-bit integer"},
  };
  for (const auto& c : cases) {
    auto r = Read(c.file, false);
    ASSERT_FALSE(r) << c.name;
    if (c.error.empty()) {
      // Only a fragment is compared, because each enclosing logical rule puts its own prefix in
      // front of the message.
      EXPECT_NE(r.error().Text().find("nested deeper than 64"), std::string::npos) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
    }
  }
}

TEST(SrsRead, EveryCutIsRefusedOrShorter) {
  std::string file = File(Uvarint(2) + kNetworkRule + kNetworkRule);
  // Nothing after the last rule is read, so a cut in the stream's tail (its
  // checksum) may still give both rules; a cut never gives fewer or others.
  for (size_t n = 0; n < file.size(); ++n) {
    // The cuts run from the empty input to one byte short of the whole file.
    auto r = Read(std::string_view(file).substr(0, n), false);
    if (r) {
      ASSERT_EQ(r->options.rules.size(), 2u) << "cut at " << n;
      EXPECT_EQ(r->options.rules[1].default_options.network, std::vector<std::string>{"udp"});
    } else {
      EXPECT_FALSE(r.error().Text().empty());
    }
  }
  EXPECT_TRUE(Read(file, false));
}

TEST(SrsRead, BodyCapStopsABomb) {
  // One rule whose items never end: 1 GiB of zeros reads as query-type items
  // with empty lists until the body cap refuses it.
  z_stream zs{};
  ASSERT_EQ(deflateInit(&zs, 9), Z_OK);
  std::string out;
  std::string zeros(1 << 20, '\0');
  zeros[0] = 1;  // rule count
  std::vector<char> buf(1 << 16);
  // 1024 chunks of 1 MiB each; only the first carries the rule count.
  for (int i = 0; i < 1024; ++i) {
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = uInt(zeros.size());
    // A completely filled buffer may mean that more output is pending, so deflate is called again
    // until it leaves room.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = uInt(buf.size());
      deflate(&zs, i == 1023 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf.data(), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
    zeros[0] = 0;
  }
  deflateEnd(&zs);
  auto r = Read(std::string("SRS\x01") + out, false);
  ASSERT_FALSE(r);
  // The rule prefix shows that the cap was hit while rule 0 was being parsed, so the body is
  // inflated as it is read.
  EXPECT_EQ(r.error().Text(), "read rule[0]: rule-set body larger than 64 MiB");
}

TEST(DomainSet, Matching) {
  // The first list matches whole names only. In the second, ".d.t" needs a label in front, while
  // "x.y" also matches itself; both respect label borders, so "ax.y" fails.
  auto m = DomainMatcher::Build({"s.t"}, {".d.t", "x.y"});
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"s.t", true}, {"a.s.t", false}, {"a.d.t", true}, {"a.b.d.t", true}, {"d.t", false},
      {"x.y", true}, {"a.x.y", true},  {"ax.y", false}, {"y", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.Match(c.host), c.want) << c.host;
  // Read back through the file arrays: the same answers.
  auto copy = SuccinctSet::FromArrays(m.set().leaves(), m.set().label_bitmap(), m.set().labels());
  ASSERT_TRUE(copy);
  DomainMatcher again(std::move(*copy));
  for (const auto& c : cases) EXPECT_EQ(again.Match(c.host), c.want) << c.host;
}

TEST(DomainSet, AdGuardLines) {
  // "||" anchors at a label border, "|" at the start of the host and "^" at its end; a line
  // without an anchor, such as "mid", may match anywhere.
  auto m = AdGuardMatcher::Build({"||ads.example^", "|start.example", "track*.net^", "mid"});
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"ads.example", true},    {"x.ads.example", true},     {"badads.example", false},
      {"start.example", true},  {"start.example.org", true}, {"xstart.example", false},
      {"tracker1.net", true},   {"a.tracking.net", true},    {"tracker.net.org", false},
      {"somemiddle.org", true}, {"other.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.Match(c.host), c.want) << c.host;
  auto lines = m.Lines(1 << 20);
  ASSERT_TRUE(lines);
  std::vector<std::string> want = {"||ads.example^", "|start.example", "track*.net^", "mid"};
  // Both sides are sorted so that the order in which Lines returns its entries does not matter.
  std::sort(want.begin(), want.end());
  std::vector<std::string> got = *lines;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// Long hosts: the wildcard limit is a depth along one path, so a wildcard
// rule that fails does not use it up for the other rules; and a host made to
// make many wildcards try every split is answered without trying them all.
TEST(DomainSet, AdGuardWildcardsOverLongHosts) {
  // Labels of 63 letters in front of tail, size characters in all.
  auto padded = [](size_t size, const std::string& tail) {
    // size must be greater than the tail's length: the subtraction is unsigned, and back() needs
    // at least one character.
    std::string front;
    while (front.size() < size - tail.size()) front += front.size() % 64 == 63 ? '.' : 'a';
    // A dot here would stand next to the tail's own leading dot and make an empty label.
    if (front.back() == '.') front.back() = 'a';
    return front + tail;
  };
  // Twelve wildcards, each followed by a letter, over 240 equal letters: trying every split would
  // mean going through the ways to pick 12 of 240 positions.
  std::string many;
  for (int i = 0; i < 12; ++i) many += "*a";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string host;
    bool want;
  };
  // The nesting names count one more than the stars written: 99 stars still match, 100 do not.
  const Case cases[] = {
      {"short host", {"||ads*", "||tracker.example^"}, "x.tracker.example", true},
      {"117 characters", {"||ads*", "||tracker.example^"}, padded(117, ".tracker.example"), true},
      {"253 characters", {"||ads*", "||tracker.example^"}, padded(253, ".tracker.example"), true},
      {"253 characters, the wildcard rule", {"||ads*", "||tracker.example^"}, padded(253, ".ads.net"), true},
      {"99 nested wildcards", {"x" + std::string(98, '*')}, "x.game", true},
      {"100 nested wildcards", {"x" + std::string(99, '*')}, "x.game", true},
      {"101 nested wildcards", {"x" + std::string(100, '*')}, "x.game", false},
      {"many splits, no match", {many + "b"}, std::string(240, 'a'), false},
      {"many splits, a match", {many + "b"}, std::string(240, 'a') + "b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AdGuardMatcher::Build(c.lines).Match(c.host), c.want) << c.host;
  }
}

TEST(IPSet, MergedRanges) {
  IPSetBuilder b;
  b.AddAddress(*IPAddr::Parse("10.0.0.1"));
  b.AddPrefix(*Prefix::Parse("10.0.0.0/31"));
  b.AddPrefix(*Prefix::Parse("10.0.0.2/31"));
  b.AddPrefix(*Prefix::Parse("::ffff:0:0/96"));
  IPSet s = b.Build();
  EXPECT_EQ(s.PrefixStrings(), (std::vector<std::string>{"10.0.0.0/30", "::ffff:0.0.0.0/96"}));
  EXPECT_TRUE(s.Contains(*IPAddr::Parse("10.0.0.3")));
  EXPECT_FALSE(s.Contains(*IPAddr::Parse("10.0.0.4")));
  EXPECT_TRUE(s.Contains(*IPAddr::Parse("::ffff:1.2.3.4")));
  // IPv4-mapped IPv6 addresses stay in the IPv6 family; the /96 must not cover the plain IPv4
  // address.
  EXPECT_FALSE(s.Contains(*IPAddr::Parse("1.2.3.4")));
}

}  // namespace
}  // namespace corvane::srs
