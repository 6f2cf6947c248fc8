#pragma once
// What the Linux backend's facilities share of the rtnetlink code in net.cpp.

#include <libmnl/libmnl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace tarvo::platform::internal {

struct LinkGateways {
  std::string name;
  uint32_t index = 0;
  uint32_t if_type = 0;
  bool up = false;
  bool holds_default_route = false;
  std::vector<IPAddr> gateways;  // default-route next hops through the link, IPv4 first
};

// Every link in the kernel's order with its default-route next hops.
Result<std::vector<LinkGateways>> ListLinkGateways();

// Sends one rtnetlink request and runs cb over every answer until the dump
// ends or the acknowledgement arrives; errors carry `what` and the errno.
Error RouteTransact(nlmsghdr* nlh, mnl_cb_t cb, void* data, const char* what);

}  // namespace tarvo::platform::internal
