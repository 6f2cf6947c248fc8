/*
 * Adapts a QUIC stream to the engine's stream connection, adding deadlines, read-ahead and a Close
 * that releases waiting calls. Read checks its deadline and goes through RawRead; Write goes
 * through RawWrite, which counts the writes in progress. A waiting read is ended by setting a flag
 * and waking the stream, whose stop function then sees the flag; a blocked write is ended by
 * resetting the sending side. mu_ guards deadlines and timers, while the flags and the count are
 * atomic. Timers reach the object through weak_from_this, so it must be owned by a shared_ptr.
 */
#include "engine/vellquic/hysteria2/stream_conn.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/timer_queue.h"
#include "engine/vellquic/quic.h"

namespace corvane::vellquic::hysteria2 {

QuicStreamConn::QuicStreamConn(asio::any_io_executor executor, tarvo::quic::QuicStream stream)
    : strand_(asio::make_strand(executor)), stream_(std::move(stream)) {}

QuicStreamConn::~QuicStreamConn() {
  std::lock_guard lock(mu_);
  if (write_timer_) write_timer_->cancel();
  if (read_timer_ != 0) tarvo::TimerQueue::Global().Cancel(read_timer_);
}

Error QuicStreamConn::Close() {
  // Only the first call acts. closed_ is set before Wake, so the woken read finds it.
  if (closed_.exchange(true)) return {};
  stream_.StopSending(0);
  stream_.Wake();
  if (writes_in_flight_.load() > 0) {
    stream_.Reset(0);
    return {};
  }
  SendFin();
  return {};
}

void QuicStreamConn::SendFin() {
  // The clean end goes out in the background: it never waits for credit.
  asio::co_spawn(
      strand_,
      [stream = stream_]() mutable -> asio::awaitable<void> {
        // No bytes, only the end mark. The lambda has its own copy of the stream, so this may
        // finish after the connection object is gone.
        std::span<const uint8_t> none;
        co_await stream.Write(none, true);
      },
      asio::detached);
}

void QuicStreamConn::SetReadDeadline(adapter::Deadline d) {
  std::lock_guard lock(mu_);
  read_deadline_ = d;
  ArmReadTimer();
}

void QuicStreamConn::ArmReadTimer() {
  auto& timers = tarvo::TimerQueue::Global();
  if (read_timer_ != 0) {
    timers.Cancel(read_timer_);
    read_timer_ = 0;
  }
  // A timer that already fired for an earlier deadline must not mark this one.
  uint64_t generation = ++read_generation_;
  // Lets reads work again after an expired deadline is moved or removed.
  read_expired_ = false;
  if (!read_deadline_) return;
  if (*read_deadline_ <= adapter::Clock::now()) {
    read_expired_ = true;
    stream_.Wake();
    return;
  }
  std::weak_ptr<QuicStreamConn> weak = weak_from_this();
  read_timer_ = timers.Schedule(*read_deadline_, [weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      // Say the callback of generation 3 waits for mu_ while a new deadline makes it 4: it sees
      // the mismatch and leaves the new timer's id and mark alone.
      if (self->read_generation_ != generation) return;
      self->read_timer_ = 0;
      self->read_expired_ = true;
    }
    self->stream_.Wake();
  });
}

void QuicStreamConn::SetWriteDeadline(adapter::Deadline d) {
  std::lock_guard lock(mu_);
  write_deadline_ = d;
  if (write_timer_) {
    write_timer_->cancel();
    write_timer_.reset();
  }
  if (d) ArmWriteTimer(*d);
}

void QuicStreamConn::ArmWriteTimer(adapter::Clock::time_point at) {
  write_timer_ = std::make_shared<asio::steady_timer>(strand_, at);
  std::weak_ptr<QuicStreamConn> weak = weak_from_this();
  write_timer_->async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    // With no write in progress a passing deadline leaves the stream intact; RawWrite refuses
    // later writes until the deadline is moved.
    if (self && self->writes_in_flight_.load() > 0) self->stream_.Reset(0);
  });
}

std::function<bool()> QuicStreamConn::StopFunc() {
  return [this] { return ReadStopped(); };
}

Error QuicStreamConn::StoppedError() const {
  return closed_.load() ? adapter::ErrClosed() : adapter::ErrDeadline();
}

asio::awaitable<Result<size_t>> QuicStreamConn::RawRead(std::span<uint8_t> buf) {
  // Small reads (the request's fields) are served from what one larger read
  // brought in, so parsing a header costs one trip to the connection.
  if (pending_pos_ < pending_.size()) {
    size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
    std::copy_n(pending_.begin() + ptrdiff_t(pending_pos_), n, buf.begin());
    pending_pos_ += n;
    co_return n;
  }
  for (;;) {
    // Checked only once pending_ is drained, so bytes that came with the stream's end are
    // delivered before the 0.
    if (fin_seen_.load()) co_return size_t{0};
    if (buf.size() >= kReadAhead) {
      auto r = co_await stream_.Read(buf, StopFunc());
      if (!r) co_return r.error();
      if (r->stopped) co_return StoppedError();
      if (r->fin) fin_seen_ = true;
      // No bytes and no end means read again: a 0 here would be taken for the end.
      if (r->bytes > 0 || r->fin || buf.empty()) co_return r->bytes;
      continue;
    }
    // A 2-byte read that brings in 100 bytes returns 2 and leaves 98 for the next calls.
    pending_.resize(kReadAhead);
    pending_pos_ = 0;
    auto r = co_await stream_.Read(pending_, StopFunc());
    if (!r || r->stopped) {
      // pending_ was already sized to kReadAhead; left so, the next call would serve its filler as
      // data.
      pending_.clear();
      if (!r) co_return r.error();
      co_return StoppedError();
    }
    if (r->fin) fin_seen_ = true;
    pending_.resize(r->bytes);
    if (r->bytes > 0) {
      size_t n = std::min(buf.size(), pending_.size());
      std::copy_n(pending_.begin(), n, buf.begin());
      pending_pos_ = n;
      co_return n;
    }
    if (r->fin || buf.empty()) co_return size_t{0};
  }
}

asio::awaitable<Error> QuicStreamConn::RawWrite(std::span<const uint8_t> buf) {
  {
    std::lock_guard lock(mu_);
    if (write_deadline_ && *write_deadline_ <= adapter::Clock::now()) co_return adapter::ErrDeadline();
  }
  if (closed_.load()) co_return adapter::ErrClosed();
  ++writes_in_flight_;
  Error err = co_await stream_.Write(buf, false);
  --writes_in_flight_;
  co_return err;
}

protocol::ReadFunc QuicStreamConn::Reader() {
  return [this](std::span<uint8_t> buf) { return RawRead(buf); };
}

asio::awaitable<Result<size_t>> QuicStreamConn::Read(std::span<uint8_t> buf) {
  {
    std::lock_guard lock(mu_);
    // Needed besides the stop function, because RawRead serves pending_ without asking it.
    if (read_deadline_ && *read_deadline_ <= adapter::Clock::now()) co_return adapter::ErrDeadline();
  }
  auto r = co_await RawRead(buf);
  if (!r) co_return WrapError(r.error());
  if (*r == 0 && !buf.empty()) co_return adapter::ErrEOF();
  co_return r;
}

asio::awaitable<Result<size_t>> QuicStreamConn::Write(std::span<const uint8_t> buf) {
  if (Error err = co_await RawWrite(buf)) co_return WrapError(err);
  co_return buf.size();
}

Error QuicStreamConn::CloseWrite() {
  // closed_ stays unset, so reading goes on after our side has ended.
  SendFin();
  return {};
}

}  // namespace corvane::vellquic::hysteria2
