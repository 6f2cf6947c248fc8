#include "desktop/runner/other_vpn.h"

#include <string_view>

#include "base/strings.h"

namespace tarvo::runner {
namespace {

// Tried in this order; any of them in a name marks another VPN whatever the
// adapter's type.
constexpr std::string_view kVpnKeywords[] = {
    "wintun",      "wireguard", "openvpn", "tap-windows", "tailscale", "zerotier", "corvane_tun",
    "corvane-tun", "v2ray",     "xray",    "nordlynx",    "protonvpn", "mullvad",  "warp",
};
// IPv6 transition tunnels are the system's own, not a VPN.
constexpr std::string_view kTransitionKeywords[] = {"teredo", "isatap", "6to4"};

template <size_t N>
bool ContainsAny(const std::string& lowered, const std::string_view (&keywords)[N]) {
  for (std::string_view k : keywords) {
    if (lowered.find(k) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool IsOtherVpnAdapter(const platform::Adapter& adapter) {
  if (!adapter.up) return false;
  const std::string names[] = {ToLower(adapter.name), ToLower(adapter.description)};
  for (const auto& n : names) {
    if (ContainsAny(n, kVpnKeywords)) return true;
  }
  // User-space TUN devices are what a VPN client makes here, as kernel IP
  // tunnels are.
  bool tunnel = adapter.if_type == platform::kIfTypeTunnel || adapter.if_type == platform::kIfTypePropVirtual;
  if (!tunnel) return false;
  for (const auto& n : names) {
    if (ContainsAny(n, kTransitionKeywords)) return false;
  }
  return true;
}

bool ScanForOtherVpn() {
  auto adapters = platform::ListAdapters();
  if (!adapters.ok()) return true;
  for (const auto& a : *adapters) {
    if (IsOtherVpnAdapter(a)) return true;
  }
  return false;
}

}  // namespace tarvo::runner
