#include "engine/common/bufio/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <memory>

#include "engine/adapter/socket_conn.h"

namespace corvane::bufio {

namespace asio = boost::asio;

namespace {

constexpr size_t kBufferSize = 32 * 1024;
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

Error Fail(const adapter::StreamPtr& from, const adapter::StreamPtr& to, Error err) {
  from->Close();
  to->Close();
  return err;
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
    if (n == 0) {
      to->CloseWrite();
      co_return Error();
    }
    if (n < 0) {
      // Readiness can be spurious; the pipe is empty here, so a full pipe is
      // not the reason.
      if (errno == EAGAIN || errno == EINTR) continue;
      co_return Fail(from, to, Errno());
    }
    size_t held = static_cast<size_t>(n);
    while (held > 0) {
      ssize_t m = ::splice(pipe->fd[0], nullptr, out_fd, nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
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
  for (;;) {
    // Checked before every read: a wrapper hands over once its read-ahead
    // bytes are gone or its handshake is done.
    if (mode == CopyMode::kAuto) {
      auto in = PlainStream(from, true);
      auto out = in ? PlainStream(to, false) : nullptr;
      if (in && out) {
        buf.reset();
        co_return co_await Splice(from, to, std::move(in), std::move(out));
      }
    }
    if (!buf) buf.reset(new uint8_t[kBufferSize]);
    auto r = co_await from->Read({buf.get(), kBufferSize});
    if (!r) {
      if (!r.error().Is(adapter::ErrEOF())) co_return Fail(from, to, r.error());
      to->CloseWrite();
      co_return Error();
    }
    auto w = co_await to->Write({buf.get(), *r});
    if (!w) co_return Fail(from, to, w.error());
  }
}

asio::awaitable<Error> Relay(adapter::StreamPtr a, adapter::StreamPtr b, CopyMode mode) {
  auto first = std::make_shared<Error>();
  using namespace asio::experimental::awaitable_operators;
  co_await (Direction(a, b, mode, first) && Direction(b, a, mode, first));
  co_return *first;
}

}  // namespace corvane::bufio
