/*
 * Takes connections from a TCP listener or from a transport, runs them through TLS and the
 * subclass's protocol, and routes the results under the user's name. Both sources meet in
 * NewConnectionEx, which spawns Serve; the flows the protocol yields come back through
 * UserHandler's callbacks. SetUp must run before the Build methods, which read its context and
 * logger, and BuildTLS before BuildTransport, which passes tls_ on. Spawned coroutines own the
 * inbound, while the transport's and the user handler hold it weakly.
 */
#include "engine/protocol/common/v2ray_inbound.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/adapter/upstream.h"
#include "engine/common/bufio/close.h"
#include "engine/common/mux/router.h"
#include "engine/common/uot/router.h"
#include "engine/protocol/common/proxy_inbound.h"
#include "engine/transport/v2ray/transport.h"

namespace corvane::common {

namespace asio = boost::asio;

// Closes before reporting, so on_close runs once the connection has been shut. It is called
// untested, so callers must pass one that can be called.
void V2RayInbound::CloseFailed(const adapter::StreamPtr& conn, const adapter::OnClose& on_close, const Error& err) {
  bufio::CloseWithReset(conn);
  on_close(err);
}

// The inbound as its transport's handler: each tunnel stream becomes a
// connection of the inbound with a record of its own.
class V2RayInbound::TransportHandler final : public adapter::V2RayServerTransportHandler {
 public:
  explicit TransportHandler(std::weak_ptr<V2RayInbound> inbound) : inbound_(std::move(inbound)) {}
  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source, Socksaddr destination,
                       adapter::OnClose on_close) override {
    auto self = inbound_.lock();
    if (!self) {
      CloseFailed(conn, on_close, adapter::ErrClosed());
      return;
    }
    // Only what is known at this point goes in; the inbound's tag and type are added once the user
    // is known.
    adapter::InboundContext metadata;
    metadata.source = source;
    metadata.destination = destination;
    metadata.inbound_detour = self->detour_;
    self->logger_->InfoContext(ctx, "inbound connection from ", source);
    self->NewConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
  }

 private:
  std::weak_ptr<V2RayInbound> inbound_;
};

void V2RayInbound::SetUp(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger, std::string tag,
                         std::string detour, std::vector<std::string> user_names) {
  ctx_ = std::move(ctx);
  logger_ = std::move(logger);
  tag_ = std::move(tag);
  detour_ = std::move(detour);
  user_names_ = std::move(user_names);
}

Error V2RayInbound::BuildRouter(std::shared_ptr<adapter::ConnectionRouterEx> router,
                                const std::optional<mux::InboundMultiplexOptions>& multiplex) {
  // The wrapping reads inside out: a flow meets the multiplex router first, then the uot router,
  // then the router passed in. Missing multiplex options become default ones, so the chain has the
  // same shape either way.
  auto routed = mux::NewRouterWithOptions(uot::NewRouter(std::move(router), logger_), logger_,
                                          multiplex.value_or(mux::InboundMultiplexOptions{}));
  if (!routed) return routed.error();
  router_ = *routed;
  return {};
}

Error V2RayInbound::BuildTLS(const option::InboundTLSOptionsContainer& tls, bool ktls_allowed) {
  // No TLS is a success here, and leaves tls_ null; Start, Serve and Close test for that.
  if (!tls.tls || !tls.tls->enabled) return {};
  auto config = tls::NewServerWithOptions({ctx_, logger_, *tls.tls, ktls_allowed});
  if (!config) return config.error();
  tls_ = *config;
  return {};
}

Error V2RayInbound::BuildTransport(const std::optional<option::V2RayTransportOptions>& transport) {
  if (!transport) return {};
  // The inbound owns the transport, which is given the handler, so a strong pointer would keep the
  // inbound alive through its own member. shared_from_this also throws unless a shared_ptr already
  // owns the inbound, which rules out a call from the constructor.
  std::weak_ptr<V2RayInbound> weak = shared_from_this();
  auto made =
      v2ray::NewServerTransport(ctx_, logger_, *transport, tls_, std::make_shared<TransportHandler>(weak));
  if (!made) return Wrap(made.error(), "create server transport: " + transport->type);
  transport_ = *made;
  return {};
}

Error V2RayInbound::BuildListener(const option::ListenOptions& listen) {
  listener::Options lo;
  lo.ctx = ctx_;
  lo.logger = logger_;
  lo.network = {"tcp"};
  lo.listen = listen;
  // Accepted connections arrive at NewConnectionEx through this handler.
  lo.conn_handler = shared_from_this();
  auto l = listener::Listener::New(std::move(lo));
  if (!l) return l.error();
  listener_ = *l;
  return {};
}

std::shared_ptr<adapter::UpstreamHandlerAdapterEx> V2RayInbound::UserHandler() {
  // Captured weakly, so that a protocol service the inbound owns can keep this handler without
  // keeping the inbound alive in turn.
  std::weak_ptr<V2RayInbound> weak = shared_from_this();
  return adapter::NewUpstreamContextHandlerEx(
      [weak](ContextPtr c, adapter::StreamPtr s, adapter::InboundContext m, adapter::OnClose oc) {
        if (auto self = weak.lock())
          self->NewUserConnection(std::move(c), std::move(s), std::move(m), std::move(oc));
      },
      [weak](ContextPtr c, adapter::PacketConnPtr s, adapter::InboundContext m, adapter::OnClose oc) {
        if (auto self = weak.lock())
          self->NewUserPacketConnection(std::move(c), std::move(s), std::move(m), std::move(oc));
      });
}

// The codec and TLS start before any socket is opened, so no connection can arrive ahead of what
// must decode it.
Error V2RayInbound::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return Error();
  auto executor = listener::ExecutorFromContext(ctx_);
  if (!executor) return executor.error();
  if (Error err = StartCodec(*executor)) return err;
  if (tls_) {
    if (Error err = tls_->Start()) {
      // An empty text means the TLS error goes out as it is, without a prefix.
      return behaviour_.tls_start_failure.empty() ? err : Wrap(err, behaviour_.tls_start_failure);
    }
  }
  // With a transport the listener is never started; it only opens the sockets, and the transport
  // serves them itself. A transport that names both "tcp" and "udp" gets two sockets and two
  // coroutines.
  if (!transport_) return listener_->Start();
  for (const auto& network : transport_->Network()) {
    auto fd = network == "udp" ? listener_->ListenUDPSocket() : listener_->ListenTCPSocket();
    if (!fd) return fd.error();
    asio::co_spawn(*executor, RunTransport(shared_from_this(), network == "udp", *fd), asio::detached);
  }
  return Error();
}

// The pointer to the inbound is a parameter so that the coroutine's frame owns it, and the inbound
// outlives the serving loop.
asio::awaitable<void> V2RayInbound::RunTransport(std::shared_ptr<V2RayInbound> self, bool packet, int fd) {
  auto transport = self->transport_;
  Error err;
  if (packet) {
    err = co_await transport->ServePacket(fd);
  } else {
    err = co_await transport->Serve(fd);
  }
  // ErrClosed is how serving ends after an ordinary close, so it isn't logged.
  if (err && !err.Is(adapter::ErrClosed())) self->logger_->Error("transport serve error: ", err);
}

// Every part is closed whatever the others return. If the codec and TLS both fail, joining reports
// both errors; otherwise only the TLS one, being later, is returned.
Error V2RayInbound::Close() {
  std::vector<Error> errs;
  errs.push_back(CloseCodec());
  errs.push_back(listener_->Close());
  if (tls_) errs.push_back(tls_->Close());
  if (transport_) errs.push_back(transport_->Close());
  if (behaviour_.join_close_errors) return Join(errs);
  Error last;
  for (auto& e : errs) {
    if (e) last = e;
  }
  return last;
}

void V2RayInbound::NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                                   adapter::OnClose on_close) {
  // Fetched first because conn is moved into the coroutine within the same call that needs the
  // executor.
  auto executor = conn->GetExecutor();
  asio::co_spawn(
      executor,
      Serve(shared_from_this(), std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close)),
      asio::detached);
}

asio::awaitable<void> V2RayInbound::Serve(std::shared_ptr<V2RayInbound> self, ContextPtr ctx,
                                          adapter::StreamPtr conn, adapter::InboundContext metadata,
                                          adapter::OnClose on_close) {
  // Copied now, since metadata is moved into the context below and the error paths still need the
  // source.
  const Socksaddr source = metadata.source;
  // A transport runs TLS itself, with the same configuration.
  if (self->tls_ && !self->transport_) {
    // conn is passed without a move, so that a failed handshake still leaves a connection to
    // close.
    auto tls_conn = co_await tls::ServerHandshake(ctx, conn, self->tls_);
    if (!tls_conn) {
      const Error err = Wrap(tls_conn.error(), "TLS handshake");
      CloseFailed(conn, on_close, err);
      self->logger_->ErrorContext(ctx, Wrap(err, "process connection from " + source.String()));
      co_return;
    }
    conn = *tls_conn;
  }
  // From here the record travels in the context, where the protocol's handlers can find it.
  ctx = adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(std::move(metadata)));
  Error err = co_await self->ServeProtocol(ctx, conn, source, on_close);
  // Serve calls on_close only on an error. A protocol that returns none must have passed on_close
  // on or called it itself.
  if (err) {
    CloseFailed(conn, on_close, err);
    LogConnectionError(*self->logger_, ctx, source, err);
  }
}

// Fails, leaving metadata and label alone, when the context has no user or its position lies
// outside the names. With the names "a" and "", position 0 gives the label "a", position 1 the
// label "1" with metadata.user unchanged, and position 2 fails.
bool V2RayInbound::TakeUser(const ContextPtr& ctx, adapter::InboundContext& metadata, std::string& label) const {
  auto user = UserOf(ctx);
  if (!user || *user < 0 || static_cast<size_t>(*user) >= user_names_.size()) return false;
  const std::string& name = user_names_[static_cast<size_t>(*user)];
  if (!name.empty()) metadata.user = name;
  label = name.empty() ? std::to_string(*user) : name;
  return true;
}

void V2RayInbound::NewUserConnection(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                                     adapter::OnClose on_close) {
  metadata.inbound = tag_;
  metadata.inbound_type = behaviour_.type;
  std::string label;
  // A flow without a known user is refused before it reaches the router.
  if (!TakeUser(ctx, metadata, label)) {
    CloseFailed(conn, on_close, Error::New("invalid argument"));
    return;
  }
  logger_->InfoContext(ctx, "[", label, "] inbound connection to ", metadata.destination);
  router_->RouteConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

void V2RayInbound::NewUserPacketConnection(ContextPtr ctx, adapter::PacketConnPtr conn,
                                           adapter::InboundContext metadata, adapter::OnClose on_close) {
  metadata.inbound = tag_;
  metadata.inbound_type = behaviour_.type;
  std::string label;
  if (!TakeUser(ctx, metadata, label)) {
    conn->Close();
    on_close(Error::New("invalid argument"));
    return;
  }
  // A non-null result replaces the connection before routing. Its log line names no destination,
  // unlike that of a plain packet flow.
  if (auto rewritten = TakePacketAddress(conn, metadata)) {
    conn = std::move(rewritten);
    logger_->InfoContext(ctx, "[", label, "] inbound packet addr connection");
  } else {
    logger_->InfoContext(ctx, "[", label, "] inbound packet connection to ", metadata.destination);
  }
  router_->RoutePacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

}  // namespace corvane::common
