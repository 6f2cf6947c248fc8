// Which adapters count as another VPN.

#include "desktop/runner/other_vpn.h"

#include <gtest/gtest.h>

namespace tarvo::runner {
namespace {

// Sets the four fields IsOtherVpnAdapter reads, so a row states everything its verdict depends on.
platform::Adapter MakeAdapter(const char* name, const char* description, uint32_t type, bool up) {
  platform::Adapter a;
  a.name = name;
  a.description = description;
  a.if_type = type;
  a.up = up;
  return a;
}

// Rows are built so that one rule decides. wg0 matches a keyword and has a tunnel type, so its
// down state alone makes it false; eth1 is Ethernet, so the keyword alone makes it true. sit1 and
// teredo carry the transition word once in the description and once in the name, since both are
// searched.
TEST(OtherVpn, AdapterTable) {
  using platform::kIfTypeEthernet;
  using platform::kIfTypePropVirtual;
  using platform::kIfTypeTunnel;
  struct Row {
    platform::Adapter adapter;
    bool counts;
  } rows[] = {
      {MakeAdapter("wg0", "WireGuard", kIfTypeTunnel, false), false},  // down: never
      {MakeAdapter("eth1", "My WireGuard tunnel", kIfTypeEthernet, true), true},
      {MakeAdapter("veth0", "WiReGuArD", kIfTypeEthernet, true), true},
      {MakeAdapter("MULLVAD", "", kIfTypeEthernet, true), true},
      {MakeAdapter("eth0", "e1000e", kIfTypeEthernet, true), false},
      {MakeAdapter("sit1", "TEREDO tunnel", kIfTypeTunnel, true), false},
      {MakeAdapter("teredo", "sit", kIfTypeTunnel, true), false},
      {MakeAdapter("isatap-wintun", "", kIfTypeTunnel, true), true},  // the first list goes first
      {MakeAdapter("tun7", "tun", kIfTypePropVirtual, true), true},   // a user-space TUN link
      {MakeAdapter("gre1", "gre", kIfTypeTunnel, true), true},
      {MakeAdapter("tun8", "tun", kIfTypePropVirtual, false), false},
  };
  for (const auto& row : rows) {
    // All rows share one EXPECT line, so the trace tells which adapter failed.
    SCOPED_TRACE(row.adapter.name);
    EXPECT_EQ(IsOtherVpnAdapter(row.adapter), row.counts);
  }
}

}  // namespace
}  // namespace tarvo::runner
