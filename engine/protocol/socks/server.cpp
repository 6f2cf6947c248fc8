#include "engine/protocol/socks/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "engine/adapter/forwarding.h"
#include "engine/common/bufio/handshake.h"
#include "engine/common/listener/listener.h"
#include "engine/protocol/socks/addr.h"

namespace corvane::socks {

namespace asio = boost::asio;
using adapter::Clock;
using adapter::PacketBuffer;
using asio::ip::udp;

uint8_t ReplyCodeFor(const Error& cause) {
  switch (SysErrorCode(cause)) {
    case ENETUNREACH:
      return 3;
    case EHOSTUNREACH:
      return 4;
    case ECONNREFUSED:
      return 5;
    case EPERM:
    case EACCES:
      return 2;
    default:
      return 1;
  }
}

namespace {

std::vector<uint8_t> Socks5Reply(uint8_t code, const Socksaddr& bind) {
  std::vector<uint8_t> out{5, code, 0};
  Socksaddr b = bind;
  if (!b.IsValid()) b = Socksaddr(*IPAddr::Parse("0.0.0.0"), 0);
  AppendAddr(out, b);
  return out;
}

std::vector<uint8_t> Socks4Reply(uint8_t code, const Socksaddr& bind) {
  std::vector<uint8_t> out{0, code, 0, 0, 0, 0, 0, 0};
  IPAddr ip = bind.addr.Unmap();
  if (code == 90 && ip.Is4()) {
    out[2] = static_cast<uint8_t>(bind.port >> 8);
    out[3] = static_cast<uint8_t>(bind.port);
    auto b = ToAsio(ip).to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin() + 4);
  }
  return out;
}

std::vector<uint8_t> Pair(uint8_t a, uint8_t b) { return std::vector<uint8_t>{a, b}; }

// The client connection of a CONNECT flow: its reply waits for the router's
// report and goes out exactly once.
class ConnectStream final : public adapter::ForwardingStream, public adapter::HandshakeConn {
 public:
  ConnectStream(adapter::StreamPtr inner, int version) : ForwardingStream(std::move(inner)), version_(version) {}

  asio::awaitable<Error> HandshakeSuccess(std::shared_ptr<adapter::Conn> outbound) override {
    if (replied_.exchange(true)) co_return Error();
    Socksaddr bind = outbound ? outbound->LocalAddr() : inner_->LocalAddr();
    std::vector<uint8_t> reply = version_ == 4 ? Socks4Reply(90, bind) : Socks5Reply(0, bind);
    co_return co_await WriteAll(*inner_, std::move(reply));
  }
  asio::awaitable<Error> HandshakeFailure(Error cause) override {
    if (replied_.exchange(true)) co_return Error();
    std::vector<uint8_t> reply = version_ == 4 ? Socks4Reply(91, {}) : Socks5Reply(ReplyCodeFor(cause), {});
    co_return co_await WriteAll(*inner_, std::move(reply));
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (!replied_) {
      if (Error err = co_await HandshakeSuccess(nullptr)) co_return err;
    }
    co_return co_await inner_->Read(buf);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (!replied_) {
      if (Error err = co_await HandshakeSuccess(nullptr)) co_return err;
    }
    co_return co_await inner_->Write(buf);
  }
  bool ReaderReplaceable() const override { return replied_; }
  bool WriterReplaceable() const override { return replied_; }

 private:
  int version_;
  std::atomic<bool> replied_{false};
};

// Most datagrams one receive call takes off the association's socket; a
// burst costs one system call per batch instead of one per datagram.
constexpr unsigned kReceiveBatch = 8;
constexpr size_t kMaxDatagram = 65536;

// Where the datagrams of a batch after its first land before they are copied
// into their association: one area per thread, since it is only used within
// one receive call and an association keeps just what it got.
uint8_t* BatchScratch() {
  static thread_local std::unique_ptr<uint8_t[]> area;
  if (!area) area.reset(new uint8_t[(kReceiveBatch - 1) * kMaxDatagram]);
  return area.get();
}

// One SOCKS5 UDP association: datagrams from the client's address carry the
// RFC 1928 header; replies go back to the client's latest sending port.
//
// It owns its socket and runs every datagram on that socket's strand without
// a hop: a read takes what waits with one recvmmsg and waits for readiness
// only once the socket is known to be drained; a reply goes out with one
// sendto from the writer's turn. The idle time-out is a timestamp each
// datagram moves; its timer is armed while a read waits and, when it fires
// early, moves itself to the current time-out instead of being re-armed per
// datagram.
//
// A read is one coroutine frame, its wait included, and a reply another:
// Asio keeps two freed frames per thread for reuse, so a relay that reads on
// one side while it writes on the other allocates nothing per datagram, where
// a third frame would send one allocation and free to the heap each time.
class AssociateConn final : public adapter::PacketConn,
                            public adapter::IdleTimeoutConn,
                            public std::enable_shared_from_this<AssociateConn> {
 public:
  AssociateConn(udp::socket sock, adapter::StreamPtr control, IPAddr client_ip, std::chrono::nanoseconds idle)
      : sock_(std::move(sock)),
        control_(std::move(control)),
        client_ip_(client_ip.Unmap()),
        idle_ns_(idle.count()),
        rd_(sock_.get_executor()),
        wr_(sock_.get_executor()) {
    boost::system::error_code ec;
    auto local = sock_.local_endpoint(ec);
    if (!ec) local_ = adapter::FromEndpoint(local);
    for (unsigned i = 0; i < kReceiveBatch; i++) {
      msgs_[i].msg_hdr.msg_name = &addrs_[i];
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // Reads the first datagram and keeps it for the first ReadPacket.
  asio::awaitable<Error> ReadFirst() {
    first_ = PacketBuffer::New(listener::Listener::kReceiveBufferSize);
    auto r = co_await ReadPacket(first_);
    if (!r) co_return r.error();
    first_dest_ = *r;
    has_first_ = true;
    co_return Error();
  }

  const Socksaddr& FirstDestination() const { return first_dest_; }

  // Idle time-out: counted from the latest datagram either way. On the strand.
  void StartIdleTimer() {
    idle_on_ = idle_ns_.load() > 0;
    last_ = Clock::now();
  }

  void SetTimeout(std::chrono::nanoseconds timeout) override {
    if (timeout.count() <= 0) return;
    int64_t cur = idle_ns_.load();
    while (cur > 0 && timeout.count() < cur && !idle_ns_.compare_exchange_weak(cur, timeout.count())) {
    }
    // A read waiting now must end by the new, earlier time.
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->Arm(self->rd_); });
  }
  std::chrono::nanoseconds Timeout() const override { return std::chrono::nanoseconds(idle_ns_.load()); }

  asio::awaitable<Result<Socksaddr>> ReadPacket(PacketBuffer& buf) override {
    if (has_first_) {
      has_first_ = false;
      buf.AppendWhatFits(first_.Bytes());
      first_ = PacketBuffer();
      co_return first_dest_;
    }
    size_t head = buf.Headroom();
    for (;;) {
      if (auto taken = Take(buf, head)) co_return std::move(*taken);
      // Nothing waits: wait for the socket here rather than in a coroutine of
      // its own (see the class comment).
      auto self = shared_from_this();  // the wait may outlive the caller's reference
      auto state = co_await asio::this_coro::cancellation_state;
      if (Error err = BeginWait(rd_, state)) co_return err;
      auto result = co_await SocketWait(rd_);
      if (Error err = EndWait(rd_, std::get<0>(result))) co_return err;
      drained_ = false;
    }
  }

  asio::awaitable<Error> WritePacket(PacketBuffer buf, Socksaddr destination) override {
    if (closed_ || !sock_.is_open()) co_return adapter::ErrClosed();
    if (wr_.deadline && *wr_.deadline <= Clock::now()) co_return adapter::ErrDeadline();
    if (!has_client_) co_return Error::New("socks5: no datagram from the client yet");
    size_t hl = 3 + AddrLen(destination);
    if (buf.Headroom() < hl) {
      PacketBuffer copy = PacketBuffer::New(buf.size(), hl);
      copy.Append(buf.Bytes());
      buf = std::move(copy);
    }
    auto h = buf.ExtendHeader(hl);
    h[0] = h[1] = h[2] = 0;
    PutAddr(h.subspan(3), destination);
    for (;;) {
      ssize_t n = ::sendto(sock_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                           client_.data(), static_cast<socklen_t>(client_.size()));
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return SystemError(errno);
      // The socket's send buffer is full: the rare case that waits.
      Error err = co_await WaitWritable();
      if (err) co_return err;
    }
    if (idle_on_) last_ = Clock::now();
    co_return Error();
  }

  size_t FrontHeadroom() const override { return 3 + 1 + 16 + 2; }
  asio::any_io_executor GetExecutor() override { return sock_.get_executor(); }
  Error Close() override {
    closed_ = true;
    control_->Close();
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
    return Error();
  }
  Socksaddr LocalAddr() const override { return local_; }
  void SetReadDeadline(adapter::Deadline d) override { SetDeadline(rd_, d); }
  void SetWriteDeadline(adapter::Deadline d) override { SetDeadline(wr_, d); }

  std::atomic<bool> closed_{false};

 private:
  // The wait of one direction for the socket to be ready.
  struct Direction {
    explicit Direction(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    asio::cancellation_signal signal;
    adapter::Deadline deadline;  // set by the user
    uint64_t arm_gen = 0;
    bool armed = false;
    Clock::time_point armed_at;
    bool pending = false;
    bool timed_out = false;
    bool canceled = false;          // by the waiting coroutine's own cancellation
    asio::cancellation_slot outer;  // that coroutine's slot, forwarded to `signal`
  };

  // A datagram taken in a batch, waiting for its read.
  struct Held {
    size_t offset = 0;
    size_t size = 0;
    udp::endpoint from;
  };

  static Error SystemError(int err) {
    return adapter::FromErrorCode(boost::system::error_code(err, asio::error::get_system_category()));
  }

  adapter::Deadline DeadlineOf(const Direction& d) const {
    adapter::Deadline at = d.deadline;
    if (&d == &rd_ && idle_on_) {
      Clock::time_point idle_end =
          last_ + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(idle_ns_.load()));
      if (!at || idle_end < *at) at = idle_end;
    }
    return at;
  }

  void SetDeadline(Direction& d, adapter::Deadline at) {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this(), &d, at] {
      d.deadline = at;
      self->Arm(d);
    });
  }

  // Makes sure the timer fires no later than the deadline of a pending wait.
  // A wait is not cancelled when the deadline moves later (every datagram
  // moves the idle one): it checks when it fires and follows the deadline.
  void Arm(Direction& d) {
    if (!d.pending || !sock_.is_open()) return;
    adapter::Deadline at = DeadlineOf(d);
    if (!at) return;
    if (d.armed && d.armed_at <= *at) return;
    d.armed = true;
    d.armed_at = *at;
    d.timer.expires_at(*at);  // a wait already there ends as superseded
    uint64_t gen = ++d.arm_gen;
    d.timer.async_wait([weak = weak_from_this(), &d, gen](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || d.arm_gen != gen) return;
      d.armed = false;
      if (ec || !d.pending) return;
      adapter::Deadline at = self->DeadlineOf(d);
      if (!at) return;
      if (Clock::now() < *at) {
        self->Arm(d);
        return;
      }
      d.timed_out = true;
      d.signal.emit(asio::cancellation_type::terminal);
    });
  }

  // Waits until the socket can be written under the direction's deadline,
  // Close and the calling coroutine's cancellation. (A read waits in
  // ReadPacket's own frame.)
  asio::awaitable<Error> WaitWritable() {
    auto self = shared_from_this();  // the wait may outlive the caller's reference
    auto state = co_await asio::this_coro::cancellation_state;
    if (Error err = BeginWait(wr_, state)) co_return err;
    auto result = co_await SocketWait(wr_);
    co_return EndWait(wr_, std::get<0>(result));
  }

  // The socket's readiness wait of a direction, ended by the direction's
  // signal; awaited in the caller's frame.
  asio::awaitable<std::tuple<boost::system::error_code>> SocketWait(Direction& d) {
    return sock_.async_wait(
        &d == &rd_ ? udp::socket::wait_read : udp::socket::wait_write,
        asio::bind_cancellation_slot(d.signal.slot(), asio::as_tuple(asio::use_awaitable)));
  }

  // The two halves of a wait for the socket around its async_wait on the
  // direction's signal: the deadline's timer and the caller's cancellation
  // both end it through that signal.
  Error BeginWait(Direction& d, const asio::cancellation_state& state) {
    if (d.pending) return Errorf("concurrent {} on one connection", &d == &rd_ ? "read" : "write");
    if (state.cancelled() != asio::cancellation_type::none) return adapter::ErrOperationCanceled();
    d.pending = true;
    d.timed_out = false;
    d.canceled = false;
    Arm(d);
    d.outer = state.slot();
    if (d.outer.is_connected()) {
      d.outer.assign([&d](asio::cancellation_type t) {
        d.canceled = true;
        d.signal.emit(t);
      });
    }
    return Error();
  }

  Error EndWait(Direction& d, const boost::system::error_code& ec) {
    if (d.outer.is_connected()) d.outer.clear();
    d.outer = asio::cancellation_slot();
    d.pending = false;  // an armed timer stays; it finds nothing pending
    if (!ec) return Error();
    if (closed_ || !sock_.is_open()) return adapter::ErrClosed();
    if (d.timed_out) return adapter::ErrDeadline();
    if (d.canceled || ec == asio::error::operation_aborted) return adapter::ErrOperationCanceled();
    return adapter::FromErrorCode(ec);
  }

  // Takes what waits on the socket without blocking: the first datagram
  // into buf's tail room, up to kReceiveBatch - 1 more into held_. Returns how
  // many were taken (0: none waits).
  Result<unsigned> TakeWaiting(PacketBuffer& buf, udp::endpoint& from) {
    uint8_t* scratch = BatchScratch();
    auto tail = buf.FreeTail();
    for (unsigned i = 0; i < kReceiveBatch; i++) {
      iov_[i] =
          i == 0 ? iovec{tail.data(), tail.size()} : iovec{scratch + (i - 1) * kMaxDatagram, kMaxDatagram};
      msgs_[i].msg_hdr.msg_namelen = sizeof(addrs_[i]);
    }
    int n;
    do {
      n = ::recvmmsg(sock_.native_handle(), msgs_.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0u;
      return SystemError(errno);
    }
    auto endpoint = [&](unsigned i) {
      udp::endpoint ep;
      std::memcpy(ep.data(), &addrs_[i], std::min<size_t>(msgs_[i].msg_hdr.msg_namelen, ep.capacity()));
      ep.resize(std::min<size_t>(msgs_[i].msg_hdr.msg_namelen, ep.capacity()));
      return ep;
    };
    buf.Extend(msgs_[0].msg_len);
    from = endpoint(0);
    held_bytes_.clear();
    held_next_ = held_count_ = 0;
    for (unsigned i = 1; i < static_cast<unsigned>(n); i++) {
      size_t len = msgs_[i].msg_len;
      size_t at = held_bytes_.size();
      held_bytes_.insert(held_bytes_.end(), scratch + (i - 1) * kMaxDatagram,
                         scratch + (i - 1) * kMaxDatagram + len);
      held_[held_count_++] = Held{at, len, endpoint(i)};
    }
    return static_cast<unsigned>(n);
  }

  // What a read finds without waiting: the next datagram for the
  // association (kept from a batch, else taken off the socket), an error, or
  // nothing when the socket must be waited for first.
  std::optional<Result<Socksaddr>> Take(PacketBuffer& buf, size_t head) {
    for (;;) {
      if (closed_ || !sock_.is_open()) return adapter::ErrClosed();
      udp::endpoint from;
      Clock::time_point now = Clock::now();
      buf.Reset(head);
      if (held_next_ < held_count_) {
        const Held& h = held_[held_next_++];
        buf.Append({held_bytes_.data() + h.offset, std::min(h.size, buf.Tailroom())});
        from = h.from;
        if (held_next_ == held_count_ && held_bytes_.capacity() > kMaxDatagram) {
          held_bytes_ = std::vector<uint8_t>();  // a burst of large datagrams pins nothing
        }
      } else {
        adapter::Deadline at = DeadlineOf(rd_);
        if (at && *at <= now) return adapter::ErrDeadline();
        if (drained_) return std::nullopt;
        auto r = TakeWaiting(buf, from);
        if (!r) return r.error();
        // Fewer than a batch: the queue was empty at that moment, so the
        // next read waits for readiness first rather than try in vain.
        drained_ = *r < kReceiveBatch;
        if (*r == 0) return std::nullopt;
      }
      // Only the client that holds the control connection may use the association.
      auto source = from.address();
      if (source.is_v6() && source.to_v6().is_v4_mapped())
        source = asio::ip::make_address_v4(asio::ip::v4_mapped, source.to_v6());
      if (FromAsio(source) != client_ip_) continue;
      if (buf.size() < 3) return Error::New("socks5: invalid packet");
      // Reassembly is not supported: a fragment is dropped (RFC 1928).
      if (buf.data()[2] != 0) continue;
      Socksaddr dest;
      auto used = ParseAddr(buf.Bytes().subspan(3), dest);
      if (!used) return used.error();
      buf.Advance(3 + *used);
      client_ = from;
      has_client_ = true;
      last_ = now;
      return dest;
    }
  }

  void CloseSocket() {
    boost::system::error_code ec;
    sock_.close(ec);  // a pending wait ends with operation_aborted
    rd_.timer.cancel();
    wr_.timer.cancel();
  }

  udp::socket sock_;
  adapter::StreamPtr control_;
  IPAddr client_ip_;
  std::atomic<int64_t> idle_ns_;  // shortened from the router's thread
  Socksaddr local_;
  // Strand state.
  Direction rd_, wr_;
  bool idle_on_ = false;
  Clock::time_point last_;
  bool drained_ = false;
  udp::endpoint client_;
  bool has_client_ = false;
  std::array<mmsghdr, kReceiveBatch> msgs_{};  // point at iov_ and addrs_
  std::array<iovec, kReceiveBatch> iov_{};
  std::array<sockaddr_storage, kReceiveBatch> addrs_{};
  std::vector<uint8_t> held_bytes_;
  std::array<Held, kReceiveBatch> held_;
  unsigned held_next_ = 0, held_count_ = 0;
  PacketBuffer first_;
  Socksaddr first_dest_;
  bool has_first_ = false;
};

asio::awaitable<void> WatchControl(std::shared_ptr<bufio::BufferedStream> control,
                                   std::shared_ptr<AssociateConn> assoc) {
  uint8_t b[1];
  co_await control->Read(b);
  assoc->closed_ = true;
  assoc->Close();
}

void ClearDeadlines(adapter::Stream& s) { s.SetDeadline(std::nullopt); }

asio::awaitable<Error> HandleSocks4(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn,
                                    const ServerConfig& config, adapter::InboundContext metadata,
                                    adapter::OnClose on_close, const Handler& handler) {
  uint8_t head[8];
  if (Error err = co_await conn->ReadFull({head, 8})) co_return err;
  uint8_t command = head[1];
  uint16_t port = static_cast<uint16_t>(head[2] << 8 | head[3]);
  auto user = co_await conn->ReadUntil(0, 256);
  if (!user) {
    co_return user.error().Text() == "line too long" ? Error::New("string too long")
                                                     : Wrap(user.error(), "reading username");
  }
  std::string user_id = user->substr(0, user->size() - 1);
  Socksaddr destination;
  if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) {
    auto host = co_await conn->ReadUntil(0, 256);
    if (!host) {
      co_return host.error().Text() == "line too long" ? Error::New("string too long")
                                                       : Wrap(host.error(), "reading hostname");
    }
    destination = Socksaddr::FromHostPort(host->substr(0, host->size() - 1), port);
  } else {
    boost::asio::ip::address_v4::bytes_type b{head[4], head[5], head[6], head[7]};
    destination = Socksaddr(FromAsio(boost::asio::ip::address(boost::asio::ip::address_v4(b))), port);
  }
  if (command != 1) {
    co_await WriteAll(*conn, Socks4Reply(91, {}));
    co_return Errorf("socks4: unsupported command {}", command);
  }
  if (config.auth) {
    if (!config.auth->Verify(user_id, "")) {
      co_await WriteAll(*conn, Socks4Reply(91, {}));
      co_return Error::New("socks4: authentication failed, username=" + user_id);
    }
    // The user ID names the flow's user only when it is one of ours.
    metadata.user = user_id;
  }
  metadata.destination = destination;
  ClearDeadlines(*conn);
  conn->Compact();  // an idle flow keeps no handshake buffer
  handler.connection(ctx, std::make_shared<ConnectStream>(conn, 4), std::move(metadata), std::move(on_close));
  co_return Error();
}

asio::awaitable<void> FinishAssociate(ContextPtr ctx, std::shared_ptr<AssociateConn> assoc, Handler handler,
                                      adapter::InboundContext metadata, adapter::OnClose on_close,
                                      std::shared_ptr<log::ContextLogger> logger) {
  Error err = co_await assoc->ReadFirst();
  if (err) {
    assoc->Close();
    err = Wrap(err, "socks5: read first packet");
    on_close(err);
    if (logger) logger->ErrorContext(ctx, Wrap(err, "process connection from " + metadata.source.String()));
    co_return;
  }
  assoc->SetReadDeadline(std::nullopt);
  assoc->StartIdleTimer();
  // The first datagram's destination is the flow's.
  metadata.destination = assoc->FirstDestination();
  handler.packet(ctx, assoc, std::move(metadata), std::move(on_close));
}

asio::awaitable<Error> HandleAssociate(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn,
                                       const ServerConfig& config, adapter::InboundContext metadata,
                                       adapter::OnClose on_close, const Handler& handler) {
  Socksaddr local = conn->LocalAddr();
  Socksaddr bind_addr(local.addr.Unmap(), 0);
  auto fd = config.listener->ListenPacketSocket(bind_addr, false, false);
  if (!fd) co_return Wrap(fd.error(), "socks5: listen udp");
  // The association's own strand, on a lane where the program runs lanes: its
  // datagrams never wait on the control connection's, and the flows it opens
  // upstream share that strand, so a datagram and its answer wake no other
  // thread on their way through.
  udp::socket sock(listener::ExchangeStrand(config.listener->Ctx(), config.listener->Executor()));
  boost::system::error_code ec;
  sock.assign(bind_addr.addr.Is4() ? udp::v4() : udp::v6(), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return Wrap(adapter::FromErrorCode(ec), "socks5: listen udp");
  }
  auto assoc =
      std::make_shared<AssociateConn>(std::move(sock), conn, metadata.source.addr, config.udp_timeout);
  Socksaddr bound = assoc->LocalAddr();
  bound.addr = bound.addr.Unmap();
  if (Error err = co_await WriteAll(*conn, Socks5Reply(0, bound))) {
    assoc->Close();
    co_return Wrap(err, "socks5: write response");
  }
  ClearDeadlines(*conn);
  conn->Compact();
  asio::co_spawn(conn->GetExecutor(), WatchControl(conn, assoc), asio::detached);
  if (config.udp_timeout.count() > 0) assoc->SetReadDeadline(Clock::now() + config.udp_timeout);
  // The wait for the first datagram runs on the association's executor; the
  // handshake is over for the control connection.
  asio::co_spawn(
      assoc->GetExecutor(),
      FinishAssociate(ctx, assoc, handler, std::move(metadata), std::move(on_close), config.logger),
      asio::detached);
  co_return Error();
}

asio::awaitable<Error> HandleSocks5(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn,
                                    const ServerConfig& config, adapter::InboundContext metadata,
                                    adapter::OnClose on_close, const Handler& handler) {
  uint8_t hdr[2];
  if (Error err = co_await conn->ReadFull({hdr, 2})) co_return err;
  std::vector<uint8_t> methods(hdr[1]);
  if (Error err = co_await conn->ReadFull(methods)) co_return err;
  auto offered = [&](uint8_t m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };
  uint8_t wanted = config.auth ? 2 : 0;
  if (!offered(wanted)) {
    co_await WriteAll(*conn, Pair(5, 0xFF));
    co_return Error::New("socks5: no acceptable authentication method");
  }
  if (Error err = co_await WriteAll(*conn, Pair(5, wanted))) co_return err;
  if (config.auth) {
    auto ver = co_await conn->ReadByte();
    if (!ver) co_return ver.error();
    if (*ver != 1) co_return Errorf("excepted password request version 1, got {}", *ver);
    auto ulen = co_await conn->ReadByte();
    if (!ulen) co_return ulen.error();
    std::string user(*ulen, '\0');
    if (Error err = co_await conn->ReadFull({reinterpret_cast<uint8_t*>(user.data()), user.size()}))
      co_return err;
    auto plen = co_await conn->ReadByte();
    if (!plen) co_return plen.error();
    std::string pass(*plen, '\0');
    if (Error err = co_await conn->ReadFull({reinterpret_cast<uint8_t*>(pass.data()), pass.size()}))
      co_return err;
    if (!config.auth->Verify(user, pass)) {
      co_await WriteAll(*conn, Pair(1, 1));
      co_return Error::New("socks5: authentication failed, username=" + user);
    }
    if (Error err = co_await WriteAll(*conn, Pair(1, 0))) co_return err;
    metadata.user = user;
  }
  uint8_t req[3];
  if (Error err = co_await conn->ReadFull({req, 1})) co_return err;
  if (req[0] != 5) co_return Errorf("expected socks version 5, got {}", req[0]);
  if (Error err = co_await conn->ReadFull({req + 1, 2})) co_return err;
  auto dest = co_await ReadAddr(*conn);
  if (!dest) co_return dest.error();
  switch (req[1]) {
    case 1:
      metadata.destination = *dest;
      ClearDeadlines(*conn);
      conn->Compact();  // an idle flow keeps no handshake buffer
      handler.connection(ctx, std::make_shared<ConnectStream>(conn, 5), std::move(metadata),
                         std::move(on_close));
      co_return Error();
    case 3:
      co_return co_await HandleAssociate(ctx, conn, config, std::move(metadata), std::move(on_close),
                                         handler);
    default:
      co_await WriteAll(*conn, Socks5Reply(7, {}));
      co_return Errorf("socks5: unsupported command {}", req[1]);
  }
}

}  // namespace

asio::awaitable<Error> HandleConnection(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn,
                                        const ServerConfig& config, adapter::InboundContext metadata,
                                        adapter::OnClose on_close, const Handler& handler) {
  conn->SetDeadline(Clock::now() + kHandshakeTimeout);
  auto first = co_await conn->Peek(1);
  if (!first) co_return first.error();
  switch ((*first)[0]) {
    case 4:
      co_return co_await HandleSocks4(ctx, conn, config, std::move(metadata), std::move(on_close), handler);
    case 5:
      co_return co_await HandleSocks5(ctx, conn, config, std::move(metadata), std::move(on_close), handler);
    default:
      co_return Error::New("invalid argument");
  }
}

}  // namespace corvane::socks
