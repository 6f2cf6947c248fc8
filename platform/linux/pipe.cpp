/*
 * Carries bytes and length-prefixed frames between processes over Unix stream sockets, addressed
 * by Windows-style pipe names that map to the abstract namespace. A server accepts one client and
 * then closes its listening socket; a client checks the server's user before it hands out the
 * connection. A Pipe owns its descriptor and reads the peer's identity once, when it is made.
 * Transfers run until the whole buffer is done, optionally with a time limit for each piece, and
 * Shutdown makes them fail while the descriptor stays open.
 */
#include "platform/pipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/sys_error.h"
#include "platform/process.h"

namespace tarvo::platform {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

Result<sockaddr_un> EndpointAddress(std::string_view pipe_name, socklen_t* len) {
  auto tail = PipeEndpointName(pipe_name);
  if (!tail) return tail.error();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL, then the name's bytes without terminator.
  if (tail->size() + 1 > sizeof(addr.sun_path)) return Error::New("pipe name is too long");
  // The zeroed address supplies the leading NUL. The length must be exact, since further zero
  // bytes would count as part of an abstract name: for "abc" it is 2 + 1 + 3 = 6.
  std::memcpy(addr.sun_path + 1, tail->data(), tail->size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + tail->size());
  return addr;
}

PeerIdentity ReadPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  PeerIdentity peer;
  // If the credentials cannot be read, the uid stays at this invalid value instead of 0, which
  // would mean root.
  peer.uid = static_cast<uid_t>(-1);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    peer.pid = cred.pid;
    peer.uid = cred.uid;
  }
  return peer;
}

// Succeeds only if the number reaches to the end of the text: "1000" is taken, while "1000x", an
// empty or an unset variable gives false and leaves out unchanged.
bool UidFromEnv(const char* var, uid_t* out) {
  const char* v = std::getenv(var);
  if (v == nullptr || *v == '\0') return false;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  if (*end != '\0') return false;
  *out = static_cast<uid_t>(n);
  return true;
}

}  // namespace

// Turns \\.\pipe\demo into demo. The comparison of the prefix is exact, and a shorter name simply
// fails it.
Result<std::string> PipeEndpointName(std::string_view pipe_name) {
  if (pipe_name.substr(0, kPipePrefix.size()) != kPipePrefix) {
    return Error::New("pipe name must begin with \\\\.\\pipe\\");
  }
  std::string tail(pipe_name.substr(kPipePrefix.size()));
  if (tail.empty() || tail.find('\0') != std::string::npos) {
    return Error::New("pipe name is empty or contains NUL");
  }
  return tail;
}

Pipe::Pipe(int fd) : fd_(fd), peer_(ReadPeer(fd)) {}

Pipe::~Pipe() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Pipe> Pipe::Adopt(int fd) { return std::unique_ptr<Pipe>(new Pipe(fd)); }

Result<std::pair<std::unique_ptr<Pipe>, std::unique_ptr<Pipe>>> Pipe::Pair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return SysError("socketpair", errno);
  return std::make_pair(Adopt(fds[0]), Adopt(fds[1]));
}

namespace {

// Waits until fd is ready for events or the piece's deadline passes.
Error AwaitPiece(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already passed still polls once without waiting, so data that is ready is not
    // reported as a time-out.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd pfd{fd, events, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return SysError("wait for pipe", errno);
    }
    if (rc == 0) return Error::New("pipe transfer timed out");
    // Errors and hang-ups end the wait too; the transfer that follows reports them.
    return {};
  }
}

}  // namespace

// Reads exactly n bytes or fails; after a failure the bytes already read are lost to the caller,
// as no count is returned. The limit restarts with each piece: three pieces under a limit of 2
// seconds may take almost 6.
Error Pipe::ReadFull(void* buf, size_t n, PieceTimeout per_piece) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    if (shut_.load()) return Error::New("pipe closed");
    int flags = 0;
    if (per_piece) {
      if (auto err = AwaitPiece(fd_, POLLIN, std::chrono::steady_clock::now() + *per_piece)) return err;
      // Readiness can be gone again by the time of the read; a blocking call would then outlast
      // the deadline.
      flags = MSG_DONTWAIT;
    }
    ssize_t r = ::recv(fd_, p, n, flags);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (per_piece && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return SysError("read pipe", errno);
    }
    if (r == 0) return Error::New("pipe closed");
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

Error Pipe::WriteAll(const void* buf, size_t n, PieceTimeout per_piece) {
  // Held for the whole buffer, so frames from several threads do not interleave. A slow peer thus
  // delays the other writers too.
  std::lock_guard<std::mutex> lock(write_mu_);
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    if (shut_.load()) return Error::New("pipe closed");
    // A peer that has gone gives an error here instead of a SIGPIPE, which would end the process
    // by default.
    int flags = MSG_NOSIGNAL;
    if (per_piece) {
      if (auto err = AwaitPiece(fd_, POLLOUT, std::chrono::steady_clock::now() + *per_piece)) return err;
      flags |= MSG_DONTWAIT;
    }
    ssize_t w = ::send(fd_, p, n, flags);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (per_piece && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return SysError("write pipe", errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Writes the length as four bytes, lowest first, then the body: 258 bytes start with 02 01 00 00.
// Both go out in one WriteAll call, so its lock keeps them together.
Error Pipe::WriteFrame(std::string_view body, PieceTimeout per_piece) {
  if (body.size() > 0xFFFFFFFFu) return Error::New("frame too large");
  std::string frame;
  frame.reserve(4 + body.size());
  auto n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  frame.append(body);
  return WriteAll(frame.data(), frame.size(), per_piece);
}

void Pipe::Shutdown() {
  // Wakes transfers blocked in another thread. The descriptor is closed only by the destructor, so
  // its number cannot be reused under them.
  if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

// Accepts root and our own user. When running as root it also accepts the user who started us
// through pkexec or sudo; the variables are not consulted otherwise.
bool IsTrustedServerUid(uid_t uid) {
  if (uid == 0 || uid == getuid()) return true;
  if (getuid() == 0) {
    uid_t asked = 0;
    if (UidFromEnv("PKEXEC_UID", &asked) && asked == uid) return true;
    if (UidFromEnv("SUDO_UID", &asked) && asked == uid) return true;
  }
  return false;
}

// Returns null with failure filled in, or a pipe with failure untouched. kNotListening marks the
// cases where a later attempt may succeed.
std::unique_ptr<Pipe> ConnectPipe(std::string_view pipe_name, ConnectError* failure) {
  socklen_t len = 0;
  auto addr = EndpointAddress(pipe_name, &len);
  if (!addr) {
    *failure = {ConnectFailure::kOther, addr.error()};
    return nullptr;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failure = {ConnectFailure::kOther, SysError("socket", errno)};
    return nullptr;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    // No listener yet (refused) or a full backlog (another client first).
    ConnectFailure kind = (err == ECONNREFUSED || err == ENOENT || err == EAGAIN)
                              ? ConnectFailure::kNotListening
                              : ConnectFailure::kOther;
    *failure = {kind, SysError("connect pipe", err)};
    return nullptr;
  }
  auto pipe = Pipe::Adopt(fd);
  // An abstract name has no file permissions, so the name does not tell who listens; the peer's
  // uid does. Returning null here closes the socket through the pipe.
  if (!IsTrustedServerUid(pipe->peer().uid)) {
    *failure = {ConnectFailure::kOther,
                Errorf("pipe server runs as untrusted user {}", static_cast<long>(pipe->peer().uid))};
    return nullptr;
  }
  return pipe;
}

PipeServer::~PipeServer() {
  if (fd_ >= 0) ::close(fd_);
}

// An abstract name vanishes with its socket, so there is no stale file to remove. While another
// server holds the name, bind fails.
Result<std::unique_ptr<PipeServer>> PipeServer::Create(std::string_view pipe_name) {
  socklen_t len = 0;
  auto addr = EndpointAddress(pipe_name, &len);
  if (!addr) return addr.error();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket", errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), len) != 0) {
    int err = errno;
    ::close(fd);
    return SysError("bind pipe", err);
  }
  if (::listen(fd, 1) != 0) {
    int err = errno;
    ::close(fd);
    return SysError("listen pipe", err);
  }
  return std::unique_ptr<PipeServer>(new PipeServer(fd));
}

// Takes one client. Without a timeout and a watched process it blocks in accept. After a time-out
// or error the listening socket is kept, so the call can be repeated.
Result<std::unique_ptr<Pipe>> PipeServer::Accept(std::optional<std::chrono::milliseconds> timeout,
                                                 const ChildProcess* watched) {
  if (fd_ < 0) return Error::New("pipe server already served its client");
  // Without a pidfd (kernels before 5.3) only the time-out ends the wait.
  int watched_fd = watched != nullptr ? watched->pid_fd_ : -1;
  if (timeout || watched_fd >= 0) {
    auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    for (;;) {
      int wait_ms = -1;
      if (timeout) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // A deadline already passed gives 0, one last look without waiting.
        wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
      }
      pollfd pfds[2] = {{fd_, POLLIN, 0}, {watched_fd, POLLIN, 0}};
      // Without a process descriptor only the first entry is polled, and the second keeps its zero
      // result for the check below.
      int rc = ::poll(pfds, watched_fd >= 0 ? 2 : 1, wait_ms);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return SysError("wait for pipe client", errno);
      }
      if (rc == 0) return Error::New("timed out waiting for pipe client");
      // A client that connected just before its process ended is still taken:
      // its identity is checked by the caller.
      if (pfds[0].revents != 0) break;
      if (pfds[1].revents != 0) return Error::New("pipe client process ended before connecting");
    }
  }
  int cfd;
  do {
    cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (cfd < 0 && errno == EINTR);
  if (cfd < 0) return SysError("accept pipe", errno);
  // One instance: later clients find nobody listening.
  ::close(fd_);
  // Makes a further Accept fail and keeps the destructor from closing a number that may belong to
  // something else by then.
  fd_ = -1;
  return Pipe::Adopt(cfd);
}

}  // namespace tarvo::platform
