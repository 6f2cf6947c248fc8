#include "engine/common/mux/session_base.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace corvane::mux {

void DisableNagle(const adapter::StreamPtr& conn) {
  for (adapter::StreamPtr s = conn; s; s = s->Upstream()) {
    const int fd = s->NativeHandle();
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return;
  }
}

void StreamDeadline::Set(adapter::Deadline d, std::function<void()> wake) {
  {
    std::lock_guard lock(mu_);
    deadline_ = d;
  }
  std::weak_ptr<asio::steady_timer> weak = timer_;
  RunOnStrand(executor_, [weak, d, wake = std::move(wake)] {
    auto timer = weak.lock();
    if (!timer) return;
    timer->cancel();
    wake();
    if (!d) return;
    timer->expires_at(*d);
    timer->async_wait([wake](const boost::system::error_code& ec) {
      if (!ec) wake();
    });
  });
}

bool StreamDeadline::Passed() const {
  std::lock_guard lock(mu_);
  return deadline_ && adapter::Clock::now() >= *deadline_;
}

ReadSide::ReadSide(asio::any_io_executor executor)
    : executor_(executor), readable_(executor), deadline_(executor) {}

void ReadSide::SetDeadline(adapter::Deadline d) {
  std::weak_ptr<ReadSide> weak = weak_from_this();
  deadline_.Set(d, [weak] {
    if (auto self = weak.lock()) self->readable_.Notify();
  });
}

void ReadSide::MarkClosed() {
  closed_ = true;
  readable_.Notify();
}

void ReadSide::Shutdown() {
  closed_ = true;
  deadline_.Cancel();
  readable_.Close();
}

void ReadSide::Deliver(std::span<const uint8_t> data) {
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  readable_.Notify();
}

void ReadSide::Finish() {
  peer_fin_ = true;
  readable_.Notify();
}

void ReadSide::Fail(const Error& err) {
  if (!error_) error_ = err;
  readable_.Notify();
}

size_t ReadSide::Clear() {
  const size_t n = buffer_.size();
  buffer_.clear();
  return n;
}

asio::awaitable<Result<size_t>> ReadSide::Read(std::span<uint8_t> buf,
                                               std::function<void(size_t)> on_consumed) {
  auto self = shared_from_this();
  for (;;) {
    if (!buffer_.empty()) {
      const size_t n = std::min(buf.size(), buffer_.size());
      std::copy_n(buffer_.begin(), n, buf.begin());
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
      on_consumed(n);
      co_return n;
    }
    if (closed_) co_return adapter::ErrClosed();
    if (peer_fin_) co_return adapter::ErrEOF();
    if (error_) co_return error_;
    if (deadline_.Passed()) co_return adapter::ErrDeadline();
    if (co_await readable_.Wait() == tarvo::AsyncEvent::WaitResult::kCanceled)
      co_return adapter::ErrOperationCanceled();
  }
}

// One timer for all writes: it is armed for the write in progress and, when
// it fires after that write ended, re-armed for the one in progress then, so
// a stream of quick writes costs no timer operation each.
struct FrameWriter::StallWatch {
  explicit StallWatch(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  adapter::Clock::duration timeout{};
  std::function<void()> on_stall;
  adapter::Clock::time_point started;
  bool writing = false;
  bool armed = false;
};

FrameWriter::FrameWriter(adapter::StreamPtr conn, asio::any_io_executor executor)
    : conn_(std::move(conn)), executor_(executor), free_(executor) {}

void FrameWriter::WatchStalls(adapter::Clock::duration timeout, std::function<void()> on_stall) {
  watch_ = std::make_shared<StallWatch>(executor_);
  watch_->timeout = timeout;
  watch_->on_stall = std::move(on_stall);
}

void FrameWriter::Arm(const std::shared_ptr<StallWatch>& watch, adapter::Clock::time_point at) {
  watch->armed = true;
  watch->timer.expires_at(at);
  std::weak_ptr<StallWatch> weak = watch;
  watch->timer.async_wait([weak](const boost::system::error_code& ec) {
    auto w = weak.lock();
    if (!w) return;
    w->armed = false;
    if (ec || !w->writing || !w->on_stall) return;
    if (adapter::Clock::now() - w->started >= w->timeout) {
      auto on_stall = std::move(w->on_stall);
      w->on_stall = nullptr;
      on_stall();
      return;
    }
    Arm(w, w->started + w->timeout);
  });
}

asio::awaitable<Error> FrameWriter::Write(std::span<const uint8_t> frame, const Error& closed_cause) {
  // A header and its payload must not be split by another stream's frame.
  while (writing_ && !closed_) co_await free_.Wait();
  if (closed_) co_return closed_cause;
  writing_ = true;
  std::shared_ptr<StallWatch> watch = watch_;
  if (watch) {
    watch->writing = true;
    watch->started = adapter::Clock::now();
    if (!watch->armed) Arm(watch, watch->started + watch->timeout);
  }
  auto n = co_await conn_->Write(frame);
  if (watch) watch->writing = false;
  writing_ = false;
  free_.Notify();
  co_return n ? Error() : n.error();
}

void FrameWriter::Close() {
  closed_ = true;
  free_.Close();
  if (watch_) {
    watch_->on_stall = nullptr;
    watch_->timer.cancel();
  }
}

}  // namespace corvane::mux
