#include "engine/protocol/hysteria/outbound.h"

#include <algorithm>

#include "engine/adapter/bound_stream.h"
#include "engine/adapter/inbound_context.h"
#include "engine/common/dialer/dialer.h"
#include "engine/constant/misc.h"
#include "engine/vellquic/tls.h"

namespace corvane::hysteria {

using adapter::DatagramSocketPtr;
using adapter::StreamPtr;
using vellquic::hysteria::UDPPacketConn;

namespace {

const Error& ErrNetworkChanged() {
  static const Error e = Error::New("network changed");
  return e;
}

}  // namespace

Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr& ctx, adapter::RouterPtr,
                                              adapter::LoggerPtr logger, const std::string& tag,
                                              const HysteriaOutboundOptions& options) {
  option::DialerOptions dial = options.dialer;
  dial.udp_fragment_default = true;
  const auto& tls = options.tls.tls;
  if (!tls || !tls->enabled) return constant::ErrTLSRequired();
  auto tls_config = vellquic::NewClientTLSConfig(options.server.server, *tls);
  if (!tls_config) return tls_config.error();
  Socksaddr server = options.server.Build();
  auto d = dialer::New(ctx, dial, server.IsFqdn());
  if (!d) return d.error();
  std::vector<std::string> network = options.network.Build();
  if (network.empty()) network = {"tcp", "udp"};

  vellquic::hysteria::ClientOptions co;
  co.Context = ctx;
  co.Dialer = *d;
  co.Logger = logger;
  co.ServerAddress = server;
  co.ServerPorts = options.server_ports;
  co.HopInterval = options.hop_interval;
  co.SendBPS = RateOf(options.up, options.up_mbps);
  co.ReceiveBPS = RateOf(options.down, options.down_mbps);
  co.XPlusPassword = options.obfs;
  co.Password = !options.auth_str.empty() ? options.auth_str : options.auth.bytes;
  co.TLSConfig = *tls_config;
  co.UDPDisabled = std::find(network.begin(), network.end(), "udp") == network.end();
  co.ConnReceiveWindow = options.recv_window_conn;
  co.StreamReceiveWindow = options.recv_window;
  co.DisableMTUDiscovery = options.disable_mtu_discovery;
  auto client = vellquic::hysteria::Client::New(std::move(co));
  if (!client) return client.error();

  std::shared_ptr<Outbound> out(new Outbound());
  out->tag_ = tag;
  out->network_ = std::move(network);
  if (!options.dialer.detour.empty()) out->dependencies_ = {options.dialer.detour};
  out->logger_ = std::move(logger);
  out->client_ = *client;
  return out;
}

asio::awaitable<Result<StreamPtr>> Outbound::DialContext(ContextPtr ctx, std::string network,
                                                         Socksaddr destination) {
  auto [ectx, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = tag_;
  metadata->destination = destination;
  if (network.starts_with("tcp")) {
    if (logger_) logger_->InfoContext(ectx, "outbound connection to ", destination);
    co_return co_await client_->DialConn(ectx, destination);
  }
  if (network.starts_with("udp")) {
    auto session = co_await OpenSession(ectx, destination);
    if (!session) co_return session.error();
    co_return adapter::NewBoundDatagramStream(std::move(*session), destination);
  }
  co_return Error::New("unsupported network: " + network);
}

asio::awaitable<Result<DatagramSocketPtr>> Outbound::ListenPacket(ContextPtr ctx, Socksaddr destination) {
  auto [ectx, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = tag_;
  metadata->destination = destination;
  auto session = co_await OpenSession(ectx, destination);
  if (!session) co_return session.error();
  co_return DatagramSocketPtr(std::move(*session));
}

asio::awaitable<Result<std::shared_ptr<UDPPacketConn>>> Outbound::OpenSession(ContextPtr ctx,
                                                                              Socksaddr destination) {
  if (logger_) logger_->InfoContext(ctx, "outbound packet connection to ", destination);
  co_return co_await client_->ListenPacket(ctx, destination);
}

void Outbound::InterfaceUpdated() { client_->CloseWithError(ErrNetworkChanged()); }

Error Outbound::Close() {
  client_->CloseWithError(adapter::ErrClosed());
  return Error();
}

}  // namespace corvane::hysteria
