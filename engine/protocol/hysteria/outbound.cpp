/*
 * Builds the client end of the protocol from outbound options and opens its UDP sessions.
 * NewOutbound checks TLS, makes the dialer, fills the client options and hands the finished client
 * to the outbound base through Take; OpenSession then asks that client for a packet session per
 * call. A failing step returns its error before an Outbound exists.
 */
#include "engine/protocol/hysteria/outbound.h"

#include <algorithm>

#include "engine/common/dialer/dialer.h"
#include "engine/constant/misc.h"
#include "engine/vellquic/tls.h"

namespace corvane::hysteria {

using adapter::DatagramSocketPtr;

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
  // The default must be filled in before UDPDisabled is computed below: a list left empty would
  // contain no "udp" and turn UDP off, which only a list that names other networks should do.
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
  // The text form wins when both are set; the auth bytes count only when auth_str is empty, the
  // same choice the inbound makes for its users.
  co.Password = !options.auth_str.empty() ? options.auth_str : options.auth.bytes;
  co.TLSConfig = *tls_config;
  co.UDPDisabled = std::find(network.begin(), network.end(), "udp") == network.end();
  co.ConnReceiveWindow = options.recv_window_conn;
  co.StreamReceiveWindow = options.recv_window;
  co.DisableMTUDiscovery = options.disable_mtu_discovery;
  auto client = vellquic::hysteria::Client::New(std::move(co));
  if (!client) return client.error();

  std::shared_ptr<Outbound> out(new Outbound());
  out->Take(tag, std::move(network), options.dialer.detour, std::move(logger), *client);
  return out;
}

asio::awaitable<Result<DatagramSocketPtr>> Outbound::OpenSession(ContextPtr ctx, Socksaddr destination) {
  if (logger_) logger_->InfoContext(ctx, "outbound packet connection to ", destination);
  auto session = co_await client_->ListenPacket(ctx, destination);
  if (!session) co_return session.error();
  co_return DatagramSocketPtr(std::move(*session));
}

}  // namespace corvane::hysteria
