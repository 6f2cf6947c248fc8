/*
 * Turns the options of a "hysteria2" outbound into a running client and opens UDP sessions on it.
 * NewOutbound checks the options in a fixed order and returns the first error, so a config with
 * several mistakes reports TLS before obfs and obfs before the dialer. What passes is packed into
 * the client's options, and Take then hands client, networks and detour to the shared base.
 * OpenSession later asks that same client for each UDP session.
 */
#include "engine/protocol/hysteria2/outbound.h"

#include <algorithm>

#include "engine/common/dialer/dialer.h"
#include "engine/constant/misc.h"
#include "engine/vellquic/tls.h"

namespace corvane::hysteria2 {

using adapter::DatagramSocketPtr;

namespace {

constexpr uint64_t kBytesPerMbps = 125000;

const Error& ErrFileClosed() {
  static const Error e = Error::New("file already closed");
  return e;
}

}  // namespace

Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr& ctx, adapter::RouterPtr,
                                              adapter::LoggerPtr logger, const std::string& tag,
                                              const Hysteria2OutboundOptions& options) {
  // Game datagrams near the path MTU must still leave when a hop on the way
  // has a smaller one; only an explicit "udp_fragment": false forbids it.
  option::DialerOptions dial = options.dialer;
  dial.udp_fragment_default = true;
  const auto& tls = options.tls.tls;
  if (!tls || !tls->enabled) return constant::ErrTLSRequired();
  auto tls_config = vellquic::NewClientTLSConfig(options.server.server, *tls);
  if (!tls_config) return tls_config.error();
  auto salamander = SalamanderPassword(options.obfs);
  if (!salamander) return salamander.error();
  Socksaddr server = options.server.Build();
  // The last argument is true only for a server given as a name, so an IP address needs no
  // resolver to be present.
  auto d = dialer::New(ctx, dial, server.IsFqdn());
  if (!d) return d.error();
  std::vector<std::string> network = options.network.Build();
  if (network.empty()) network = {"tcp", "udp"};

  vellquic::hysteria2::ClientOptions co;
  co.Context = ctx;
  co.Dialer = *d;
  co.Logger = logger;
  co.BrutalDebug = options.brutal_debug;
  co.ServerAddress = server;
  co.ServerPorts = options.server_ports;
  co.HopInterval = options.hop_interval;
  // Megabits become bytes: 100 gives 12,500,000 bytes per second. The product is 64-bit, so the
  // largest uint32_t cannot overflow it.
  co.SendBPS = uint64_t(options.up_mbps) * kBytesPerMbps;
  co.ReceiveBPS = uint64_t(options.down_mbps) * kBytesPerMbps;
  co.SalamanderPassword = std::move(*salamander);
  co.Password = options.password;
  co.TLSConfig = *tls_config;
  // Must be read before network is moved into Take below.
  co.UDPDisabled = std::find(network.begin(), network.end(), "udp") == network.end();
  auto client = vellquic::hysteria2::Client::New(std::move(co));
  if (!client) return client.error();

  std::shared_ptr<Outbound> out(new Outbound());
  out->Take(tag, std::move(network), options.dialer.detour, std::move(logger), *client);
  return out;
}

Outbound::Outbound() : QuicClientOutbound("hysteria2", ErrFileClosed()) {}

asio::awaitable<Result<DatagramSocketPtr>> Outbound::OpenSession(ContextPtr ctx, Socksaddr destination) {
  if (logger_) logger_->InfoContext(ctx, "outbound packet connection to ", destination);
  auto session = co_await client_->ListenPacket(ctx);
  if (!session) co_return session.error();
  co_return DatagramSocketPtr(std::move(*session));
}

}  // namespace corvane::hysteria2
