#include "engine/common/netaddr.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace ip = boost::asio::ip;

// Texts both parsers see; base/ reads and prints addresses itself, and must
// agree with Asio's reading on every one of them, since the engine converts
// between the two at its sockets.
const char* const kTexts[] = {
    "0.0.0.0",
    "1.2.3.4",
    "127.0.0.1",
    "127.255.0.9",
    "255.255.255.255",
    "01.2.3.4",
    "1.2.3",
    "1.2.3.4.5",
    "256.1.1.1",
    "1.2.3.4%lo",
    " 1.2.3.4",
    "::",
    "::1",
    "::2",
    "1::",
    "2001:db8::1",
    "2001:DB8:0:0:0:0:0:1",
    "::ffff:10.0.0.1",
    "::ffff:0a00:0001",
    "::10.0.0.1",
    "fe80::1",
    "fe80::1%lo",
    "fe80::1%1",
    "fe80::1%no-such-if",
    "fe80::1%",
    "2001:db8::1%lo",
    "ff02::1%lo",
    "ff05::1%lo",
    "fe80::1%%",
    "1:2:3:4:5:6:7:8:9",
    "::ffff:1.2.3",
    "[::1]",
    "",
    "x",
    "1.2.3.4 ",
};

TEST(AsioAddressTest, ParseAndPrintAgreeWithAsio) {
  for (const char* text : kTexts) {
    boost::system::error_code ec;
    ip::address want = ip::make_address(text, ec);
    auto got = IPAddr::Parse(text);
    ASSERT_EQ(got.has_value(), !ec) << text;
    if (!got) continue;
    EXPECT_EQ(got->String(), want.to_string()) << text;
    EXPECT_TRUE(ToAsio(*got) == want) << text;
    EXPECT_TRUE(FromAsio(want) == *got) << text;
    EXPECT_EQ(got->Is4(), want.is_v4()) << text;
    EXPECT_EQ(got->IsLoopback(), want.is_loopback()) << text;
    EXPECT_EQ(got->IsUnspecified(), want.is_unspecified()) << text;
    EXPECT_EQ(got->Is4In6(), want.is_v6() && want.to_v6().is_v4_mapped()) << text;
    if (got->Is4In6()) {
      EXPECT_TRUE(ToAsio(got->Unmap()) == ip::make_address_v4(ip::v4_mapped, want.to_v6())) << text;
    }
  }
  EXPECT_TRUE(ToAsio(IPAddr()) == ip::address());
}

TEST(AsioAddressTest, OrderAgreesWithAsio) {
  std::vector<std::pair<IPAddr, ip::address>> all;
  for (const char* text : kTexts) {
    if (auto a = IPAddr::Parse(text)) all.emplace_back(*a, ToAsio(*a));
  }
  all.emplace_back(IPAddr::From16(IPAddr::Parse("fe80::1")->As16(), 2), ip::make_address("fe80::1%2"));
  for (const auto& [a, asio_a] : all) {
    for (const auto& [b, asio_b] : all) {
      EXPECT_EQ(a < b, asio_a < asio_b) << a.String() << " < " << b.String();
      EXPECT_EQ(a == b, asio_a == asio_b) << a.String() << " == " << b.String();
    }
  }
}

// What a socket of each family is given for an address: IPv4 addresses are
// mapped on IPv6 sockets, a zone becomes the scope, and an address a socket
// cannot reach is refused instead of sent somewhere else.
TEST(ToSockaddr, PerSocketFamily) {
  struct Case {
    const char* address;
    int family;
    bool ok;
    const char* want;  // Asio's reading of what was filled in
    uint32_t scope;
  };
  const Case cases[] = {
      {"1.2.3.4:53", AF_INET, true, "1.2.3.4", 0},
      {"[::ffff:1.2.3.4]:53", AF_INET, true, "1.2.3.4", 0},
      {"1.2.3.4:53", AF_INET6, true, "::ffff:1.2.3.4", 0},
      {"[2001:db8::1]:53", AF_INET6, true, "2001:db8::1", 0},
      {"[fe80::1%7]:53", AF_INET6, true, "fe80::1", 7},
      {"[2001:db8::1]:53", AF_INET, false, "", 0},
      {"1.2.3.4:53", AF_UNIX, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " family " + std::to_string(c.family));
    auto to = Socksaddr::Parse(c.address);
    ASSERT_TRUE(to);
    sockaddr_storage ss{};
    socklen_t len = 0;
    ASSERT_EQ(ToSockaddr(*to, c.family, ss, len), c.ok);
    if (!c.ok) continue;
    ASSERT_EQ(len, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    // Read back by Asio, as the system would read it.
    ip::udp::endpoint ep;
    std::memcpy(ep.data(), &ss, len);
    ep.resize(len);
    EXPECT_EQ(ep.protocol().family(), c.family);
    EXPECT_EQ(ep.port(), 53);
    const ip::address a = ep.address();
    EXPECT_EQ(a.is_v4() ? a.to_string() : ip::address_v6(a.to_v6().to_bytes()).to_string(), c.want);
    EXPECT_EQ(a.is_v6() ? a.to_v6().scope_id() : 0u, c.scope);
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  EXPECT_FALSE(ToSockaddr(Socksaddr(), AF_INET6, ss, len)) << "no address";
}

}  // namespace
}  // namespace corvane
