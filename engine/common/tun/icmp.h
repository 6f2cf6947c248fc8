#pragma once
// The ICMP forwarder: one echo flow of a TUN client carried by an ICMP socket
// of this host. The client's requests go out from the host's own address, and
// the replies return to the client as whole IP packets from the address it
// pinged, under the identifier it chose.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/common/error.h"
#include "engine/common/netaddr.h"
#include "engine/common/tun/tun.h"
#include "engine/constant/misc.h"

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
  // Adapters the echoes must not be sent into (the engine's own), beside the
  // one the flow came from.
  std::vector<std::string> own_interfaces;
};

using constant::ErrLoopback;

// The way back into an adapter for the replies of a flow that came out of
// it; it names the adapter, so that the flow is never sent back into it.
class AdapterRouteContext final : public adapter::DirectRouteContext {
 public:
  AdapterRouteContext(std::shared_ptr<LinkEndpoint> link, std::string adapter)
      : link_(std::move(link)), adapter_(std::move(adapter)) {}
  Error WritePacket(adapter::PacketBuffer packet) override { return link_->WritePacket(packet.Bytes()); }
  const std::string& adapter() const { return adapter_; }

 private:
  std::shared_ptr<LinkEndpoint> link_;
  std::string adapter_;
};

// Opens an unprivileged ping socket where the system's ping group range lets
// this process, else a raw ICMP socket (which needs the capability to open
// one). Replies are written back through `route`. Fails with ErrLoopback()
// when the system would send the echoes into the adapter that `route` leads
// to, or into one of `own_interfaces`.
Result<adapter::DirectRouteDestinationPtr> NewICMPForwarder(boost::asio::any_io_executor executor,
                                                            ICMPForwardOptions options,
                                                            adapter::DirectRouteContextPtr route);

}  // namespace corvane::tun
