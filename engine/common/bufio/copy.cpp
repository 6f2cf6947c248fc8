#include "engine/common/bufio/copy.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <memory>

#include "base/async_event.h"
#include "base/event_loops.h"
#include "base/packet_buffer.h"
#include "base/strand.h"
#include "engine/adapter/counted.h"
#include "engine/adapter/framing.h"
#include "engine/adapter/socket_conn.h"

namespace corvane::bufio {

namespace asio = boost::asio;

namespace {

constexpr size_t kBufferSize = 32 * 1024;
// A direction that has moved this much is a bulk transfer: larger buffers
// halve the system calls.
constexpr size_t kLargeBufferSize = 65535;
constexpr size_t kEnlargeAfter = 512000;
// Buffers one scatter read may fill.
constexpr size_t kBatch = 8;
// A bulk read at least this large is sent from another thread while the
// next one is read and, going into a framing wrapper over a socket, framed
// (see SendBehind); smaller ones cost more in the hand-off
// (a wake-up of the other thread) than the send they would take off the
// reader's thread: with ten flows at once, reads of 32 KiB sent behind cost
// the engine a tenth more per byte.
constexpr size_t kSendBehindMin = 128 * 1024;
// The two buffers of such a copy, kept while it lives (taking them anew
// whenever a flow slowed down cost more than it saved): several of the
// largest segments per send, and so per wake-up of the socket's reader, which
// costs more than the bytes.
constexpr size_t kBehindBufferSize = 256 * 1024;
// Bytes moved into the kernel pipe per call; the pipe itself is asked for
// as much, the system caps it for unprivileged users.
constexpr size_t kSpliceChunk = 1 << 20;

Error Errno() {
  return adapter::FromErrorCode(boost::system::error_code(errno, boost::system::system_category()));
}

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  bool Open() {
    if (::pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    ::fcntl(fd[1], F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
    return true;
  }
};

// splice into a socket whose peer has gone raises SIGPIPE, and splice has no
// MSG_NOSIGNAL: the signal, whose default ends the whole process, is held
// back on this thread for the call and taken back when the call raised it,
// which it may do and still report the bytes it moved before the failure.
ssize_t SpliceToSocket(int pipe_fd, int socket_fd, size_t n) {
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  ssize_t m = ::splice(pipe_fd, nullptr, socket_fd, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  const int saved = errno;
  // Not blocked before, the signal could not have been pending: one pending
  // now is this call's.
  if (!sigismember(&before, SIGPIPE)) {
    sigset_t pending;
    timespec now{};
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE))
      sigtimedwait(&pipe_signal, nullptr, &now);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  errno = saved;
  return m;
}

Error Fail(const adapter::StreamPtr& from, const adapter::StreamPtr& to, Error err) {
  from->Close();
  to->Close();
  return err;
}

// The end of `from`: `to` is half-closed; where it cannot be, the flow is
// done in both directions.
Error EndOfSource(const adapter::StreamPtr& from, const adapter::StreamPtr& to) {
  if (to->CloseWrite()) {
    from->Close();
    to->Close();
  }
  return Error();
}

// Moves bytes between two plain sockets until `in` ends. Reaching here
// means every wrapper above them has nothing left to add.
asio::awaitable<Error> Splice(adapter::StreamPtr from, adapter::StreamPtr to, adapter::StreamPtr in,
                              adapter::StreamPtr out) {
  // The wrappers gone past count here: once per chunk each way.
  const adapter::ByteCounters read_counters = adapter::CountersAbove(from, in, true);
  const adapter::ByteCounters write_counters = adapter::CountersAbove(to, out, false);
  int in_fd = in->NativeHandle(), out_fd = out->NativeHandle();
  for (int fd : {in_fd, out_fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::unique_ptr<Pipe> pipe;
  for (;;) {
    if (Error err = co_await adapter::WaitReady(*in, true)) co_return Fail(from, to, err);
    if (!pipe) {
      pipe = std::make_unique<Pipe>();
      if (!pipe->Open()) co_return Fail(from, to, Errno());
    }
    ssize_t n =
        ::splice(in_fd, nullptr, pipe->fd[1], nullptr, kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return EndOfSource(from, to);
    if (n < 0) {
      // Readiness can be spurious; the pipe is empty here, so a full pipe is
      // not the reason.
      if (errno == EAGAIN || errno == EINTR) continue;
      co_return Fail(from, to, Errno());
    }
    size_t held = static_cast<size_t>(n);
    read_counters.Add(held);
    while (held > 0) {
      ssize_t m = SpliceToSocket(pipe->fd[0], out_fd, held);
      if (m > 0) {
        held -= static_cast<size_t>(m);
        write_counters.Add(static_cast<size_t>(m));
      } else if (m < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (Error err = co_await adapter::WaitReady(*out, false)) co_return Fail(from, to, err);
      } else {
        co_return Fail(from, to, m < 0 ? Errno() : adapter::ErrClosed());
      }
    }
  }
}

asio::awaitable<Error> Direction(adapter::StreamPtr from, adapter::StreamPtr to, CopyMode mode,
                                 std::shared_ptr<Error> first) {
  // Each direction runs as a coroutine of its own: a cancellation of the
  // relay must come back as the copy's error, not as an exception thrown at
  // whichever await the direction happens to be at.
  co_await asio::this_coro::throw_if_cancelled(false);
  Error err = co_await Copy(std::move(from), std::move(to), mode);
  // Both directions run on one strand: the one that failed first records
  // before the other sees the close.
  if (err && !*first) *first = err;
  co_return err;
}

// One scatter read from a plain socket into as many buffers as the waiting
// bytes fill (at most kBatch), written on to `to` one buffer at a time. No
// buffer is held while the socket has nothing to read.
asio::awaitable<Result<size_t>> ScatterOnce(const adapter::StreamPtr& in, const adapter::StreamPtr& to,
                                            size_t size, const adapter::ByteCounters& counters) {
  if (Error err = co_await adapter::WaitReady(*in, true)) co_return err;
  int fd = in->NativeHandle();
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) waiting = 1;
  size_t count = std::min(kBatch, (static_cast<size_t>(waiting) + size - 1) / size);
  std::unique_ptr<uint8_t[]> bufs[kBatch];
  iovec iov[kBatch];
  for (size_t i = 0; i < count; i++) {
    bufs[i].reset(new uint8_t[size]);
    iov[i] = {bufs[i].get(), size};
  }
  ssize_t n;
  do {
    n = ::readv(fd, iov, static_cast<int>(count));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN) co_return size_t{0};  // a spurious wake-up
    co_return Errno();
  }
  if (n == 0) co_return adapter::ErrEOF();
  counters.Add(static_cast<size_t>(n));
  size_t left = static_cast<size_t>(n);
  for (size_t i = 0; left > 0; i++) {
    size_t piece = std::min(left, size);
    auto w = co_await to->Write({bufs[i].get(), piece});
    if (!w) co_return w.error();
    bufs[i].reset();
    left -= piece;
  }
  co_return static_cast<size_t>(n);
}

// The stream beneath `s` that waits for data without a reader's buffer and
// that reads may go to directly, or null.
adapter::StreamPtr BufferlessWaiter(adapter::StreamPtr s) {
  while (s && !s->WaitsWithoutBuffer() && s->Upstream() && s->ReaderReplaceable()) s = s->Upstream();
  return s && s->WaitsWithoutBuffer() ? s : nullptr;
}

// One read from a stream that waits without a buffer, taken from the pool
// once bytes are there and given back once they are written on: thousands of
// flows that each move a little share a few buffers the cache still holds,
// instead of each touching memory of its own for the first time.
asio::awaitable<Result<size_t>> PooledOnce(const adapter::StreamPtr& in, const adapter::StreamPtr& to,
                                           const adapter::ByteCounters& counters) {
  if (Error err = co_await in->AwaitReadable()) co_return err;
  auto buf = tarvo::PacketBuffer::New(kBufferSize, 0);
  auto r = co_await in->Read(buf.FreeTail());
  if (!r) co_return r.error();
  counters.Add(*r);
  auto w = co_await to->Write(buf.FreeTail().first(*r));
  if (!w) co_return w.error();
  co_return *r;
}

}  // namespace

// The send of a bulk copy from a stream without a socket (the user-space
// TCP stack's, whose reads are the stack's own thread's work) into a socket,
// run on another thread of the pool while the copy reads the next buffer:
// the send of a large buffer (and, for a local peer, the peer's receive,
// which the kernel runs in the sender's thread) then no longer adds to the
// reading thread's work. One send at a time, so bytes keep their order; the
// copy waits for it before it starts the next, or before it half-closes.
//
// The helper sends on its own duplicate of the descriptor, taken on the
// stream's strand and closed when the send is done: a Close of the stream
// meanwhile cannot have the number reused under it, and still tears the
// socket down, at the end of that one send. It never waits: what the socket
// has no room for is written afterwards by the copy, through the stream,
// under its deadlines, close and cancellation. Outside the anonymous
// namespace: the copy's coroutine frame holds one.
class SendBehind {
 public:
  SendBehind(asio::any_io_executor strand, asio::any_io_executor pool, size_t size = kBehindBufferSize)
      : state_(std::make_shared<State>(std::move(strand))), pool_(std::move(pool)), size_(size) {}
  SendBehind(const SendBehind&) = delete;
  SendBehind& operator=(const SendBehind&) = delete;

  // The copy's next buffer: the one not being sent.
  uint8_t* Spare() {
    auto& b = state_->bufs[1 - state_->sending];
    if (!b) b.reset(new uint8_t[size_]);
    return b.get();
  }
  size_t SpareSize() const { return size_; }

  // Starts sending `n` bytes of the spare buffer on `fd`, which must not be
  // sending; false when the descriptor could not be duplicated.
  bool Start(int fd, size_t n) {
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    state_->sending = 1 - state_->sending;
    state_->length = n;
    state_->sent = 0;
    state_->error = 0;
    state_->busy.store(true, std::memory_order_relaxed);
    asio::post(pool_, Job{state_, own});
    return true;
  }

  // Waits for the send under way, if any, and writes what it left through
  // `out`; the send's error, or the write's.
  asio::awaitable<Error> Finish(const adapter::StreamPtr& out) {
    auto& s = *state_;
    while (s.busy.load(std::memory_order_acquire)) {
      if (co_await s.done.Wait() != tarvo::AsyncEvent::WaitResult::kNotified &&
          s.busy.load(std::memory_order_acquire)) {
        co_return adapter::ErrOperationCanceled();
      }
    }
    if (s.length == 0) co_return Error();
    const size_t length = std::exchange(s.length, 0);
    if (s.error != 0) {
      co_return adapter::FromErrorCode(boost::system::error_code(s.error, boost::system::system_category()));
    }
    if (s.sent < length) {
      auto w = co_await out->Write({s.bufs[s.sending].get() + s.sent, length - s.sent});
      if (!w) co_return w.error();
    }
    co_return Error();
  }

 private:
  // Shared with the job: a copy that ends (or whose coroutine is destroyed)
  // while a send is under way leaves the buffer to the job.
  struct State {
    explicit State(asio::any_io_executor strand) : done(std::move(strand)) {}
    std::unique_ptr<uint8_t[]> bufs[2];
    int sending = 1;    // the buffer the job sends (or last sent)
    size_t length = 0;  // its bytes, while the copy has not taken the result
    size_t sent = 0;    // how many the job sent
    int error = 0;      // the job's errno
    std::atomic<bool> busy{false};
    tarvo::AsyncEvent done;
  };

  struct Job {
    std::shared_ptr<State> state;
    int fd;
    Job(std::shared_ptr<State> s, int f) : state(std::move(s)), fd(f) {}
    Job(Job&& o) noexcept : state(std::move(o.state)), fd(std::exchange(o.fd, -1)) {}
    Job(const Job&) = delete;
    ~Job() {
      // Dropped unrun (the pool shut down): nothing was sent.
      if (fd >= 0) ::close(fd);
    }
    void operator()() {
      State& s = *state;
      const uint8_t* data = s.bufs[s.sending].get();
      while (s.sent < s.length) {
        ssize_t n = ::send(fd, data + s.sent, s.length - s.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          s.sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) s.error = errno;
          break;
        }
      }
      ::close(std::exchange(fd, -1));
      s.busy.store(false, std::memory_order_release);
      s.done.Notify();
    }
  };

  std::shared_ptr<State> state_;
  asio::any_io_executor pool_;
  size_t size_;
};

namespace {

// The pool beneath the strand a copy runs on, where a send can run beside
// it; null when the copy does not run on a strand. Beneath a strand on a
// lane, the lane's one thread: there the pool the lane runs beside.
asio::any_io_executor PoolOf(const asio::any_io_executor& ex) {
  asio::any_io_executor inner;
  if (auto* s = ex.target<adapter::Strand>()) {
    inner = s->get_inner_executor();
  } else if (auto* s = ex.target<tarvo::IoStrand>()) {
    inner = s->get_inner_executor();
  } else {
    return {};
  }
  if (auto beside = tarvo::Beside(asio::query(inner, asio::execution::context))) return beside;
  return inner;
}

}  // namespace

adapter::StreamPtr PlainStream(adapter::StreamPtr s, bool reading) {
  while (s && s->Upstream()) {
    if (!(reading ? s->ReaderReplaceable() : s->WriterReplaceable())) return nullptr;
    s = s->Upstream();
  }
  return s && s->NativeHandle() >= 0 ? s : nullptr;
}

namespace {

// A wrapper beneath `to` (past wrappers that add nothing to writes) that
// frames for a plain socket beneath it, once its handshake is out.
struct Framing {
  adapter::StreamPtr stream;
  adapter::FramingWriter* writer = nullptr;
  adapter::StreamPtr beneath;  // what the framed bytes are written to
};

Framing FramingBeneath(adapter::StreamPtr to) {
  for (auto s = std::move(to); s && s->Upstream(); s = s->Upstream()) {
    if (auto* writer = dynamic_cast<adapter::FramingWriter*>(s.get())) {
      if (writer->MaxFramed(1) == 0 || !PlainStream(s->Upstream(), false)) return {};
      return {s, writer, s->Upstream()};
    }
    if (!s->WriterReplaceable()) return {};
  }
  return {};
}

}  // namespace

asio::awaitable<Error> Copy(adapter::StreamPtr from, adapter::StreamPtr to, CopyMode mode) {
  // A cancellation ends the copy with ErrOperationCanceled, never with an
  // exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::unique_ptr<uint8_t[]> buf;
  size_t buf_size = 0;
  size_t moved = 0;
  std::unique_ptr<SendBehind> behind;
  // A bulk copy into a framing wrapper frames here and sends from the pool:
  // `payload` takes the reads, the send-behind buffers the framed bytes.
  Framing framing;
  std::unique_ptr<uint8_t[]> payload;
  for (;;) {
    // Checked before every read: a wrapper hands over once its read-ahead
    // bytes are gone or its handshake is done.
    auto in = PlainStream(from, true);
    if (mode == CopyMode::kAuto && in) {
      auto out = PlainStream(to, false);
      if (out) {
        buf.reset();
        co_return co_await Splice(from, to, std::move(in), std::move(out));
      }
    }
    // Until a direction turns out to be a bulk transfer: past that, a buffer
    // of its own lets the stream fill it while the reader waits (one copy
    // fewer), and it is in use all the time anyway.
    if (moved < kEnlargeAfter) {
      if (auto waiter = BufferlessWaiter(from)) {
        buf.reset();
        auto r = co_await PooledOnce(waiter, to, adapter::CountersAbove(from, waiter, true));
        if (!r) {
          if (r.error().Is(adapter::ErrEOF())) co_return EndOfSource(from, to);
          co_return Fail(from, to, r.error());
        }
        moved += *r;
        continue;
      }
    }
    size_t size = moved >= kEnlargeAfter ? kLargeBufferSize : kBufferSize;
    if (mode == CopyMode::kAuto && moved >= kEnlargeAfter && !behind) {
      if (auto f = FramingBeneath(to); f.writer) {
        if (auto pool = PoolOf(co_await asio::this_coro::executor)) {
          behind = std::make_unique<SendBehind>(co_await asio::this_coro::executor, std::move(pool),
                                                f.writer->MaxFramed(kBehindBufferSize));
          framing = std::move(f);
          buf.reset();
        }
      }
    }
    if (framing.writer) {
      if (!payload) payload.reset(new uint8_t[kBehindBufferSize]);
      auto r = co_await from->Read({payload.get(), kBehindBufferSize});
      if (!r && !r.error().Is(adapter::ErrEOF())) co_return Fail(from, to, r.error());
      // Framed into the buffer not being sent, while the send goes on.
      auto out = PlainStream(framing.beneath, false);
      size_t framed = 0;
      if (r && out && *r >= kSendBehindMin) {
        framed = framing.writer->Frame({payload.get(), *r}, {behind->Spare(), behind->SpareSize()});
      }
      // The framed bytes before these, or before the end, are out first.
      Error sent = co_await behind->Finish(out ? out : framing.beneath);
      if (sent) co_return Fail(from, to, sent);
      if (!r) co_return EndOfSource(from, to);
      moved += *r;
      if (framed > 0) {
        adapter::CountersAbove(to, framing.stream, false).Add(*r);
        if (behind->Start(out->NativeHandle(), framed)) {
          adapter::CountersAbove(framing.beneath, out, false).Add(framed);
          continue;
        }
        auto w = co_await framing.beneath->Write({behind->Spare(), framed});
        if (!w) co_return Fail(from, to, w.error());
        continue;
      }
      auto w = co_await to->Write({payload.get(), *r});
      if (!w) co_return Fail(from, to, w.error());
      continue;
    }
    if (in && mode == CopyMode::kAuto) {
      buf.reset();
      auto r = co_await ScatterOnce(in, to, size, adapter::CountersAbove(from, in, true));
      if (!r) {
        if (r.error().Is(adapter::ErrEOF())) co_return EndOfSource(from, to);
        co_return Fail(from, to, r.error());
      }
      moved += *r;
      continue;
    }
    if (mode == CopyMode::kAuto && !in && moved >= kEnlargeAfter && !behind) {
      if (auto out = PlainStream(to, false)) {
        if (auto pool = PoolOf(co_await asio::this_coro::executor)) {
          behind = std::make_unique<SendBehind>(co_await asio::this_coro::executor, std::move(pool));
          buf.reset();
        }
      }
    }
    if (behind) {
      auto r = co_await from->Read({behind->Spare(), kBehindBufferSize});
      // A failed source ends the flow: what the send left is not written.
      if (!r && !r.error().Is(adapter::ErrEOF())) co_return Fail(from, to, r.error());
      // Before the end is passed on, or the next bytes, the last ones are out.
      auto out = PlainStream(to, false);
      Error sent = co_await behind->Finish(out ? out : to);
      if (sent) co_return Fail(from, to, sent);
      if (!r) co_return EndOfSource(from, to);
      moved += *r;
      if (out && *r >= kSendBehindMin && behind->Start(out->NativeHandle(), *r)) {
        // Counted as handed over: what the send leaves, Finish writes
        // through the same plain socket.
        adapter::CountersAbove(to, out, false).Add(*r);
        continue;
      }
      // A small read, or a stream that no longer is a plain socket: written here.
      auto w = co_await to->Write({behind->Spare(), *r});
      if (!w) co_return Fail(from, to, w.error());
      continue;
    }
    if (!buf || buf_size != size) {
      buf.reset(new uint8_t[size]);
      buf_size = size;
    }
    auto r = co_await from->Read({buf.get(), size});
    if (!r) {
      if (!r.error().Is(adapter::ErrEOF())) co_return Fail(from, to, r.error());
      co_return EndOfSource(from, to);
    }
    auto w = co_await to->Write({buf.get(), *r});
    if (!w) co_return Fail(from, to, w.error());
    moved += *r;
  }
}

asio::awaitable<Error> Relay(adapter::StreamPtr a, adapter::StreamPtr b, CopyMode mode) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto first = std::make_shared<Error>();
  using namespace asio::experimental::awaitable_operators;
  co_await (Direction(a, b, mode, first) && Direction(b, a, mode, first));
  co_return *first;
}

}  // namespace corvane::bufio
