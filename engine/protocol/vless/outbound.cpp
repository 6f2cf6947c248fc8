/*
 * Opens streams and packet connections to a VLESS server. Outbound::New checks the options,
 * prepares the way to the server and puts a VLESSDialer beneath the multiplex client, to which
 * Outbound then forwards its dials. VLESSDialer connects to the server first and then wraps that
 * connection: in a request for TCP, with Vision over it if the flow asks for it, or in one of
 * three packet framings for UDP. A step that fails after the connect closes the connection itself
 * before it returns the error.
 */
#include "engine/protocol/vless/outbound.h"

#include "engine/adapter/bound_stream.h"
#include "engine/adapter/inbound_context.h"
#include "engine/common/dialer/dialer.h"
#include "engine/protocol/common/v2ray_outbound.h"
#include "engine/transport/vless/protocol.h"
#include "engine/transport/vless/vision.h"

namespace corvane::vless {

namespace {

// Outbound::New maps the option text to these: empty to kNone, "packetaddr" to kPacketAddr, absent
// or "xudp" to kXUDP.
enum class PacketEncoding { kNone, kPacketAddr, kXUDP };

// Drops the address family, so "udp6" becomes "udp". Other names pass unchanged, which lets the
// caller refuse them by their own text.
std::string FoldNetwork(const std::string& network) {
  if (network == "tcp4" || network == "tcp6") return "tcp";
  if (network == "udp4" || network == "udp6") return "udp";
  return network;
}

}  // namespace

// The outbound's own connections, without multiplexing; the multiplex
// client dials through it too.
class Outbound::VLESSDialer final : public adapter::Dialer {
 public:
  VLESSDialer(std::shared_ptr<log::ContextLogger> logger, common::V2RayServerReach reach, Uuid uuid,
              std::string flow, PacketEncoding encoding)
      : logger_(std::move(logger)),
        reach_(std::move(reach)),
        uuid_(uuid),
        flow_(std::move(flow)),
        encoding_(encoding) {}

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr destination) override {
    const std::string base = FoldNetwork(network);
    // Checked before the connect, so an unknown network costs no connection to the server.
    if (base != "tcp" && base != "udp") co_return Error::New("unknown network: " + network);
    auto conn = co_await reach_.Connect(ctx, destination);
    if (!conn) co_return conn.error();
    if (base == "tcp") {
      logger_->InfoContext(ctx, "outbound connection to ", destination);
      adapter::StreamPtr stream =
          std::make_shared<ClientConn>(*conn, Request{uuid_, flow_, kCommandTCP, destination});
      // Vision wraps the ClientConn, not the bare connection, so the request stays beneath its
      // padding.
      if (flow_ == kFlowVision) {
        auto vision = VisionConn::New(stream, uuid_);
        if (!vision) {
          (*conn)->Close();
          co_return Wrap(vision.error(), "initialize vision");
        }
        stream = *vision;
      }
      co_return stream;
    }
    logger_->InfoContext(ctx, "outbound packet connection to ", destination);
    auto packets = co_await OpenPacket(*conn, destination);
    if (!packets) co_return packets.error();
    // The destination is moved only here, because OpenPacket borrows it by reference until its
    // co_await is done.
    co_return adapter::NewBoundDatagramStream(adapter::NewPacketConnSocket(*packets), std::move(destination));
  }

  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination) override {
    logger_->InfoContext(ctx, "outbound packet connection to ", destination);
    auto conn = co_await reach_.Connect(ctx, destination);
    if (!conn) co_return conn.error();
    auto packets = co_await OpenPacket(*conn, destination);
    if (!packets) co_return packets.error();
    co_return adapter::NewPacketConnSocket(*packets);
  }

 private:
  // Chooses the packet framing for a fresh connection. It closes that connection on each of its
  // error paths, so the callers just pass the error on.
  asio::awaitable<Result<adapter::PacketConnPtr>> OpenPacket(adapter::StreamPtr conn,
                                                             const Socksaddr& destination) {
    switch (encoding_) {
      // The request has an empty destination, and the one passed in is not used in this case.
      case PacketEncoding::kXUDP: {
        // Named, not a brace temporary: GCC 12 miscompiles one in a co_await.
        Request request{uuid_, flow_, kCommandMux, {}};
        if (flow_ == kFlowVision) {
          // The request goes with the first frame, which Vision pads.
          auto vision = VisionConn::New(std::make_shared<ClientConn>(conn, std::move(request)), uuid_);
          if (!vision) {
            conn->Close();
            co_return Wrap(vision.error(), "initialize vision");
          }
          co_return adapter::PacketConnPtr(XUDPConn::Frames(*vision));
        }
        auto x = co_await XUDPConn::Client(conn, std::move(request));
        if (!x) {
          conn->Close();
          co_return x.error();
        }
        co_return adapter::PacketConnPtr(*x);
      }
      case PacketEncoding::kPacketAddr: {
        // This framing takes IP destinations only, so a domain is refused before a request is
        // made.
        if (!destination.IsIP()) {
          conn->Close();
          co_return Error::New("packetaddr: domain destination is not supported");
        }
        // The request names a fixed host with port 0 in place of the real destination;
        // PacketAddrConn does the framing on top.
        auto inner = PacketConn::Client(
            conn, Request{uuid_, flow_, kCommandUDP, Socksaddr::FromFqdn(std::string(kPacketAddrName), 0)});
        co_return adapter::PacketConnPtr(std::make_shared<PacketAddrConn>(inner));
      }
      // Reached with kNone: the request itself names the destination.
      default:
        co_return adapter::PacketConnPtr(
            PacketConn::Client(conn, Request{uuid_, flow_, kCommandUDP, destination}));
    }
  }

  std::shared_ptr<log::ContextLogger> logger_;
  common::V2RayServerReach reach_;
  Uuid uuid_;
  std::string flow_;
  PacketEncoding encoding_;
};

// Runs its checks in a fixed order: dialer, transport, packet encoding, flow, multiplex client.
// With several bad options the first in that order is reported, and CreationChecks pins part of
// it.
Result<std::shared_ptr<Outbound>> Outbound::New(const ContextPtr& ctx, adapter::RouterPtr,
                                                std::shared_ptr<log::ContextLogger> logger,
                                                const std::string& tag, const VLESSOutboundOptions& options) {
  const Socksaddr server = options.server.Build();
  auto dialer = dialer::New(ctx, options.dialer, server.IsFqdn());
  if (!dialer) return dialer.error();
  std::shared_ptr<Outbound> out(new Outbound());
  out->tag_ = tag;
  out->network_ = options.network.Build();
  // A detour names another outbound, so it is listed as a dependency.
  if (!options.dialer.detour.empty()) out->dependencies_ = {options.dialer.detour};
  const bool has_transport = options.transport && !options.transport->type.empty();
  const bool multiplex = options.multiplex && options.multiplex->enabled;
  // The last argument is true only for a bare setup: no transport type, multiplexing off and no
  // flow. Setting the Vision flow alone is enough to make it false.
  auto reach = common::V2RayServerReach::New({ctx, logger, tag, *dialer, server, options.server.server,
                                              options.tls, options.transport,
                                              !has_transport && !multiplex && options.flow.empty()});
  if (!reach) return reach.error();
  // Taken before reach is moved into the VLESSDialer below. Outbound needs it to close the
  // transport itself.
  out->transport_ = reach->Transport();
  // Stays in force when the option is absent and when it is "xudp".
  PacketEncoding encoding = PacketEncoding::kXUDP;
  if (options.packet_encoding) {
    const std::string& e = *options.packet_encoding;
    if (e.empty()) {
      encoding = PacketEncoding::kNone;
    } else if (e == "packetaddr") {
      encoding = PacketEncoding::kPacketAddr;
    } else if (e != "xudp") {
      return Error::New("unknown packet encoding: " + e);
    }
  }
  if (!options.flow.empty() && options.flow != kFlowVision)
    return Error::New("unsupported flow: " + options.flow);
  auto vless_dialer = std::make_shared<VLESSDialer>(
      logger, std::move(*reach), tarvo::UuidFromText(options.uuid), options.flow, encoding);
  // The multiplex client is put in place even without multiplex options; it then gets default
  // ones, so the dial methods have a single path. The logger was copied above and can be moved
  // here.
  auto outbound_dialer =
      mux::OutboundDialer::New(std::move(vless_dialer), std::move(logger),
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
  // The transport is null when reach has none to give.
  if (transport_) transport_->Close();
  dialer_->InterfaceUpdated();
}

Error Outbound::Close() {
  // Both closes run even if the first fails. If both fail, the transport's error is the one
  // returned.
  Error last = dialer_->Close();
  if (transport_) {
    if (Error err = transport_->Close()) last = err;
  }
  return last;
}

}  // namespace corvane::vless
