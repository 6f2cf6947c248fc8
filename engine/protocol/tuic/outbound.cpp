/*
 * Builds the client end of TUIC and opens its UDP flows in one of two ways. By default OpenSession
 * asks the shared client for a session, whose packets go as datagrams or on streams as set at
 * construction. With udp_over_stream_, DialPackets and OpenSession both use OpenStreamPackets,
 * which dials a stream to the UDP-over-TCP name, holds the request back for the first write and
 * wraps the stream as a packet connection.
 */
#include "engine/protocol/tuic/outbound.h"

#include <algorithm>

#include "engine/adapter/bound_stream.h"
#include "engine/common/dialer/dialer.h"
#include "engine/common/uot/router.h"
#include "engine/constant/misc.h"
#include "engine/vellquic/tls.h"

namespace corvane::tuic {

using adapter::DatagramSocketPtr;
using adapter::StreamPtr;

namespace {

// A relay whose first write carries the UDP-over-TCP request in front.
class RequestFirstStream final : public adapter::Stream {
 public:
  // The request is kept, not sent: it leaves together with the first frame, and nothing reaches
  // the server's relay before that.
  RequestFirstStream(StreamPtr inner, std::vector<uint8_t> request)
      : inner_(std::move(inner)), request_(std::move(request)) {}
  asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }
  Error Close() override { return inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(adapter::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(adapter::Deadline d) override { inner_->SetWriteDeadline(d); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (request_.empty()) co_return co_await inner_->Write(buf);
    // The request is taken out before the await, so it goes out once at most, even if that write
    // fails. A moved-from vector has no promised content, hence the clear below.
    std::vector<uint8_t> out = std::move(request_);
    request_.clear();
    out.insert(out.end(), buf.begin(), buf.end());
    auto w = co_await inner_->Write(out);
    if (!w) co_return w.error();
    // The caller hears only of its own bytes: with a 20-byte request and a 100-byte frame, 120 go
    // to the inner stream and 100 are reported.
    co_return buf.size();
  }

 private:
  StreamPtr inner_;
  std::vector<uint8_t> request_;  // the UoT conn writes one frame at a time
};

}  // namespace

// Checks run from TLS to the UUID to the relay mode, and the first failure is the one reported;
// the dialer and the client are made only after all of them pass.
Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr& ctx, adapter::RouterPtr,
                                              adapter::LoggerPtr logger, const std::string& tag,
                                              const TUICOutboundOptions& options) {
  option::DialerOptions dial = options.dialer;
  dial.udp_fragment_default = true;
  const auto& tls = options.tls.tls;
  // A missing tls object and one that is not enabled are refused alike, since QUIC cannot run
  // without TLS.
  if (!tls || !tls->enabled) return constant::ErrTLSRequired();
  auto tls_config = vellquic::NewClientTLSConfig(options.server.server, *tls);
  if (!tls_config) return tls_config.error();
  auto uuid = ParseUUID(options.uuid);
  if (!uuid) return Wrap(uuid.error(), "invalid uuid");
  if (options.udp_over_stream && !options.udp_relay_mode.empty()) {
    return Error::New("udp_over_stream is conflict with udp_relay_mode");
  }
  Socksaddr server = options.server.Build();
  auto d = dialer::New(ctx, dial, server.IsFqdn());
  if (!d) return d.error();

  vellquic::tuic::ClientOptions co;
  co.Context = ctx;
  co.Dialer = *d;
  co.Logger = logger;
  co.ServerAddress = server;
  co.TLSConfig = *tls_config;
  co.UUID = *uuid;
  co.Password = options.password;
  co.CongestionControl = options.congestion_control;
  // Only the exact text "quic" turns streams on; empty or any other text means datagrams and
  // raises no error.
  co.UDPStream = options.udp_relay_mode == "quic";
  co.ZeroRTTHandshake = options.zero_rtt_handshake;
  co.Heartbeat = options.heartbeat;
  auto client = vellquic::tuic::Client::New(std::move(co));
  if (!client) return client.error();

  std::vector<std::string> network = options.network.Build();
  // An empty list stands for no restriction, so both networks are offered.
  if (network.empty()) network = {"tcp", "udp"};
  std::shared_ptr<Outbound> out(new Outbound());
  // The client options took their own copy of the logger above, so it can be moved away here.
  out->Take(tag, std::move(network), options.dialer.detour, std::move(logger), *client);
  out->udp_over_stream_ = options.udp_over_stream;
  return out;
}

// The dial names only the UDP-over-TCP address, with port 0; the real destination travels inside
// the request. The connected flag goes into both the request and the local conn, since the two
// ends must read the packets the same way.
asio::awaitable<Result<adapter::PacketConnPtr>> Outbound::OpenStreamPackets(ContextPtr ctx,
                                                                            Socksaddr destination,
                                                                            bool connected) {
  if (logger_) logger_->InfoContext(ctx, "outbound stream packet connection to ", destination);
  auto relay = co_await client_->DialConn(ctx, Socksaddr::FromFqdn(std::string(uot::kMagicAddress), 0));
  if (!relay) co_return relay.error();
  auto request = uot::EncodeRequest(uot::Request{connected, destination});
  auto stream = std::make_shared<RequestFirstStream>(std::move(*relay), std::move(request));
  co_return uot::NewConn(std::move(stream), connected, destination);
}

asio::awaitable<Result<StreamPtr>> Outbound::DialPackets(ContextPtr ctx, Socksaddr destination) {
  if (!udp_over_stream_) co_return co_await QuicClientOutbound::DialPackets(ctx, destination);
  // A dialled flow has a single peer, so the relay is opened as connected and the result is bound
  // to that destination.
  auto packets = co_await OpenStreamPackets(ctx, destination, true);
  if (!packets) co_return packets.error();
  co_return adapter::NewBoundDatagramStream(adapter::NewPacketConnSocket(std::move(*packets)), destination);
}

asio::awaitable<Result<DatagramSocketPtr>> Outbound::OpenSession(ContextPtr ctx, Socksaddr destination) {
  if (udp_over_stream_) {
    // Not connected, because the socket's user names a destination with each packet it writes.
    auto packets = co_await OpenStreamPackets(ctx, destination, false);
    if (!packets) co_return packets.error();
    co_return adapter::NewPacketConnSocket(std::move(*packets));
  }
  if (logger_) logger_->InfoContext(ctx, "outbound packet connection to ", destination);
  // The session is tied to no destination: on this path the argument serves the log line alone.
  auto session = co_await client_->ListenPacket(ctx);
  if (!session) co_return session.error();
  co_return DatagramSocketPtr(std::move(*session));
}

}  // namespace corvane::tuic
