#pragma once
// Network adapters, interface rows and the IPv4 route table, in the terms the
// agent reasons in: IANA interface types, a hardware flag, route metrics.
// Addresses are IPv4 in host byte order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace tarvo::platform {

// IANA interface types that the agent tells apart.
inline constexpr uint32_t kIfTypeOther = 1;
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypePpp = 23;
inline constexpr uint32_t kIfTypeLoopback = 24;
inline constexpr uint32_t kIfTypePropVirtual = 53;  // user-space tunnel devices
inline constexpr uint32_t kIfTypeWifi = 71;
inline constexpr uint32_t kIfTypeTunnel = 131;  // kernel IP tunnels
inline constexpr uint32_t kIfTypeWwan = 243;    // mobile broadband modems

// The system's protocol number for statically configured routes.
inline constexpr uint8_t kRouteProtocolStatic = 4;

struct Ipv4Prefix {
  uint32_t address = 0;
  uint8_t prefix_len = 0;
};

struct Adapter {
  std::string name;         // interface name
  std::string description;  // alias when set, else the driver or link kind
  uint32_t index = 0;
  uint32_t if_type = kIfTypeOther;
  bool up = false;           // administratively up with a working lower layer
  bool hardware = false;     // backed by a device, not a virtual link
  uint32_t ipv4_metric = 0;  // interface metric (Linux has none: 0)
  std::vector<Ipv4Prefix> ipv4_addresses;
  std::vector<uint32_t> ipv4_gateways;  // next hops of the main table's default routes
};

// The interface row of one index: its current state and class.
struct InterfaceRow {
  uint32_t index = 0;
  uint32_t if_type = kIfTypeOther;
  bool up = false;
  bool hardware = false;
};

Result<std::vector<Adapter>> ListAdapters();
Result<InterfaceRow> GetInterfaceRow(uint32_t index);

// Class of a link as the agent sees it.
struct LinkClass {
  uint32_t if_type = kIfTypeOther;
  bool hardware = false;
};
// Lets tests make a virtual link count as another class (a dummy link as a
// hardware Ethernet adapter, say). The hook is asked with the link's name and
// overrides the system's answer when it returns a value. Not thread-safe; set it
// before any listing runs. An empty function restores the system's answers.
void SetLinkClassOverrideForTesting(std::function<std::optional<LinkClass>(std::string_view name)> hook);

// One IPv4 route of the main table (a multipath route gives one entry per next hop).
struct Ipv4Route {
  uint32_t destination = 0;
  uint8_t prefix_len = 0;
  uint32_t interface_index = 0;
  bool has_gateway = false;  // an IPv4 next hop (on-link rows have none)
  uint32_t gateway = 0;
  bool ipv6_next_hop = false;  // next hop is an IPv6 address (RTA_VIA)
  uint32_t metric = 0;         // route priority
  uint8_t protocol = 0;        // rtm_protocol
};

Result<std::vector<Ipv4Route>> ListIpv4Routes();
// Adds a unicast route to the main table; an identical row (destination,
// prefix, metric) that exists already fails with EEXIST.
Error AddIpv4Route(const Ipv4Route& route);
// Deletes the route matching destination, prefix, interface, gateway, metric and
// protocol; none fails with ESRCH.
Error DeleteIpv4Route(const Ipv4Route& route);

// The name of the interface by which the system sends what socket `fd` sends
// to `destination` (the loopback interface for an address of this host):
// its route lookup with the socket's bound interface and mark, as its own
// sends make it. Asked in the calling thread's network namespace, which must
// be the socket's.
Result<std::string> SocketRouteInterface(int fd, const IPAddr& destination);
// Whether that interface is one of `interfaces`, asked in the network
// namespace `netns` (the socket's; empty: the calling thread's).
Result<bool> SocketRoutesThrough(int fd, const IPAddr& destination, const std::vector<std::string>& interfaces,
                                 const std::string& netns);

// Asks the system resolver for the IPv4 addresses of host, giving up at the
// deadline.
Result<std::vector<uint32_t>> ResolveIpv4(std::string_view host,
                                          std::chrono::steady_clock::time_point deadline);

// Dotted decimal text of a host-order address.
std::string Ipv4ToString(uint32_t address);
// Parses dotted decimal text (exactly four decimal parts).
std::optional<uint32_t> ParseIpv4(std::string_view text);

}  // namespace tarvo::platform
