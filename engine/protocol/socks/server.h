#pragma once
// The SOCKS4, SOCKS4a and SOCKS5 server side shared by the mixed and SOCKS
// inbounds: handshake, deferred CONNECT reply, and UDP association.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/common/listener/buffered.h"
#include "engine/common/listener/listener.h"
#include "engine/protocol/socks/options.h"

namespace corvane::socks {

// User name to its passwords, in configuration order.
class Authenticator {
 public:
  explicit Authenticator(const std::vector<User>& users);
  bool Verify(const std::string& user, const std::string& password) const;
  bool Empty() const { return users_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>> users_;
};

// Where a handled flow goes: the inbound's two hand-over steps.
struct Handler {
  std::function<void(ContextPtr, adapter::StreamPtr, adapter::InboundContext, adapter::OnClose)> connection;
  std::function<void(ContextPtr, adapter::PacketConnPtr, adapter::InboundContext, adapter::OnClose)> packet;
};

struct ServerConfig {
  std::shared_ptr<Authenticator> auth;  // null: no authentication
  std::chrono::nanoseconds udp_timeout{std::chrono::seconds(300)};
  std::shared_ptr<listener::Listener> listener;  // opens association sockets
  std::shared_ptr<log::ContextLogger> logger;
};

// Handshakes must finish within this time, so idle peers cannot pin sockets.
inline constexpr std::chrono::seconds kHandshakeTimeout{15};

// Serves one client whose first byte (4 or 5) is waiting in `conn`. On success
// the flow has been handed on; an error means the answer, if any, was written
// and the caller closes the connection.
boost::asio::awaitable<Error> HandleConnection(ContextPtr ctx, std::shared_ptr<listener::BufferedStream> conn,
                                               const ServerConfig& config, adapter::InboundContext metadata,
                                               adapter::OnClose on_close, const Handler& handler);

// The SOCKS5 reply code for a failure cause.
uint8_t ReplyCodeFor(const Error& cause);

}  // namespace corvane::socks
