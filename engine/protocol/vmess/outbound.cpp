/*
 * Builds the VMess outbound as a chain of dialers. A call enters the multiplex dialer, which
 * passes it through LateDialer to VMessDialer; that one connects to the server and lets the
 * codec's client wrap the connection. The chain is tied together at the end of construction, and
 * no dial may happen before then. The transport is shared between the dialing side and the
 * outbound, which closes it on shutdown and on interface changes.
 */
#include "engine/protocol/vmess/outbound.h"

#include "engine/adapter/bound_stream.h"
#include "engine/adapter/inbound_context.h"
#include "engine/common/dialer/dialer.h"
#include "engine/common/tls/config.h"
#include "engine/protocol/common/v2ray_outbound.h"
#include "engine/transport/vless/protocol.h"
#include "engine/transport/vmess/protocol.h"

namespace corvane::vmess {

namespace {

// How ListenPacket frames its datagrams; DialContext does not look at it.
enum class PacketEncoding { kNone, kPacketAddr, kXUDP };

// Drops the IP version, so "tcp6" becomes "tcp" and the caller has two names to compare. Other
// names pass unchanged, so an unsupported one still ends in the caller's error.
std::string FoldNetwork(const std::string& network) {
  if (network == "tcp4" || network == "tcp6") return "tcp";
  if (network == "udp4" || network == "udp6") return "udp";
  return network;
}

// A dialer whose target is set after it is handed out: the multiplex client
// is made before the codec's dialer exists.
class LateDialer final : public adapter::Dialer {
 public:
  // Has to run before the first dial, since both dial methods use target_ directly.
  void Set(std::shared_ptr<adapter::Dialer> target) { target_ = std::move(target); }
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr destination) override {
    co_return co_await target_->DialContext(std::move(ctx), std::move(network), std::move(destination));
  }
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination) override {
    co_return co_await target_->ListenPacket(std::move(ctx), std::move(destination));
  }

 private:
  std::shared_ptr<adapter::Dialer> target_;
};

}  // namespace

// The outbound's own connections, without multiplexing; the multiplex
// client dials through it too. It logs nothing of its own.
class Outbound::VMessDialer final : public adapter::Dialer {
 public:
  VMessDialer(common::V2RayServerReach reach, std::shared_ptr<Client> client, PacketEncoding encoding)
      : reach_(std::move(reach)), client_(std::move(client)), encoding_(encoding) {}

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr destination) override {
    auto conn = co_await reach_.Connect(ctx, destination);
    if (!conn) co_return conn.error();
    const std::string base = FoldNetwork(network);
    // DialEarlyConn is not awaited, so the stream is handed out without waiting here for a reply
    // to the VMess request.
    if (base == "tcp") co_return client_->DialEarlyConn(*conn, std::move(destination));
    if (base == "udp") {
      // A stream-shaped UDP flow is always the plain UDP command.
      auto packets = client_->DialPacketConn(*conn, destination);
      co_return adapter::NewBoundDatagramStream(adapter::NewPacketConnSocket(packets),
                                                std::move(destination));
    }
    (*conn)->Close();
    // The connection was made before the name was examined, hence the close above. The message
    // quotes the name as given, not as folded.
    co_return Error::New("unknown network: " + network);
  }

  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination) override {
    // Tested before connecting, so a refused domain costs no connection. The other two encodings
    // let domains through.
    if (encoding_ == PacketEncoding::kPacketAddr && !destination.IsIP())
      co_return Error::New("packetaddr: domain destination is not supported");
    auto conn = co_await reach_.Connect(ctx, destination);
    if (!conn) co_return conn.error();
    switch (encoding_) {
      case PacketEncoding::kXUDP:
        // Neither DialMuxConn nor Frames is told the destination; on this path only Connect above
        // has used it.
        co_return adapter::NewPacketConnSocket(vless::XUDPConn::Frames(client_->DialMuxConn(*conn)));
      case PacketEncoding::kPacketAddr: {
        // The request names the fixed kPacketAddrName with port 0 in place of the real
        // destination, and PacketAddrConn does the framing on top of that flow.
        auto inner =
            client_->DialPacketConn(*conn, Socksaddr::FromFqdn(std::string(vless::kPacketAddrName), 0));
        co_return adapter::NewPacketConnSocket(std::make_shared<vless::PacketAddrConn>(inner));
      }
      // kNone: the request itself carries the destination.
      default:
        co_return adapter::NewPacketConnSocket(client_->DialPacketConn(*conn, destination));
    }
  }

 private:
  common::V2RayServerReach reach_;
  std::shared_ptr<Client> client_;
  PacketEncoding encoding_;
};

// An explicit value is kept even over TLS: "aes-128-gcm" stays as it is, while an empty one
// becomes "auto" and then "zero". Without TLS "auto" goes on to the codec.
std::string SettleSecurity(const std::string& security, bool tls) {
  const std::string value = security.empty() ? "auto" : security;
  // TLS already protects the payload.
  return value == "auto" && tls ? "zero" : value;
}

Result<std::shared_ptr<Outbound>> Outbound::New(const ContextPtr& ctx, adapter::RouterPtr,
                                                std::shared_ptr<log::ContextLogger> logger,
                                                const std::string& tag, const VMessOutboundOptions& options) {
  const Socksaddr server = options.server.Build();
  auto dialer = dialer::New(ctx, options.dialer, server.IsFqdn());
  if (!dialer) return dialer.error();
  std::shared_ptr<Outbound> out(new Outbound());
  out->tag_ = tag;
  out->network_ = options.network.Build();
  if (!options.dialer.detour.empty()) out->dependencies_ = {options.dialer.detour};
  auto reach = common::V2RayServerReach::New(
      {ctx, logger, tag, *dialer, server, options.server.server, options.tls, options.transport, false});
  if (!reach) return reach.error();
  // Fetched before reach is moved away below. It can be null, so InterfaceUpdated and Close test
  // it first.
  out->transport_ = reach->Transport();
  // The multiplex client comes first, then the packet encoding, then the
  // codec's client: that order decides which mistake a configuration is
  // refused for. The multiplex client dials through the codec's dialer,
  // which is filled in below.
  auto forward = std::make_shared<LateDialer>();
  // Default options stand in for an absent multiplex section, so dialer_ is set either way and the
  // dial methods need no second path.
  auto outbound_dialer =
      mux::OutboundDialer::New(forward, logger, options.multiplex.value_or(mux::OutboundMultiplexOptions{}));
  if (!outbound_dialer) return outbound_dialer.error();
  PacketEncoding encoding = PacketEncoding::kNone;
  if (options.packet_encoding == "packetaddr") {
    encoding = PacketEncoding::kPacketAddr;
  } else if (options.packet_encoding == "xudp") {
    encoding = PacketEncoding::kXUDP;
  } else if (!options.packet_encoding.empty()) {
    return Error::New("unknown packet encoding: " + options.packet_encoding);
  }
  ClientOptions client_options;
  client_options.time = tls::TimeFuncFromContext(ctx);
  client_options.global_padding = options.global_padding;
  client_options.authenticated_length = options.authenticated_length;
  auto client = Client::New(options.uuid, SettleSecurity(options.security, reach->Tls()), options.alter_id,
                            std::move(client_options));
  if (!client) return client.error();
  // Completes the chain. It comes after the last check that can fail, and reach must not be used
  // from here on because it is moved into the dialer.
  forward->Set(std::make_shared<VMessDialer>(std::move(*reach), *client, encoding));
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

// transport_ is closed but not reset, so a later Close reaches the same object again.
void Outbound::InterfaceUpdated() {
  if (transport_) transport_->Close();
  dialer_->InterfaceUpdated();
}

// The transport is closed even when the dialer reports an error. If both fail, the transport's
// error replaces the dialer's.
Error Outbound::Close() {
  Error last = dialer_->Close();
  if (transport_) {
    if (Error err = transport_->Close()) last = err;
  }
  return last;
}

}  // namespace corvane::vmess
