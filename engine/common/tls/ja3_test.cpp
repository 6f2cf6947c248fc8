/*
 * Builds ClientHello records byte by byte, runs them through Compute and checks the error or the
 * fields that come back. Small builders nest from 16-bit values up to extensions, handshake and
 * record, filling in lengths that agree, so a test breaks one length by writing that part by hand.
 * Parse hands back the error together with whatever the hello holds, since a failed parse may
 * leave it partly filled. Hellos from the project's TLS library, captured ones and randomly
 * mutated ones follow; the last two also go through IndexTLSServerName, the splitter's separate
 * search for the name.
 */
#include "engine/common/tls/ja3.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "engine/common/tls/splitter.h"
#include "tls13/client.h"
#include "tls13/handshake.h"
#include "tls13/testing/hellos.h"

namespace corvane::tls::ja3 {
namespace {

using Bytes = std::vector<uint8_t>;
using U16List = std::vector<uint16_t>;

// Big-endian, as TLS writes its integers: 0x1301 becomes {0x13, 0x01}. Bits above the low 16 are
// dropped, so a size over 65535 would give a wrong length field.
Bytes Be16(size_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

// Each braced element becomes a vector of exactly the listed bytes: {1, 0} adds the two bytes 1
// and 0, not one zero.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The defaults, type 22 and version 0x0303, make a handshake record. The length always matches
// `handshake`, so tests of a wrong record length have to alter the finished bytes.
Bytes Record(const Bytes& handshake, uint16_t version = 0x0303, uint8_t type = 22) {
  return Cat({{type}, Be16(version), Be16(handshake.size()), handshake});
}

// A handshake message around `body` (what follows the type and length).
Bytes Handshake(const Bytes& body, uint8_t type = 1) {
  // The message length is 24 bits wide, unlike the 16-bit lengths of records and extensions: a
  // 58-byte body gives {1, 0, 0, 58}.
  return Cat({{type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())}, body});
}

Bytes Ext(uint16_t type, const Bytes& data) { return Cat({Be16(type), Be16(data.size()), data}); }

// Three lengths nest here. For "a.test" the name length is 6, the list length 9 (a type byte and
// two length bytes more) and the extension length 11.
Bytes ServerName(const std::string& name, uint8_t name_type = 0) {
  return Ext(0,
             Cat({Be16(name.size() + 3), {name_type}, Be16(name.size()), Bytes(name.begin(), name.end())}));
}

// Adds no length in front, because the width of that prefix differs by extension: two bytes for
// groups and signature algorithms, one byte for supported versions.
Bytes Values(const U16List& values) {
  Bytes out;
  for (uint16_t v : values) out = Cat({out, Be16(v)});
  return out;
}

// The fixed part of a hello: version, random, an empty session id.
Bytes Head(uint16_t version = 0x0303) { return Cat({Be16(version), Bytes(32, 0x5a), {0}}); }

// A hello with the given suites and extensions (none: no extension block).
Bytes Hello(const U16List& suites, const std::vector<Bytes>& exts, bool block = true) {
  // The suite length counts bytes, not suites, hence the doubling. {1, 0} is the compression list:
  // a count of one, then the null method.
  Bytes body = Cat({Head(), Be16(suites.size() * 2), Values(suites), {1, 0}});
  if (block) {
    // With `block` true and no extensions this still writes a total of 0, which is a different
    // input from a hello that ends after its compression list.
    Bytes all;
    for (const auto& e : exts) all = Cat({all, e});
    body = Cat({body, Be16(all.size()), all});
  }
  return Record(Handshake(body));
}

// A hello whose extension block is given raw, with its 2-byte total.
Bytes HelloWithBlock(const Bytes& block) {
  // The block's total is the caller's business, so it can disagree with the bytes behind it. One
  // suite and the null compression method keep what comes before it valid.
  return Record(Handshake(Cat({Head(), Be16(2), Be16(0x1301), {1, 0}, block})));
}
Bytes HelloWithExts(const Bytes& exts) { return HelloWithBlock(Cat({Be16(exts.size()), exts})); }

struct Parsed {
  Error err;
  ClientHello hello;
};
Parsed Parse(const Bytes& b) {
  Parsed p;
  p.err = Compute(b, p.hello);
  return p;
}

// Each row is meant to get past the earlier checks and fail at the one it names, so most rows are
// valid up to a single wrong length or value. For "suites past the end" the length says 4 and 3
// bytes follow; for "block total past the end" the total says 5 and the extension has 4.
TEST(Compute, EveryCheckFailsWithItsText) {
  const Bytes good = Hello({0x1301}, {ServerName("a.test")});
  Bytes cut = good;
  // The header keeps its old length: it still announces 62 handshake bytes and 61 are left.
  cut.pop_back();
  struct Case {
    const char* name;
    Bytes input;
    std::string text;
    int check;
  };
  const Case cases[] = {
      {"four bytes", {22, 3, 3, 0}, "length check 1 failed", 1},
      {"application data", Record(Handshake(Head()), 0x0303, 23), "content type not matching", 0},
      {"record version 0x0305", Record(Handshake(Cat({Head(), Be16(0), {0}})), 0x0305),
       "version check 1 failed", 1},
      {"record version 0x02ff", Record(Handshake(Cat({Head(), Be16(0), {0}})), 0x02ff),
       "version check 1 failed", 1},
      {"record cut by the packet boundary", cut, "length check 2 failed", 2},
      {"handshake of 38 bytes", Record(Bytes(38, 1)), "length check 3 failed", 3},
      {"server hello", Record(Handshake(Cat({Head(), Be16(0), {0}}), 2)), "handshake type not matching", 0},
      {"handshake length past the record", Record(Cat({Handshake(Cat({Head(), Be16(0), {0}})), {0}})),
       "length check 4 failed", 4},
      {"client version 0x0200", Record(Handshake(Cat({Head(0x0200), Be16(0), {0}}))),
       "version check 2 failed", 2},
      {"session id past the end", Record(Handshake(Cat({Be16(0x0303), Bytes(32, 0), {32}, Bytes(31, 0)}))),
       "length check 5 failed", 5},
      {"no suite length", Record(Handshake(Cat({Head(), {0}}))), "length check 6 failed", 6},
      {"suites past the end", Record(Handshake(Cat({Head(), Be16(4), Be16(0x1301), {1}}))),
       "length check 7 failed", 7},
      {"no compression length", Record(Handshake(Cat({Head(), Be16(2), Be16(0x1301)}))),
       "length check 7 failed", 7},
      {"compression past the end", Record(Handshake(Cat({Head(), Be16(2), Be16(0x1301), {2, 0}}))),
       "length check 8 failed", 8},
      {"one-byte extension block", HelloWithBlock({0}), "length check 9 failed", 9},
      {"block total past the end", HelloWithBlock(Cat({Be16(5), Ext(0xff, {})})), "length check 10 failed",
       10},
      {"three bytes left in the walk", HelloWithBlock(Cat({Be16(3), {0, 23, 0}})), "length check 11 failed",
       11},
      {"extension past the block", HelloWithExts(Cat({Be16(23), Be16(4), {0, 0}})), "length check 12 failed",
       12},
      {"server name of four bytes", HelloWithExts(Ext(0, {0, 2, 0, 0})), "length check 13 failed", 13},
      {"two server names", HelloWithExts(Ext(0, Cat({Be16(8), {0}, Be16(1), {'a'}, {0}, Be16(1), {'b'}}))),
       "length check 14 failed", 14},
      {"name type 1", HelloWithExts(ServerName("a.test", 1)), "SNI type not supported", 0},
      {"groups of one byte", HelloWithExts(Ext(10, {0})), "length check 15 failed", 15},
      {"groups list longer than its extension", HelloWithExts(Ext(10, Cat({Be16(4), Be16(0x1d)}))),
       "length check 16 failed", 16},
      {"empty point formats", HelloWithExts(Ext(11, {})), "length check 17 failed", 17},
      {"point format count off", HelloWithExts(Ext(11, {2, 0})), "length check 18 failed", 18},
      {"empty supported versions", HelloWithExts(Ext(43, {})), "length check 19 failed", 19},
      {"versions list past its extension", HelloWithExts(Ext(43, Cat({{6}, Values({0x0304, 0x0303})}))),
       "length check 19 failed", 19},
      {"odd versions list short of its last value", HelloWithExts(Ext(43, Cat({{3}, Values({0x0304})}))),
       "length check 19 failed", 19},
      {"signature algorithms of one byte", HelloWithExts(Ext(13, {0})), "length check 20 failed", 20},
      {"signature list past its extension", HelloWithExts(Ext(13, Cat({Be16(8), Values({0x0403, 0x0804})}))),
       "length check 20 failed", 20},
      {"odd signature list short of its last value", HelloWithExts(Ext(13, Cat({Be16(3), Values({0x0403})}))),
       "length check 20 failed", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Parse(c.input);
    ASSERT_TRUE(p.err);
    // The number alone can't tell "length check 1" from "version check 1", and the plain messages
    // share 0, so the text is compared as well.
    EXPECT_EQ(p.err.Text(), c.text);
    auto* pe = p.err.As<ParseError>();
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->check(), c.check);
  }
}

// The empty versions extension stands last on purpose: the name and the groups before it are well
// formed, yet neither may show up in the hello once the walk fails.
TEST(Compute, FailureAmongExtensionsKeepsVersionAndSuites) {
  auto p = Parse(
      Hello({0x1301, 0x1302}, {ServerName("a.test"), Ext(10, Cat({Be16(2), Be16(0x1d)})), Ext(43, {})}));
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.err.Text(), "length check 19 failed");
  EXPECT_EQ(p.hello.version, 0x0303);
  EXPECT_EQ(p.hello.cipher_suites, (U16List{0x1301, 0x1302}));
  EXPECT_TRUE(p.hello.extensions.empty());
  EXPECT_TRUE(p.hello.elliptic_curves.empty());
  EXPECT_TRUE(p.hello.server_name.empty());

  // A fresh record each time: nothing of an earlier parse survives.
  ClientHello reused;
  // The first call fills the name and the suites. The second fails at its first check, before it
  // could overwrite them, so they can only be empty if Compute clears the hello at the start.
  ASSERT_FALSE(Compute(Hello({0x1301}, {ServerName("x.test")}), reused));
  ASSERT_TRUE(Compute(Bytes{22, 3, 3, 0}, reused));
  EXPECT_TRUE(reused.server_name.empty());
  EXPECT_TRUE(reused.cipher_suites.empty());
}

TEST(Compute, ListsAsTheyStand) {
  // A GREASE value, one of those reserved for clients to send as noise. It has to come through in
  // suites, extensions, groups and versions alike, since the parser doesn't filter.
  const uint16_t grease = 0x3a3a;
  auto p =
      Parse(Hello({grease, 0x1301, 0xc02f},
                  {
                      Ext(grease, {}),
                      ServerName("www.example.test"),
                      Ext(10, Cat({Be16(4), Values({grease, 0x1d})})),
                      Ext(10, Cat({Be16(2), Values({0x17})})),  // replaces the first
                      Ext(11, {3, 0, 1, 2}),
                      Ext(43, Cat({{4}, Values({grease, 0x0304})})),
                      Ext(43, Cat({{2}, Values({0x0303})})),  // appends
                      Ext(13, Cat({Be16(4), Values({0x0403, 0x0804})})),
                      Ext(13, Cat({Be16(3), Values({0x0503, 0x0601})})),  // odd: the value begun is taken
                      Ext(0xfe0d, {1, 2, 3}),
                  }));
  ASSERT_FALSE(p.err) << p.err.Text();
  const ClientHello& h = p.hello;
  EXPECT_EQ(h.version, 0x0303);
  EXPECT_EQ(h.cipher_suites, (U16List{grease, 0x1301, 0xc02f}));
  // Repeated types stay in the list, whatever their second occurrence does to the field it fills.
  EXPECT_EQ(h.extensions, (U16List{grease, 0, 10, 10, 11, 43, 43, 13, 13, 0xfe0d}));
  EXPECT_EQ(h.server_name, "www.example.test");
  // Only the second groups extension is left, while the versions and signature algorithms below
  // hold the values of both their extensions in turn.
  EXPECT_EQ(h.elliptic_curves, (U16List{0x17}));
  EXPECT_EQ(h.elliptic_curve_pf, (Bytes{0, 1, 2}));
  EXPECT_EQ(h.versions, (U16List{grease, 0x0304, 0x0303}));
  // The last list declares 3 bytes but carries 4, so 0x0601 is read whole. The failing table has
  // the same odd length with just 2 bytes behind it, and there check 20 refuses it.
  EXPECT_EQ(h.signature_algorithms, (U16List{0x0403, 0x0804, 0x0503, 0x0601}));
}

// The hello our own TLS library shapes like a browser's reads as that shape:
// GREASE where the shape has it, the lists in their order, the extensions
// shuffled per connection and the same set each time.
TEST(Compute, ShapedHelloOfOurLibrary) {
  namespace t13 = tarvo::tls13;
  auto spec = t13::testing::BrowserLike();
  std::vector<U16List> orders;
  for (int i = 0; i < 3; ++i) {
    t13::ClientConfig config;
    config.server_name = "www.example.test";
    config.hello = spec;
    t13::Client client(config);
    ASSERT_FALSE(client.Start());
    auto p = Parse(client.TakeOutput());
    ASSERT_FALSE(p.err) << p.err.Text();
    const ClientHello& h = p.hello;
    EXPECT_EQ(h.server_name, "www.example.test");
    ASSERT_EQ(h.cipher_suites.size(), spec.cipher_suites.size());
    // The first suite need only be some GREASE value; those after it must equal the spec's in
    // order.
    EXPECT_TRUE(t13::IsGrease(h.cipher_suites[0]));
    EXPECT_EQ(U16List(h.cipher_suites.begin() + 1, h.cipher_suites.end()),
              U16List(spec.cipher_suites.begin() + 1, spec.cipher_suites.end()));
    ASSERT_EQ(h.elliptic_curves.size(), 4u);
    EXPECT_TRUE(t13::IsGrease(h.elliptic_curves[0]));
    EXPECT_EQ(U16List(h.elliptic_curves.begin() + 1, h.elliptic_curves.end()), (U16List{29, 23, 24}));
    ASSERT_EQ(h.versions.size(), 3u);
    EXPECT_EQ(U16List(h.versions.begin() + 1, h.versions.end()), (U16List{0x0304, 0x0303}));
    EXPECT_EQ(h.signature_algorithms, spec.signature_schemes);
    EXPECT_EQ(h.elliptic_curve_pf, Bytes{0});
    U16List order;
    // Folds the GREASE values into one constant, so that orders from different connections can be
    // compared.
    for (auto e : h.extensions) order.push_back(t13::IsGrease(e) ? t13::kGrease : e);
    EXPECT_EQ(order.front(), t13::kGrease);
    orders.push_back(order);
  }
  // Two equal orders may happen by chance, so only three equal ones count as unshuffled. This has
  // to run before the loop below sorts the lists.
  EXPECT_FALSE(orders[0] == orders[1] && orders[1] == orders[2]);
  // The padding extension comes and goes with GREASE ECH's random payload
  // size; the rest is one set.
  for (auto& o : orders) {
    o.erase(std::remove(o.begin(), o.end(), t13::ext::kPadding), o.end());
    std::sort(o.begin(), o.end());
  }
  EXPECT_EQ(orders[0], orders[1]);
  EXPECT_EQ(orders[1], orders[2]);
}

// The accepting side of the limits. Record versions 0x0300 and 0x0304 pass where 0x02ff and 0x0305
// fail above. A block total of 0 in front of a 5-byte extension passes too, and the extension is
// still counted; a total that is too large is refused by check 10.
TEST(Compute, EdgesThatPass) {
  struct Case {
    const char* name;
    Bytes input;
    std::string server_name;
    size_t extensions;
  };
  Bytes trailing = Hello({0x1301}, {ServerName("a.test")});
  trailing.insert(trailing.end(), {23, 3, 3, 0, 1, 0});  // the next record, ignored
  const Case cases[] = {
      {"no extension block", Hello({0x1301}, {}, false), "", 0},
      {"empty extension block", Hello({0x1301}, {}), "", 0},
      {"record version 0x0304", Record(Handshake(Cat({Head(), Be16(0), {0}})), 0x0304), "", 0},
      {"record version 0x0300", Record(Handshake(Cat({Head(), Be16(0), {0}})), 0x0300), "", 0},
      {"bytes after the record", trailing, "a.test", 1},
      {"empty host name", HelloWithExts(ServerName("")), "", 1},
      {"block total short of the walk", HelloWithBlock(Cat({Be16(0), Ext(0xff, {1})})), "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Parse(c.input);
    ASSERT_FALSE(p.err) << p.err.Text();
    // An empty host name and a missing extension both give "", so the extension count is what
    // separates those rows.
    EXPECT_EQ(p.hello.server_name, c.server_name);
    EXPECT_EQ(p.hello.extensions.size(), c.extensions);
  }
}

// A file that can't be opened gives an empty vector and no error, which is why callers assert that
// the result isn't empty.
Bytes Captured(const std::string& client) {
  std::ifstream in(std::string(TLS_TESTING_DIR) + "/client_hello_" + client + ".bin", std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// First flights of Debian's clients, captured on a loopback socket.
TEST(Compute, HellosOfRealClients) {
  struct Case {
    const char* client;
    std::string server_name;
    U16List extensions;
    size_t suites, groups, signatures;
    Bytes point_formats;
  };
  const Case cases[] = {
      {"openssl", "www.example.co.uk", {0, 11, 10, 35, 16, 22, 23, 13, 43, 45, 51}, 31, 10, 20, {0, 1, 2}},
      {"gnutls", "mirror.test.org", {5, 10, 11, 13, 22, 23, 35, 51, 43, 65281, 0, 45, 28}, 29, 10, 16, {0}},
      {"curl", "user.github.io", {0, 11, 10, 16, 22, 23, 49, 13, 43, 45, 51, 21}, 31, 10, 20, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    Bytes record = Captured(c.client);
    ASSERT_FALSE(record.empty());
    auto p = Parse(record);
    ASSERT_FALSE(p.err) << p.err.Text();
    // The legacy field stays at 0x0303 even for clients that offer TLS 1.3; their real first
    // choice, 0x0304, is in the supported versions.
    EXPECT_EQ(p.hello.version, 0x0303);
    EXPECT_EQ(p.hello.server_name, c.server_name);
    EXPECT_EQ(p.hello.extensions, c.extensions);
    EXPECT_EQ(p.hello.cipher_suites.size(), c.suites);
    EXPECT_EQ(p.hello.elliptic_curves.size(), c.groups);
    EXPECT_EQ(p.hello.signature_algorithms.size(), c.signatures);
    EXPECT_EQ(p.hello.elliptic_curve_pf, c.point_formats);
    EXPECT_EQ(p.hello.versions.front(), 0x0304);

    // The splitter's own walk finds the same name at the same place.
    auto index = IndexTLSServerName(record);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->server_name, c.server_name);
    // The index counts from the start of the record, its 5-byte header included.
    EXPECT_EQ(std::string(record.begin() + ptrdiff_t(index->index),
                          record.begin() + ptrdiff_t(index->index + c.server_name.size())),
              c.server_name);

    // Every cut of the record is refused, never read past.
    for (size_t n = 0; n < record.size(); ++n) {
      Bytes part(record.begin(), record.begin() + ptrdiff_t(n));
      EXPECT_TRUE(Parse(part).err) << n;
      EXPECT_FALSE(IndexTLSServerName(part)) << n;
    }
  }
}

// Mutated real hellos: any outcome but a read out of bounds, which the
// sanitizer of the test build turns into a failure.
TEST(Compute, MutatedHellosStayInBounds) {
  // A fixed seed repeats the same mutations on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (const char* client : {"openssl", "gnutls", "curl"}) {
    const Bytes record = Captured(client);
    ASSERT_FALSE(record.empty());
    for (int i = 0; i < 4000; ++i) {
      Bytes b = record;
      int flips = 1 + int(rng() % 4);
      for (int f = 0; f < flips; ++f) b[rng() % b.size()] = uint8_t(rng());
      // About a quarter of the inputs are also cut, to anything from 0 bytes to one less than the
      // full size.
      if (rng() % 4 == 0) b.resize(rng() % b.size());
      // Shrinking a vector keeps its capacity, and a read just past the cut would land in memory
      // still allocated, where the sanitizer may not notice it. Giving the spare room back puts
      // the end of the data at the end of the allocation.
      b.shrink_to_fit();
      ClientHello h;
      (void)Compute(b, h);
      (void)IndexTLSServerName(b);
    }
  }
}

}  // namespace
}  // namespace corvane::tls::ja3
