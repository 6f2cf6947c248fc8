#pragma once
// The DNS servers the system has configured, per network adapter, with what a
// resolver needs to decide whether an adapter counts: its state, interface type
// and gateways. Linux reads links and default routes over rtnetlink and the
// servers from systemd-resolved when it runs, else from resolv.conf.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace tarvo::platform {

struct DnsAdapter {
  std::string name;  // the adapter's friendly name (on Linux the interface name)
  uint32_t index = 0;
  uint32_t if_type = 0;  // IANA type, as in net.h
  bool up = false;       // operationally up
  // Next hops of the default routes of either family that leave through it.
  std::vector<IPAddr> gateways;
  // In the system's order; an IPv6 link-scoped server carries its interface
  // index as zone.
  std::vector<IPAddr> dns_servers;
};

struct DnsConfigSource {
  // Read when systemd-resolved does not answer (or is not asked); its
  // nameserver lines count for the link that holds the default route.
  std::string resolv_conf = "/etc/resolv.conf";
  bool ask_resolved = true;
};

// Every link in the kernel's order, each with its DNS servers. Fails only when
// the links cannot be listed; an unreadable resolv.conf gives no servers.
Result<std::vector<DnsAdapter>> ListDnsAdapters(const DnsConfigSource& source = {});

// The nameserver addresses of resolv.conf text, in order ("%zone" suffixes
// kept; malformed lines skipped).
std::vector<IPAddr> ParseResolvConf(std::string_view text);

// Asks systemd-resolved to forget its cached answers, so that programs ask
// again; nothing happens (and nothing is reported) where it does not run.
void FlushResolverCache();

}  // namespace tarvo::platform
