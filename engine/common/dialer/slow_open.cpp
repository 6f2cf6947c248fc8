#include <boost/asio.hpp>
#include <mutex>

#include "base/async_broadcast.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/dialer/dialer.h"

namespace corvane::dialer {
namespace asio = boost::asio;

namespace {

// Opens the TCP connection on the first write. Operations run on the stream's
// strand; only Close may come from elsewhere, and the broadcast reaches the
// waiters from any thread.
class SlowOpenConn final : public adapter::Stream, public std::enable_shared_from_this<SlowOpenConn> {
 public:
  SlowOpenConn(adapter::Strand strand, DialRecord rec, ContextPtr ctx, Socksaddr destination)
      : strand_(strand), rec_(std::move(rec)), ctx_(std::move(ctx)), destination_(destination) {}

  asio::any_io_executor GetExecutor() override { return strand_; }

  Error Close() override {
    StreamPtr conn;
    {
      std::lock_guard lock(mu_);
      if (done_) return {};
      done_ = true;
      conn = conn_;
    }
    changed_.NotifyAll();
    if (conn) conn->Close();
    return {};
  }

  Socksaddr LocalAddr() const override {
    auto c = Conn();
    return c ? c->LocalAddr() : Socksaddr();
  }
  Socksaddr RemoteAddr() const override {
    auto c = Conn();
    return c ? c->RemoteAddr() : Socksaddr();
  }
  // Before the connection exists there is nothing to put a deadline on.
  void SetReadDeadline(adapter::Deadline d) override {
    if (auto c = Conn()) c->SetReadDeadline(d);
  }
  void SetWriteDeadline(adapter::Deadline d) override {
    if (auto c = Conn()) c->SetWriteDeadline(d);
  }

  Awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto c = co_await WaitCreated();
    if (!c) co_return c.error();
    co_return co_await (*c)->Read(buf);
  }

  Awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (auto c = Conn()) co_return co_await c->Write(buf);
    for (;;) {
      uint64_t seen = changed_.Generation();
      {
        std::lock_guard lock(mu_);
        if (done_) co_return adapter::ErrClosed();
        if (created_) {
          if (err_) co_return err_;
          break;
        }
        if (!dialing_) {
          dialing_ = true;
          break;
        }
      }
      // Another writer is dialing.
      auto woken = co_await changed_.Wait(seen);
      if (woken == Woken::kCanceled) co_return adapter::ErrOperationCanceled();
    }
    if (auto c = Conn()) co_return co_await c->Write(buf);
    // This writer dials, sending its bytes with the connection request.
    auto sock = co_await DialTCPFastOpen(ctx_, rec_, destination_, asio::buffer(buf.data(), buf.size()));
    StreamPtr conn;
    if (sock) conn = adapter::NewTcpStream(std::move(sock).value(), destination_);
    bool closed;
    {
      std::lock_guard lock(mu_);
      created_ = true;
      closed = done_;
      if (sock) {
        conn_ = conn;
      } else {
        err_ = sock.error();
      }
    }
    changed_.NotifyAll();
    if (!sock) co_return sock.error();  // nothing was written
    if (closed) {
      conn->Close();
      co_return adapter::ErrClosed();
    }
    co_return buf.size();
  }

  Error CloseWrite() override {
    if (auto c = Conn()) return c->CloseWrite();
    return adapter::ErrClosed();
  }

  bool NeedHandshake() const override { return Conn() == nullptr; }
  StreamPtr Upstream() const override { return Conn(); }
  bool ReaderReplaceable() const override { return Conn() != nullptr; }
  bool WriterReplaceable() const override { return Conn() != nullptr; }
  int NativeHandle() const override {
    auto c = Conn();
    return c ? c->NativeHandle() : -1;
  }

 private:
  StreamPtr Conn() const {
    std::lock_guard lock(mu_);
    return done_ ? nullptr : conn_;
  }

  using Woken = tarvo::AsyncBroadcast::WaitResult;

  // The connection once the first write made it; the closed error when closed first.
  Awaitable<Result<StreamPtr>> WaitCreated() {
    for (;;) {
      uint64_t seen = changed_.Generation();
      {
        std::lock_guard lock(mu_);
        if (done_) co_return adapter::ErrClosed();
        if (created_) {
          if (err_) co_return err_;
          co_return conn_;
        }
      }
      auto woken = co_await changed_.Wait(seen);
      if (woken == Woken::kCanceled) co_return adapter::ErrOperationCanceled();
    }
  }

  adapter::Strand strand_;
  // Raised when the connection is made, fails or the stream closes.
  tarvo::AsyncBroadcast changed_;
  DialRecord rec_;
  ContextPtr ctx_;
  Socksaddr destination_;
  mutable std::mutex mu_;
  StreamPtr conn_;
  bool created_ = false;
  bool dialing_ = false;
  bool done_ = false;
  Error err_;
};

}  // namespace

Awaitable<Result<StreamPtr>> DialSlowContext(DialRecord rec, ContextPtr ctx, std::string network,
                                             Socksaddr destination) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  if (!rec.disable_tfo && BaseNetwork(network) == "tcp") {
    co_return StreamPtr(std::make_shared<SlowOpenConn>(strand, std::move(rec), std::move(ctx), destination));
  }
  // A plain dial; the socket lives on the stream's own strand.
  auto sock = co_await DialTCP(std::move(ctx), std::move(rec), destination, strand);
  if (!sock) co_return sock.error();
  co_return adapter::NewTcpStream(std::move(sock).value(), destination);
}

}  // namespace corvane::dialer
