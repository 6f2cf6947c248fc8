#pragma once
// Which network adapter physically carries the machine's traffic, for pinning
// the game traffic and the relay host routes to it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "platform/net.h"

namespace tarvo::agent {

struct PhysicalInterfaceCandidate {
  std::string name;
  std::string description;
  uint32_t index = 0;
  uint32_t if_type = 0;
  bool operational = false;
  bool hardware = false;
  bool has_default_route = false;
  uint32_t route_metric = 0;
  uint32_t interface_metric = 0;
  std::optional<uint32_t> default_gateway;  // host order; empty when none
  bool ambiguous_gateway = false;

  uint64_t EffectiveMetric() const { return uint64_t{route_metric} + uint64_t{interface_metric}; }
};

// The system tables the choice is made from; tests substitute their own.
struct UnderlaySource {
  std::function<corvane::Result<std::vector<platform::Adapter>>()> adapters;
  std::function<corvane::Result<platform::InterfaceRow>(uint32_t index)> interface_row;
  std::function<corvane::Result<std::vector<platform::Ipv4Route>>()> routes;
};
UnderlaySource SystemUnderlaySource();

corvane::Result<std::vector<PhysicalInterfaceCandidate>> InterfaceRouteCandidates(
    const UnderlaySource& source);

bool IsPhysicalCandidate(const PhysicalInterfaceCandidate& c);
std::optional<PhysicalInterfaceCandidate> ChoosePhysicalDefaultInterface(
    const std::vector<PhysicalInterfaceCandidate>& candidates);
bool IsCorvaneTunnelAdapter(const PhysicalInterfaceCandidate& c);
bool HasActiveTunnelInterface(const std::vector<PhysicalInterfaceCandidate>& candidates);

// Proxy mode: the adapter to pin game traffic to, or "" to follow the system route.
corvane::Result<std::string> PreferredPhysicalProxyUnderlayFromCandidates(
    const std::vector<PhysicalInterfaceCandidate>& candidates);
corvane::Result<std::string> PreferredPhysicalProxyUnderlay(
    const UnderlaySource& source = SystemUnderlaySource());

// Tunnel mode: the adapter the engine's own sockets are bound to.
corvane::Result<std::string> DiscoverPhysicalDefaultInterface(
    const UnderlaySource& source = SystemUnderlaySource());

}  // namespace tarvo::agent
