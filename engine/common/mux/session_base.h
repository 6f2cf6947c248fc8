#pragma once
// What the smux and yamux sessions share: the receiving half of a stream
// (buffer, end, failure, read deadline) and the one-frame-at-a-time writer
// of the connection.

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/async_event.h"
#include "base/strand.h"
#include "engine/adapter/conn.h"

namespace corvane::mux {

namespace asio = boost::asio;

// Frames are small and often answer one another: a socket beneath that held
// a small write back until the last one is acknowledged (Nagle) would stall
// each exchange for the peer's delayed acknowledgement.
void DisableNagle(const adapter::StreamPtr& conn);

// Runs fn on the session's strand: at once when already there.
template <typename F>
void RunOnStrand(const asio::any_io_executor& executor, F fn) {
  if (tarvo::RunningInStrandOf(executor)) {
    fn();
  } else {
    asio::post(executor, std::move(fn));
  }
}

// A stream's read or write deadline: set from any thread; when it passes or
// moves, `wake` is called on the strand, so a waiter looks at it again.
class StreamDeadline {
 public:
  explicit StreamDeadline(asio::any_io_executor executor)
      : executor_(executor), timer_(std::make_shared<asio::steady_timer>(executor)) {}
  // `wake` must hold its owner weakly: it may run after the owner is gone.
  void Set(adapter::Deadline d, std::function<void()> wake);
  bool Passed() const;
  // On the strand: no more wakes.
  void Cancel() { timer_->cancel(); }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<asio::steady_timer> timer_;
  mutable std::mutex mu_;
  adapter::Deadline deadline_;
};

// Waits for the next entry of an accept queue; fails with the session's end.
template <typename T>
asio::awaitable<Result<std::shared_ptr<T>>> NextAccepted(std::deque<std::shared_ptr<T>>& queue,
                                                         tarvo::AsyncEvent& acceptable,
                                                         const std::atomic<bool>& closed,
                                                         const Error& cause) {
  for (;;) {
    if (!queue.empty()) {
      auto s = std::move(queue.front());
      queue.pop_front();
      co_return s;
    }
    if (closed) co_return cause ? cause : adapter::ErrClosed();
    const auto woke = co_await acceptable.Wait();
    if (woke == tarvo::AsyncEvent::WaitResult::kCanceled) co_return adapter::ErrOperationCanceled();
  }
}

// The receiving half of one multiplexed stream. Everything but SetDeadline
// and MarkClosed runs on the session's strand.
class ReadSide : public std::enable_shared_from_this<ReadSide> {
 public:
  explicit ReadSide(asio::any_io_executor executor);

  void SetDeadline(adapter::Deadline d);
  // Later reads fail with ErrClosed, pending ones wake.
  void MarkClosed();
  bool closed() const { return closed_; }
  // Ends pending waits for good (the stream is closed).
  void Shutdown();

  void Deliver(std::span<const uint8_t> data);
  void Finish();  // the peer sends no more
  void Fail(const Error& err);
  // Drops what is buffered; its size.
  size_t Clear();

  // Reads at least one byte; on_consumed gets the count taken.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf, std::function<void(size_t)> on_consumed);

 private:
  asio::any_io_executor executor_;
  tarvo::AsyncEvent readable_;
  StreamDeadline deadline_;
  // What arrived and is not read yet, in the pieces it came in: each is
  // copied in once and out once.
  std::deque<std::vector<uint8_t>> chunks_;
  size_t front_taken_ = 0;  // of chunks_.front()
  size_t buffered_ = 0;
  // The buffer of a read that waits: data arriving then goes straight into
  // it, neither allocated nor copied twice.
  std::span<uint8_t> waiting_;
  size_t waiting_got_ = 0;
  bool peer_fin_ = false;
  std::atomic<bool> closed_{false};
  Error error_;
};

// What a session has read from its connection and not parsed yet. Frames
// are parsed where they were read: no copy between the read and the
// stream's buffer, and a partial frame moves to the front only when the
// room behind it runs short.
class ReceiveBuffer {
 public:
  // Reads take at most max_read bytes (more only for a frame that needs it).
  ReceiveBuffer(size_t capacity, size_t max_read) : buf_(capacity), max_read_(max_read) {}
  std::span<const uint8_t> Data() const { return std::span(buf_).subspan(begin_, end_ - begin_); }
  void Consume(size_t n) { begin_ += n; }
  // Room for the next read, such that a frame of `frame_size` bytes that
  // begins at Data() fits whole. Invalidates what Data() gave.
  std::span<uint8_t> Space(size_t frame_size);
  void Commit(size_t n) { end_ += n; }

 private:
  std::vector<uint8_t> buf_;
  size_t max_read_;
  size_t begin_ = 0, end_ = 0;
};

// Writes whole frames on the session's connection. Frames given while a
// write is out join the next one: many streams' frames (and the window
// updates and acknowledgements between them) leave in one system call
// instead of one each.
class FrameWriter {
 public:
  FrameWriter(adapter::StreamPtr conn, asio::any_io_executor executor);
  // Returns once the frame (header, then payload) is written. Fails with
  // `closed_cause` once closed, or with the error of the write that carried
  // it.
  asio::awaitable<Error> Write(std::span<const uint8_t> header, std::span<const uint8_t> payload,
                               const Error& closed_cause);
  void Close();
  // A frame that has not gone out `timeout` after its write began calls
  // on_stall, on the session's strand. A frame cannot be abandoned halfway
  // without corrupting the connection, so the caller ends the session.
  void WatchStalls(adapter::Clock::duration timeout, std::function<void()> on_stall);

 private:
  struct StallWatch;
  static void Arm(const std::shared_ptr<StallWatch>& watch, adapter::Clock::time_point at);

  // A writer waits for its batch to go out (or, with kRoom, for room in the
  // next one). Each is woken alone: a write done wakes the writers it
  // carried and the first one of the next batch, which sends it, and not
  // every writer there is.
  static constexpr uint64_t kRoom = 0;
  struct Parked {
    uint64_t batch;
    asio::steady_timer* timer;
  };
  asio::awaitable<void> Park(uint64_t batch);
  void Wake(uint64_t done_through, bool next_writer, bool room);

  adapter::StreamPtr conn_;
  asio::any_io_executor executor_;
  std::list<Parked> parked_;
  std::shared_ptr<StallWatch> watch_;
  std::vector<uint8_t> batch_;  // frames for the next write
  std::vector<uint8_t> out_;    // the write in progress
  uint64_t batches_begun_ = 0;  // the batch in batch_ goes out as number batches_begun_ + 1
  uint64_t batches_done_ = 0;
  Error failed_;  // of the write that failed; later batches fail with it too
  bool writing_ = false;
  bool closed_ = false;
};

// What an smux and a yamux session share: the connection, the streams by ID
// and the ones waiting to be accepted, the frame writer and the session's
// end. `Derived` has Fail(err), which ends the session through FailAll.
// What a stream of either session holds and answers alike: its session
// (weakly: a stream outlives nothing), its ID, the session's strand and its
// receiving half.
template <typename Session>
class SessionStream : public adapter::Stream {
 public:
  asio::any_io_executor GetExecutor() override { return executor_; }
  Socksaddr LocalAddr() const override {
    auto s = session_.lock();
    return s ? s->Connection()->LocalAddr() : Socksaddr();
  }
  Socksaddr RemoteAddr() const override {
    auto s = session_.lock();
    return s ? s->Connection()->RemoteAddr() : Socksaddr();
  }
  void SetReadDeadline(adapter::Deadline d) override { read_->SetDeadline(d); }
  // Writes go into the session's connection, whose own deadline governs them.
  void SetWriteDeadline(adapter::Deadline) override {}
  uint32_t id() const { return id_; }

 protected:
  SessionStream(const std::shared_ptr<Session>& session, uint32_t id)
      : session_(session),
        id_(id),
        executor_(session->GetExecutor()),
        read_(std::make_shared<ReadSide>(executor_)) {}

  std::weak_ptr<Session> session_;
  const uint32_t id_;
  asio::any_io_executor executor_;
  std::shared_ptr<ReadSide> read_;
};

template <typename Derived, typename StreamT>
class SessionCore : public std::enable_shared_from_this<Derived> {
 public:
  asio::any_io_executor GetExecutor() const { return executor_; }
  const adapter::StreamPtr& Connection() const { return conn_; }
  // The next stream the peer opened; fails once the session ends.
  asio::awaitable<Result<std::shared_ptr<StreamT>>> Accept() {
    auto self = this->shared_from_this();
    co_return co_await NextAccepted(accept_queue_, acceptable_, closed_, cause_);
  }
  // Closes the connection and every stream. Safe from any thread, as is
  // IsClosed; the rest runs on the session's strand.
  void Close() {
    auto self = this->shared_from_this();
    RunOnStrand(executor_, [self] { self->Fail(adapter::ErrClosed()); });
  }
  bool IsClosed() const { return closed_; }
  // Streams still held by someone.
  size_t NumStreams() const {
    size_t n = 0;
    for (const auto& [id, weak] : streams_) n += weak.expired() ? 0 : 1;
    return n;
  }
  // Why the session ended (empty while it runs).
  Error Cause() const { return cause_; }

 protected:
  // Streams the client opens have odd IDs, the server's even ones.
  SessionCore(adapter::StreamPtr conn, bool client)
      : conn_(std::move(conn)),
        executor_(conn_->GetExecutor()),
        next_id_(client ? 1 : 2),
        acceptable_(executor_),
        writer_(conn_, executor_) {
    DisableNagle(conn_);
  }

  // Ends the session for `err`: the connection, every stream and the waits;
  // false when it had already ended.
  bool FailAll(const Error& err) {
    if (closed_) return false;
    closed_ = true;
    cause_ = err;
    conn_->Close();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, weak] : streams) {
      if (auto s = weak.lock()) s->Fail(err);
    }
    for (auto& s : accept_queue_) s->Fail(err);
    acceptable_.Close();
    writer_.Close();
    return true;
  }

  adapter::StreamPtr conn_;
  asio::any_io_executor executor_;
  uint32_t next_id_;
  std::map<uint32_t, std::weak_ptr<StreamT>> streams_;
  std::deque<std::shared_ptr<StreamT>> accept_queue_;
  tarvo::AsyncEvent acceptable_;
  FrameWriter writer_;
  // Set on the strand; read from others too, by a pool choosing a session.
  std::atomic<bool> closed_{false};
  Error cause_;
};

}  // namespace corvane::mux
