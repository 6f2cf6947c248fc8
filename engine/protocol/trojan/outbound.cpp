/*
 * Connects to destinations through one Trojan server. New builds a chain in which the multiplex
 * dialer wraps TrojanDialer, and the outbound's own dial methods just forward to the outer end.
 * TrojanDialer reaches the server, then wraps that connection for TCP or UDP. The outbound also
 * keeps the transport used by the inner dialer, so that it can close it on an interface change or
 * at shutdown.
 */
#include "engine/protocol/trojan/outbound.h"

#include "engine/adapter/bound_stream.h"
#include "engine/adapter/inbound_context.h"
#include "engine/common/dialer/dialer.h"
#include "engine/protocol/common/v2ray_outbound.h"

namespace corvane::trojan {

namespace {

// Drops the IP version, so "udp6" becomes "udp". Other names pass through unchanged, which leaves
// DialContext to reject those it does not know.
std::string FoldNetwork(const std::string& network) {
  if (network == "tcp4" || network == "tcp6") return "tcp";
  if (network == "udp4" || network == "udp6") return "udp";
  return network;
}

}  // namespace

// Makes the Trojan connections themselves; the multiplex client dials
// through it too.
class Outbound::TrojanDialer final : public adapter::Dialer {
 public:
  TrojanDialer(common::V2RayServerReach reach, HexKey key) : reach_(std::move(reach)), key_(key) {}

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr destination) override {
    // The server is contacted before the network name is checked, so the unknown-network path
    // below has a connection to close.
    auto conn = co_await reach_.Connect(ctx, destination);
    if (!conn) co_return conn.error();
    const std::string base = FoldNetwork(network);
    if (base == "tcp") co_return adapter::StreamPtr(std::make_shared<ClientConn>(*conn, key_, destination));
    if (base == "udp") {
      // The packet connection is not given the destination; the bound stream around it carries
      // that, so the caller still gets a stream to a single address.
      auto packets = std::make_shared<ClientPacketConn>(*conn, key_);
      co_return adapter::NewBoundDatagramStream(adapter::NewPacketConnSocket(packets),
                                                std::move(destination));
    }
    (*conn)->Close();
    co_return Error::New("unknown network: " + network);
  }

  // Unlike the UDP branch of DialContext, this returns the socket unbound; the destination serves
  // only to reach the server.
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination) override {
    auto conn = co_await reach_.Connect(ctx, destination);
    if (!conn) co_return conn.error();
    co_return adapter::NewPacketConnSocket(std::make_shared<ClientPacketConn>(*conn, key_));
  }

 private:
  common::V2RayServerReach reach_;
  HexKey key_;
};

Result<std::shared_ptr<Outbound>> Outbound::New(const ContextPtr& ctx, adapter::RouterPtr,
                                                std::shared_ptr<log::ContextLogger> logger,
                                                const std::string& tag,
                                                const TrojanOutboundOptions& options) {
  const Socksaddr server = options.server.Build();
  // The last argument tells the dialer whether the server is given as a domain name, true for
  // "example.com" and false for a literal IP address.
  auto dialer = dialer::New(ctx, options.dialer, server.IsFqdn());
  if (!dialer) return dialer.error();
  std::shared_ptr<Outbound> out(new Outbound());
  out->tag_ = tag;
  out->network_ = options.network.Build();
  if (!options.dialer.detour.empty()) out->dependencies_ = {options.dialer.detour};
  const bool has_transport = options.transport && !options.transport->type.empty();
  const bool multiplex = options.multiplex && options.multiplex->enabled;
  auto reach = common::V2RayServerReach::New({ctx, logger, tag, *dialer, server, options.server.server,
                                              options.tls, options.transport, !has_transport && !multiplex});
  if (!reach) return reach.error();
  // Has to be read before the next statement moves reach into the Trojan dialer.
  out->transport_ = reach->Transport();
  // The key is derived from the password once, here, and reused for every connection.
  auto trojan_dialer = std::make_shared<TrojanDialer>(std::move(*reach), Key(options.password));
  // The multiplex dialer is made even when no multiplex options are given; default ones then stand
  // in for them.
  auto outbound_dialer =
      mux::OutboundDialer::New(std::move(trojan_dialer), std::move(logger),
                               options.multiplex.value_or(mux::OutboundMultiplexOptions{}));
  if (!outbound_dialer) return outbound_dialer.error();
  out->dialer_ = *outbound_dialer;
  return out;
}

asio::awaitable<Result<adapter::StreamPtr>> Outbound::DialContext(ContextPtr ctx, std::string network,
                                                                  Socksaddr destination) {
  co_return co_await dialer_->DialContext(std::move(ctx), std::move(network), std::move(destination));
}

asio::awaitable<Result<adapter::DatagramSocketPtr>> Outbound::ListenPacket(ContextPtr ctx,
                                                                           Socksaddr destination) {
  co_return co_await dialer_->ListenPacket(std::move(ctx), std::move(destination));
}

void Outbound::InterfaceUpdated() {
  // transport_ may be null, hence the check. The result of this close is dropped, as the method
  // has no way to report it.
  if (transport_) transport_->Close();
  dialer_->InterfaceUpdated();
}

Error Outbound::Close() {
  std::vector<Error> errs;
  // The dialer is closed before the transport beneath it, and an error from the first does not
  // stop the second; Join merges whatever both return.
  errs.push_back(dialer_->Close());
  if (transport_) errs.push_back(transport_->Close());
  return Join(errs);
}

}  // namespace corvane::trojan
