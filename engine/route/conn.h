#pragma once
// The connection manager: carries a routed flow to its outbound (dial, answer
// the client, kick a held-back handshake, copy both ways until both ends are
// done) and keeps the outbound connections the dialers open, so a network
// change can close them all at once.

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "engine/adapter/router.h"
#include "engine/common/dialer/dialer.h"
#include "engine/log/logger.h"

namespace corvane::route {

namespace asio = boost::asio;

using LoggerPtr = std::shared_ptr<log::ContextLogger>;

// An outbound as the dialer of a flow. One that takes resolved addresses
// itself keeps doing so through the wrapper.
class OutboundDialer : public adapter::Dialer {
 public:
  explicit OutboundDialer(adapter::OutboundPtr outbound) : outbound_(std::move(outbound)) {}
  const adapter::OutboundPtr& outbound() const { return outbound_; }
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr destination) override {
    return outbound_->DialContext(std::move(ctx), std::move(network), std::move(destination));
  }
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override {
    return outbound_->ListenPacket(std::move(ctx), std::move(destination));
  }

 private:
  adapter::OutboundPtr outbound_;
};
std::shared_ptr<adapter::Dialer> AsDialer(adapter::OutboundPtr outbound);

// Protocols in which the server speaks first: nothing is sniffed and a
// held-back client handshake is sent empty.
bool IsServerFirstPort(uint16_t port);

// " using outbound/type[tag]" when the dialer is an outbound, else empty.
std::string DialerText(const adapter::Dialer* dialer);
// "[a,b]" for resolved addresses, else the destination as host:port.
std::string TargetText(const adapter::InboundContext& metadata);

// End of stream, closed connection, reset, cancellation, time-outs: the ways a
// flow ends that are no fault of ours.
bool IsClosedOrCanceled(const Error& err);

// Tells the client side that its flow failed (a proxy answers with a failure;
// a plain socket is reset), closes it and ends the flow with the result. With
// no error only the flow ends.
asio::awaitable<void> ReportFailure(adapter::StreamPtr conn, Error err, adapter::OnClose on_close);
asio::awaitable<void> ReportPacketFailure(adapter::PacketConnPtr conn, Error err, adapter::OnClose on_close);

class ConnectionManager final : public adapter::ConnectionManager, public dialer::DialerConnectionTracker {
 public:
  explicit ConnectionManager(LoggerPtr logger);

  Error Start(adapter::StartStage) override { return Error(); }
  Error Close() override {
    CloseAll();
    return Error();
  }
  void CloseAll() override;
  // Tracked outbound connections.
  int Count() const override;
  void NewConnection(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer, adapter::StreamPtr conn,
                     adapter::InboundContext metadata, adapter::OnClose on_close) override;
  void NewPacketConnection(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer,
                           adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                           adapter::OnClose on_close) override;

  adapter::StreamPtr TrackConn(adapter::StreamPtr conn) override;
  adapter::DatagramSocketPtr TrackPacketConn(adapter::DatagramSocketPtr conn) override;

  // The list the tracked wrappers share with the manager; it outlives either.
  struct Tracked {
    mutable std::mutex mu;
    std::list<std::shared_ptr<adapter::Conn>> conns;
  };

 private:
  LoggerPtr logger_;
  std::shared_ptr<Tracked> tracked_;
};

}  // namespace corvane::route
