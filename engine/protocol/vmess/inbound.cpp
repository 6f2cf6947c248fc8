#include "engine/protocol/vmess/inbound.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/adapter/upstream.h"
#include "engine/common/bufio/close.h"
#include "engine/common/mux/router.h"
#include "engine/common/uot/router.h"
#include "engine/protocol/common/proxy_inbound.h"
#include "engine/transport/v2ray/transport.h"
#include "engine/transport/vless/protocol.h"

namespace corvane::vmess {

namespace {

void CloseFailed(const adapter::StreamPtr& conn, const adapter::OnClose& on_close, const Error& err) {
  bufio::CloseWithReset(conn);
  on_close(err);
}

}  // namespace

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
                                              VMessInboundOptions options) {
  std::shared_ptr<Inbound> in(new Inbound());
  in->ctx_ = ctx;
  in->tag_ = std::move(tag);
  in->detour_ = options.listen.detour;
  in->logger_ = logger;
  in->users_ = options.users;
  auto routed = mux::NewRouterWithOptions(uot::NewRouter(std::move(router), logger), logger,
                                          options.multiplex.value_or(mux::InboundMultiplexOptions{}));
  if (!routed) return routed.error();
  in->router_ = *routed;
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
  const bool has_transport = options.transport && !options.transport->type.empty();
  ServiceOptions service_options;
  service_options.time = tls::TimeFuncFromContext(ctx);
  // A transport delivers the request in pieces of its own framing.
  service_options.header_protection = !has_transport;
  in->service_ = std::make_unique<Service>(handler, std::move(service_options));
  std::vector<User> users;
  for (size_t i = 0; i < options.users.size(); ++i)
    users.push_back({static_cast<int>(i), options.users[i].uuid, options.users[i].alter_id});
  if (Error err = in->service_->UpdateUsers(users)) return err;
  if (options.tls.tls && options.tls.tls->enabled) {
    auto config = tls::NewServerWithOptions({ctx, logger, *options.tls.tls, false});
    if (!config) return config.error();
    in->tls_ = *config;
  }
  if (options.transport) {
    auto transport = v2ray::NewServerTransport(ctx, logger, *options.transport, in->tls_,
                                               std::make_shared<TransportHandler>(in));
    if (!transport) return Wrap(transport.error(), "create server transport: " + options.transport->type);
    in->transport_ = *transport;
  }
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
  auto executor = listener::ExecutorFromContext(ctx_);
  if (!executor) return executor.error();
  if (Error err = service_->Start(*executor)) return err;
  if (tls_) {
    if (Error err = tls_->Start()) return err;
  }
  if (!transport_) return listener_->Start();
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
  errs.push_back(service_->Close());
  errs.push_back(listener_->Close());
  if (tls_) errs.push_back(tls_->Close());
  if (transport_) errs.push_back(transport_->Close());
  Error last;
  for (auto& e : errs) {
    if (e) last = e;
  }
  return last;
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
  metadata.inbound_type = "vmess";
  std::string label;
  if (!TakeUser(ctx, metadata, label)) {
    CloseFailed(conn, on_close, Error::New("invalid argument"));
    return;
  }
  logger_->InfoContext(ctx, "[", label, "] inbound connection to ", metadata.destination);
  router_->RouteConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

void Inbound::NewUserPacketConnection(ContextPtr ctx, adapter::PacketConnPtr conn,
                                      adapter::InboundContext metadata, adapter::OnClose on_close) {
  metadata.inbound = tag_;
  metadata.inbound_type = "vmess";
  std::string label;
  if (!TakeUser(ctx, metadata, label)) {
    conn->Close();
    on_close(Error::New("invalid argument"));
    return;
  }
  if (metadata.destination.fqdn == vless::kPacketAddrName) {
    metadata.destination = Socksaddr();
    conn = std::make_shared<vless::PacketAddrConn>(conn);
    logger_->InfoContext(ctx, "[", label, "] inbound packet addr connection");
  } else {
    logger_->InfoContext(ctx, "[", label, "] inbound packet connection to ", metadata.destination);
  }
  router_->RoutePacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

}  // namespace corvane::vmess
