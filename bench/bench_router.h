#pragma once
// A router for benchmarks of the inbounds: it dials every flow's destination
// directly (IP addresses only) and relays it, standing in for the routing core.
//
// A TCP flow runs on the inbound connection's strand, both directions and the
// outbound socket alike. Bytes move with splice through a pipe once both ends
// are plain sockets, so they never cross into user space; any other stream is
// copied through a buffer. Nothing is held per direction while a flow is idle:
// pipes and buffers are taken when data arrives.
//
// A UDP flow also stays on its connection's strand: replies are written back
// from the receiving coroutine itself, without a hop to another thread.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/adapter/router.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/bufio/handshake.h"

namespace tarvo::bench {

namespace asio = boost::asio;
namespace adapter = corvane::adapter;
using corvane::ContextPtr;
using corvane::Error;

enum class Relay { kSplice, kCopy };

// The plain socket stream beneath `s` that reads (writes) may go to directly,
// or null when a wrapper in between still has work to do.
inline adapter::StreamPtr PlainStream(adapter::StreamPtr s, bool reading) {
  while (s && s->Upstream()) {
    if (!(reading ? s->ReaderReplaceable() : s->WriterReplaceable())) return nullptr;
    s = s->Upstream();
  }
  return s && s->NativeHandle() >= 0 ? s : nullptr;
}

// One direction through a buffer; ends after half-closing `to`. With `once`,
// moves a single read and returns true while the direction goes on.
inline asio::awaitable<bool> CopyStream(adapter::StreamPtr from, adapter::StreamPtr to, bool once = false) {
  std::vector<uint8_t> buf(once ? 4096 : 65536);
  for (;;) {
    auto r = co_await from->Read(buf);
    if (!r) {
      to->CloseWrite();
      co_return false;
    }
    if (!co_await to->Write({buf.data(), *r})) {
      from->Close();
      co_return false;
    }
    if (once) co_return true;
  }
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  bool Open() {
    if (::pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    // Fewer, larger moves; the system caps the size for unprivileged users.
    ::fcntl(fd[1], F_SETPIPE_SZ, 1 << 20);
    return true;
  }
};

// One direction with splice: socket to pipe, pipe to socket.
inline asio::awaitable<void> SpliceStream(adapter::StreamPtr from, adapter::StreamPtr to) {
  // Bytes a wrapper read ahead (the rest of a handshake read) go first.
  while (!PlainStream(from, true)) {
    if (!PlainStream(to, false)) {
      co_await CopyStream(from, to);
      co_return;
    }
    // A wrapper that ends before it hands over to the socket beneath ends
    // the direction; looping on it would spin.
    bool more = co_await CopyStream(from, to, true);
    if (!more) co_return;
  }
  auto in = PlainStream(from, true);
  auto out = PlainStream(to, false);
  if (!out) {
    co_await CopyStream(from, to);
    co_return;
  }
  int in_fd = in->NativeHandle(), out_fd = out->NativeHandle();
  for (int fd : {in_fd, out_fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::unique_ptr<Pipe> pipe;
  size_t held = 0;  // bytes in the pipe
  for (;;) {
    if (Error err = co_await adapter::WaitReady(*in, true)) break;
    if (!pipe) {
      pipe = std::make_unique<Pipe>();
      if (!pipe->Open()) {
        co_await CopyStream(from, to);
        co_return;
      }
    }
    ssize_t n = ::splice(in_fd, nullptr, pipe->fd[1], nullptr, 1 << 20, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) {
      to->CloseWrite();
      co_return;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    held += static_cast<size_t>(n);
    while (held > 0) {
      ssize_t m = ::splice(pipe->fd[0], nullptr, out_fd, nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        held -= static_cast<size_t>(m);
      } else if (m < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (Error err = co_await adapter::WaitReady(*out, false)) {
          from->Close();
          co_return;
        }
      } else {
        from->Close();
        co_return;
      }
    }
  }
  to->CloseWrite();
}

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
    asio::co_spawn(conn->GetExecutor(), Connect(conn, metadata.destination, std::move(on_close), relay_),
                   asio::detached);
  }

  void RoutePacketConnectionEx(ContextPtr, adapter::PacketConnPtr conn, adapter::InboundContext,
                               adapter::OnClose on_close) override {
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
      static std::atomic<bool> told{false};
      if (!told.exchange(true))
        std::fprintf(stderr, "bench router: dial %s: %s\n", destination.String().c_str(),
                     ec.message().c_str());
      Error err = adapter::FromErrorCode(ec);
      co_await corvane::bufio::ReportHandshakeFailure(conn, err);
      conn->Close();
      on_close(err);
      co_return;
    }
    auto out = adapter::NewTcpStream(std::move(sock));
    if (Error err = co_await corvane::bufio::ReportHandshakeSuccess(conn, out)) {
      conn->Close();
      out->Close();
      on_close(err);
      co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    if (relay == Relay::kSplice) {
      co_await (SpliceStream(conn, out) && SpliceStream(out, conn));
    } else {
      co_await (CopyStream(conn, out) && CopyStream(out, conn));
    }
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
      if (!ep) continue;
      boost::system::error_code ec;
      sock->send_to(asio::buffer(buf.data(), buf.size()), *ep, 0, ec);
    }
    boost::system::error_code ec;
    sock->close(ec);
    conn->Close();
    on_close(Error());
  }

  static asio::awaitable<void> Downlink(adapter::PacketConnPtr conn,
                                        std::shared_ptr<asio::ip::udp::socket> sock) {
    size_t head = std::max<size_t>(conn->FrontHeadroom(), adapter::PacketBuffer::kDefaultHeadroom);
    for (;;) {
      auto buf = adapter::PacketBuffer::New(adapter::PacketBuffer::kDefaultSize, head);
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      auto tail = buf.FreeTail();
      size_t n = co_await sock->async_receive_from(asio::buffer(tail.data(), tail.size()), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buf.Extend(n);
      if (co_await conn->WritePacket(std::move(buf), adapter::FromEndpoint(from))) break;
    }
  }

  Relay relay_;
};

}  // namespace tarvo::bench
