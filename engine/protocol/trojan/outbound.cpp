#include "engine/protocol/trojan/outbound.h"

#include "engine/adapter/bound_stream.h"
#include "engine/adapter/inbound_context.h"
#include "engine/common/dialer/dialer.h"
#include "engine/common/tls/config.h"
#include "engine/transport/v2ray/transport.h"

namespace corvane::trojan {

namespace {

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
  TrojanDialer(std::string tag, std::shared_ptr<adapter::Dialer> dialer,
               std::shared_ptr<adapter::Dialer> tls_dialer, adapter::V2RayClientTransportPtr transport,
               Socksaddr server, HexKey key)
      : tag_(std::move(tag)),
        dialer_(std::move(dialer)),
        tls_dialer_(std::move(tls_dialer)),
        transport_(std::move(transport)),
        server_(std::move(server)),
        key_(key) {}

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr destination) override {
    auto [ectx, metadata] = adapter::ExtendContext(ctx);
    metadata->outbound = tag_;
    metadata->destination = destination;
    Result<adapter::StreamPtr> conn = Error();
    if (transport_) {
      conn = co_await transport_->DialContext(ectx);
    } else if (tls_dialer_) {
      conn = co_await tls_dialer_->DialContext(ectx, "tcp", server_);
    } else {
      conn = co_await dialer_->DialContext(ectx, "tcp", server_);
    }
    if (!conn) co_return conn.error();
    const std::string base = FoldNetwork(network);
    if (base == "tcp") co_return adapter::StreamPtr(std::make_shared<ClientConn>(*conn, key_, destination));
    if (base == "udp") {
      auto packets = std::make_shared<ClientPacketConn>(*conn, key_);
      co_return adapter::NewBoundDatagramStream(adapter::NewPacketConnSocket(packets),
                                                std::move(destination));
    }
    (*conn)->Close();
    co_return Error::New("unknown network: " + network);
  }

  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination) override {
    auto [ectx, metadata] = adapter::ExtendContext(ctx);
    metadata->outbound = tag_;
    metadata->destination = destination;
    Result<adapter::StreamPtr> conn = Error();
    if (transport_) {
      conn = co_await transport_->DialContext(ectx);
    } else if (tls_dialer_) {
      conn = co_await tls_dialer_->DialContext(ectx, "tcp", server_);
    } else {
      conn = co_await dialer_->DialContext(ectx, "tcp", server_);
    }
    if (!conn) co_return conn.error();
    co_return adapter::NewPacketConnSocket(std::make_shared<ClientPacketConn>(*conn, key_));
  }

 private:
  std::string tag_;
  std::shared_ptr<adapter::Dialer> dialer_;
  std::shared_ptr<adapter::Dialer> tls_dialer_;
  adapter::V2RayClientTransportPtr transport_;
  Socksaddr server_;
  HexKey key_;
};

Result<std::shared_ptr<Outbound>> Outbound::New(const ContextPtr& ctx, adapter::RouterPtr,
                                                std::shared_ptr<log::ContextLogger> logger,
                                                const std::string& tag,
                                                const TrojanOutboundOptions& options) {
  const Socksaddr server = options.server.Build();
  auto dialer = dialer::New(ctx, options.dialer, server.IsFqdn());
  if (!dialer) return dialer.error();
  std::shared_ptr<Outbound> out(new Outbound());
  out->tag_ = tag;
  out->network_ = options.network.Build();
  if (!options.dialer.detour.empty()) out->dependencies_ = {options.dialer.detour};
  const bool has_transport = options.transport && !options.transport->type.empty();
  const bool multiplex = options.multiplex && options.multiplex->enabled;
  tls::ConfigPtr tls_config;
  std::shared_ptr<adapter::Dialer> tls_dialer;
  if (options.tls.tls && options.tls.tls->enabled) {
    auto config = tls::NewClientWithOptions(
        {ctx, logger, options.server.server, *options.tls.tls, !has_transport && !multiplex});
    if (!config) return config.error();
    tls_config = *config;
    tls_dialer = tls::NewDialer(*dialer, tls_config);
  }
  if (options.transport) {
    auto transport = v2ray::NewClientTransport(ctx, *dialer, server, *options.transport, tls_config);
    if (!transport) return Wrap(transport.error(), "create client transport: " + options.transport->type);
    out->transport_ = *transport;
  }
  auto trojan_dialer = std::make_shared<TrojanDialer>(tag, *dialer, std::move(tls_dialer), out->transport_,
                                                      server, Key(options.password));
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
  if (transport_) transport_->Close();
  dialer_->InterfaceUpdated();
}

Error Outbound::Close() {
  std::vector<Error> errs;
  errs.push_back(dialer_->Close());
  if (transport_) errs.push_back(transport_->Close());
  return Join(errs);
}

}  // namespace corvane::trojan
