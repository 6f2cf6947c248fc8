#include "engine/protocol/tuic/inbound.h"

#include "engine/common/netaddr.h"
#include "engine/common/uot/router.h"
#include "engine/constant/misc.h"
#include "engine/log/id.h"
#include "quic/socket.h"

namespace corvane::tuic {

namespace vt = vellquic::tuic;

namespace {

constexpr std::chrono::minutes kDefaultUDPTimeout{5};

// The service holds its handler for its whole life; the inbound holds the
// service, so the service gets a weak hand back.
class InboundHandler final : public vt::ServerHandler {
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
                                              TUICInboundOptions options) {
  options.listen.udp_fragment_default = true;
  const auto& tls = options.tls.tls;
  if (!tls || !tls->enabled) return constant::ErrTLSRequired();
  auto tls_config = vellquic::NewServerTLSConfig(ctx, logger, *tls);
  if (!tls_config) return tls_config.error();
  auto executor = listener::ExecutorFromContext(ctx);
  if (!executor) return executor.error();

  std::shared_ptr<Inbound> in(new Inbound());
  in->tag_ = std::move(tag);
  // Relays to the UDP-over-TCP name become UDP flows.
  in->router_ = uot::NewRouter(std::move(router), logger);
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

  vt::ServiceOptions so;
  so.Context = ctx;
  so.Logger = logger;
  so.TLSConfig = *tls_config;
  so.CongestionControl = options.congestion_control;
  so.AuthTimeout = options.auth_timeout;
  so.ZeroRTTHandshake = options.zero_rtt_handshake;
  so.Heartbeat = options.heartbeat;
  so.UDPTimeout = options.listen.udp_timeout.value.count() > 0
                      ? std::chrono::duration_cast<std::chrono::nanoseconds>(options.listen.udp_timeout.value)
                      : std::chrono::nanoseconds(kDefaultUDPTimeout);
  so.Handler = std::make_shared<InboundHandler>(in);
  auto service = vt::Service::New(*executor, std::move(so));
  if (!service) return service.error();
  in->service_ = *service;

  std::vector<int> positions;
  std::vector<tarvo::Uuid> uuids;
  std::vector<std::string> passwords;
  for (size_t i = 0; i < options.users.size(); ++i) {
    const auto& user = options.users[i];
    if (user.uuid.empty()) return Error::New("missing uuid for user " + std::to_string(i));
    auto uuid = ParseUUID(user.uuid);
    if (!uuid) return Wrap(uuid.error(), "invalid uuid for user " + std::to_string(i));
    positions.push_back(int(i));
    uuids.push_back(*uuid);
    passwords.push_back(user.password);
    in->user_names_.push_back(user.name);
  }
  in->service_->UpdateUsers(positions, uuids, passwords);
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
  metadata.inbound_type = "tuic";
  metadata.inbound_detour = detour_;
  metadata.network = network;
  metadata.origin_destination = origin_;
  metadata.source = source;
  metadata.destination = destination;
  logger_->InfoContext(ctx, "inbound ", kind, " from ", metadata.source);
  int position = vt::UserFromContext(ctx).value_or(0);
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

}  // namespace corvane::tuic
