/*
 * Serves flows with coroutines spawned on the inbound connection's own executor. A TCP flow has
 * one, which dials, reports the outcome to the inbound, relays and closes. A UDP flow has two that
 * share a socket: Uplink decides when the flow ends, and its closing of the socket is what stops
 * Downlink. The close callback runs once the inbound connection has been closed, and only from
 * Connect or Uplink.
 */
#pragma once
// A router for benchmarks of the inbounds: it dials every flow's destination
// directly (IP addresses only) and relays it, standing in for the routing core.
//
// A TCP flow runs on the inbound connection's strand, both directions and the
// outbound socket alike, through the engine's relay (bufio/copy.h): splice
// where both ends are plain sockets, or always a buffer to compare.
//
// A UDP flow also stays on its connection's strand: replies are written back
// from the receiving coroutine itself, without a hop to another thread.
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/adapter/handler.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/bufio/copy.h"
#include "engine/common/bufio/handshake.h"

namespace tarvo::bench {

namespace asio = boost::asio;
namespace adapter = corvane::adapter;
using corvane::ContextPtr;
using corvane::Error;

// Connect maps kSplice to CopyMode::kAuto, which leaves the choice to the relay, and kCopy to
// kBuffer, which forces the buffer.
enum class Relay { kSplice, kCopy };

// The coroutines are static and take what they need by value, the relay mode included, so a
// running flow does not refer back to the router.
class BenchRouter : public adapter::ConnectionRouterEx {
 public:
  explicit BenchRouter(Relay relay) : relay_(relay) {}

  Error RouteConnection(ContextPtr, adapter::StreamPtr, adapter::InboundContext) override {
    return Error::New("not served");
  }
  Error RoutePacketConnection(ContextPtr, adapter::PacketConnPtr, adapter::InboundContext) override {
    return Error::New("not served");
  }

  void RouteConnectionEx(ContextPtr, adapter::StreamPtr conn, adapter::InboundContext metadata,
                         adapter::OnClose on_close) override {
    // The connection is copied, not moved, into the coroutine: argument evaluation order is not
    // fixed, and a move could empty the pointer before GetExecutor is called on it.
    asio::co_spawn(conn->GetExecutor(), Connect(conn, metadata.destination, std::move(on_close), relay_),
                   asio::detached);
  }

  void RoutePacketConnectionEx(ContextPtr, adapter::PacketConnPtr conn, adapter::InboundContext,
                               adapter::OnClose on_close) override {
    // Shared ownership keeps the socket alive until the later of the two coroutines has finished
    // with it. It is opened for IPv4.
    auto sock = std::make_shared<asio::ip::udp::socket>(conn->GetExecutor(), asio::ip::udp::v4());
    asio::co_spawn(conn->GetExecutor(), Uplink(conn, sock, std::move(on_close)), asio::detached);
    asio::co_spawn(conn->GetExecutor(), Downlink(conn, sock), asio::detached);
  }

 private:
  static asio::awaitable<void> Connect(adapter::StreamPtr conn, corvane::Socksaddr destination,
                                       adapter::OnClose on_close, Relay relay) {
    boost::system::error_code ec;
    asio::ip::tcp::socket sock(conn->GetExecutor());
    auto ep = adapter::ToTcpEndpoint(destination);
    if (!ep) {
      ec = asio::error::host_not_found;
    } else {
      co_await sock.async_connect(*ep, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      // One flag for the whole process: exchange returns the old value, so only the first failed
      // dial is printed and a failing run does not flood the output.
      static std::atomic<bool> told{false};
      if (!told.exchange(true))
        std::fprintf(stderr, "bench router: dial %s: %s\n", destination.String().c_str(),
                     ec.message().c_str());
      Error err = adapter::FromErrorCode(ec);
      // The failure is reported before Close, while the inbound still has an open connection to
      // answer on.
      co_await corvane::bufio::ReportHandshakeFailure(conn, err);
      conn->Close();
      on_close(err);
      co_return;
    }
    auto out = adapter::NewTcpStream(std::move(sock));
    // Success is reported only after the dial, and before any payload is relayed; if the report
    // fails, both ends are closed here.
    if (Error err = co_await corvane::bufio::ReportHandshakeSuccess(conn, out)) {
      conn->Close();
      out->Close();
      on_close(err);
      co_return;
    }
    corvane::bufio::CopyMode mode =
        relay == Relay::kSplice ? corvane::bufio::CopyMode::kAuto : corvane::bufio::CopyMode::kBuffer;
    // The relay's result is not looked at, so the callback gets an empty error however the copying
    // ended.
    co_await corvane::bufio::Relay(conn, out, mode);
    conn->Close();
    out->Close();
    on_close(Error());
  }

  static asio::awaitable<void> Uplink(adapter::PacketConnPtr conn,
                                      std::shared_ptr<asio::ip::udp::socket> sock,
                                      adapter::OnClose on_close) {
    auto buf = adapter::PacketBuffer::New();
    for (;;) {
      buf.Reset();
      auto r = co_await conn->ReadPacket(buf);
      if (!r) break;
      auto ep = adapter::ToUdpEndpoint(*r);
      // A destination that is not an IP address costs this packet, not the flow.
      if (!ep) continue;
      boost::system::error_code ec;
      // A send error lands in ec and is ignored, so one unreachable destination does not end the
      // flow for the others.
      sock->send_to(asio::buffer(buf.data(), buf.size()), *ep, 0, ec);
    }
    boost::system::error_code ec;
    // Closing makes the pending receive in Downlink complete with an error, which ends its loop.
    sock->close(ec);
    conn->Close();
    on_close(Error());
  }

  static asio::awaitable<void> Downlink(adapter::PacketConnPtr conn,
                                        std::shared_ptr<asio::ip::udp::socket> sock) {
    // Takes the larger headroom, so the connection finds the room it asks for in front of the
    // payload.
    size_t head = std::max<size_t>(conn->FrontHeadroom(), adapter::PacketBuffer::kDefaultHeadroom);
    for (;;) {
      // A new buffer each round, because WritePacket takes the previous one by move.
      auto buf = adapter::PacketBuffer::New(adapter::PacketBuffer::kDefaultSize, head);
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      auto tail = buf.FreeTail();
      size_t n = co_await sock->async_receive_from(asio::buffer(tail.data(), tail.size()), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // The receive wrote straight into the free tail; the buffer's size covers those bytes only
      // after this.
      buf.Extend(n);
      // A failed write stops this direction only; closing and the callback stay with Uplink.
      if (co_await conn->WritePacket(std::move(buf), adapter::FromEndpoint(from))) break;
    }
  }

  Relay relay_;
};

}  // namespace tarvo::bench
