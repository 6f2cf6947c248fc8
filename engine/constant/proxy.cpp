/*
 * Finds display names by binary search in a table fixed at compile time.
 */
#include "engine/constant/proxy.h"

#include <algorithm>
#include <array>
#include <utility>

namespace corvane::constant {
namespace {

// Sorted by type name for binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kDisplayNames = {{
    {"anytls", "AnyTLS"},
    {"block", "Block"},
    {"direct", "Direct"},
    {"dns", "DNS"},
    {"http", "HTTP"},
    {"hysteria", "Hysteria"},
    {"hysteria2", "Hysteria2"},
    {"mixed", "Mixed"},
    {"naive", "Naive"},
    {"redirect", "Redirect"},
    {"selector", "Selector"},
    {"shadowsocks", "Shadowsocks"},
    {"shadowsocksr", "ShadowsocksR"},
    {"shadowtls", "ShadowTLS"},
    {"socks", "SOCKS"},
    {"ssh", "SSH"},
    {"tailscale", "Tailscale"},
    {"tarvo-race", "Tarvo Packet Race"},
    {"tor", "Tor"},
    {"tproxy", "TProxy"},
    {"trojan", "Trojan"},
    {"tuic", "TUIC"},
    {"tun", "TUN"},
    {"urltest", "URLTest"},
    {"vless", "VLESS"},
    {"vmess", "VMess"},
    {"wireguard", "WireGuard"},
}};

// An entry out of order stops the build, since the search could miss it at run time. The array's
// length is written out, so too few entries would leave empty names at the end, which fail this
// check too.
static_assert(std::is_sorted(kDisplayNames.begin(), kDisplayNames.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

}  // namespace

std::string_view ProxyDisplayName(std::string_view type) {
  auto it = std::lower_bound(kDisplayNames.begin(), kDisplayNames.end(), type,
                             [](const auto& entry, std::string_view key) { return entry.first < key; });
  // The search stops at the first name not less than the key, which need not be equal: "hysteria3"
  // stops at "mixed". At the end there is nothing to read, so that test comes first.
  if (it != kDisplayNames.end() && it->first == type) return it->second;
  return "Unknown";
}

}  // namespace corvane::constant
