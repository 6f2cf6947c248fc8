/*
 * Joins the adapter list, the interface rows and the IPv4 route table into one candidate per
 * usable adapter, then chooses from those candidates the adapter to pin traffic to.
 * InterfaceRouteCandidates does the joining; the choosing functions work on its plain result and
 * read no system state, so hand-made vectors serve them as well. A proxy answer may be an empty
 * name, which means no pin is needed, while a tunnel answer is an adapter name or an error.
 */
#include "agent/underlay.h"

#include <map>

#include "base/strings.h"

namespace tarvo::agent {

UnderlaySource SystemUnderlaySource() {
  return {platform::ListAdapters, platform::GetInterfaceRow, platform::ListIpv4Routes};
}

corvane::Result<std::vector<PhysicalInterfaceCandidate>> InterfaceRouteCandidates(
    const UnderlaySource& source) {
  auto adapters = source.adapters();
  if (!adapters) return corvane::Wrap(adapters.error(), "enumerate IPv4 adapters");
  auto routes = source.routes();
  if (!routes) return corvane::Wrap(routes.error(), "read IPv4 route table");

  // Keyed by interface index so that routes can be joined to adapters; the result also comes out
  // in ascending index order, whatever order the adapter list had.
  std::map<uint32_t, PhysicalInterfaceCandidate> by_index;
  for (const auto& a : *adapters) {
    if (a.index == 0 || !a.up || a.name.empty()) continue;
    // The adapter list can be older than the link's present state: the row decides.
    auto row = source.interface_row(a.index);
    if (!row || !row->up) continue;
    PhysicalInterfaceCandidate c;
    c.name = a.name;
    c.description = a.description;
    c.index = a.index;
    c.if_type = a.if_type;
    c.operational = true;
    c.hardware = row->hardware;
    c.interface_metric = a.ipv4_metric;
    by_index[a.index] = std::move(c);
  }
  for (const auto& r : *routes) {
    if (r.prefix_len != 0) continue;
    auto it = by_index.find(r.interface_index);
    if (it == by_index.end()) continue;
    PhysicalInterfaceCandidate& c = it->second;
    // An on-link default route has the next hop 0.0.0.0; an IPv6 next hop is none.
    std::optional<uint32_t> gateway;
    if (!r.ipv6_next_hop) gateway = r.has_gateway ? r.gateway : 0u;
    // The lowest metric owns the gateway. A strictly lower one replaces it and clears an earlier
    // ambiguity, an equal one can only add ambiguity, and a higher one changes nothing: metrics 7,
    // 7 with an IPv6 next hop, then 3 end unambiguous with the gateway of 3.
    if (!c.has_default_route || r.metric < c.route_metric) {
      c.route_metric = r.metric;
      c.default_gateway = gateway;
      c.ambiguous_gateway = !gateway.has_value();
    } else if (r.metric == c.route_metric) {
      if (!gateway || !c.default_gateway || *gateway != *c.default_gateway) c.ambiguous_gateway = true;
    }
    c.has_default_route = true;
  }
  std::vector<PhysicalInterfaceCandidate> out;
  for (auto& [index, c] : by_index) out.push_back(std::move(c));
  return out;
}

bool IsPhysicalCandidate(const PhysicalInterfaceCandidate& c) {
  return c.operational && c.hardware && c.has_default_route && !c.name.empty() &&
         (c.if_type == platform::kIfTypeEthernet || c.if_type == platform::kIfTypeWifi);
}

namespace {

// Lower effective metric first, then the lower index.
bool Better(const PhysicalInterfaceCandidate& a, const PhysicalInterfaceCandidate& b) {
  // The sum is taken in 64 bits, so a route metric of 4294967295 plus 10 stays the larger one
  // instead of wrapping to 9.
  if (a.EffectiveMetric() != b.EffectiveMetric()) return a.EffectiveMetric() < b.EffectiveMetric();
  return a.index < b.index;
}

}  // namespace

std::optional<PhysicalInterfaceCandidate> ChoosePhysicalDefaultInterface(
    const std::vector<PhysicalInterfaceCandidate>& candidates) {
  const PhysicalInterfaceCandidate* best = nullptr;
  for (const auto& c : candidates) {
    if (IsPhysicalCandidate(c) && (best == nullptr || Better(c, *best))) best = &c;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

bool IsCorvaneTunnelAdapter(const PhysicalInterfaceCandidate& c) {
  // The name must match as a whole after trimming, with an underscore; the description needs only
  // to contain the marker, with a hyphen.
  return EqualFold(TrimSpace(c.name), "corvane_tun") ||
         ToLower(c.description).find("corvane-tun") != std::string::npos;
}

bool HasActiveTunnelInterface(const std::vector<PhysicalInterfaceCandidate>& candidates) {
  for (const auto& c : candidates) {
    if (c.operational && c.if_type == platform::kIfTypePropVirtual && IsCorvaneTunnelAdapter(c)) return true;
  }
  return false;
}

corvane::Result<std::string> PreferredPhysicalProxyUnderlayFromCandidates(
    const std::vector<PhysicalInterfaceCandidate>& candidates) {
  // Without an active engine tunnel the system's own winner is looked at first, over adapters of
  // any type. No default route at all, or a physical winner, gives the empty answer. A PPP link at
  // 0 that beats Ethernet at 15 falls through to the physical choice, as does an active tunnel
  // whatever the metrics are.
  if (!HasActiveTunnelInterface(candidates)) {
    const PhysicalInterfaceCandidate* best = nullptr;
    for (const auto& c : candidates) {
      if (c.operational && c.has_default_route && !c.name.empty() && (best == nullptr || Better(c, *best)))
        best = &c;
    }
    if (best == nullptr) return std::string();
    if (best->hardware &&
        (best->if_type == platform::kIfTypeEthernet || best->if_type == platform::kIfTypeWifi)) {
      return std::string();
    }
  }
  auto chosen = ChoosePhysicalDefaultInterface(candidates);
  if (!chosen) {
    return corvane::Error::New(
        "an active VPN/TUN adapter requires a physical underlay, but no active physical Ethernet/Wi-Fi "
        "default "
        "route is available");
  }
  return chosen->name;
}

corvane::Result<std::string> PreferredPhysicalProxyUnderlay(const UnderlaySource& source) {
  auto candidates = InterfaceRouteCandidates(source);
  if (!candidates) return candidates.error();
  return PreferredPhysicalProxyUnderlayFromCandidates(*candidates);
}

corvane::Result<std::string> DiscoverPhysicalDefaultInterface(const UnderlaySource& source) {
  auto candidates = InterfaceRouteCandidates(source);
  if (!candidates) return candidates.error();
  auto chosen = ChoosePhysicalDefaultInterface(*candidates);
  if (!chosen)
    return corvane::Error::New("no active physical Ethernet/Wi-Fi adapter has an IPv4 default route");
  return chosen->name;
}

}  // namespace tarvo::agent
