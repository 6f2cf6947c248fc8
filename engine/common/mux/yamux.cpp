/*
 * Runs many byte streams over one connection with yamux frames, where each stream has a window for
 * each direction. RecvLoop cuts frames out of the connection and gives them to Handle, which
 * opens, feeds and ends streams. Write spends the send window and waits when it is empty; Read
 * gives received bytes back to the peer as window updates. Control frames mostly go through Send,
 * so the receive loop need not wait for the writer. Errors on the connection end in Session::Fail,
 * which takes every stream down with it.
 */
#include "engine/common/mux/yamux.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/strand.h"

namespace corvane::mux::yamux {

namespace {

// Bytes one data frame carries at most, whatever the window.
constexpr size_t kMaxDataFrame = 65536;

}  // namespace

YamuxStream::YamuxStream(std::shared_ptr<Session> session, uint32_t id)
    : SessionStream(session, id), writable_(executor_), open_timer_(executor_), write_deadline_(executor_) {}

YamuxStream::~YamuxStream() {
  // Dropped without Close: the peer still learns that nothing more comes.
  if (close_done_ || fin_sent_) return;
  auto s = session_.lock();
  if (!s || s->closed_) return;
  s->Send({kWindowUpdate, kFIN, id_, 0});
  // The session takes over the wait for the peer's end, as the stream itself is going away.
  if (!peer_done_) RunOnStrand(executor_, [s, id = id_] { s->AwaitPeerEnd(id); });
}

void YamuxStream::SetWriteDeadline(adapter::Deadline d) {
  std::weak_ptr<YamuxStream> weak = weak_from_this();
  // The timer only wakes a waiting Write, whose loop then finds that the deadline has passed. The
  // weak pointer keeps a pending deadline from holding the stream.
  write_deadline_.Set(d, [weak] {
    if (auto self = weak.lock()) self->writable_.Notify();
  });
}

void YamuxStream::Fail(const Error& err) {
  // The first error stays, so later failures do not hide the cause.
  if (!write_error_) write_error_ = err;
  read_->Fail(err);
  writable_.Notify();
}

void YamuxStream::SendFlags(uint16_t flags) {
  if (auto s = session_.lock()) s->Send({kWindowUpdate, flags, id_, 0});
}

asio::awaitable<Result<size_t>> YamuxStream::Read(std::span<uint8_t> buf) {
  // Keeps the stream alive during the read, since the callback below uses this.
  auto self = shared_from_this();
  std::function<void(size_t)> consumed = [this](size_t n) {
    consumed_ += static_cast<uint32_t>(n);
    // Grant the window back once half of it has been read.
    if (consumed_ >= kMaxStreamWindow / 2 && !read_->closed()) {
      // Raised before the update is queued, so data the peer sends on the strength of it passes
      // CheckData. The update carries all bytes gathered so far: if half the window were 500,
      // reads of 300 and 250 would send one update of 550.
      recv_window_ += consumed_;
      if (auto s = session_.lock()) s->Send({kWindowUpdate, 0, id_, consumed_});
      consumed_ = 0;
    }
  };
  co_return co_await read_->Read(buf, std::move(consumed));
}

asio::awaitable<Result<size_t>> YamuxStream::Write(std::span<const uint8_t> buf) {
  size_t written = 0;
  // An empty write returns 0 and sends nothing. The checks run again after every wait, because
  // writable_ is notified for new window, errors, close and deadlines alike.
  while (written < buf.size()) {
    if (read_->closed()) co_return adapter::ErrClosed();
    if (write_error_) co_return write_error_;
    if (fin_sent_) co_return Error::New("write after close of the sending side");
    if (write_deadline_.Passed()) co_return adapter::ErrDeadline();
    if (send_window_ == 0) {
      if (co_await writable_.Wait() == tarvo::AsyncEvent::WaitResult::kCanceled)
        co_return adapter::ErrOperationCanceled();
      continue;
    }
    auto s = session_.lock();
    if (!s) co_return adapter::ErrClosed();
    // With 100000 bytes to send and a window of 262144, the first frame carries 65536 bytes and
    // the second 34464.
    const size_t n = std::min({buf.size() - written, static_cast<size_t>(send_window_), kMaxDataFrame});
    // Taken off before the suspension, so an update or another writer meanwhile works from the
    // right figure.
    send_window_ -= static_cast<uint32_t>(n);
    if (Error err =
            co_await s->WriteFrame({kData, 0, id_, static_cast<uint32_t>(n)}, buf.subspan(written, n)))
      co_return err;
    written += n;
  }
  co_return written;
}

Error YamuxStream::CloseWrite() {
  auto self = shared_from_this();
  RunOnStrand(executor_, [self] {
    if (self->fin_sent_ || self->close_done_) return;
    self->fin_sent_ = true;
    self->SendFlags(kFIN);
  });
  return Error();
}

Error YamuxStream::Close() {
  read_->MarkClosed();
  // Wakes a Write that waits for window, which then returns ErrClosed instead of waiting for the
  // peer.
  writable_.Notify();
  auto self = shared_from_this();
  RunOnStrand(executor_, [self] {
    if (self->close_done_) return;
    self->close_done_ = true;
    self->read_->Shutdown();
    self->writable_.Close();
    self->open_timer_.cancel();
    self->write_deadline_.Cancel();
    auto s = self->session_.lock();
    if (!s) return;
    if (!self->fin_sent_ && !s->closed_) self->SendFlags(kFIN);
    self->fin_sent_ = true;
    // From here on frames for this ID find no stream; closing_ keeps track of the ID until the
    // peer ends its side.
    s->streams_.erase(self->id_);
    if (!self->peer_done_) s->AwaitPeerEnd(self->id_);
  });
  return Error();
}

std::shared_ptr<Session> Session::New(adapter::StreamPtr conn, bool client, Timeouts timeouts) {
  std::shared_ptr<Session> s(new Session(std::move(conn), client, timeouts));
  std::weak_ptr<Session> weak = s;
  // The writer belongs to the session, so a strong pointer in its callback would keep the session
  // alive forever.
  s->writer_.WatchStalls(timeouts.write, [weak] {
    if (auto self = weak.lock()) self->Fail(Error::New("yamux: connection write timeout"));
  });
  asio::co_spawn(s->executor_, s->RecvLoop(s), asio::detached);
  asio::co_spawn(s->executor_, s->KeepAlive(s), asio::detached);
  return s;
}

Session::Session(adapter::StreamPtr conn, bool client, Timeouts timeouts)
    : SessionCore(std::move(conn), client), timeouts_(timeouts), keepalive_(executor_) {}

// Gives the peer timeouts_.close to finish a stream that was closed on this side. A FIN or RST
// seen by Handle stops the timer; otherwise the peer gets a RST.
void Session::AwaitPeerEnd(uint32_t id) {
  if (closed_) return;
  auto timer = std::make_shared<asio::steady_timer>(executor_, timeouts_.close);
  closing_[id] = timer;
  std::weak_ptr<Session> weak = weak_from_this();
  timer->async_wait([weak, id, raw = timer.get()](const boost::system::error_code& ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s) return;
    auto it = s->closing_.find(id);
    // A timer that has already expired can run after its entry was replaced. The raw pointer is
    // only compared, so that such a late call leaves the newer entry alone.
    if (it == s->closing_.end() || it->second.get() != raw) return;
    s->closing_.erase(it);
    if (!s->closed_) s->Send({kWindowUpdate, kRST, id, 0});
  });
}

asio::awaitable<Result<std::shared_ptr<YamuxStream>>> Session::Open() {
  if (closed_) co_return cause_ ? cause_ : adapter::ErrClosed();
  const uint32_t id = next_id_;
  next_id_ += 2;
  auto stream = std::make_shared<YamuxStream>(shared_from_this(), id);
  streams_[id] = stream;
  // Armed before the SYN goes out: the answer may come while it is written.
  stream->open_timer_.expires_after(timeouts_.open);
  std::weak_ptr<Session> weak_session = weak_from_this();
  std::weak_ptr<YamuxStream> weak_stream = stream;
  stream->open_timer_.async_wait([weak_session, weak_stream](const boost::system::error_code& ec) {
    if (ec) return;
    auto s = weak_session.lock();
    auto st = weak_stream.lock();
    // Canceling comes too late for a timer that has already expired, so the flag is checked as
    // well. An open that stays unanswered fails the whole session, not just the stream.
    if (!s || !st || st->answered_) return;
    s->Fail(Error::New("yamux: stream open timed out"));
  });
  if (Error err = co_await WriteFrame({kWindowUpdate, kSYN, id, 0}, {})) {
    streams_.erase(id);
    co_return err;
  }
  co_return stream;
}

asio::awaitable<Error> Session::WriteFrame(Header h, std::span<const uint8_t> payload) {
  auto self = shared_from_this();
  Bytes header;
  header.reserve(kHeaderSize);
  AppendHeader(header, h);
  Error err = co_await writer_.Write(header, payload, cause_ ? cause_ : adapter::ErrClosed());
  if (err && !closed_) Fail(err);
  co_return err;
}

// A frame without payload, sent by a task of its own.
void Session::Send(Header h) {
  // Returns before the frame is written, and the lambda holds the session until it is.
  asio::co_spawn(
      executor_,
      [self = shared_from_this(), h]() -> asio::awaitable<void> { co_await self->WriteFrame(h, {}); },
      asio::detached);
}

void Session::Fail(const Error& err) {
  // Wakes KeepAlive, which sees the error code and leaves, letting go of the session.
  if (!closed_) keepalive_.cancel();
  for (auto& [id, timer] : closing_) timer->cancel();
  closing_.clear();
  FailAll(err);
}

asio::awaitable<void> Session::KeepAlive([[maybe_unused]] std::shared_ptr<Session> self) {
  uint32_t opaque = 0;
  for (;;) {
    keepalive_.expires_after(kKeepAliveInterval);
    boost::system::error_code ec;
    // A canceled wait arrives in ec instead of as an exception.
    co_await keepalive_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) co_return;
    co_await WriteFrame({kPing, kSYN, 0, ++opaque}, {});
  }
}

// An error returned from here makes RecvLoop fail the session; an empty one lets it go on.
// Problems of a single stream are therefore answered with a frame or passed to that stream.
Error Session::Handle(const Header& h, std::span<const uint8_t> payload) {
  if (h.type == kPing) {
    // The request's number travels in the length field and is sent back unchanged. Pings without
    // kSYN need no answer.
    if (h.flags & kSYN) Send({kPing, kACK, 0, h.length});
    return Error();
  }
  if (h.type == kGoAway) return adapter::ErrEOF();
  auto it = streams_.find(h.stream);
  std::shared_ptr<YamuxStream> stream = it == streams_.end() ? nullptr : it->second.lock();
  // The peer has ended a stream already closed here, so its timer goes and no RST follows.
  if (!stream && (h.flags & (kFIN | kRST))) {
    if (auto it = closing_.find(h.stream); it != closing_.end()) {
      it->second->cancel();
      closing_.erase(it);
    }
  }
  if (h.flags & kSYN) {
    if (stream) return Error::New("yamux: duplicate stream " + std::to_string(h.stream));
    if (accept_queue_.size() >= kAcceptBacklog) {
      // A full backlog refuses this one stream and leaves the session running.
      Send({kWindowUpdate, kRST, h.stream, 0});
      return Error();
    }
    stream = std::make_shared<YamuxStream>(shared_from_this(), h.stream);
    streams_[h.stream] = stream;
    accept_queue_.push_back(stream);
    acceptable_.Notify();
    Send({kWindowUpdate, kACK, h.stream, 0});
  }
  // The peer may still send on a stream that was closed here, so such frames are dropped without
  // an error.
  if (!stream) return Error();
  if (h.flags & (kACK | kRST)) {
    stream->answered_ = true;
    stream->open_timer_.cancel();
  }
  // Spares a later Close the wait for the peer's end.
  if (h.flags & (kFIN | kRST)) stream->peer_done_ = true;
  if (h.type == kWindowUpdate) {
    // Added in 64 bits: in 32 bits, 4294967295 plus 1 would wrap to 0 and pass.
    if (static_cast<uint64_t>(stream->send_window_) + h.length > UINT32_MAX)
      return Error::New("yamux: window update overflows the send window");
    stream->send_window_ += h.length;
    stream->writable_.Notify();
  } else {
    if (Error err = CheckData(h, stream->recv_window_)) return err;
    stream->recv_window_ -= h.length;
    stream->read_->Deliver(payload);
  }
  // Comes after Deliver, so data in the same frame is read before the EOF.
  if (h.flags & kFIN) stream->read_->Finish();
  if (h.flags & kRST) stream->Fail(Error::New("stream reset"));
  return Error();
}

asio::awaitable<void> Session::RecvLoop([[maybe_unused]] std::shared_ptr<Session> self) {
  // A frame or so a read; room for four.
  ReceiveBuffer in(4 * (kMaxDataFrame + kHeaderSize), kMaxDataFrame + kHeaderSize);
  for (;;) {
    size_t frame_size = kHeaderSize;
    for (;;) {
      auto data = in.Data();
      Header h;
      auto used = DecodeHeader(data, h);
      if (!used) {
        Fail(used.error());
        co_return;
      }
      if (*used == 0) break;
      // Only data frames carry payload; the bound is checked before waiting
      // for a payload of the announced size.
      const size_t length = h.type == kData ? h.length : 0;
      // A stream not known yet is held to the initial window: 262145 bytes announced against
      // 262144 fail here, before any payload is buffered for them.
      if (h.type == kData) {
        auto it = streams_.find(h.stream);
        auto stream = it == streams_.end() ? nullptr : it->second.lock();
        const uint32_t window = stream ? stream->recv_window_ : kInitialWindow;
        if (Error err = CheckData(h, window)) {
          Fail(err);
          co_return;
        }
      }
      frame_size = kHeaderSize + length;
      if (data.size() < frame_size) break;
      std::span<const uint8_t> payload = data.subspan(kHeaderSize, length);
      // The payload remains a view into the buffer, so Handle must be done with it before the next
      // call to Space.
      in.Consume(frame_size);
      frame_size = kHeaderSize;
      if (Error err = Handle(h, payload)) {
        Fail(err);
        co_return;
      }
    }
    if (closed_) co_return;
    auto n = co_await conn_->Read(in.Space(frame_size));
    if (!n) {
      Fail(n.error());
      co_return;
    }
    in.Commit(*n);
  }
}

}  // namespace corvane::mux::yamux
