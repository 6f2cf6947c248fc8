/*
 * Builds DNS messages byte by byte, hands them to DnsCache::Snoop or ReadDnsName, and checks what
 * was kept through Lookup and size. Answer assembles a whole response from a question name and a
 * list of records, and Name turns a lookup into a string that a test can compare. The clock is a
 * plain number passed to each call, so lifetimes are tested without waiting.
 */
#include "vantrell/core/dns_snoop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrell/core/testing/dns_wire.h"

namespace vantrell {
namespace {

using Bytes = std::vector<uint8_t>;

void PutName(Bytes& m, const std::string& name) { testing::AppendDnsName(m, name); }

// DNS sends the high byte first: type 28 becomes 0x00 0x1c.
void Put16(Bytes& m, uint16_t v) {
  m.push_back(static_cast<uint8_t>(v >> 8));
  m.push_back(static_cast<uint8_t>(v));
}

struct Record {
  uint16_t type;
  Bytes data;
};

// A response to one question whose answers all point back at the question's
// name (offset 12).
Bytes Answer(const std::string& qname, const std::vector<Record>& records, uint8_t flags2 = 0x81,
             uint8_t flags3 = 0x80) {
  // Fixed 12-byte header: ID, two flag bytes, then four counts. The record count fills only the
  // low byte, so a message holds at most 255 records.
  Bytes m = {0x12, 0x34, flags2, flags3, 0, 1, 0, static_cast<uint8_t>(records.size()), 0, 0, 0, 0};
  PutName(m, qname);
  Put16(m, 1);
  Put16(m, 1);
  for (const auto& r : records) {
    // 0xc0 0x0c is a compression pointer to offset 12, where the question's name starts right
    // after the header.
    m.push_back(0xc0);
    m.push_back(12);
    Put16(m, r.type);
    Put16(m, 1);
    // The record's own time to live, 60 seconds.
    m.insert(m.end(), {0, 0, 0, 60});
    Put16(m, static_cast<uint16_t>(r.data.size()));
    m.insert(m.end(), r.data.begin(), r.data.end());
  }
  return m;
}

// inet_addr already returns network byte order, the same order the htonl calls below produce.
Address SnoopV4(const char* t) { return Address::V4(inet_addr(t)); }

std::string Name(const DnsCache& c, const Address& a, uint64_t now) {
  char buf[256];
  return c.Lookup(a, buf, now) ? std::string(buf) : std::string("<none>");
}

TEST(VantrellDnsSnoop, AnswersMapEveryAddressToTheAskedName) {
  DnsCache cache;
  Bytes cname;
  PutName(cname, "edge.cdn.test");
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Bytes m = Answer("Play.Game.test",
                   {{5, cname}, {1, {192, 0, 2, 1}}, {1, {192, 0, 2, 2}}, {28, Bytes(v6, v6 + 16)}});
  cache.Snoop(m.data(), m.size(), 1000);
  EXPECT_EQ(Name(cache, SnoopV4("192.0.2.1"), 1000), "Play.Game.test");
  EXPECT_EQ(Name(cache, SnoopV4("192.0.2.2"), 1000), "Play.Game.test");
  EXPECT_EQ(Name(cache, Address::V6(v6), 1000), "Play.Game.test");
  // Expired entries are not found before the purge removes them.
  EXPECT_EQ(Name(cache, SnoopV4("192.0.2.1"), 1000 + kDnsEntryLifetimeMs), "<none>");
  // A second answer replaces the name and restarts the lifetime.
  Bytes again = Answer("other.test", {{1, {192, 0, 2, 1}}});
  cache.Snoop(again.data(), again.size(), 200000);
  // 400000 is 200 seconds after the second answer, well past the record's 60 seconds: the cache's
  // own lifetime counts, not the one in the message.
  EXPECT_EQ(Name(cache, SnoopV4("192.0.2.1"), 400000), "other.test");
  cache.Purge(400000);
  // The second address and the IPv6 one date from 1000 and are purged; the renewed one stays.
  EXPECT_EQ(cache.size(), 1u);
}

TEST(VantrellDnsSnoop, IgnoredMessages) {
  struct Case {
    const char* what;
    // The query has the response bit (0x80) cleared, the error case carries code 3 in its low flag
    // bits, and "header only" is 11 bytes, one short of a header.
    Bytes msg;
  } cases[] = {
      {"query", Answer("a.test", {{1, {1, 1, 1, 1}}}, 0x01)},
      {"error code", Answer("a.test", {{1, {1, 1, 1, 1}}}, 0x81, 0x83)},
      {"no answers", Answer("a.test", {})},
      {"control byte in the name", Answer("a\x01.test", {{1, {1, 1, 1, 1}}})},
      {"percent in the name", Answer("a%s.test", {{1, {1, 1, 1, 1}}})},
      {"short A data", Answer("a.test", {{1, {1, 1, 1}}})},
      {"header only", Bytes{0, 0, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0}},
  };
  // A fresh cache for each case keeps an entry wrongly taken in one from showing up in the next.
  for (auto& c : cases) {
    DnsCache cache;
    cache.Snoop(c.msg.data(), c.msg.size(), 1);
    EXPECT_EQ(cache.size(), 0u) << c.what;
  }
  // A record whose data runs past the end is not taken.
  Bytes cut = Answer("a.test", {{1, {1, 1, 1, 1}}});
  // The length field still says 4 while only 3 data bytes remain.
  cut.pop_back();
  DnsCache cache;
  cache.Snoop(cut.data(), cut.size(), 1);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(VantrellDnsSnoop, NameReaderLimits) {
  // Eleven chained pointers fail; ten are followed.
  auto chain = [](int pointers) {
    Bytes m(12, 0);
    PutName(m, "x.test");  // at 12
    for (int i = 0; i < pointers; ++i) {
      // The first pointer leads to the name at 12, each later one to the pointer just before it,
      // so reading from the last follows them all.
      size_t target = i == 0 ? 12 : m.size() - 2;
      m.push_back(static_cast<uint8_t>(0xc0 | (target >> 8)));
      m.push_back(static_cast<uint8_t>(target));
    }
    return m;
  };
  char out[256];
  Bytes ten = chain(10);
  size_t off = ten.size() - 2;
  EXPECT_TRUE(ReadDnsName(ten.data(), ten.size(), &off, out));
  EXPECT_STREQ(out, "x.test");
  // The offset ends just behind the first pointer read, not behind the name it led to.
  EXPECT_EQ(off, ten.size());
  Bytes eleven = chain(11);
  off = eleven.size() - 2;
  EXPECT_FALSE(ReadDnsName(eleven.data(), eleven.size(), &off, out));
  // A loop ends at the pointer limit too.
  Bytes loop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xc0, 12};
  off = 12;
  EXPECT_FALSE(ReadDnsName(loop.data(), loop.size(), &off, out));
  // Names over 254 characters do not fit.
  std::string label(63, 'a');
  Bytes long_name(12, 0);
  PutName(long_name, label + "." + label + "." + label + "." + label);  // 255 characters
  off = 12;
  EXPECT_FALSE(ReadDnsName(long_name.data(), long_name.size(), &off, out));
  Bytes fits(12, 0);
  // 63 + 63 + 63 + 62 letters and 3 dots make 254, the longest name accepted.
  PutName(fits, label + "." + label + "." + label + "." + label.substr(1));
  off = 12;
  EXPECT_TRUE(ReadDnsName(fits.data(), fits.size(), &off, out));
}

TEST(VantrellDnsSnoop, CacheIsBoundedOldestOut) {
  DnsCache cache;
  // Every answer arrives at time 1, so eviction has to follow insertion order; timestamps could
  // not tell the entries apart.
  for (uint32_t i = 0; i < kDnsCacheLimit + 10; ++i) {
    uint32_t be = htonl(0x0a000000 + i);
    Bytes m = Answer("n" + std::to_string(i) + ".test",
                     {{1,
                       {static_cast<uint8_t>(be), static_cast<uint8_t>(be >> 8),
                        static_cast<uint8_t>(be >> 16), static_cast<uint8_t>(be >> 24)}}});
    cache.Snoop(m.data(), m.size(), 1);
  }
  EXPECT_EQ(cache.size(), kDnsCacheLimit);
  EXPECT_EQ(Name(cache, Address::V4(htonl(0x0a000000)), 1), "<none>");
  EXPECT_EQ(Name(cache, Address::V4(htonl(0x0a000000 + kDnsCacheLimit + 9)), 1),
            "n" + std::to_string(kDnsCacheLimit + 9) + ".test");
}

}  // namespace
}  // namespace vantrell
