#pragma once
// The relay host-route lease: one /32 route per relay endpoint of the profile,
// pinned to the physical underlay and its gateway while the run lives.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/route_table.h"
#include "agent/underlay.h"
#include "engine/common/error.h"

namespace tarvo::platform {
class FileLock;
}

namespace tarvo::agent {

inline constexpr size_t kMaxTransportEndpoints = 8;
inline constexpr size_t kMaxHostNameBytes = 253;
inline constexpr std::chrono::seconds kEndpointResolveTimeout{8};
inline constexpr std::chrono::seconds kLeaseRefreshInterval{45};

class ProxyTransportHostRouteLease {
 public:
  explicit ProxyTransportHostRouteLease(std::shared_ptr<ProxyTransportRouteTable> table);
  ~ProxyTransportHostRouteLease();
  ProxyTransportHostRouteLease(const ProxyTransportHostRouteLease&) = delete;
  ProxyTransportHostRouteLease& operator=(const ProxyTransportHostRouteLease&) = delete;

  // Starts the refresher when the lease owns routes and none runs yet. on_failure
  // gets the first failed pass's error, on the refresher's thread; it must not
  // call Close.
  void StartRefresh(std::function<void(const corvane::Error&)> on_failure,
                    std::chrono::milliseconds interval = kLeaseRefreshInterval);
  // One refresh pass over the owned routes.
  corvane::Error RefreshOwned();
  // Stops the refresher and removes the owned routes, newest first. Routes that
  // could not be removed stay owned for a later Close.
  corvane::Error Close();

  std::vector<ProxyTransportHostRoute> Owned() const;
  // True from StartRefresh starting a refresher until Close stops it.
  bool RefresherStarted() const;

  // Keeps the inter-process lock that protects owned routes from other agents'
  // stale-route sweeps.
  void HoldLock(std::unique_ptr<platform::FileLock> lock);
  // Records a route that the set-up added, as the newest owned route.
  void AddOwned(const ProxyTransportHostRoute& route);

 private:
  corvane::Error RefreshLocked();

  std::shared_ptr<ProxyTransportRouteTable> table_;
  mutable std::mutex mu_;
  std::vector<ProxyTransportHostRoute> created_;
  // Refresher state: the thread, its stop request and its wake-up.
  std::thread refresher_;
  std::shared_ptr<bool> stop_;
  std::condition_variable stop_cv_;
  std::unique_ptr<platform::FileLock> lock_;
};

// The outcome of a set-up: a lease (or none) and an error. A rollback that could
// not remove everything returns both.
struct LeaseResult {
  std::unique_ptr<ProxyTransportHostRouteLease> lease;
  corvane::Error error;
};

// Endpoint hosts of the profile's game-transport and race outbounds, lower-cased,
// distinct and sorted.
corvane::Result<std::vector<std::string>> ExtractProxyTransportEndpointHosts(std::string_view profile);
corvane::Error AddProxyTransportEndpoint(std::set<std::string>& hosts, std::string_view host, uint32_t port);

// Looks up the IPv4 addresses (host order) of a name before the deadline.
using ProxyTransportLookup = std::function<corvane::Result<std::vector<uint32_t>>(
    std::chrono::steady_clock::time_point deadline, const std::string& name)>;
corvane::Result<std::vector<uint32_t>> LookupProxyTransportIPv4(
    std::chrono::steady_clock::time_point deadline, const std::string& name);
corvane::Result<std::vector<uint32_t>> ResolveProxyTransportEndpointAddresses(
    std::chrono::steady_clock::time_point deadline, const std::vector<std::string>& hosts,
    const ProxyTransportLookup& lookup);

// No error for a public unicast IPv4 address (host order).
corvane::Error ValidateProxyTransportAddress(uint32_t address);

LeaseResult EnsureProxyTransportHostRoutes(std::shared_ptr<ProxyTransportRouteTable> table,
                                           const std::vector<uint32_t>& addresses, uint32_t interface_index,
                                           uint32_t next_hop);
LeaseResult RollbackProxyTransportHostRoutes(std::unique_ptr<ProxyTransportHostRouteLease> lease,
                                             const corvane::Error& cause);

// What the set-up works on; the defaults are the system's.
struct LeaseEnvironment {
  ProxyTransportLookup lookup = LookupProxyTransportIPv4;
  UnderlaySource underlay = SystemUnderlaySource();
  std::shared_ptr<ProxyTransportRouteTable> table = std::make_shared<SystemProxyTransportRouteTable>();
  // Lock shared by every agent holding routes; the one that finds no other holder
  // sweeps rows left by agents that died. Empty: no sweep.
  // In a directory only its owner may write to (made 0700 when missing), so no
  // other user can create or hold the lock.
  std::string lock_path = "/run/tarvo/host-routes.lock";
};

LeaseResult InstallProxyTransportRouteLease(std::string_view profile, std::string_view underlay,
                                            const LeaseEnvironment& env = {});

}  // namespace tarvo::agent
