/*
 * Checks the constant tables through their public functions: enum names in both directions, the
 * idle time-out rule for UDP flows, display names and the shared TLS error. The name tests feed
 * the forward lookup into the reverse one, and the others compare fixed inputs with fixed results.
 */
#include <gtest/gtest.h>

#include "engine/constant/misc.h"
#include "engine/constant/network.h"
#include "engine/constant/protocol.h"
#include "engine/constant/proxy.h"

namespace corvane::constant {
namespace {

using namespace std::chrono_literals;

TEST(NetworkNamesTest, NamesRoundTripAndUnnamedValuesPrintAsNumbers) {
  // The bound is the number of named values and has to follow the table: 4 would print as "4",
  // which the reverse lookup does not know.
  for (uint8_t v = 0; v < 4; ++v) {
    InterfaceType t{v};
    auto back = StringToInterfaceType(String(t));
    ASSERT_TRUE(back.has_value()) << String(t);
    EXPECT_EQ(*back, t);
  }
  for (uint8_t v = 0; v < 3; ++v) {
    NetworkStrategy s{v};
    auto back = StringToNetworkStrategy(String(s));
    ASSERT_TRUE(back.has_value()) << String(s);
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(String(InterfaceTypeOther), "other");
  EXPECT_EQ(String(InterfaceTypeWIFI), "wifi");
  // The first value past the table and the largest byte both fall back to decimal.
  EXPECT_EQ(String(InterfaceType{4}), "4");
  EXPECT_EQ(String(InterfaceType{255}), "255");
  EXPECT_EQ(String(NetworkStrategyHybrid), "hybrid");
  EXPECT_EQ(String(NetworkStrategy{3}), "3");
}

TEST(NetworkNamesTest, ReverseLookupIsExact) {
  EXPECT_EQ(StringToInterfaceType("ethernet"), InterfaceTypeEthernet);
  EXPECT_EQ(StringToNetworkStrategy("fallback"), NetworkStrategyFallback);
  // "4" is what an unnamed value prints as, yet it is not read back.
  for (std::string_view bad : {"WiFi", "wifi ", "", "4", "Ethernet", "wi-fi"}) {
    EXPECT_FALSE(StringToInterfaceType(bad).has_value()) << bad;
  }
  for (std::string_view bad : {"Default", "", "0", "hybrid\n"}) {
    EXPECT_FALSE(StringToNetworkStrategy(bad).has_value()) << bad;
  }
}

TEST(UDPIdleTimeoutTest, ExplicitThenSniffedThenPort) {
  struct Case {
    std::chrono::nanoseconds explicit_timeout;
    std::string_view sniffed;
    uint16_t port;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {0s, "", 443, 30s},                             // QUIC guessed from the port
      {0s, "", 123, 10s},                             // NTP
      {0s, "", 53, 10s},                              // DNS
      {0s, "", 3478, 10s},                            // STUN
      {0s, "", 8080, 0s},                             // nothing known: no idle time-out from this rule
      {0s, "dtls", 9000, 30s},                        // only reachable by sniffing
      {0s, "tls", 443, 0s},                           // a sniffed protocol hides the port's guess
      {0s, "quic", 53, 30s},   {120s, "", 53, 120s},  // an explicit time-out always wins
      {1ms, "dns", 53, 1ms},   {-5s, "", 443, 30s},   // a negative one counts as unset
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UDPIdleTimeout(c.explicit_timeout, c.sniffed, c.port), c.want)
        << c.explicit_timeout.count() << " " << c.sniffed << " " << c.port;
  }
  // A protocol without a time-out gives nullopt here; only UDPIdleTimeout turns that into zero.
  EXPECT_FALSE(ProtocolTimeouts("bittorrent").has_value());
  EXPECT_TRUE(PortProtocols(80).empty());
}

TEST(ProxyDisplayNameTest, ExactMatchOnly) {
  EXPECT_EQ(ProxyDisplayName("hysteria2"), "Hysteria2");
  EXPECT_EQ(ProxyDisplayName("tarvo-race"), "Tarvo Packet Race");
  EXPECT_EQ(ProxyDisplayName("anytls"), "AnyTLS");        // first entry
  EXPECT_EQ(ProxyDisplayName("wireguard"), "WireGuard");  // last entry
  EXPECT_EQ(ProxyDisplayName("tailscale"), "Tailscale");
  // The misses cover each place the search can end: "a" sorts before the first entry, "zzz" after
  // the last, and "hysteria3" stops at "mixed".
  for (std::string_view other : {"Hysteria2", "", "hysteria3", "a", "zzz", "shadowsocks "}) {
    EXPECT_EQ(ProxyDisplayName(other), "Unknown") << other;
  }
}

// Is goes by the shared value and not by the text: wrapping keeps the match, while a new error
// with the same words does not match.
TEST(ErrTLSRequiredTest, IsOneSharedValue) {
  Error wrapped = Wrap(ErrTLSRequired(), "create outbound");
  EXPECT_TRUE(wrapped.Is(ErrTLSRequired()));
  EXPECT_FALSE(Error::New("TLS required").Is(ErrTLSRequired()));
  EXPECT_EQ(ErrTLSRequired().Text(), "TLS required");
}

}  // namespace
}  // namespace corvane::constant
