#pragma once
// What the VMess, VLESS and Trojan adapters see of a V2Ray transport: a
// server that takes tunnel streams off a listener and hands each to the
// inbound, and a client that opens one tunnel stream per dial.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/common/context.h"
#include "engine/common/netaddr.h"

namespace corvane::adapter {

class V2RayServerTransport {
 public:
  virtual ~V2RayServerTransport() = default;
  // Stops serving and closes every connection the transport still holds.
  virtual Error Close() = 0;
  // The listeners it serves on: {"tcp"}, or {"udp"} for QUIC.
  virtual std::vector<std::string> Network() const = 0;
  // Serve the connections of a listening TCP socket (the datagrams of a UDP
  // socket), given as a descriptor the transport takes over, until the
  // transport or the socket closes; a closed-kind error is the normal end.
  // A transport given the other kind closes it and fails at once with
  // "invalid argument".
  virtual asio::awaitable<Error> Serve(int listener) = 0;
  virtual asio::awaitable<Error> ServePacket(int socket) = 0;
};
using V2RayServerTransportPtr = std::shared_ptr<V2RayServerTransport>;

class V2RayClientTransport {
 public:
  virtual ~V2RayClientTransport() = default;
  // Ends the connections it pools or shares; later dials open new ones.
  virtual Error Close() = 0;
  // One tunnel stream to the server the transport was made for.
  virtual asio::awaitable<Result<StreamPtr>> DialContext(ContextPtr ctx) = 0;
};
using V2RayClientTransportPtr = std::shared_ptr<V2RayClientTransport>;

// Takes over one tunnel stream a server transport accepted. `source` is the
// client as the transport found it, `destination` empty. With an on-close
// callback the handler calls it once when done and the transport keeps the
// carrying request open until then; without one the handler owns the stream.
class V2RayServerTransportHandler {
 public:
  virtual ~V2RayServerTransportHandler() = default;
  virtual void NewConnectionEx(ContextPtr ctx, StreamPtr conn, Socksaddr source, Socksaddr destination,
                               OnClose on_close) = 0;
};

}  // namespace corvane::adapter
