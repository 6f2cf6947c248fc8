/*
 * Builds an in-memory, two-way stream out of two byte queues, each written by one end and read by
 * the other. Both ends share one mutex. Read and Write loop: they check state under the lock,
 * release it, then wait on the channel's event and check again. A wake-up is therefore only a
 * hint, and whoever changes the state must notify the matching event.
 */
#include "engine/common/bufio/pipe.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <mutex>

#include "base/async_event.h"

namespace corvane::bufio {

namespace {

using tarvo::AsyncEvent;
using WaitResult = AsyncEvent::WaitResult;

// Most bytes one direction may hold before its writer has to wait.
constexpr size_t kPipeWindow = 256 * 1024;

// One direction of the pipe. Its fields are guarded by the pipe's mutex.
struct Channel {
  explicit Channel(const asio::any_io_executor& ex) : readable(ex), writable(ex) {}
  std::deque<uint8_t> data;
  bool write_closed = false;  // writer half-closed or closed: EOF after data
  bool read_closed = false;   // reader closed: writes fail
  AsyncEvent readable, writable;
};

struct Shared {
  explicit Shared(const asio::any_io_executor& ex) : a(ex), b(ex) {}
  std::mutex mu;
  Channel a, b;
};

// A deadline of one direction of one end. The time is read under the pipe's
// mutex; the timer only nudges the waiter, which compares the time itself.
struct DeadlineState {
  explicit DeadlineState(const asio::any_io_executor& ex) : timer(ex) {}
  adapter::Deadline at;
  asio::steady_timer timer;  // touched on the executor only
};

class End final : public adapter::Stream {
 public:
  End(asio::any_io_executor ex, std::shared_ptr<Shared> shared, Channel* in, Channel* out, Socksaddr local,
      Socksaddr remote)
      : ex_(std::move(ex)),
        shared_(std::move(shared)),
        in_(in),
        out_(out),
        rd_(std::make_shared<DeadlineState>(ex_)),
        wr_(std::make_shared<DeadlineState>(ex_)),
        local_(local),
        remote_(remote) {}
  // Dropping an end closes it, so the peer sees EOF or a failed write; after an explicit Close the
  // `closed_` check makes this a no-op.
  ~End() override { Close(); }

  asio::any_io_executor GetExecutor() override { return ex_; }
  Error Close() override {
    {
      std::lock_guard lock(shared_->mu);
      if (closed_) return Error();
      closed_ = true;
      in_->read_closed = true;
      // Only unread incoming bytes are dropped. Those already sent stay in `out_` for the peer to
      // drain.
      in_->data.clear();
      out_->write_closed = true;
    }
    in_->readable.Notify();
    in_->writable.Notify();
    out_->readable.Notify();
    out_->writable.Notify();
    asio::post(ex_, [rd = rd_, wr = wr_] {
      rd->timer.cancel();
      wr->timer.cancel();
    });
    return Error();
  }
  Socksaddr LocalAddr() const override { return local_; }
  Socksaddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(adapter::Deadline d) override { SetDeadline(rd_, in_->readable, d); }
  void SetWriteDeadline(adapter::Deadline d) override { SetDeadline(wr_, out_->writable, d); }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    for (;;) {
      {
        std::lock_guard lock(shared_->mu);
        if (closed_) co_return adapter::ErrClosed();
        // Data is checked before EOF and the deadline, so bytes queued ahead of a half-close are
        // still delivered, even past the deadline.
        if (!in_->data.empty()) {
          size_t n = std::min(buf.size(), in_->data.size());
          std::copy_n(in_->data.begin(), n, buf.begin());
          in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(n));
          in_->writable.Notify();
          co_return n;
        }
        if (in_->write_closed) co_return adapter::ErrEOF();
        if (Passed(rd_->at)) co_return adapter::ErrDeadline();
      }
      // The lock's scope has ended here, so the mutex is not held while suspended.
      auto woken = co_await in_->readable.Wait();
      if (woken == WaitResult::kCanceled) co_return adapter::ErrOperationCanceled();
    }
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      {
        std::lock_guard lock(shared_->mu);
        if (closed_ || out_->write_closed) co_return adapter::ErrClosed();
        if (out_->read_closed) co_return Error::New("io: read/write on closed pipe");
        if (Passed(wr_->at)) co_return adapter::ErrDeadline();
        // A write larger than the free window goes in pieces. With an empty queue, 300000 bytes
        // queue 262144 and wait with 37856 left; if the reader takes 1000, the next pass queues
        // 1000 more.
        if (out_->data.size() < kPipeWindow) {
          size_t n = std::min(buf.size() - done, kPipeWindow - out_->data.size());
          out_->data.insert(out_->data.end(), buf.begin() + done, buf.begin() + done + n);
          done += n;
          out_->readable.Notify();
          continue;
        }
      }
      auto woken = co_await out_->writable.Wait();
      if (woken == WaitResult::kCanceled) co_return adapter::ErrOperationCanceled();
    }
    co_return done;
  }

  Error CloseWrite() override {
    {
      std::lock_guard lock(shared_->mu);
      out_->write_closed = true;
    }
    out_->readable.Notify();
    return Error();
  }

 private:
  // An unset deadline never passes. The exact instant counts as passed, so a waiter woken right at
  // expiry does not go back to sleep.
  static bool Passed(const adapter::Deadline& d) { return d && adapter::Clock::now() >= *d; }

  void SetDeadline(const std::shared_ptr<DeadlineState>& state, AsyncEvent& event, adapter::Deadline d) {
    {
      std::lock_guard lock(shared_->mu);
      state->at = d;
    }
    event.Notify();  // a waiter re-checks against the new time
    // The timer is re-armed on the executor. Cancelling ends the earlier wait with an error, which
    // its handler ignores. `event` lives inside the shared channels, so the handler holds `shared`
    // to keep that reference valid.
    asio::post(ex_, [state, d, &event, shared = shared_] {
      state->timer.cancel();
      if (!d) return;
      state->timer.expires_at(*d);
      state->timer.async_wait([&event, shared](const boost::system::error_code& ec) {
        if (!ec) event.Notify();
      });
    });
  }

  asio::any_io_executor ex_;
  std::shared_ptr<Shared> shared_;
  Channel* in_;
  Channel* out_;
  std::shared_ptr<DeadlineState> rd_, wr_;
  Socksaddr local_, remote_;
  bool closed_ = false;  // guarded by the pipe's mutex
};

}  // namespace

std::pair<adapter::StreamPtr, adapter::StreamPtr> NewPipe(asio::any_io_executor executor, Socksaddr local,
                                                          Socksaddr remote) {
  // The channels are crossed: the first end reads `a` and writes `b`, the second the reverse. The
  // addresses swap too, so one end's local is the other's remote.
  auto shared = std::make_shared<Shared>(executor);
  return {std::make_shared<End>(executor, shared, &shared->a, &shared->b, local, remote),
          std::make_shared<End>(executor, shared, &shared->b, &shared->a, remote, local)};
}

}  // namespace corvane::bufio
