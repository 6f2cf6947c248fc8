#pragma once
// What the mixed, SOCKS and HTTP inbounds share: one TCP listener, the user
// table, the UDP-over-TCP router wrapper, the hand-over of every handled flow
// to the router and the report of a failed connection. Each inbound adds only
// its protocol handling (Serve).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/handler.h"
#include "engine/common/bufio/buffered.h"
#include "engine/common/listener/listener.h"
#include "engine/log/logger.h"
#include "engine/option/dial.h"
#include "engine/protocol/common/options.h"

namespace corvane::common {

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

// What the inbound gives the protocol it serves.
struct ServerConfig {
  std::shared_ptr<Authenticator> auth;  // null: no authentication
  std::chrono::nanoseconds udp_timeout{std::chrono::seconds(300)};
  std::shared_ptr<listener::Listener> listener;  // opens association sockets
  std::shared_ptr<log::ContextLogger> logger;
};

// Handshakes must finish within this time, so idle peers cannot pin sockets.
inline constexpr std::chrono::seconds kHandshakeTimeout{15};

class ProxyInbound : public adapter::TCPInjectableInbound, public std::enable_shared_from_this<ProxyInbound> {
 public:
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return type_; }
  // Only the "start" stage starts the listener.
  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                       adapter::OnClose on_close) override;
  const std::shared_ptr<listener::Listener>& GetListener() const { return listener_; }

 protected:
  struct Setup {
    ContextPtr ctx;
    std::shared_ptr<adapter::ConnectionRouterEx> router;
    std::shared_ptr<log::ContextLogger> logger;
    std::string tag;
    std::string type;
    option::ListenOptions listen;
    std::vector<User> users;
    bool set_system_proxy = false;
    bool system_proxy_socks = false;
    // Whether connections that were only closed or canceled are logged at
    // debug level rather than as errors.
    bool closed_at_debug = true;
  };
  ProxyInbound() = default;
  // Called once by the inbound's constructor function, after the object is
  // owned by a shared pointer (the listener keeps a weak one).
  Error Init(Setup setup);

  // Serves one accepted connection whose reads go through `conn`. An error
  // means the answer, if any, was written; the connection is then reset and
  // the error logged here.
  virtual boost::asio::awaitable<Error> Serve(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn,
                                              adapter::InboundContext metadata, adapter::OnClose on_close,
                                              const Handler& handler) = 0;

  // The user table (null without users), UDP time-out and association listener.
  ServerConfig config_;

 private:
  static boost::asio::awaitable<void> Run(std::shared_ptr<ProxyInbound> self, ContextPtr ctx,
                                          adapter::StreamPtr conn, adapter::InboundContext metadata,
                                          adapter::OnClose on_close);
  std::string tag_;
  std::string type_;
  bool closed_at_debug_ = true;
  std::shared_ptr<adapter::ConnectionRouterEx> router_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<listener::Listener> listener_;
};

// The two hand-over steps every proxy inbound shares: log the flow and pass
// it to the router.
void RouteUserConnection(adapter::ConnectionRouterEx& router, log::ContextLogger& logger,
                         const std::string& tag, const std::string& type, ContextPtr ctx,
                         adapter::StreamPtr conn, adapter::InboundContext metadata,
                         adapter::OnClose on_close);
void RouteUserPacketConnection(adapter::ConnectionRouterEx& router, log::ContextLogger& logger,
                               const std::string& tag, const std::string& type, ContextPtr ctx,
                               adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close);
// Logs a failed handshake: closed and canceled connections at debug level.
void LogConnectionError(log::ContextLogger& logger, const ContextPtr& ctx, const Socksaddr& source,
                        const Error& err, bool closed_at_debug = true);

}  // namespace corvane::common
