/*
 * Provides an in-memory pair of connected streams: what one end writes, the other reads. Each
 * direction is a Channel shared by both ends, with a bounded buffer and two timers used as wake-up
 * signals. Read and Write check the state, wait and check again, while Close and CloseWrite post
 * their flag changes to the executor. There is no lock, so the executor given to NewPipe must run
 * one handler at a time, and Read and Write must run on it.
 */
#include "engine/common/listener/pipe.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>

namespace corvane::listener {

namespace {

constexpr size_t kPipeWindow = 256 * 1024;

// One direction of the pipe.
struct Channel {
  // The timers are set never to expire; cancel() wakes whoever waits on them. A cancel with no
  // waiter is lost, which does no harm because the state is tested before each wait.
  explicit Channel(const asio::any_io_executor& ex) : readable(ex), writable(ex) {
    readable.expires_at(asio::steady_timer::time_point::max());
    writable.expires_at(asio::steady_timer::time_point::max());
  }
  std::deque<uint8_t> data;
  bool write_closed = false;  // writer half-closed or closed: EOF after data
  bool read_closed = false;   // reader closed: writes fail
  asio::steady_timer readable, writable;
};

class End final : public adapter::Stream {
 public:
  End(asio::any_io_executor ex, std::shared_ptr<Channel> in, std::shared_ptr<Channel> out, Socksaddr local,
      Socksaddr remote)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)), local_(local), remote_(remote) {}

  asio::any_io_executor GetExecutor() override { return ex_; }
  Error Close() override {
    // The handler holds the channels, so it works even if this End is gone by then. Unread input
    // is dropped, but bytes already written stay for the peer to read before its EOF.
    asio::post(ex_, [in = in_, out = out_] {
      in->read_closed = true;
      in->data.clear();
      in->readable.cancel();
      in->writable.cancel();
      out->write_closed = true;
      out->readable.cancel();
      out->writable.cancel();
    });
    closed_ = true;
    return Error();
  }
  Socksaddr LocalAddr() const override { return local_; }
  Socksaddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(adapter::Deadline) override {}
  void SetWriteDeadline(adapter::Deadline) override {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    for (;;) {
      if (closed_) co_return adapter::ErrClosed();
      if (!in_->data.empty()) {
        size_t n = std::min(buf.size(), in_->data.size());
        std::copy_n(in_->data.begin(), n, buf.begin());
        in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(n));
        in_->writable.cancel();
        co_return n;
      }
      // Tested after the data, so bytes written before the close are delivered ahead of EOF.
      if (in_->write_closed) co_return adapter::ErrEOF();
      boost::system::error_code ec;
      in_->readable.expires_at(asio::steady_timer::time_point::max());
      co_await in_->readable.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // A wake-up also arrives as an aborted wait in ec, so the cancellation state is what tells a
      // cancelled coroutine from a signal.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return adapter::ErrOperationCanceled();
    }
  }

  // Succeeds only once all of buf is queued, so buf must stay valid across the waits. For example,
  // 300 KiB into an empty pipe queues 256 KiB, then adds the other 44 KiB as the reader makes
  // room.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      if (closed_ || out_->write_closed) co_return adapter::ErrClosed();
      if (out_->read_closed) co_return Error::New("io: read/write on closed pipe");
      if (out_->data.size() >= kPipeWindow) {
        boost::system::error_code ec;
        out_->writable.expires_at(asio::steady_timer::time_point::max());
        co_await out_->writable.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return adapter::ErrOperationCanceled();
        continue;
      }
      size_t n = std::min(buf.size() - done, kPipeWindow - out_->data.size());
      out_->data.insert(out_->data.end(), buf.begin() + done, buf.begin() + done + n);
      done += n;
      out_->readable.cancel();
    }
    co_return done;
  }

  Error CloseWrite() override {
    asio::post(ex_, [out = out_] {
      out->write_closed = true;
      out->readable.cancel();
    });
    return Error();
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Channel> in_, out_;
  Socksaddr local_, remote_;
  bool closed_ = false;
};

}  // namespace

// Each channel is one end's input and the other's output, and the addresses are swapped to match.
std::pair<adapter::StreamPtr, adapter::StreamPtr> NewPipe(asio::any_io_executor executor, Socksaddr local,
                                                          Socksaddr remote) {
  const asio::any_io_executor& strand = executor;
  auto a = std::make_shared<Channel>(strand);
  auto b = std::make_shared<Channel>(strand);
  return {std::make_shared<End>(strand, a, b, local, remote),
          std::make_shared<End>(strand, b, a, remote, local)};
}

}  // namespace corvane::listener
