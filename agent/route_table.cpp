/*
 * Moves /32 host routes between the agent's records and the kernel's IPv4 table. Records are
 * checked and converted on the way in; rows read back are filtered and converted so that one of
 * the agent's installed records compares equal to its own listing. Refresh depends on that
 * equality, while the sweep goes by metric and protocol alone and works through the abstract
 * table.
 */
#include "agent/route_table.h"

#include <cerrno>

#include "base/sys_error.h"
#include "platform/net.h"

namespace tarvo::agent {
namespace {

// Route protocol numbers differ between the record (the agent's numbering) and
// the kernel: the agent's static protocol is the kernel's static protocol, and
// every other kernel protocol maps outside the record's range so it can never
// pass for one of the agent's rows.
constexpr uint32_t kForeignProtocolBase = 0x100;

// Undoes RecordProtocol, so a listed row can be handed back to Delete: record 0x103 becomes kernel
// 3 again.
uint8_t KernelProtocol(uint32_t protocol) {
  if (protocol == kProxyTransportRouteProtocol) return platform::kRouteProtocolStatic;
  return static_cast<uint8_t>(protocol >= kForeignProtocolBase ? protocol - kForeignProtocolBase : protocol);
}

uint32_t RecordProtocol(uint8_t kernel) {
  if (kernel == platform::kRouteProtocolStatic) return kProxyTransportRouteProtocol;
  // Kernel protocol 3 becomes 0x103; without the offset it would equal the agent's own 3, and the
  // sweep would take a row with the same metric.
  return kForeignProtocolBase + kernel;
}

// Runs before Add and Delete reach the kernel, so neither can touch a default or subnet route.
corvane::Error CheckRow(const ProxyTransportHostRoute& route) {
  if (!route.destination_ipv4 || route.prefix_len != 32 || route.interface_index == 0 ||
      !route.next_hop_ipv4) {
    return corvane::Error::New("invalid IPv4 /32 route row");
  }
  return {};
}

platform::Ipv4Route ToSystem(const ProxyTransportHostRoute& route) {
  platform::Ipv4Route r;
  r.destination = route.destination;
  r.prefix_len = route.prefix_len;
  r.interface_index = route.interface_index;
  // A next hop of 0 means on-link, so no gateway is set; ListFrom turns such a row back into 0.
  r.has_gateway = route.next_hop != 0;
  r.gateway = route.next_hop;
  r.metric = route.metric;
  r.protocol = KernelProtocol(route.protocol);
  return r;
}

corvane::Result<std::vector<ProxyTransportHostRoute>> ListFrom(const std::vector<platform::Ipv4Route>& rows) {
  std::vector<ProxyTransportHostRoute> out;
  for (const auto& r : rows) {
    if (r.prefix_len != 32 || r.ipv6_next_hop) continue;
    ProxyTransportHostRoute h;
    h.destination = r.destination;
    h.prefix_len = 32;
    h.interface_index = r.interface_index;
    h.next_hop = r.has_gateway ? r.gateway : 0;
    h.metric = r.metric;
    h.protocol = RecordProtocol(r.protocol);
    // The system row gives no origin; this fixed value lets SameRouteIdentity match the agent's
    // records.
    h.origin = kProxyTransportRouteOrigin;
    out.push_back(h);
  }
  return out;
}

}  // namespace

bool SameRouteIdentity(const ProxyTransportHostRoute& a, const ProxyTransportHostRoute& b) {
  return a.destination == b.destination && a.prefix_len == b.prefix_len &&
         a.destination_ipv4 == b.destination_ipv4 && a.interface_index == b.interface_index &&
         a.next_hop == b.next_hop && a.next_hop_ipv4 == b.next_hop_ipv4 && a.metric == b.metric &&
         a.protocol == b.protocol && a.origin == b.origin;
}

bool IsRouteNotFound(const corvane::Error& err) {
  int code = SysErrorCode(err);
  return code == ESRCH || code == ENOENT;
}

corvane::Error SystemProxyTransportRouteTable::Add(const ProxyTransportHostRoute& route) {
  if (auto err = CheckRow(route)) return err;
  return platform::AddIpv4Route(ToSystem(route));
}

corvane::Error SystemProxyTransportRouteTable::Delete(const ProxyTransportHostRoute& route) {
  if (auto err = CheckRow(route)) return err;
  return platform::DeleteIpv4Route(ToSystem(route));
}

corvane::Result<std::vector<ProxyTransportHostRoute>> SystemProxyTransportRouteTable::List() {
  auto rows = platform::ListIpv4Routes();
  if (!rows) return corvane::Wrap(rows.error(), "read IPv4 route table");
  return ListFrom(*rows);
}

corvane::Error SystemProxyTransportRouteTable::Refresh(const ProxyTransportHostRoute& route, uint32_t) {
  auto rows = platform::ListIpv4Routes();
  if (!rows) return corvane::Wrap(rows.error(), "read IPv4 route table for lease refresh");
  auto listed = ListFrom(*rows);
  // Rows to the same destination with another metric or gateway do not count, so a foreign route
  // neither satisfies nor blocks the refresh.
  int matches = 0;
  for (const auto& r : *listed) matches += SameRouteIdentity(r, route) ? 1 : 0;
  if (matches >= 2) return corvane::Error::New("duplicate Tarvo route rows prevent safe lease refresh");
  if (matches == 0) return corvane::Error::New("owned Tarvo route was not found during lease refresh");
  return {};
}

corvane::Result<int> SweepStaleProxyTransportRoutes(ProxyTransportRouteTable& table) {
  auto rows = table.List();
  if (!rows) return rows.error();
  int removed = 0;
  std::vector<corvane::Error> errors;
  for (const auto& r : *rows) {
    if (r.metric != kProxyTransportRouteMetric || r.protocol != kProxyTransportRouteProtocol) continue;
    auto err = table.Delete(r);
    // A failed delete does not stop the loop. A row gone since the listing is neither counted nor
    // an error, but any other failure makes the call return the joined errors instead of the
    // count.
    if (!err) {
      ++removed;
    } else if (!IsRouteNotFound(err)) {
      errors.push_back(
          corvane::Wrapf(err, "remove stale Tarvo /32 route {}", platform::Ipv4ToString(r.destination)));
    }
  }
  if (auto err = corvane::JoinLines(errors)) return err;
  return removed;
}

}  // namespace tarvo::agent
