#include "engine/protocol/trojan/inbound.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/adapter/upstream.h"
#include "engine/common/bufio/close.h"
#include "engine/common/mux/router.h"
#include "engine/common/tls/conn.h"
#include "engine/common/uot/router.h"
#include "engine/protocol/common/proxy_inbound.h"
#include "engine/transport/v2ray/transport.h"

namespace corvane::trojan {

namespace {

Error InvalidArgument() { return Error::New("invalid argument"); }

// The TLS connection under a stream and the wrappers around it, or null.
const tls::Conn* FindTLS(const adapter::StreamPtr& conn) {
  for (adapter::StreamPtr s = conn; s; s = s->Upstream()) {
    if (auto* t = dynamic_cast<const tls::Conn*>(s.get())) return t;
  }
  return nullptr;
}

void CloseFailed(const adapter::StreamPtr& conn, const adapter::OnClose& on_close, const Error& err) {
  bufio::CloseWithReset(conn);
  on_close(err);
}

}  // namespace

// The inbound as its transport's handler: each tunnel stream becomes a
// connection of the inbound with a record of its own.
class Inbound::TransportHandler final : public adapter::V2RayServerTransportHandler {
 public:
  explicit TransportHandler(std::weak_ptr<Inbound> inbound) : inbound_(std::move(inbound)) {}
  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source, Socksaddr destination,
                       adapter::OnClose on_close) override {
    auto self = inbound_.lock();
    if (!self) {
      CloseFailed(conn, on_close, adapter::ErrClosed());
      return;
    }
    adapter::InboundContext metadata;
    metadata.source = source;
    metadata.destination = destination;
    metadata.inbound_detour = self->detour_;
    self->logger_->InfoContext(ctx, "inbound connection from ", source);
    self->NewConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
  }

 private:
  std::weak_ptr<Inbound> inbound_;
};

Result<std::shared_ptr<Inbound>> Inbound::New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              TrojanInboundOptions options) {
  std::shared_ptr<Inbound> in(new Inbound());
  in->ctx_ = ctx;
  in->tag_ = std::move(tag);
  in->detour_ = options.listen.detour;
  in->logger_ = logger;
  in->users_ = options.users;
  const bool has_transport = options.transport && !options.transport->type.empty();
  const bool multiplex = options.multiplex && options.multiplex->enabled;
  if (options.tls.tls && options.tls.tls->enabled) {
    auto config = tls::NewServerWithOptions({ctx, logger, *options.tls.tls, !has_transport && !multiplex});
    if (!config) return config.error();
    in->tls_ = *config;
  }
  std::shared_ptr<adapter::UpstreamHandlerAdapterEx> fallback;
  const bool default_fallback = options.fallback && !options.fallback->server.empty();
  if (default_fallback || !options.fallback_for_alpn.empty()) {
    if (default_fallback) in->fallback_addr_ = options.fallback->Build();
    if (!options.fallback_for_alpn.empty()) {
      if (!in->tls_) return Error::New("fallback for ALPN is not supported without TLS");
      for (const auto& [alpn, server] : options.fallback_for_alpn) {
        if (server.null) return Error::New("invalid fallback address for ALPN " + alpn + ": null");
        const Socksaddr address = server.Build();
        if (!address.IsValid())
          return Error::New("invalid fallback address for ALPN " + alpn + ": " + address.String());
        in->fallback_addr_for_alpn_[alpn] = address;
      }
    }
    std::weak_ptr<Inbound> weak = in;
    fallback = adapter::NewUpstreamContextHandlerEx(
        [weak](ContextPtr c, adapter::StreamPtr s, adapter::InboundContext m, adapter::OnClose oc) {
          if (auto self = weak.lock())
            self->FallbackConnection(std::move(c), std::move(s), std::move(m), std::move(oc));
        },
        nullptr);
  }
  std::weak_ptr<Inbound> weak = in;
  auto handler = adapter::NewUpstreamContextHandlerEx(
      [weak](ContextPtr c, adapter::StreamPtr s, adapter::InboundContext m, adapter::OnClose oc) {
        if (auto self = weak.lock())
          self->NewUserConnection(std::move(c), std::move(s), std::move(m), std::move(oc));
      },
      [weak](ContextPtr c, adapter::PacketConnPtr s, adapter::InboundContext m, adapter::OnClose oc) {
        if (auto self = weak.lock())
          self->NewUserPacketConnection(std::move(c), std::move(s), std::move(m), std::move(oc));
      });
  in->service_ = std::make_unique<Service>(handler, fallback, logger);
  std::vector<int> positions;
  std::vector<std::string> passwords;
  for (size_t i = 0; i < options.users.size(); ++i) {
    positions.push_back(static_cast<int>(i));
    passwords.push_back(options.users[i].password);
  }
  if (Error err = in->service_->UpdateUsers(positions, passwords)) return err;
  if (options.transport) {
    auto transport = v2ray::NewServerTransport(ctx, logger, *options.transport, in->tls_,
                                               std::make_shared<TransportHandler>(in));
    if (!transport) return Wrap(transport.error(), "create server transport: " + options.transport->type);
    in->transport_ = *transport;
  }
  auto routed = mux::NewRouterWithOptions(uot::NewRouter(std::move(router), logger), logger,
                                          options.multiplex.value_or(mux::InboundMultiplexOptions{}));
  if (!routed) return routed.error();
  in->router_ = *routed;
  listener::Options lo;
  lo.ctx = std::move(ctx);
  lo.logger = logger;
  lo.network = {"tcp"};
  lo.listen = options.listen;
  lo.conn_handler = in;
  auto l = listener::Listener::New(std::move(lo));
  if (!l) return l.error();
  in->listener_ = *l;
  return in;
}

Error Inbound::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return Error();
  if (tls_) {
    if (Error err = tls_->Start()) return Wrap(err, "create TLS config");
  }
  if (!transport_) return listener_->Start();
  auto executor = listener::ExecutorFromContext(ctx_);
  if (!executor) return executor.error();
  for (const auto& network : transport_->Network()) {
    auto fd = network == "udp" ? listener_->ListenUDPSocket() : listener_->ListenTCPSocket();
    if (!fd) return fd.error();
    asio::co_spawn(*executor, RunTransport(shared_from_this(), network == "udp", *fd), asio::detached);
  }
  return Error();
}

asio::awaitable<void> Inbound::RunTransport(std::shared_ptr<Inbound> self, bool packet, int fd) {
  auto transport = self->transport_;
  Error err;
  if (packet) {
    err = co_await transport->ServePacket(fd);
  } else {
    err = co_await transport->Serve(fd);
  }
  if (err && !err.Is(adapter::ErrClosed())) self->logger_->Error("transport serve error: ", err);
}

Error Inbound::Close() {
  std::vector<Error> errs;
  errs.push_back(listener_->Close());
  if (tls_) errs.push_back(tls_->Close());
  if (transport_) errs.push_back(transport_->Close());
  return Join(errs);
}

void Inbound::NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                              adapter::OnClose on_close) {
  auto executor = conn->GetExecutor();
  asio::co_spawn(
      executor,
      Serve(shared_from_this(), std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close)),
      asio::detached);
}

asio::awaitable<void> Inbound::Serve(std::shared_ptr<Inbound> self, ContextPtr ctx, adapter::StreamPtr conn,
                                     adapter::InboundContext metadata, adapter::OnClose on_close) {
  const Socksaddr source = metadata.source;
  // A transport runs TLS itself, with the same configuration.
  if (self->tls_ && !self->transport_) {
    auto tls_conn = co_await tls::ServerHandshake(ctx, conn, self->tls_);
    if (!tls_conn) {
      const Error err = Wrap(tls_conn.error(), "TLS handshake");
      CloseFailed(conn, on_close, err);
      self->logger_->ErrorContext(ctx, Wrap(err, "process connection from " + source.String()));
      co_return;
    }
    conn = *tls_conn;
  }
  ctx = adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(std::move(metadata)));
  Error err = co_await self->service_->NewConnection(ctx, conn, source, on_close);
  if (err) {
    CloseFailed(conn, on_close, err);
    common::LogConnectionError(*self->logger_, ctx, source, err);
  }
}

bool Inbound::TakeUser(const ContextPtr& ctx, adapter::InboundContext& metadata, std::string& label) const {
  auto user = UserFromContext(ctx);
  if (!user || *user < 0 || static_cast<size_t>(*user) >= users_.size()) return false;
  const std::string& name = users_[static_cast<size_t>(*user)].name;
  if (!name.empty()) metadata.user = name;
  label = name.empty() ? std::to_string(*user) : name;
  return true;
}

void Inbound::NewUserConnection(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                                adapter::OnClose on_close) {
  metadata.inbound = tag_;
  metadata.inbound_type = "trojan";
  std::string label;
  if (!TakeUser(ctx, metadata, label)) {
    CloseFailed(conn, on_close, InvalidArgument());
    return;
  }
  logger_->InfoContext(ctx, "[", label, "] inbound connection to ", metadata.destination);
  router_->RouteConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

void Inbound::NewUserPacketConnection(ContextPtr ctx, adapter::PacketConnPtr conn,
                                      adapter::InboundContext metadata, adapter::OnClose on_close) {
  metadata.inbound = tag_;
  metadata.inbound_type = "trojan";
  std::string label;
  if (!TakeUser(ctx, metadata, label)) {
    conn->Close();
    on_close(InvalidArgument());
    return;
  }
  logger_->InfoContext(ctx, "[", label, "] inbound packet connection to ", metadata.destination);
  router_->RoutePacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

void Inbound::FallbackConnection(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                                 adapter::OnClose on_close) {
  Socksaddr address;
  if (!fallback_addr_for_alpn_.empty()) {
    if (const tls::Conn* t = FindTLS(conn)) {
      const std::string alpn = t->ConnectionState().negotiated_protocol;
      if (!alpn.empty()) {
        auto it = fallback_addr_for_alpn_.find(alpn);
        if (it == fallback_addr_for_alpn_.end()) {
          logger_->DebugContext(ctx, "process connection from ", metadata.source,
                                ": fallback disabled for ALPN: ", alpn);
          CloseFailed(conn, on_close, InvalidArgument());
          return;
        }
        address = it->second;
      }
    }
  }
  if (!address.IsValid()) address = fallback_addr_;
  if (!address.IsValid()) {
    logger_->DebugContext(ctx, "process connection from ", metadata.source, ": fallback disabled by default");
    CloseFailed(conn, on_close, InvalidArgument());
    return;
  }
  metadata.inbound = tag_;
  metadata.inbound_type = "trojan";
  metadata.destination = address;
  logger_->InfoContext(ctx, "fallback connection to ", address);
  router_->RouteConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

}  // namespace corvane::trojan
