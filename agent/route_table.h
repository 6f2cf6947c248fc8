#pragma once
// The IPv4 route table as the relay host-route lease sees it: four operations
// on route records, so the lease's decisions run against any table.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/error.h"

namespace tarvo::agent {

// The agent's own route metric and the protocol and origin of its routes.
inline constexpr uint32_t kProxyTransportRouteMetric = 0x00545256;
inline constexpr uint32_t kProxyTransportRouteProtocol = 3;  // static, network management
inline constexpr uint32_t kProxyTransportRouteOrigin = 0;    // manual
inline constexpr uint32_t kProxyTransportRouteLifetime = 180;

struct ProxyTransportHostRoute {
  uint32_t destination = 0;  // IPv4, host order
  uint8_t prefix_len = 32;
  bool destination_ipv4 = true;
  uint32_t interface_index = 0;
  uint32_t next_hop = 0;  // IPv4, host order; 0.0.0.0 for an on-link row
  bool next_hop_ipv4 = true;
  uint32_t metric = 0;
  uint32_t protocol = 0;
  uint32_t origin = 0;
  uint32_t valid_lifetime = 0;
  uint32_t preferred_lifetime = 0;
};

// Every field but the two lifetimes.
bool SameRouteIdentity(const ProxyTransportHostRoute& a, const ProxyTransportHostRoute& b);

class ProxyTransportRouteTable {
 public:
  virtual ~ProxyTransportRouteTable() = default;
  virtual corvane::Error Add(const ProxyTransportHostRoute& route) = 0;
  virtual corvane::Error Delete(const ProxyTransportHostRoute& route) = 0;
  // The IPv4 /32 routes with IPv4 next hops.
  virtual corvane::Result<std::vector<ProxyTransportHostRoute>> List() = 0;
  // Renews the one installed route with the route's identity.
  virtual corvane::Error Refresh(const ProxyTransportHostRoute& route, uint32_t lifetime) = 0;
};

// True when a Delete failed because the route was not there.
bool IsRouteNotFound(const corvane::Error& err);

// The system's main IPv4 table. Linux IPv4 routes carry no lifetime, so Refresh
// only confirms that the route is still there exactly once; routes of a run
// that died are swept by the next lease instead (SweepStaleProxyTransportRoutes).
class SystemProxyTransportRouteTable : public ProxyTransportRouteTable {
 public:
  corvane::Error Add(const ProxyTransportHostRoute& route) override;
  corvane::Error Delete(const ProxyTransportHostRoute& route) override;
  corvane::Result<std::vector<ProxyTransportHostRoute>> List() override;
  corvane::Error Refresh(const ProxyTransportHostRoute& route, uint32_t lifetime) override;
};

// Removes every /32 row with the agent's metric and protocol. Returns how many
// rows were removed; failures are joined.
corvane::Result<int> SweepStaleProxyTransportRoutes(ProxyTransportRouteTable& table);

}  // namespace tarvo::agent
