/*
 * Runs many byte streams over one connection with smux frames. Each session has one receive loop
 * that reads the connection, cuts out whole frames and hands their payload to the stream's read
 * buffer, while a stream's writes are split into frames and sent through the session. The
 * session's map and a stream's link back to its session are both weak, so neither keeps the other
 * alive. Unread payload is counted for the session as a whole, and that count alone decides when
 * the loop stops reading.
 */
#include "engine/common/mux/smux.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/strand.h"

namespace corvane::mux::smux {

MuxStream::MuxStream(std::shared_ptr<Session> session, uint32_t id) : SessionStream(session, id) {}

MuxStream::~MuxStream() {
  // Dropped without Close: the peer still learns that nothing more comes.
  if (close_done_ || fin_sent_) return;
  // The coroutine takes the session and the ID, not this: the stream is gone by the time it runs.
  auto s = session_.lock();
  if (!s || s->closed_) return;
  asio::co_spawn(
      executor_, [s, id = id_]() -> asio::awaitable<void> { co_await s->WriteFrame(kFIN, id, {}); },
      asio::detached);
}

void MuxStream::Deliver(std::span<const uint8_t> data) { read_->Deliver(data); }
void MuxStream::PeerFinished() { read_->Finish(); }
void MuxStream::Fail(const Error& err) { read_->Fail(err); }
void MuxStream::PeerWindow(std::span<const uint8_t> update) {
  // The update must hold at least 8 bytes, which RecvLoop ensures for kUPD. Both numbers are
  // little-endian: 00 00 04 00 gives 4 << 16, or 262144.
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(update[at]) | static_cast<uint32_t>(update[at + 1]) << 8 |
           static_cast<uint32_t>(update[at + 2]) << 16 | static_cast<uint32_t>(update[at + 3]) << 24;
  };
  peer_consumed_ = u32(0);
  peer_window_ = u32(4);
}

asio::awaitable<Result<size_t>> MuxStream::Read(std::span<uint8_t> buf) {
  std::weak_ptr<Session> session = session_;
  // Holds the session weakly, so a read that waits for data does not keep it alive.
  std::function<void(size_t)> consumed = [session](size_t n) {
    if (auto s = session.lock()) s->Consumed(n);
  };
  co_return co_await read_->Read(buf, std::move(consumed));
}

asio::awaitable<Result<size_t>> MuxStream::Write(std::span<const uint8_t> buf) {
  size_t written = 0;
  // An empty buffer passes once and sends one kPSH frame without payload. The checks below run
  // again for each frame, since the stream may be closed while WriteFrame is suspended.
  while (written < buf.size() || buf.empty()) {
    if (read_->closed()) co_return adapter::ErrClosed();
    if (fin_sent_) co_return Error::New("write after close of the sending side");
    auto s = session_.lock();
    if (!s) co_return adapter::ErrClosed();
    const size_t n = std::min(buf.size() - written, kMaxFrameSize);
    if (Error err = co_await s->WriteFrame(kPSH, id_, buf.subspan(written, n))) co_return err;
    written += n;
    if (buf.empty()) break;
  }
  co_return written;
}

Error MuxStream::CloseWrite() {
  // Held until the FIN is queued: the caller may drop the stream right after.
  auto self = shared_from_this();
  RunOnStrand(executor_, [self] {
    if (self->fin_sent_ || self->read_->closed()) return;
    self->fin_sent_ = true;
    if (auto s = self->session_.lock()) {
      asio::co_spawn(
          self->executor_,
          [s, id = self->id_]() -> asio::awaitable<void> { co_await s->WriteFrame(kFIN, id, {}); },
          asio::detached);
    }
  });
  return Error();
}

void MuxStream::CloseOnStrand() {
  if (close_done_) return;
  close_done_ = true;
  // Read before the flag is set, so a FIN already queued by CloseWrite is not sent twice.
  const bool send_fin = !fin_sent_;
  fin_sent_ = true;
  read_->Shutdown();
  auto s = session_.lock();
  if (!s) return;
  // Delivered bytes that nobody will read now leave the session's count; otherwise they would hold
  // RecvLoop back for good.
  s->Consumed(read_->Clear());
  s->Remove(id_);
  if (send_fin && !s->closed_) {
    asio::co_spawn(
        executor_, [s, id = id_]() -> asio::awaitable<void> { co_await s->WriteFrame(kFIN, id, {}); },
        asio::detached);
  }
}

Error MuxStream::Close() {
  read_->MarkClosed();
  auto self = shared_from_this();
  RunOnStrand(executor_, [self] { self->CloseOnStrand(); });
  return Error();
}

std::shared_ptr<Session> Session::New(adapter::StreamPtr conn, bool client) {
  // Start stands apart from the constructor because shared_from_this needs a shared_ptr that
  // already owns the session.
  std::shared_ptr<Session> s(new Session(std::move(conn), client));
  s->Start();
  return s;
}

Session::Session(adapter::StreamPtr conn, bool client)
    : SessionCore(std::move(conn), client), drained_(executor_) {}

Session::~Session() = default;

void Session::Start() { asio::co_spawn(executor_, RecvLoop(shared_from_this()), asio::detached); }

asio::awaitable<Result<std::shared_ptr<MuxStream>>> Session::Open() {
  if (closed_) co_return cause_ ? cause_ : adapter::ErrClosed();
  const uint32_t id = next_id_;
  // Advanced before the first suspension, so two Opens at once get different IDs.
  next_id_ += 2;
  auto stream = std::make_shared<MuxStream>(shared_from_this(), id);
  streams_[id] = stream;
  if (Error err = co_await WriteFrame(kSYN, id, {})) {
    streams_.erase(id);
    co_return err;
  }
  co_return stream;
}

asio::awaitable<Error> Session::WriteFrame(Command cmd, uint32_t id, std::span<const uint8_t> payload) {
  auto self = shared_from_this();
  Bytes header;
  header.reserve(kHeaderSize);
  // The length field has 16 bits, so a payload must not exceed 65535 bytes; Write cuts its data to
  // kMaxFrameSize.
  AppendHeader(header, {cmd, static_cast<uint16_t>(payload.size()), id});
  Error err = co_await writer_.Write(header, payload, cause_ ? cause_ : adapter::ErrClosed());
  if (err && !closed_) Fail(err);
  co_return err;
}

void Session::Consumed(size_t n) {
  // Capped so the count cannot wrap: taking 150 from 100 leaves 0.
  buffered_ -= std::min(buffered_, n);
  drained_.Notify();
}

void Session::Remove(uint32_t id) { streams_.erase(id); }

void Session::Fail(const Error& err) {
  if (FailAll(err)) drained_.Close();
}

asio::awaitable<void> Session::RecvLoop(std::shared_ptr<Session> self) {
  // Room for two whole frames, read at once: a buffer this small stays in
  // the cache, and full frames fill it exactly.
  ReceiveBuffer in(2 * (kMaxFrameSize + kHeaderSize), 2 * (kMaxFrameSize + kHeaderSize));
  for (;;) {
    // Parse every whole frame held so far.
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
      // An update's 8 bytes follow whatever its length field says.
      const size_t length = h.cmd == kUPD ? kUpdateSize : h.length;
      // Tells Space below how much room the pending frame needs: a header alone, or header plus
      // payload once the length is known.
      frame_size = kHeaderSize + length;
      if (data.size() < frame_size) break;
      std::span<const uint8_t> payload = data.subspan(kHeaderSize, length);
      // The payload still points into the buffer after this, so it has to be delivered before the
      // next call to Space.
      in.Consume(frame_size);
      frame_size = kHeaderSize;
      auto it = streams_.find(h.stream);
      std::shared_ptr<MuxStream> stream = it == streams_.end() ? nullptr : it->second.lock();
      switch (h.cmd) {
        case kSYN:
          if (stream || accept_queue_.size() >= kAcceptBacklog) break;
          stream = std::make_shared<MuxStream>(self, h.stream);
          streams_[h.stream] = stream;
          accept_queue_.push_back(stream);
          acceptable_.Notify();
          break;
        case kPSH:
          // Dropped before it is counted, as no reader would ever take it off the count.
          if (!stream) break;
          buffered_ += payload.size();
          stream->Deliver(payload);
          break;
        case kFIN:
          if (stream) stream->PeerFinished();
          break;
        case kNOP:
          break;
        case kUPD:
          if (stream) stream->PeerWindow(payload);
          break;
      }
    }
    // A peer that sends faster than our readers take it waits for them.
    while (buffered_ >= kMaxReceiveBuffer && !closed_) co_await drained_.Wait();
    // Fail closes drained_, which ends the wait above; the loop then leaves here.
    if (closed_) co_return;
    auto n = co_await conn_->Read(in.Space(frame_size));
    if (!n) {
      Fail(n.error());
      co_return;
    }
    in.Commit(*n);
  }
}

}  // namespace corvane::mux::smux
