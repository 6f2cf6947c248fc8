#include "quic/socket.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace tarvo::quic {
namespace asio = boost::asio;

namespace {
constexpr int kRecvBatch = 32;
constexpr size_t kSlot = 65536;  // a GRO batch can hold many segments
// Datagrams up to this size leave their receive slot for a pooled block of
// their own size, so a queue of small datagrams does not pin 64 KiB each.
constexpr size_t kCopyBelow = 4096;
}  // namespace

struct UdpPacketSocket::Impl {
  explicit Impl(const asio::any_io_executor& ex) : socket(ex) {}
  asio::ip::udp::socket socket;
  bool gro = false;
  std::atomic<bool> gso = true;  // until the kernel refuses it once
  // The bound address, asked of the kernel until it has a port: a client
  // connection looks at it on every turn, and a bound socket never moves.
  mutable std::mutex local_mu;
  mutable Endpoint local;
  // Received datagrams not yet handed out, from ready_head on.
  std::vector<Datagram> ready;
  size_t ready_head = 0;
  // The last batch read left the socket empty: a read before waiting would
  // only find nothing again. A send since then clears it: what was sent is
  // soon answered (a bulk sender's acknowledgements), and a reader that
  // finds the answers already queued takes them on its own thread, where a
  // wait would have them completed through the scheduler, waking the other
  // thread for each batch. Sends come from any strand.
  std::atomic<bool> drained = false;
  void Sent() {
    if (drained.load(std::memory_order_relaxed)) drained.store(false, std::memory_order_relaxed);
  }
  std::array<PacketBuffer, kRecvBatch> slots;

  bool HasReady() const { return ready_head < ready.size(); }
  Datagram TakeReady() {
    Datagram d = std::move(ready[ready_head++]);
    if (ready_head == ready.size()) {
      ready.clear();
      ready_head = 0;
    }
    return d;
  }

  // Drains what the kernel holds now; false when nothing was there.
  bool Fill() {
    mmsghdr msgs[kRecvBatch];
    iovec iov[kRecvBatch];
    sockaddr_storage addrs[kRecvBatch];
    alignas(cmsghdr) char ctrl[kRecvBatch][CMSG_SPACE(sizeof(int))];
    std::memset(msgs, 0, sizeof(msgs));
    for (int i = 0; i < kRecvBatch; ++i) {
      if (slots[i].capacity() == 0) slots[i] = PacketBuffer::New(kSlot, 0);
      auto tail = slots[i].FreeTail();
      iov[i] = {tail.data(), tail.size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(addrs[i]);
      msgs[i].msg_hdr.msg_control = ctrl[i];
      msgs[i].msg_hdr.msg_controllen = sizeof(ctrl[i]);
    }
    int n = recvmmsg(socket.native_handle(), msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
    drained.store(n < kRecvBatch, std::memory_order_relaxed);
    if (n <= 0) return false;
    for (int i = 0; i < n; ++i) {
      size_t len = msgs[i].msg_len;
      size_t seg = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(c), sizeof(v));
          if (v > 0 && size_t(v) < len) seg = size_t(v);
        }
      }
      Datagram d;
      size_t alen = std::min<size_t>(msgs[i].msg_hdr.msg_namelen, d.from.capacity());
      std::memcpy(d.from.data(), &addrs[i], alen);
      d.from.resize(alen);
      d.segment = seg;
      if (len < kCopyBelow) {
        d.bytes = PacketBuffer::New(len, 0);
        d.bytes.Append(slots[i].FreeTail().first(len));
      } else {
        d.bytes = std::move(slots[i]);
        d.bytes.Extend(len);
      }
      ready.push_back(std::move(d));
    }
    return true;
  }
};

namespace {

asio::awaitable<Error> WaitReady(UdpPacketSocket::Impl& im) {
  while (!im.HasReady()) {
    if (!im.socket.is_open()) co_return Error::New("socket closed");
    // After a read that emptied the socket, go straight to the wait: what
    // came since is reported by it.
    if (!im.drained.load(std::memory_order_relaxed) && im.Fill()) break;
    im.drained.store(false, std::memory_order_relaxed);
    // The reactor re-arms the descriptor for this wait (one epoll_ctl), and
    // the kernel then reports a datagram already queued, even one whose
    // wake-up another thread's reactor took while no read was pending; a
    // peeking receive would cost two receives per wake-up instead.
    boost::system::error_code ec;
    co_await im.socket.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Errorf("receive: {}", ec.message());
  }
  co_return Error();
}

// One sendmsg without waiting: 0 or the errno of the failure.
int TrySendMessage(UdpPacketSocket::Impl& im, const msghdr& msg) {
  for (;;) {
    if (sendmsg(im.socket.native_handle(), &msg, MSG_DONTWAIT) >= 0) {
      im.Sent();
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// Sends with the syscall itself, waiting for room only when the kernel has
// none: several connections' strands send on one socket at once, and the
// syscall is what keeps their datagrams whole. 0 or the errno of the failure.
asio::awaitable<int> SendMessage(UdpPacketSocket::Impl& im, const msghdr& msg) {
  for (;;) {
    int e = TrySendMessage(im, msg);
    if (e != EAGAIN && e != EWOULDBLOCK) co_return e;
    // Wait on a descriptor of our own: it is registered afresh, so the
    // kernel reports room that appeared before the wait began. (A wait on
    // the shared socket can miss it: another thread's reactor may consume
    // the one edge while this strand has yet to queue its wait.)
    int fd = ::dup(im.socket.native_handle());
    if (fd < 0) co_return errno;
    asio::posix::stream_descriptor waiter(im.socket.get_executor(), fd);
    boost::system::error_code ec;
    co_await waiter.async_wait(asio::posix::stream_descriptor::wait_write,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return EBADF;
    if (!im.socket.is_open()) co_return EBADF;
  }
}

// The end of the run of datagrams from i that fits one segmented send: equal
// sizes, the last possibly shorter.
size_t GsoRunEnd(std::span<const std::vector<uint8_t>> datagrams, size_t i) {
  size_t seg = datagrams[i].size();
  size_t j = i + 1;
  size_t total = seg;
  while (j < datagrams.size() && datagrams[j - 1].size() == seg && datagrams[j].size() <= seg && j - i < 64 &&
         total + datagrams[j].size() <= 65000) {
    total += datagrams[j].size();
    ++j;
  }
  return j;
}

// The message of one datagram, or of a run sent segmented (GSO); iov and
// ctrl hold what it points to.
msghdr MakeMessage(std::span<const std::vector<uint8_t>> run, const Endpoint& to, iovec* iov,
                   char (&ctrl)[CMSG_SPACE(sizeof(uint16_t))]) {
  for (size_t k = 0; k < run.size(); ++k) iov[k] = {const_cast<uint8_t*>(run[k].data()), run[k].size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = socklen_t(to.size());
  msg.msg_iov = iov;
  msg.msg_iovlen = run.size();
  if (run.size() > 1) {
    std::memset(ctrl, 0, sizeof(ctrl));
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof(ctrl);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg16 = uint16_t(run[0].size());
    std::memcpy(CMSG_DATA(c), &seg16, sizeof(seg16));
  }
  return msg;
}

bool GsoUnsupported(int e) { return e == EIO || e == EINVAL || e == EOPNOTSUPP; }

Error SendError(int e) { return e ? Errorf("send: {}", std::strerror(e)) : Error(); }

}  // namespace

UdpPacketSocket::UdpPacketSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpPacketSocket::~UdpPacketSocket() = default;

namespace {

void TuneUdpSocket(UdpPacketSocket::Impl& im) {
  int one = 1;
  im.gro = setsockopt(im.socket.native_handle(), SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
  int buf = 4 << 20;
  setsockopt(im.socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  setsockopt(im.socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
}

// Datagrams go out unfragmented, so path MTU probes that are too large
// are lost instead of passing in pieces.
void Unfragmented(int fd, bool v4) {
  if (v4) {
    int probe = IP_PMTUDISC_PROBE;
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof(probe));
  } else {
    int probe6 = IPV6_PMTUDISC_PROBE;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof(probe6));
  }
}

}  // namespace

Result<std::shared_ptr<UdpPacketSocket>> UdpPacketSocket::Bind(const asio::any_io_executor& ex,
                                                               const Endpoint& local) {
  auto impl = std::make_unique<Impl>(ex);
  boost::system::error_code ec;
  impl->socket.open(local.protocol(), ec);
  if (!ec) impl->socket.bind(local, ec);
  if (ec) return Errorf("bind udp {}:{}: {}", local.address().to_string(), local.port(), ec.message());
  impl->socket.non_blocking(true, ec);
  TuneUdpSocket(*impl);
  Unfragmented(impl->socket.native_handle(), local.address().is_v4());
  return std::shared_ptr<UdpPacketSocket>(new UdpPacketSocket(std::move(impl)));
}

Error SteerByConnectionId(int fd, size_t count) {
  if (count < 2) return {};
  if (count > 255) return Error::New("steer by connection id: too many sockets");
  // The program sees the UDP payload from offset 0. A long header's
  // destination id starts at 6 (flags, version, length), a short header's
  // at 1. A datagram too short to hold the byte ends the program with 0:
  // the first socket reads it, and the listener sorts it out.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 2),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
      BPF_STMT(BPF_JMP | BPF_JA, 1),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, uint32_t(count)),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog prog{uint16_t(std::size(code)), code};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof(prog)) != 0) {
    return Errorf("steer by connection id: {}", std::strerror(errno));
  }
  return {};
}

Result<std::vector<std::shared_ptr<UdpPacketSocket>>> UdpPacketSocket::BindLanes(
    std::span<const asio::any_io_executor> executors, const Endpoint& local) {
  std::vector<std::shared_ptr<UdpPacketSocket>> out;
  if (executors.empty()) return Error::New("bind udp lanes: no executor");
  if (executors.size() == 1) {
    auto one = Bind(executors[0], local);
    if (!one) return one.error();
    out.push_back(*one);
    return out;
  }
  Endpoint at = local;
  for (const auto& ex : executors) {
    int fd = ::socket(at.address().is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Errorf("bind udp lanes: {}", std::strerror(errno));
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0 ||
        ::bind(fd, at.data(), socklen_t(at.size())) != 0) {
      int e = errno;
      ::close(fd);
      for (auto& s : out) s->Close();
      return Errorf("bind udp {}:{}: {}", at.address().to_string(), at.port(), std::strerror(e));
    }
    Unfragmented(fd, at.address().is_v4());
    auto s = Adopt(ex, fd);
    if (!s) {
      for (auto& o : out) o->Close();
      return s.error();
    }
    if (out.empty()) at = (*s)->LocalEndpoint();
    out.push_back(*s);
  }
  if (Error err = SteerByConnectionId(out[0]->impl_->socket.native_handle(), out.size())) {
    for (auto& s : out) s->Close();
    return err;
  }
  return out;
}

Result<std::shared_ptr<UdpPacketSocket>> UdpPacketSocket::Adopt(const asio::any_io_executor& ex, int fd) {
  auto impl = std::make_unique<Impl>(ex);
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("adopt udp socket: {}", std::strerror(e));
  }
  boost::system::error_code ec;
  impl->socket.assign(ss.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Errorf("adopt udp socket: {}", ec.message());
  }
  impl->socket.non_blocking(true, ec);
  TuneUdpSocket(*impl);
  return std::shared_ptr<UdpPacketSocket>(new UdpPacketSocket(std::move(impl)));
}

namespace {

// Waits until the socket holds a received datagram; false once it closed.
asio::awaitable<Error> WaitReady(UdpPacketSocket::Impl& im);

}  // namespace

asio::awaitable<Result<size_t>> UdpPacketSocket::ReceiveFrom(std::span<uint8_t> buf, Endpoint& from) {
  auto& im = *impl_;
  if (auto err = co_await WaitReady(im)) co_return err;
  // A coalesced run goes out one datagram at a time: the rest stays queued.
  Datagram& d = im.ready[im.ready_head];
  size_t len = d.segment ? std::min(d.segment, d.bytes.size()) : d.bytes.size();
  size_t n = std::min(buf.size(), len);
  std::memcpy(buf.data(), d.bytes.data(), n);
  from = d.from;
  if (len < d.bytes.size()) {
    d.bytes.Advance(len);
  } else {
    im.TakeReady();
  }
  co_return n;
}

asio::awaitable<Result<Datagram>> UdpPacketSocket::Receive() {
  auto& im = *impl_;
  if (auto err = co_await WaitReady(im)) co_return err;
  co_return im.TakeReady();
}

std::optional<Datagram> UdpPacketSocket::TryReceive() {
  auto& im = *impl_;
  if (!im.HasReady() && (im.drained.load(std::memory_order_relaxed) || !im.socket.is_open() || !im.Fill()))
    return std::nullopt;
  return im.TakeReady();
}

asio::awaitable<Result<Datagram>> PacketSocket::Receive() {
  Datagram d;
  d.bytes = PacketBuffer::New(65535, 0);
  auto n = co_await ReceiveFrom(d.bytes.FreeTail(), d.from);
  if (!n) co_return n.error();
  d.bytes.Extend(*n);
  co_return d;
}

asio::awaitable<Error> UdpPacketSocket::SendTo(std::span<const uint8_t> data, const Endpoint& to) {
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = socklen_t(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  co_return SendError(co_await SendMessage(*impl_, msg));
}

asio::awaitable<Error> PacketSocket::SendBatch(std::span<const std::vector<uint8_t>> datagrams,
                                               const Endpoint& to) {
  for (const auto& d : datagrams) {
    if (auto err = co_await SendTo(d, to)) co_return err;
  }
  co_return Error();
}

asio::awaitable<Error> UdpPacketSocket::SendBatch(std::span<const std::vector<uint8_t>> datagrams,
                                                  const Endpoint& to) {
  auto& im = *impl_;
  Error first_error;
  size_t i = 0;
  while (i < datagrams.size()) {
    size_t j = GsoRunEnd(datagrams, i);
    bool sent = false;
    if (j - i > 1 && im.gso.load(std::memory_order_relaxed)) {
      iovec iov[64];
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))];
      msghdr msg = MakeMessage(datagrams.subspan(i, j - i), to, iov, ctrl);
      int e = co_await SendMessage(im, msg);
      if (e == 0) {
        sent = true;
      } else if (GsoUnsupported(e)) {
        im.gso = false;  // no segmentation offload here; fall back for good
      } else if (e == EBADF) {
        co_return SendError(e);
      }
    }
    // One by one; a datagram the path refuses (an oversized probe) does not
    // hold back the rest.
    if (!sent) {
      for (size_t k = i; k < j; ++k) {
        auto err = co_await SendTo(datagrams[k], to);
        if (err && !first_error) first_error = err;
      }
    }
    i = j;
  }
  co_return first_error;
}

size_t UdpPacketSocket::TrySendBatch(std::span<const std::vector<uint8_t>> datagrams, const Endpoint& to) {
  auto& im = *impl_;
  size_t i = 0;
  while (i < datagrams.size()) {
    size_t j = GsoRunEnd(datagrams, i);
    if (j - i > 1 && im.gso.load(std::memory_order_relaxed)) {
      iovec iov[64];
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))];
      msghdr msg = MakeMessage(datagrams.subspan(i, j - i), to, iov, ctrl);
      int e = TrySendMessage(im, msg);
      if (e == EAGAIN || e == EWOULDBLOCK) return i;
      if (e == 0) {
        i = j;
        continue;
      }
      // One by one, as SendBatch does.
      if (GsoUnsupported(e)) im.gso = false;
    }
    for (; i < j; ++i) {
      iovec iov[1];
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))];
      msghdr msg = MakeMessage(datagrams.subspan(i, 1), to, iov, ctrl);
      int e = TrySendMessage(im, msg);
      if (e == EAGAIN || e == EWOULDBLOCK) return i;
    }
  }
  return i;
}

Endpoint UdpPacketSocket::LocalEndpoint() const {
  auto& im = *impl_;
  std::lock_guard lock(im.local_mu);
  if (im.local.port() != 0) return im.local;
  boost::system::error_code ec;
  Endpoint now = im.socket.local_endpoint(ec);
  if (!ec) im.local = now;
  return now;
}

void UdpPacketSocket::Close() {
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

}  // namespace tarvo::quic
