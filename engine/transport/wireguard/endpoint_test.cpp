/*
 * Checks the choice of the next interface name on given lists, so the host's own interfaces play
 * no part; gaps stay unused, as wg0 and wg3 give wg4.
 */
#include "engine/transport/wireguard/endpoint.h"

#include <gtest/gtest.h>

namespace corvane::transport::wireguard {
namespace {

TEST(WireGuardSystemDevice, FreeInterfaceName) {
  struct Case {
    std::vector<std::string> names;
    const char* want;
  } cases[] = {
      {{}, "wg0"},
      {{"lo", "eth0"}, "wg0"},
      {{"wg0", "wg3", "wgx", "wg"}, "wg4"},
      {{"wg32767"}, "wg32768"},
      {{"wg32768", "wg-1", "wg01"}, "wg2"},  // past 16 bits, negative, leading zero
  };
  for (const auto& c : cases) EXPECT_EQ(FreeInterfaceName(&c.names), c.want);
}

}  // namespace
}  // namespace corvane::transport::wireguard
