#include "engine/adapter/socket_conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <mutex>
#include <tuple>

namespace corvane::adapter {
namespace {

namespace ip = asio::ip;
using boost::system::error_code;

template <typename Endpoint>
Socksaddr EndpointToSocksaddr(const Endpoint& ep) {
  return Socksaddr(FromAsio(ep.address()), ep.port());
}

// Puts a socket on a strand unless it already is on one, so that a stream's
// timers, closes and operations never run at the same time.
template <typename Socket>
Socket OnStrand(Socket s) {
  auto ex = s.get_executor();
  if (ex.template target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      ex.template target<Strand>() != nullptr || !s.is_open()) {
    return s;
  }
  auto protocol = s.local_endpoint().protocol();
  Socket moved(asio::make_strand(ex));
  moved.assign(protocol, s.release());
  return moved;
}

// The state of one direction (read or write) of a socket connection.
struct Direction {
  explicit Direction(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  Deadline deadline;
  uint64_t arm_gen = 0;
  bool armed = false;  // a timer wait is outstanding, for armed_at
  Clock::time_point armed_at;
  bool pending = false;
  bool timed_out = false;
};

// Deadlines, close and cancellation shared by the TCP and UDP connections.
// Everything here runs on the socket's strand.
template <typename Socket>
class SocketCore : public std::enable_shared_from_this<SocketCore<Socket>> {
 public:
  // `remote`: the peer's address when the caller knows it, else asked of the system.
  explicit SocketCore(Socket s, const Socksaddr* remote = nullptr)
      : sock_(OnStrand(std::move(s))), rd_(sock_.get_executor()), wr_(sock_.get_executor()) {
    error_code ec;
    if (remote != nullptr) {
      remote_ = *remote;
      return;
    }
    auto peer = sock_.remote_endpoint(ec);
    if (!ec) remote_ = EndpointToSocksaddr(peer);
  }

  asio::any_io_executor Executor() { return sock_.get_executor(); }

  // `keep_local`: LocalAddr may still be asked afterwards.
  Error CloseOnce(bool keep_local = true) {
    auto result = std::make_shared<std::optional<Error>>();
    auto self = this->shared_from_this();
    asio::dispatch(sock_.get_executor(), [self, result, keep_local] { *result = self->DoClose(keep_local); });
    return result->value_or(Error());
  }

  // The local address, asked of the system on first use rather than for every
  // connection (a system call each); a close keeps it available.
  Socksaddr Local() {
    std::call_once(local_once_, [this] {
      error_code ec;
      auto local = sock_.local_endpoint(ec);
      if (!ec) local_ = EndpointToSocksaddr(local);
    });
    return local_;
  }

  void SetDeadline(bool read, Deadline d) {
    auto self = this->shared_from_this();
    asio::dispatch(sock_.get_executor(), [self, read, d] {
      Direction& dir = read ? self->rd_ : self->wr_;
      dir.deadline = d;
      self->Arm(dir);
    });
  }

  // Runs one socket operation under the direction's deadline, the close and
  // the calling coroutine's cancellation. `start` takes a completion token.
  template <typename Start>
  asio::awaitable<Result<size_t>> Guarded(bool read, Start start) {
    auto self = this->shared_from_this();  // alive while the operation runs
    Direction& d = read ? rd_ : wr_;
    if (closed_) co_return ErrClosed();
    if (d.deadline && *d.deadline <= Clock::now()) co_return ErrDeadline();
    if (d.pending) co_return Errorf("concurrent {} on one connection", read ? "read" : "write");

    // A coroutine already cancelled would throw at its next operation.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return ErrOperationCanceled();

    d.pending = true;
    d.timed_out = false;
    Arm(d);
    bool canceled = false;
    auto outer = state.slot();
    if (outer.is_connected()) {
      outer.assign([&d, &canceled](asio::cancellation_type t) {
        canceled = true;
        d.signal.emit(t);
      });
    }
    auto result =
        co_await start(asio::bind_cancellation_slot(d.signal.slot(), asio::as_tuple(asio::use_awaitable)));
    error_code ec = std::get<0>(result);
    size_t n = 0;
    // A readiness wait completes with the error code alone.
    constexpr bool has_count = std::tuple_size_v<decltype(result)> == 2;
    if constexpr (has_count) n = std::get<1>(result);
    if (outer.is_connected()) outer.clear();
    d.pending = false;  // an armed timer stays; it finds nothing pending

    if (!ec) co_return n;
    if (closed_) co_return ErrClosed();
    if (d.timed_out) co_return ErrDeadline();
    if (canceled || ec == asio::error::operation_aborted) co_return ErrOperationCanceled();
    co_return FromErrorCode(ec);
  }

  // Runs a non-blocking attempt at once when nothing stands in its way; nullopt
  // when the operation has to wait (or Guarded must report why it cannot run).
  // An operation done here completes without a trip through the scheduler.
  // `flagged`: the attempt asks the system not to wait itself (MSG_DONTWAIT),
  // so the socket need not be switched to non-blocking for it, a system call
  // that every new flow would pay with its first write.
  template <typename Attempt>
  std::optional<Result<size_t>> TryNow(bool read, Attempt attempt, bool flagged = false) {
    Direction& d = read ? rd_ : wr_;
    if (closed_ || d.pending || (d.deadline && *d.deadline <= Clock::now())) return std::nullopt;
    if (!non_blocking_ && !flagged) {
      error_code ec;
      sock_.non_blocking(true, ec);
      if (ec) return std::nullopt;
      non_blocking_ = true;
    }
    error_code ec;
    size_t n = attempt(ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted)
      return std::nullopt;
    if (ec) return FromErrorCode(ec);
    return n;
  }

  Socket sock_;
  Socksaddr remote_;

 private:
  // Makes sure a timer wait fires no later than the deadline of a pending
  // operation. A wait is never cancelled just because an operation ended or
  // the deadline moved later (the usual case: an idle time-out pushed forward
  // by every datagram); the wait checks when it fires and re-arms. Cancelling
  // and re-arming per operation would post a completion (and wake a thread)
  // per read or write.
  void Arm(Direction& d) {
    if (!d.pending || !d.deadline || closed_) return;
    if (d.armed && d.armed_at <= *d.deadline) return;
    d.armed = true;
    d.armed_at = *d.deadline;
    d.timer.expires_at(*d.deadline);  // an earlier wait, if any, ends as superseded
    std::weak_ptr<SocketCore> weak = this->shared_from_this();
    uint64_t gen = ++d.arm_gen;
    d.timer.async_wait([weak, &d, gen](const error_code& ec) {
      auto self = weak.lock();
      if (!self || d.arm_gen != gen) return;
      d.armed = false;
      if (ec || !d.pending || !d.deadline || self->closed_) return;
      if (Clock::now() < *d.deadline) {
        self->Arm(d);
        return;
      }
      d.timed_out = true;
      d.signal.emit(asio::cancellation_type::terminal);
    });
  }

  Error DoClose(bool keep_local) {
    if (closed_) return Error();
    closed_ = true;
    if (keep_local) Local();  // before the descriptor goes
    rd_.timer.cancel();
    wr_.timer.cancel();
    error_code ec;
    sock_.close(ec);
    return ec ? FromErrorCode(ec) : Error();
  }

  Direction rd_, wr_;
  std::once_flag local_once_;
  Socksaddr local_;
  bool closed_ = false;
  bool non_blocking_ = false;
};

class TcpStream final : public Stream {
 public:
  explicit TcpStream(ip::tcp::socket s, const Socksaddr* remote = nullptr)
      : core_(std::make_shared<SocketCore<ip::tcp::socket>>(std::move(s), remote)) {}
  ~TcpStream() override { core_->CloseOnce(false); }

  asio::any_io_executor GetExecutor() override { return core_->Executor(); }
  Error Close() override { return core_->CloseOnce(); }
  Socksaddr LocalAddr() const override { return core_->Local(); }
  Socksaddr RemoteAddr() const override { return core_->remote_; }
  void SetReadDeadline(Deadline d) override { core_->SetDeadline(true, d); }
  void SetWriteDeadline(Deadline d) override { core_->SetDeadline(false, d); }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    auto& sock = core_->sock_;
    auto r = co_await core_->Guarded(
        true, [&](auto token) { return sock.async_read_some(asio::buffer(buf), token); });
    if (r.ok() && *r == 0) co_return ErrEOF();
    co_return r;
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto& sock = core_->sock_;
    // A send the socket's buffer has room for is done here, without a trip
    // through the scheduler (which wakes another thread to resume the
    // writer); a run of those ends with one send through it, so a writer
    // whose source never runs dry still lets its thread's other work go on.
    size_t done = 0;
    if (!buf.empty() && writes_in_place_ < kWritesInPlace) {
      auto now = core_->TryNow(
          false,
          [&](error_code& ec) -> size_t {
            ssize_t n = ::send(sock.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
              ec = error_code(errno, asio::error::get_system_category());
              return 0;
            }
            return static_cast<size_t>(n);
          },
          true);
      if (now) {
        ++writes_in_place_;
        if (!now->ok() || **now == buf.size()) co_return std::move(*now);
        done = **now;
      }
    }
    writes_in_place_ = 0;
    auto r = co_await core_->Guarded(false, [&](auto token) {
      return asio::async_write(sock, asio::buffer(buf.data() + done, buf.size() - done), token);
    });
    if (!r.ok()) co_return r;
    co_return done + *r;
  }

  Error CloseWrite() override {
    error_code ec;
    core_->sock_.shutdown(ip::tcp::socket::shutdown_send, ec);
    return ec ? FromErrorCode(ec) : Error();
  }

  int NativeHandle() const override { return core_->sock_.is_open() ? core_->sock_.native_handle() : -1; }

  asio::awaitable<Error> Wait(bool read) {
    auto& sock = core_->sock_;
    auto r = co_await core_->Guarded(read, [&](auto token) {
      return sock.async_wait(read ? ip::tcp::socket::wait_read : ip::tcp::socket::wait_write, token);
    });
    co_return r.error();
  }

 private:
  static constexpr int kWritesInPlace = 16;
  std::shared_ptr<SocketCore<ip::tcp::socket>> core_;
  int writes_in_place_ = 0;
};

class UdpConnImpl final : public UdpConn {
 public:
  explicit UdpConnImpl(ip::udp::socket s)
      : core_(std::make_shared<SocketCore<ip::udp::socket>>(std::move(s))) {}
  ~UdpConnImpl() override { core_->CloseOnce(false); }

  asio::any_io_executor GetExecutor() override { return core_->Executor(); }
  Error Close() override { return core_->CloseOnce(); }
  Socksaddr LocalAddr() const override { return core_->Local(); }
  void SetReadDeadline(Deadline d) override { core_->SetDeadline(true, d); }
  void SetWriteDeadline(Deadline d) override { core_->SetDeadline(false, d); }

  asio::awaitable<Result<Socksaddr>> ReadPacket(PacketBuffer& buf) override {
    auto tail = buf.FreeTail();
    auto r = co_await ReadFrom(tail);
    if (!r.ok()) co_return r.error();
    buf.Extend(r->n);
    co_return r->from;
  }

  asio::awaitable<Error> WritePacket(PacketBuffer buf, Socksaddr destination) override {
    auto r = co_await WriteTo(buf.Bytes(), std::move(destination));
    co_return r.error();
  }

  asio::awaitable<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    auto& sock = core_->sock_;
    ip::udp::endpoint from;
    // A datagram already waiting is taken here, without a trip through the
    // scheduler; a run of those ends with one read through it, so a socket
    // that never runs dry still lets the rest of its thread's work go on.
    if (reads_in_place_ < kReadsInPlace) {
      for (;;) {
        auto now = core_->TryNow(
            true, [&](error_code& ec) { return sock.receive_from(asio::buffer(buf), from, 0, ec); });
        if (now) {
          ++reads_in_place_;
          if (!now->ok()) co_return now->error();
          co_return ReadResult{**now, EndpointToSocksaddr(from)};
        }
        reads_in_place_ = 0;
        // Nothing waiting (or a deadline or close to report): wait for
        // readiness alone, so no second read is tried before the wait.
        auto ready = co_await core_->Guarded(
            true, [&](auto token) { return sock.async_wait(ip::udp::socket::wait_read, token); });
        if (!ready.ok()) co_return ready.error();
      }
    }
    reads_in_place_ = 0;
    auto r = co_await core_->Guarded(
        true, [&](auto token) { return sock.async_receive_from(asio::buffer(buf), from, token); });
    if (!r.ok()) co_return r.error();
    co_return ReadResult{*r, EndpointToSocksaddr(from)};
  }

  asio::awaitable<Result<size_t>> ReadPackets(std::span<PacketBuffer> bufs, std::span<Socksaddr> from) override {
    size_t want = std::min({bufs.size(), from.size(), kMaxBatch});
    if (want == 0) co_return Error::New("read packets: no buffer");
    auto& sock = core_->sock_;
    for (;;) {
      if (reads_in_place_ >= kReadsInPlace) {
        // A socket that never runs dry still lets its thread's other work go on.
        reads_in_place_ = 0;
        co_await asio::post(core_->Executor(), asio::use_awaitable);
      }
      auto now = core_->TryNow(true, [&](error_code& ec) { return ReceiveBatch(bufs, want, ec); });
      if (now) {
        ++reads_in_place_;
        if (!now->ok()) co_return now->error();
        for (size_t i = 0; i < **now; i++) {
          bufs[i].Extend(batch_.msgs[i].msg_len);
          from[i] = ToSocksaddr(batch_.addrs[i], batch_.msgs[i].msg_hdr.msg_namelen);
        }
        co_return **now;
      }
      reads_in_place_ = 0;
      // Nothing waits: wait for readiness alone, then take the batch.
      auto ready = co_await core_->Guarded(
          true, [&](auto token) { return sock.async_wait(ip::udp::socket::wait_read, token); });
      if (!ready.ok()) co_return ready.error();
    }
  }

  asio::awaitable<Error> WritePackets(std::span<PacketBuffer> bufs, std::span<const Socksaddr> to) override {
    size_t count = std::min(bufs.size(), to.size());
    auto& sock = core_->sock_;
    if (!out_) out_ = std::make_unique<WriteHeaders>();
    Error err;      // ends the batch once what comes before it is sent
    Error bad_to;   // a destination that is not an address
    size_t done = 0;
    while (done < count && !err) {
      size_t k = std::min(count - done, kMaxBatch);
      // Rebuilt after every wait: another writer may have used the headers.
      for (size_t j = 0; j < k; j++) {
        auto ep = ToUdpEndpoint(to[done + j]);
        if (!ep.ok()) {
          bad_to = ep.error();
          k = j;
          break;
        }
        out_->endpoints[j] = *ep;
        PacketBuffer& b = bufs[done + j];
        out_->iov[j] = iovec{b.data(), b.size()};
        msghdr& h = out_->msgs[j].msg_hdr;
        h = msghdr{};
        h.msg_name = out_->endpoints[j].data();
        h.msg_namelen = static_cast<socklen_t>(out_->endpoints[j].size());
        h.msg_iov = &out_->iov[j];
        h.msg_iovlen = 1;
      }
      if (k == 0) {
        err = bad_to;
        break;
      }
      auto now = core_->TryNow(false, [&](error_code& ec) -> size_t {
        int n = ::sendmmsg(sock.native_handle(), out_->msgs.data(), static_cast<unsigned>(k),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
          ec = error_code(errno, asio::error::get_system_category());
          return 0;
        }
        return static_cast<size_t>(n);
      });
      if (now) {
        if (!now->ok()) {
          err = now->error();
          break;
        }
        done += **now;
        continue;
      }
      // The send buffer is full: the rare case that waits.
      auto ready = co_await core_->Guarded(
          false, [&](auto token) { return sock.async_wait(ip::udp::socket::wait_write, token); });
      if (!ready.ok()) err = ready.error();
    }
    for (size_t i = 0; i < bufs.size(); i++) bufs[i] = PacketBuffer();
    co_return err;
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, Socksaddr to) override {
    auto ep = ToUdpEndpoint(to);
    if (!ep.ok()) co_return ep.error();
    auto& sock = core_->sock_;
    auto target = *ep;
    // A datagram send rarely waits: try it here before going through the reactor.
    auto now =
        core_->TryNow(false, [&](error_code& ec) { return sock.send_to(asio::buffer(buf), target, 0, ec); });
    if (now) co_return std::move(*now);
    co_return co_await core_->Guarded(
        false, [&](auto token) { return sock.async_send_to(asio::buffer(buf), target, token); });
  }

 private:
  static constexpr int kReadsInPlace = 16;
  static constexpr size_t kMaxBatch = 64;

  // The system's headers for one batch, made on first use and kept, so a
  // batch allocates nothing.
  struct ReadHeaders {
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iov;
    std::vector<sockaddr_storage> addrs;
  };
  struct WriteHeaders {
    WriteHeaders() : msgs(kMaxBatch), iov(kMaxBatch), endpoints(kMaxBatch) {}
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iov;
    std::vector<ip::udp::endpoint> endpoints;
  };

  static Socksaddr ToSocksaddr(const sockaddr_storage& sa, socklen_t len) {
    ip::udp::endpoint ep;
    size_t n = std::min<size_t>(len, ep.capacity());
    std::memcpy(ep.data(), &sa, n);
    ep.resize(n);
    return EndpointToSocksaddr(ep);
  }

  size_t ReceiveBatch(std::span<PacketBuffer> bufs, size_t want, error_code& ec) {
    if (batch_.msgs.empty()) {
      batch_.msgs.resize(kMaxBatch);
      batch_.iov.resize(kMaxBatch);
      batch_.addrs.resize(kMaxBatch);
    }
    for (size_t i = 0; i < want; i++) {
      auto tail = bufs[i].FreeTail();
      batch_.iov[i] = iovec{tail.data(), tail.size()};
      msghdr& h = batch_.msgs[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &batch_.addrs[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &batch_.iov[i];
      h.msg_iovlen = 1;
    }
    int n = ::recvmmsg(core_->sock_.native_handle(), batch_.msgs.data(), static_cast<unsigned>(want),
                       MSG_DONTWAIT, nullptr);
    if (n < 0) {
      ec = error_code(errno, asio::error::get_system_category());
      return 0;
    }
    return static_cast<size_t>(n);
  }

  std::shared_ptr<SocketCore<ip::udp::socket>> core_;
  int reads_in_place_ = 0;  // one reader at a time
  ReadHeaders batch_;
  std::unique_ptr<WriteHeaders> out_;  // made by the first batch sent
};

}  // namespace

Socksaddr FromEndpoint(const ip::tcp::endpoint& ep) { return EndpointToSocksaddr(ep); }
Socksaddr FromEndpoint(const ip::udp::endpoint& ep) { return EndpointToSocksaddr(ep); }

Result<ip::tcp::endpoint> ToTcpEndpoint(const Socksaddr& addr) {
  if (!addr.IsIP()) return Errorf("{}: not an IP address", addr.String());
  return ip::tcp::endpoint(ToAsio(addr.addr), addr.port);
}

Result<ip::udp::endpoint> ToUdpEndpoint(const Socksaddr& addr) {
  if (!addr.IsIP()) return Errorf("{}: not an IP address", addr.String());
  return ip::udp::endpoint(ToAsio(addr.addr), addr.port);
}

Error FromErrorCode(const error_code& ec) {
  if (!ec) return Error();
  if (ec == asio::error::eof) return ErrEOF();
  if (ec == asio::error::operation_aborted) return ErrOperationCanceled();
  // Callers tell a refused connection from an unreachable network by errno.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return SysError(ec.value());
  }
  return Error::New(ec.message());
}

std::shared_ptr<Stream> NewTcpStream(ip::tcp::socket socket) {
  return std::make_shared<TcpStream>(std::move(socket));
}

std::shared_ptr<Stream> NewTcpStream(ip::tcp::socket socket, const Socksaddr& remote) {
  return std::make_shared<TcpStream>(std::move(socket), &remote);
}

namespace {
asio::awaitable<Error> Refused(Error err) { co_return err; }
}  // namespace

// Not a coroutine itself: its frame would hold a pointer of this file's own
// stream type in a function every file sees.
asio::awaitable<Error> WaitReady(Stream& stream, bool read) {
  auto* tcp = dynamic_cast<TcpStream*>(&stream);
  if (tcp == nullptr) return Refused(Error::New("wait: not a socket stream"));
  return tcp->Wait(read);
}

std::shared_ptr<UdpConn> NewUdpConn(ip::udp::socket socket) {
  return std::make_shared<UdpConnImpl>(std::move(socket));
}

struct ContextCanceller::State {
  explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
};

ContextCanceller::ContextCanceller(const ContextPtr& ctx, asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {
  std::weak_ptr<State> weak = state_;
  // The done callback may run on any thread (or at once, here); the signal
  // belongs to the operation's executor, so the emit is posted there.
  registration_ = ctx->OnDone([weak](const Error&) {
    if (auto s = weak.lock()) {
      s->done = true;
      asio::post(s->executor, [s] { s->signal.emit(asio::cancellation_type::terminal); });
    }
  });
}

ContextCanceller::~ContextCanceller() { registration_.Reset(); }

asio::cancellation_slot ContextCanceller::slot() { return state_->signal.slot(); }

void ContextCanceller::EmitIfDone() {
  if (state_->done) state_->signal.emit(asio::cancellation_type::terminal);
}

}  // namespace corvane::adapter
