#include "engine/common/bufio/copy.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <memory>

#include "base/packet_buffer.h"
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
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) sigtimedwait(&pipe_signal, nullptr, &now);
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
    while (held > 0) {
      ssize_t m = SpliceToSocket(pipe->fd[0], out_fd, held);
      if (m > 0) {
        held -= static_cast<size_t>(m);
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
                                            size_t size) {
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
asio::awaitable<Result<size_t>> PooledOnce(const adapter::StreamPtr& in, const adapter::StreamPtr& to) {
  if (Error err = co_await in->AwaitReadable()) co_return err;
  auto buf = tarvo::PacketBuffer::New(kBufferSize, 0);
  auto r = co_await in->Read(buf.FreeTail());
  if (!r) co_return r.error();
  auto w = co_await to->Write(buf.FreeTail().first(*r));
  if (!w) co_return w.error();
  co_return *r;
}

}  // namespace

adapter::StreamPtr PlainStream(adapter::StreamPtr s, bool reading) {
  while (s && s->Upstream()) {
    if (!(reading ? s->ReaderReplaceable() : s->WriterReplaceable())) return nullptr;
    s = s->Upstream();
  }
  return s && s->NativeHandle() >= 0 ? s : nullptr;
}

asio::awaitable<Error> Copy(adapter::StreamPtr from, adapter::StreamPtr to, CopyMode mode) {
  std::unique_ptr<uint8_t[]> buf;
  size_t buf_size = 0;
  size_t moved = 0;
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
        auto r = co_await PooledOnce(waiter, to);
        if (!r) {
          if (r.error().Is(adapter::ErrEOF())) co_return EndOfSource(from, to);
          co_return Fail(from, to, r.error());
        }
        moved += *r;
        continue;
      }
    }
    size_t size = moved >= kEnlargeAfter ? kLargeBufferSize : kBufferSize;
    if (in && mode == CopyMode::kAuto) {
      buf.reset();
      auto r = co_await ScatterOnce(in, to, size);
      if (!r) {
        if (r.error().Is(adapter::ErrEOF())) co_return EndOfSource(from, to);
        co_return Fail(from, to, r.error());
      }
      moved += *r;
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
  auto first = std::make_shared<Error>();
  using namespace asio::experimental::awaitable_operators;
  co_await (Direction(a, b, mode, first) && Direction(b, a, mode, first));
  co_return *first;
}

}  // namespace corvane::bufio
