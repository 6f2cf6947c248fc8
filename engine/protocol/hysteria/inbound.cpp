#include "engine/protocol/hysteria/inbound.h"

#include "engine/common/netaddr.h"
#include "engine/constant/misc.h"
#include "engine/log/id.h"
#include "quic/socket.h"

namespace corvane::hysteria {

namespace vh = vellquic::hysteria;

namespace {

constexpr std::chrono::minutes kDefaultUDPTimeout{5};

// The service holds its handler for its whole life; the inbound holds the
// service, so the service gets a weak hand back.
class InboundHandler final : public vh::ServerHandler {
 public:
  explicit InboundHandler(std::weak_ptr<Inbound> inbound) : inbound_(std::move(inbound)) {}
  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source, Socksaddr destination,
                       adapter::OnClose on_close) override {
    if (auto in = inbound_.lock()) {
      in->NewConnectionEx(std::move(ctx), std::move(conn), std::move(source), std::move(destination),
                          std::move(on_close));
    } else {
      (void)conn->Close();
    }
  }
  void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source,
                             Socksaddr destination, adapter::OnClose on_close) override {
    if (auto in = inbound_.lock()) {
      in->NewPacketConnectionEx(std::move(ctx), std::move(conn), std::move(source), std::move(destination),
                                std::move(on_close));
    } else {
      (void)conn->Close();
    }
  }

 private:
  std::weak_ptr<Inbound> inbound_;
};

}  // namespace

Result<std::shared_ptr<Inbound>> Inbound::New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              HysteriaInboundOptions options) {
  options.listen.udp_fragment_default = true;
  const auto& tls = options.tls.tls;
  if (!tls || !tls->enabled) return constant::ErrTLSRequired();
  auto tls_config = vellquic::NewServerTLSConfig(ctx, logger, *tls);
  if (!tls_config) return tls_config.error();
  auto executor = listener::ExecutorFromContext(ctx);
  if (!executor) return executor.error();

  std::shared_ptr<Inbound> in(new Inbound());
  in->tag_ = std::move(tag);
  in->router_ = std::move(router);
  in->logger_ = logger;
  in->detour_ = options.listen.detour;
  in->tls_config_ = *tls_config;

  listener::Options lo;
  lo.ctx = ctx;
  lo.logger = logger;
  lo.network = {"udp"};
  lo.listen = options.listen;
  auto made_listener = listener::Listener::New(std::move(lo));
  if (!made_listener) return made_listener.error();
  in->listener_ = *made_listener;
  in->origin_ = in->listener_->UDPAddr();

  vh::ServiceOptions so;
  so.Context = ctx;
  so.Logger = logger;
  so.SendBPS = RateOf(options.up, options.up_mbps);
  so.ReceiveBPS = RateOf(options.down, options.down_mbps);
  so.XPlusPassword = options.obfs;
  so.TLSConfig = *tls_config;
  so.UDPTimeout = options.listen.udp_timeout.value.count() > 0
                      ? std::chrono::duration_cast<std::chrono::nanoseconds>(options.listen.udp_timeout.value)
                      : std::chrono::nanoseconds(kDefaultUDPTimeout);
  so.Handler = std::make_shared<InboundHandler>(in);
  so.ConnReceiveWindow = options.recv_window_conn;
  so.StreamReceiveWindow = options.recv_window_client;
  so.MaxIncomingStreams = options.max_conn_client;
  so.DisableMTUDiscovery = options.disable_mtu_discovery;
  auto service = vh::Service::New(*executor, std::move(so));
  if (!service) return service.error();
  in->service_ = *service;

  std::vector<int> positions;
  std::vector<std::string> auths;
  for (size_t i = 0; i < options.users.size(); ++i) {
    const auto& user = options.users[i];
    positions.push_back(int(i));
    auths.push_back(!user.auth_str.empty() ? user.auth_str : user.auth.bytes);
    in->user_names_.push_back(user.name);
  }
  in->service_->UpdateUsers(positions, auths);
  return in;
}

Error Inbound::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return Error();
  if (Error err = tls_config_->Start()) return err;
  auto fd = listener_->ListenUDPSocket();
  if (!fd) return fd.error();
  auto socket = tarvo::quic::UdpPacketSocket::Adopt(listener_->Executor(), *fd);
  if (!socket) return socket.error();
  auto ep = (*socket)->LocalEndpoint();
  local_addr_ = Socksaddr(FromAsio(ep.address()), ep.port()).Unwrap();
  return service_->Start(*socket);
}

Error Inbound::Close() {
  Error last;
  if (Error err = listener_->Close()) last = err;
  if (Error err = tls_config_->Close()) last = err;
  if (Error err = service_->Close()) last = err;
  return last;
}

adapter::InboundContext Inbound::Announce(const ContextPtr& ctx, const char* network, const char* kind,
                                          const Socksaddr& source, const Socksaddr& destination) const {
  adapter::InboundContext metadata;
  metadata.inbound = tag_;
  metadata.inbound_type = "hysteria";
  metadata.inbound_detour = detour_;
  metadata.network = network;
  metadata.origin_destination = origin_;
  metadata.source = source;
  metadata.destination = destination;
  logger_->InfoContext(ctx, "inbound ", kind, " from ", metadata.source);
  int position = vh::UserFromContext(ctx).value_or(0);
  if (position >= 0 && size_t(position) < user_names_.size()) metadata.user = user_names_[size_t(position)];
  if (!metadata.user.empty()) {
    logger_->InfoContext(ctx, "[", metadata.user, "] inbound ", kind, " to ", metadata.destination);
  } else {
    logger_->InfoContext(ctx, "inbound ", kind, " to ", metadata.destination);
  }
  return metadata;
}

void Inbound::NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source,
                              Socksaddr destination, adapter::OnClose on_close) {
  ctx = log::ContextWithNewID(ctx);
  auto metadata = Announce(ctx, "tcp", "connection", source, destination);
  router_->RouteConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
}

void Inbound::NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source,
                                    Socksaddr destination, adapter::OnClose on_close) {
  ctx = log::ContextWithNewID(ctx);
  auto metadata = Announce(ctx, "udp", "packet connection", source, destination);
  router_->RoutePacketConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
}

}  // namespace corvane::hysteria
