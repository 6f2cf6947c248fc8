#pragma once
// The ICMP forwarder: one echo flow of a TUN client carried by an ICMP socket
// of this host. The client's requests go out from the host's own address, and
// the replies return to the client as whole IP packets from the address it
// pinged, under the identifier it chose.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "engine/adapter/adapter.h"
#include "engine/common/error.h"
#include "engine/common/netaddr.h"

namespace corvane::tun {

struct ICMPForwardOptions {
  // The client: its address, and the echo identifier of its flow.
  IPAddr source;
  uint16_t identifier = 0;
  IPAddr destination;
  // Runs on the new socket before it is connected (interface binding, marks).
  std::function<Error(int fd)> prepare;
  // Network namespace to open the socket in; none when empty.
  std::string netns;
  // The flow ends when no request came for this long; zero keeps it until
  // closed.
  std::chrono::nanoseconds timeout{0};
};

// Opens an unprivileged ping socket where the system's ping group range lets
// this process, else a raw ICMP socket (which needs the capability to open
// one). Replies are written back through `route`.
Result<adapter::DirectRouteDestinationPtr> NewICMPForwarder(boost::asio::any_io_executor executor,
                                                            ICMPForwardOptions options,
                                                            adapter::DirectRouteContextPtr route);

}  // namespace corvane::tun
