#pragma once
// The proxy-mode profile the desktop app hands the agent: what it may hold
// before an elevated engine runs it, the rewrite that makes the engine follow
// the system's routes (and bind the game outbounds to the chosen underlay),
// and the loopback address of its proxy.
//
// Every reader here goes through the engine's strict JSON entry and matches
// keys exactly, as the engine's decoder does, so the vetting and the engine
// never read different values from one document.

#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/common/json.h"

namespace tarvo::agent {

struct VetOptions {
  bool fixture_routes_allowed = false;         // a diagnostic run's "direct" route to one private address
  bool test_underlay_binding_allowed = false;  // the A/B probe's second vetting: the transport must be bound
};

// Nothing when the profile passes; otherwise the first failing check's message.
corvane::Error ValidateProxyProfileForRuntime(std::string_view profile, const VetOptions& options);

// The race outbound's own check, with `underlay` the binding the game transport uses.
corvane::Error ValidateWindowsProxyRace(const corvane::JsonValue& race, const std::string& underlay);

// An IPv4 /32 (not IPv4-mapped IPv6) that is loopback or private.
bool IsLiteralFixtureCIDR(std::string_view text);

// The profile with the route following the system's routing table and, when
// `underlay` is not empty, the "hysteria2" and "tarvo-race" outbounds bound to it.
corvane::Result<std::string> PrepareProxyProfileForSystemRouteWithUnderlay(std::string_view profile,
                                                                           const std::string& underlay);

// "host:port" of the profile's one inbound, the host in brackets when it holds a colon.
corvane::Result<std::string> ProxyAddressFromProfile(std::string_view profile);
corvane::Error ValidateLoopbackListenAddress(std::string_view address);

}  // namespace tarvo::agent
