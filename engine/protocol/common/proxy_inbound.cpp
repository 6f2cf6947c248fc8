/*
 * Runs the shared life of a proxy connection. Init wires the router, user table and listener, and
 * must succeed before Start or Close. An accepted connection enters at NewConnectionEx, which
 * spawns Run; Run calls the protocol's Serve with two callbacks that log a flow and pass it to the
 * router. A failure in Serve comes back to Run, which resets the connection, reports the close and
 * logs the error.
 */
#include "engine/protocol/common/proxy_inbound.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/common/bufio/close.h"
#include "engine/common/uot/router.h"
#include "engine/constant/timeout.h"

namespace corvane::common {

namespace asio = boost::asio;

Authenticator::Authenticator(const std::vector<User>& users) {
  // A name listed twice keeps all its passwords, so {a, 1} and {a, 2} let "a" log in with either.
  for (const auto& u : users) users_[u.username].push_back(u.password);
}

bool Authenticator::Verify(const std::string& user, const std::string& password) const {
  auto it = users_.find(user);
  if (it == users_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), password) != it->second.end();
}

void RouteUserConnection(adapter::ConnectionRouterEx& router, log::ContextLogger& logger,
                         const std::string& tag, const std::string& type, ContextPtr ctx,
                         adapter::StreamPtr conn, adapter::InboundContext metadata,
                         adapter::OnClose on_close) {
  // Overwrites what the caller set, so the router sees this inbound's tag and type.
  metadata.inbound = tag;
  metadata.inbound_type = type;
  if (!metadata.user.empty()) {
    logger.InfoContext(ctx, "[", metadata.user, "] inbound connection to ", metadata.destination);
  } else {
    logger.InfoContext(ctx, "inbound connection to ", metadata.destination);
  }
  // The metadata is moved only here, after the log lines above have read it.
  router.RouteConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
}

void RouteUserPacketConnection(adapter::ConnectionRouterEx& router, log::ContextLogger& logger,
                               const std::string& tag, const std::string& type, ContextPtr ctx,
                               adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close) {
  metadata.inbound = tag;
  metadata.inbound_type = type;
  std::string prefix = metadata.user.empty() ? "" : "[" + metadata.user + "] ";
  // A packet flow may have no single destination, so the address is logged only when it is valid.
  if (metadata.destination.IsValid()) {
    logger.InfoContext(ctx, prefix, "inbound packet connection to ", metadata.destination);
  } else {
    logger.InfoContext(ctx, prefix, "inbound packet connection");
  }
  router.RoutePacketConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
}

void LogConnectionError(log::ContextLogger& logger, const ContextPtr& ctx, const Socksaddr& source,
                        const Error& err, bool closed_at_debug) {
  // These four errors mean that a peer or a shutdown ended the connection. With closed_at_debug
  // they are logged at debug level; any other error is logged as an error with the source address.
  bool closed = err.Is(adapter::ErrClosed()) || err.Is(adapter::ErrOperationCanceled()) ||
                err.Is(ErrCanceled()) || err.Is(adapter::ErrEOF());
  if (closed && closed_at_debug) {
    logger.DebugContext(ctx, "connection closed: ", err);
  } else {
    logger.ErrorContext(ctx, Wrap(err, "process connection from " + source.String()));
  }
}

Error ProxyInbound::Init(Setup setup) {
  tag_ = std::move(setup.tag);
  type_ = std::move(setup.type);
  closed_at_debug_ = setup.closed_at_debug;
  // The logger is copied here and in later steps; its last use in this function moves it into the
  // listener options.
  router_ = uot::NewRouter(std::move(setup.router), setup.logger);
  logger_ = setup.logger;
  // Without users config_.auth stays null, which means no authentication.
  if (!setup.users.empty()) config_.auth = std::make_shared<Authenticator>(setup.users);
  config_.udp_timeout = setup.listen.udp_timeout.value.count() > 0
                            ? setup.listen.udp_timeout.value
                            : std::chrono::nanoseconds(constant::UDPTimeout);
  config_.logger = setup.logger;
  listener::Options lo;
  lo.ctx = std::move(setup.ctx);
  lo.logger = std::move(setup.logger);
  lo.network = {"tcp"};
  lo.listen = std::move(setup.listen);
  // Needs an object already owned by a shared pointer; otherwise shared_from_this throws.
  lo.conn_handler = shared_from_this();
  lo.set_system_proxy = setup.set_system_proxy;
  lo.system_proxy_socks = setup.system_proxy_socks;
  auto l = listener::Listener::New(std::move(lo));
  if (!l) return l.error();
  listener_ = *l;
  config_.listener = listener_;
  return Error();
}

Error ProxyInbound::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return Error();
  return listener_->Start();
}

Error ProxyInbound::Close() { return listener_->Close(); }

void ProxyInbound::NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                                   adapter::OnClose on_close) {
  // Taken before the call below, whose arguments move `conn` away.
  auto executor = conn->GetExecutor();
  asio::co_spawn(
      executor,
      Run(shared_from_this(), std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close)),
      asio::detached);
}

// A static coroutine that takes `self` by value, so the inbound stays alive until the connection
// has been served.
asio::awaitable<void> ProxyInbound::Run(std::shared_ptr<ProxyInbound> self, ContextPtr ctx,
                                        adapter::StreamPtr conn, adapter::InboundContext metadata,
                                        adapter::OnClose on_close) {
  // Wraps a copy of the pointer, so `conn` is still at hand for the reset below.
  auto buffered = std::make_shared<bufio::BufferedStream>(conn);
  // Copied because the metadata is moved into Serve and the error log needs the address.
  Socksaddr source = metadata.source;
  Handler handler{
      [self](ContextPtr c, adapter::StreamPtr s, adapter::InboundContext m, adapter::OnClose oc) {
        RouteUserConnection(*self->router_, *self->logger_, self->tag_, self->type_, c, s, std::move(m),
                            std::move(oc));
      },
      [self](ContextPtr c, adapter::PacketConnPtr s, adapter::InboundContext m, adapter::OnClose oc) {
        RouteUserPacketConnection(*self->router_, *self->logger_, self->tag_, self->type_, c, s, std::move(m),
                                  std::move(oc));
      }};
  // on_close is passed as a copy, leaving this one callable on failure. When Serve succeeds,
  // nothing here calls it, so that duty lies with Serve or the flow it handed over.
  Error err = co_await self->Serve(ctx, buffered, std::move(metadata), on_close, handler);
  if (err) {
    bufio::CloseWithReset(conn);
    on_close(err);
    LogConnectionError(*self->logger_, ctx, source, err, self->closed_at_debug_);
  }
}

}  // namespace corvane::common
