/*
 * Carries a QUIC proxy server's flows to the router and ties that server's life to a TLS config
 * and a UDP listener. Listen comes first, since it fills the fields the other steps read. Start
 * then brings up the TLS config and hands over to the subclass's Serve. Flows come back through
 * the weak handler to NewConnectionEx or NewPacketConnectionEx, where Announce builds the record
 * that goes to the router with the flow.
 */
#include "engine/protocol/common/quic_inbound.h"

#include "engine/common/netaddr.h"
#include "engine/constant/misc.h"
#include "engine/log/id.h"

namespace corvane::common {

namespace {

constexpr std::chrono::minutes kDefaultUDPTimeout{5};

// A strong pointer here would close a ring from inbound to service to handler and back, and none
// of the three would be freed. Locking anew for each flow keeps the inbound alive just for the
// length of the call.
class WeakServerHandler final : public vellquic::hysteria2::ServerHandler {
 public:
  explicit WeakServerHandler(std::weak_ptr<QuicInbound> inbound) : inbound_(std::move(inbound)) {}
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
  std::weak_ptr<QuicInbound> inbound_;
};

}  // namespace

Result<std::shared_ptr<vellquic::ServerTLSConfig>> QuicInbound::NewTLS(
    const ContextPtr& ctx, const std::shared_ptr<log::ContextLogger>& logger,
    const option::InboundTLSOptionsContainer& tls) {
  // Absent options and options switched off are refused alike, so the dereference below has a
  // value.
  if (!tls.tls || !tls.tls->enabled) return constant::ErrTLSRequired();
  return vellquic::NewServerTLSConfig(ctx, logger, *tls.tls);
}

Error QuicInbound::Listen(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger, std::string tag,
                          std::shared_ptr<adapter::ConnectionRouterEx> router, const option::ListenOptions& listen,
                          std::shared_ptr<vellquic::ServerTLSConfig> tls_config) {
  tag_ = std::move(tag);
  router_ = std::move(router);
  // Copied, not moved, because the listener's options take the same logger further down.
  logger_ = logger;
  detour_ = listen.detour;
  tls_config_ = std::move(tls_config);

  listener::Options lo;
  lo.ctx = ctx;
  lo.logger = std::move(logger);
  lo.network = {"udp"};
  lo.listen = listen;
  auto made_listener = listener::Listener::New(std::move(lo));
  if (!made_listener) return made_listener.error();
  listener_ = *made_listener;
  // Set last, so a subclass that wants another origin must assign it after Listen has returned; an
  // earlier value is overwritten here.
  origin_ = listener_->UDPAddr();
  return Error();
}

// Zero and negative settings count as unset and give the five-minute default, 300,000,000,000 ns;
// a setting of 30 seconds gives 30,000,000,000 ns.
std::chrono::nanoseconds QuicInbound::UDPTimeout(const option::ListenOptions& listen) {
  return listen.udp_timeout.value.count() > 0
             ? std::chrono::duration_cast<std::chrono::nanoseconds>(listen.udp_timeout.value)
             : std::chrono::nanoseconds(kDefaultUDPTimeout);
}

// Called before a shared_ptr owns the inbound, as in a constructor, weak_from_this yields an empty
// pointer, and the handler would then close every flow it got.
std::shared_ptr<vellquic::hysteria2::ServerHandler> QuicInbound::WeakHandler() {
  return std::make_shared<WeakServerHandler>(weak_from_this());
}

Result<std::shared_ptr<tarvo::quic::UdpPacketSocket>> QuicInbound::ListenSocket() {
  auto fd = listener_->ListenUDPSocket();
  if (!fd) return fd.error();
  auto socket = tarvo::quic::UdpPacketSocket::Adopt(listener_->Executor(), *fd);
  if (!socket) return socket.error();
  // The address is read back from the socket, not from the options, so a configured port of 0
  // shows up as the port the system picked.
  auto ep = (*socket)->LocalEndpoint();
  local_addr_ = Socksaddr(FromAsio(ep.address()), ep.port()).Unwrap();
  return socket;
}

Error QuicInbound::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return Error();
  // Serve runs only after the TLS config has started; if that fails, no server is set up.
  if (Error err = tls_config_->Start()) return err;
  return Serve();
}

// One failure doesn't stop the rest from being closed. The latest error wins: if the listener and
// the service both fail, the service's error is returned.
Error QuicInbound::Close() {
  Error last;
  if (Error err = listener_->Close()) last = err;
  if (Error err = tls_config_->Close()) last = err;
  if (Error err = CloseService()) last = err;
  return last;
}

adapter::InboundContext QuicInbound::Announce(const ContextPtr& ctx, const char* network, const char* kind,
                                              const Socksaddr& source, const Socksaddr& destination) const {
  adapter::InboundContext metadata;
  metadata.inbound = tag_;
  metadata.inbound_type = type_;
  metadata.inbound_detour = detour_;
  metadata.network = network;
  metadata.origin_destination = origin_;
  metadata.source = source;
  metadata.destination = destination;
  logger_->InfoContext(ctx, "inbound ", kind, " from ", metadata.source);
  int position = vellquic::hysteria2::UserFromContext(ctx).value_or(0);
  // The sign is tested before the cast, which would turn -1 into a huge index. With two names,
  // position 1 takes the second, while 2 leaves the user empty. With no names at all, the fallback
  // position 0 fails the size test too.
  if (position >= 0 && size_t(position) < user_names_.size()) metadata.user = user_names_[size_t(position)];
  if (!metadata.user.empty()) {
    logger_->InfoContext(ctx, "[", metadata.user, "] inbound ", kind, " to ", metadata.destination);
  } else {
    logger_->InfoContext(ctx, "inbound ", kind, " to ", metadata.destination);
  }
  return metadata;
}

void QuicInbound::NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source,
                                  Socksaddr destination, adapter::OnClose on_close) {
  // The new ID comes before Announce, so that both log lines and the router work under the same
  // one.
  ctx = log::ContextWithNewID(ctx);
  auto metadata = Announce(ctx, "tcp", "connection", source, destination);
  router_->RouteConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
}

void QuicInbound::NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source,
                                        Socksaddr destination, adapter::OnClose on_close) {
  ctx = log::ContextWithNewID(ctx);
  auto metadata = Announce(ctx, "udp", "packet connection", source, destination);
  router_->RoutePacketConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
}

}  // namespace corvane::common
