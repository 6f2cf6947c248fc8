/*
 * Checks parsing, printing, masking and ordering of addresses, mostly with tables of text. Values
 * are parsed and printed again, so one row covers both directions. Edge cases sit at the borders:
 * the first port or prefix length too large, the last address inside a range, and mapped addresses
 * that share their bytes with IPv4 ones.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>

#include <array>
#include <iterator>

namespace tarvo {
namespace {

TEST(NetaddrTest, SocksaddrParseAndPrint) {
  struct Case {
    const char* in;
    bool ok;
    bool ip;
    const char* out;
  };
  // "::1:80" fails because the host left of the last colon, "::1", has colons but no brackets.
  // 65536 is one above the largest port.
  const Case cases[] = {
      {"1.2.3.4:80", true, true, "1.2.3.4:80"},
      {"[::1]:443", true, true, "[::1]:443"},
      {"example.com:53", true, false, "example.com:53"},
      {"example.com", false, false, ""},
      {"::1:80", false, false, ""},
      {"host:65536", false, false, ""},
      {"host:-1", false, false, ""},
      {"host:", false, false, ""},
  };
  for (const auto& c : cases) {
    auto s = Socksaddr::Parse(c.in);
    ASSERT_EQ(s.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(s->IsIP(), c.ip) << c.in;
    EXPECT_EQ(s->String(), c.out);
  }
  EXPECT_FALSE(Socksaddr().IsValid());
  auto mapped = Socksaddr::Parse("[::ffff:10.0.0.1]:5");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->Unwrap().String(), "10.0.0.1:5");
}

TEST(NetaddrTest, PrefixParseMaskContains) {
  auto p = Prefix::Parse("198.18.7.9/15");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Masked().String(), "198.18.0.0/15");
  EXPECT_TRUE(p->Contains(*IPAddr::Parse("198.19.255.255")));
  EXPECT_FALSE(p->Contains(*IPAddr::Parse("198.20.0.0")));
  EXPECT_FALSE(p->Contains(*IPAddr::Parse("::1")));
  auto v6 = Prefix::Parse("fdfe:dcba:9876::1/126");
  ASSERT_TRUE(v6);
  // A /126 leaves two free bits, so the last group runs from 0 to 3.
  EXPECT_TRUE(v6->Contains(*IPAddr::Parse("fdfe:dcba:9876::3")));
  EXPECT_FALSE(v6->Contains(*IPAddr::Parse("fdfe:dcba:9876::4")));
  // In turn: no slash, too long for IPv4, no length, no address, a leading zero, too long for
  // IPv6.
  for (const char* bad : {"1.2.3.4", "1.2.3.4/33", "1.2.3.4/", "x/8", "1.2.3.4/08", "::/129"}) {
    EXPECT_FALSE(Prefix::Parse(bad)) << bad;
  }
  EXPECT_TRUE(Prefix::Parse("0.0.0.0/0")->Contains(*IPAddr::Parse("8.8.8.8")));
}

TEST(NetaddrTest, IPAddrBytesAndOrder) {
  auto v4 = IPAddr::From4({10, 0, 0, 1});
  EXPECT_EQ(v4.String(), "10.0.0.1");
  EXPECT_EQ(v4.BitLen(), 32);
  EXPECT_EQ(v4.As16(), (std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}));
  auto mapped = IPAddr::From16(v4.As16());
  EXPECT_TRUE(mapped.Is6() && mapped.Is4In6());
  EXPECT_NE(mapped, v4) << "a mapped address is an IPv6 address";
  EXPECT_EQ(mapped.String(), "::ffff:10.0.0.1");
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(mapped.As4(), v4.As4());

  // A zone is part of the address, and prints as a number when no interface
  // has that index.
  auto link = *IPAddr::Parse("fe80::1");
  // The index is above the largest signed 32-bit number, so it also shows that zones print as
  // unsigned.
  auto zoned = IPAddr::From16(link.As16(), 4000000000u);
  EXPECT_EQ(zoned.String(), "fe80::1%4000000000");
  EXPECT_NE(zoned, link);
  EXPECT_TRUE(link < zoned);
  EXPECT_EQ(IPAddr::Parse("2001:db8::1%7")->zone(), 0u) << "only link-local addresses keep a zone";

  // No address, then IPv4, then IPv6, each by bytes.
  const IPAddr ordered[] = {IPAddr(),
                            *IPAddr::Parse("0.0.0.0"),
                            *IPAddr::Parse("9.255.255.255"),
                            *IPAddr::Parse("10.0.0.0"),
                            *IPAddr::Parse("::"),
                            *IPAddr::Parse("::ffff:0.0.0.0"),
                            link,
                            zoned};
  // Each pair is tried in both directions, and i == j checks that no address is less than itself.
  for (size_t i = 0; i < std::size(ordered); ++i) {
    for (size_t j = 0; j < std::size(ordered); ++j) {
      EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " " << j;
      EXPECT_EQ(ordered[i] == ordered[j], i == j) << i << " " << j;
    }
  }
}

TEST(NetaddrTest, MaskKeepsFamilyAndZone) {
  struct Case {
    const char* in;
    const char* masked;
  };
  // The mapped row uses 104 = 96 + 8, the same cut as /8 on the IPv4 address. At /33 only the top
  // bit of the third group is kept, so ffff becomes 8000. The last row needs an interface named
  // lo, and shows that the zone outlives the mask.
  const Case cases[] = {
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
      {"2001:db8:ffff::1/33", "2001:db8:8000::/33"},
      {"fe80::1:2%lo/64", "fe80::%lo/64"},
  };
  for (const auto& c : cases) {
    auto p = Prefix::Parse(c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->Masked().String(), c.masked) << c.in;
    // Masking rebuilds the address from bytes, and the mapped row would turn into IPv4 if the
    // family were taken from those bytes.
    EXPECT_EQ(p->Masked().addr.Is4(), p->addr.Is4()) << c.in;
  }
}

}  // namespace
}  // namespace tarvo
