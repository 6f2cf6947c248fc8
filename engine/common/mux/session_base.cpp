#include "engine/common/mux/session_base.h"

namespace corvane::mux {

ReadSide::ReadSide(asio::any_io_executor executor)
    : executor_(executor), readable_(executor), timer_(executor) {}

void ReadSide::SetDeadline(adapter::Deadline d) {
  {
    std::lock_guard lock(deadline_mu_);
    deadline_ = d;
  }
  std::weak_ptr<ReadSide> weak = weak_from_this();
  RunOnStrand(executor_, [weak, d] {
    auto self = weak.lock();
    if (!self) return;
    self->timer_.cancel();
    self->readable_.Notify();
    if (!d) return;
    self->timer_.expires_at(*d);
    self->timer_.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->readable_.Notify();
    });
  });
}

void ReadSide::MarkClosed() {
  closed_ = true;
  readable_.Notify();
}

void ReadSide::Shutdown() {
  closed_ = true;
  timer_.cancel();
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
    adapter::Deadline deadline;
    {
      std::lock_guard lock(deadline_mu_);
      deadline = deadline_;
    }
    if (deadline && adapter::Clock::now() >= *deadline) co_return adapter::ErrDeadline();
    if (co_await readable_.Wait() == tarvo::AsyncEvent::WaitResult::kCanceled)
      co_return adapter::ErrOperationCanceled();
  }
}

FrameWriter::FrameWriter(adapter::StreamPtr conn, asio::any_io_executor executor)
    : conn_(std::move(conn)), free_(executor) {}

asio::awaitable<Error> FrameWriter::Write(std::span<const uint8_t> frame, const Error& closed_cause) {
  // A header and its payload must not be split by another stream's frame.
  while (writing_ && !closed_) co_await free_.Wait();
  if (closed_) co_return closed_cause;
  writing_ = true;
  auto n = co_await conn_->Write(frame);
  writing_ = false;
  free_.Notify();
  co_return n ? Error() : n.error();
}

void FrameWriter::Close() {
  closed_ = true;
  free_.Close();
}

}  // namespace corvane::mux
