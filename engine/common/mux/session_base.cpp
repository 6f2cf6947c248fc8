#include "engine/common/mux/session_base.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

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
  if (data.empty()) return;
  if (!waiting_.empty() && buffered_ == 0) {
    const size_t n = std::min(data.size(), waiting_.size() - waiting_got_);
    std::memcpy(waiting_.data() + waiting_got_, data.data(), n);
    waiting_got_ += n;
    data = data.subspan(n);
    readable_.Notify();
    if (data.empty()) return;
  }
  // Small pieces join the last one, so a trickle of tiny frames does not
  // cost an allocation each.
  constexpr size_t kJoinBelow = 4096;
  if (!chunks_.empty() && chunks_.back().size() < kJoinBelow && data.size() < kJoinBelow) {
    chunks_.back().insert(chunks_.back().end(), data.begin(), data.end());
  } else {
    chunks_.emplace_back(data.begin(), data.end());
  }
  buffered_ += data.size();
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
  const size_t n = buffered_;
  chunks_.clear();
  front_taken_ = 0;
  buffered_ = 0;
  return n;
}

asio::awaitable<Result<size_t>> ReadSide::Read(std::span<uint8_t> buf,
                                               std::function<void(size_t)> on_consumed) {
  auto self = shared_from_this();
  for (;;) {
    if (buffered_ > 0) {
      size_t n = 0;
      while (n < buf.size() && !chunks_.empty()) {
        const auto& front = chunks_.front();
        const size_t take = std::min(buf.size() - n, front.size() - front_taken_);
        std::memcpy(buf.data() + n, front.data() + front_taken_, take);
        n += take;
        front_taken_ += take;
        if (front_taken_ == front.size()) {
          chunks_.pop_front();
          front_taken_ = 0;
        }
      }
      buffered_ -= n;
      on_consumed(n);
      co_return n;
    }
    if (closed_) co_return adapter::ErrClosed();
    if (peer_fin_) co_return adapter::ErrEOF();
    if (error_) co_return error_;
    if (deadline_.Passed()) co_return adapter::ErrDeadline();
    // Whatever ends the wait (its frame destroyed included), the session no
    // longer writes into buf; what it wrote there is returned, or counted as
    // taken when nobody is left to return it to.
    struct Waiting {
      ReadSide& side;
      const std::function<void(size_t)>& on_consumed;
      Waiting(ReadSide& s, std::span<uint8_t> buf, const std::function<void(size_t)>& c)
          : side(s), on_consumed(c) {
        side.waiting_ = buf;
        side.waiting_got_ = 0;
      }
      size_t Take() {
        const size_t n = side.waiting_got_;
        side.waiting_ = {};
        side.waiting_got_ = 0;
        return n;
      }
      ~Waiting() {
        if (const size_t n = Take(); n > 0) on_consumed(n);
      }
    } waiting(*this, buf, on_consumed);
    const auto woke = co_await readable_.Wait();
    if (const size_t n = waiting.Take(); n > 0) {
      on_consumed(n);
      co_return n;
    }
    if (woke == tarvo::AsyncEvent::WaitResult::kCanceled) co_return adapter::ErrOperationCanceled();
  }
}

std::span<uint8_t> ReceiveBuffer::Space(size_t frame_size) {
  const size_t have = end_ - begin_;
  if (have == 0) begin_ = end_ = 0;
  // The rest of the frame in view must fit behind it; else the partial frame
  // moves to the front. With room for several frames that is rare, where a
  // buffer of one or two frames would move nearly every frame once more.
  const size_t rest = frame_size - std::min(frame_size, have);
  if (buf_.size() - end_ < std::max<size_t>(rest, 1) && begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, have);
    begin_ = 0;
    end_ = have;
  }
  if (buf_.size() - begin_ < frame_size) buf_.resize(begin_ + frame_size);
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  // Reads stay the size of a frame or two: what one read brings is parsed
  // and handed on while it is still in the cache.
  const size_t room = buf_.size() - end_;
  return std::span(buf_).subspan(end_, std::min(room, std::max(max_read_, rest)));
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
    : conn_(std::move(conn)), executor_(executor) {}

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

asio::awaitable<void> FrameWriter::Park(uint64_t batch) {
  asio::steady_timer timer(executor_, asio::steady_timer::time_point::max());
  // Gone from the list however the wait ends, the frame's destruction included.
  struct Leave {
    std::list<Parked>& list;
    std::list<Parked>::iterator at;
    ~Leave() { list.erase(at); }
  } leave{parked_, parked_.insert(parked_.end(), Parked{batch, &timer})};
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void FrameWriter::Wake(uint64_t done_through, bool next_writer, bool room) {
  for (auto& p : parked_) {
    if (p.batch == kRoom ? room : p.batch <= done_through) {
      p.timer->cancel();
    } else if (next_writer && p.batch == done_through + 1) {
      p.timer->cancel();
      next_writer = false;
    }
  }
}

asio::awaitable<Error> FrameWriter::Write(std::span<const uint8_t> header, std::span<const uint8_t> payload,
                                          const Error& closed_cause) {
  // What may wait for the next write; a writer past it waits for room, so
  // many streams cannot make the batch grow without bound.
  constexpr size_t kMaxBatch = 64 << 10;
  while (writing_ && !closed_ && batch_.size() >= kMaxBatch) co_await Park(kRoom);
  if (closed_) co_return closed_cause;
  if (failed_) co_return failed_;
  // A header and its payload stay together: nothing is appended between them.
  batch_.insert(batch_.end(), header.begin(), header.end());
  batch_.insert(batch_.end(), payload.begin(), payload.end());
  const uint64_t mine = batches_begun_ + 1;
  for (;;) {
    if (batches_done_ >= mine) co_return failed_;
    if (closed_) co_return closed_cause;
    if (!writing_) break;
    co_await Park(mine);
  }
  // This writer sends the batch holding its frame, with every frame that
  // joined it, and hands on: a writer whose frame came later sends the next.
  writing_ = true;
  out_.swap(batch_);
  batch_.clear();
  ++batches_begun_;
  Wake(batches_done_, false, true);
  std::shared_ptr<StallWatch> watch = watch_;
  if (watch) {
    watch->writing = true;
    watch->started = adapter::Clock::now();
    if (!watch->armed) Arm(watch, watch->started + watch->timeout);
  }
  auto n = co_await conn_->Write(out_);
  if (watch) watch->writing = false;
  // Memory held by an idle session stays small after a burst.
  constexpr size_t kKeepCapacity = 64 << 10;
  if (out_.capacity() > kKeepCapacity) {
    std::vector<uint8_t>().swap(out_);
  } else {
    out_.clear();
  }
  ++batches_done_;
  if (!n && !failed_) failed_ = n.error();
  writing_ = false;
  Wake(batches_done_, !batch_.empty(), false);
  co_return failed_;
}

void FrameWriter::Close() {
  closed_ = true;
  batch_.clear();
  for (auto& p : parked_) p.timer->cancel();
  if (watch_) {
    watch_->on_stall = nullptr;
    watch_->timer.cancel();
  }
}

}  // namespace corvane::mux
