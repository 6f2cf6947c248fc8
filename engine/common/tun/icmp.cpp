/*
 * Carries a client's echo requests out through a connected ICMP socket and turns the answers back
 * into IP packets for the client. NewICMPForwarder opens and checks the socket, hands it to an
 * ICMPForwarder and starts that with Begin. From then on WritePacket sends on the caller's thread,
 * while the read loop, the idle handler and the closing of the socket run on one strand. The
 * closed flag and the time of the last request are atomic because both sides use them.
 */
#include "engine/common/tun/icmp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/strand.h"
#include "base/sys_error.h"
#include "engine/common/tun/packet.h"
#include "platform/net.h"
#include "platform/netns.h"

namespace corvane::tun {
namespace {

namespace asio = boost::asio;

constexpr uint8_t kEchoReply4 = 0;
constexpr uint8_t kEchoReply6 = 129;

// The read loop and a pending idle wait each hold a shared pointer to the object, so dropping the
// caller's pointer does not end the flow; Close or the idle time-out does.
class ICMPForwarder final : public adapter::DirectRouteDestination,
                            public std::enable_shared_from_this<ICMPForwarder> {
 public:
  ICMPForwarder(asio::any_io_executor executor, ICMPForwardOptions options, adapter::DirectRouteContextPtr route,
                int fd, bool raw)
      : options_(std::move(options)),
        route_(std::move(route)),
        strand_(tarvo::MakeIoStrand(executor)),
        socket_(strand_, fd),
        idle_(strand_),
        raw_(raw),
        v4_(options_.destination.Is4()) {
    // Creation counts as a request, so a flow that never gets one still ends one time-out after it
    // began.
    last_request_ = std::chrono::steady_clock::now();
  }

  // Must follow construction, not be part of it: shared_from_this() needs a shared_ptr that
  // already owns the object.
  void Begin() {
    asio::co_spawn(strand_, ReadLoop(shared_from_this()), asio::detached);
    if (options_.timeout.count() > 0) ArmIdle();
  }

  Error WritePacket(adapter::PacketBuffer packet) override {
    if (closed_) return adapter::ErrClosed();
    Malformed why;
    auto p = ParseIP(packet.Bytes(), &why);
    if (!p || !EchoRequestID(*p)) return Error::New("not an echo request");
    // Only requests move this time, replies do not. It is set before the send, so a request whose
    // send fails still keeps the flow open.
    last_request_ = std::chrono::steady_clock::now();
    // A ping socket fills in its own identifier and the checksum; a raw one
    // sends the client's message as it is, checksum included.
    ssize_t n = ::send(socket_.native_handle(), p->payload.data(), p->payload.size(), MSG_DONTWAIT);
    if (n < 0) return tarvo::SysError("send echo", errno);
    return {};
  }

  Error Close() override {
    // The exchange lets just the first of several calls post the clean-up; later ones return
    // success at once.
    if (closed_.exchange(true)) return {};
    // Closing on the strand ends the read loop's wait with an error, and that releases the loop's
    // reference.
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->idle_.cancel();
      self->socket_.close(ec);
    });
    return {};
  }

  bool IsClosed() const override { return closed_; }

 private:
  static asio::awaitable<void> ReadLoop(std::shared_ptr<ICMPForwarder> self) {
    // Large enough for the longest IPv4 packet, 65535 bytes, header included, so a raw read is not
    // cut short.
    std::vector<uint8_t> buf(65536);
    while (!self->closed_) {
      boost::system::error_code ec;
      co_await self->socket_.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // One wake-up may stand for several messages: read until recv fails, normally because the
      // socket is empty, then wait again.
      for (;;) {
        ssize_t n = ::recv(self->socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) break;
        self->Deliver(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      }
    }
  }

  // One message from the socket: the echo reply goes back to the client
  // under its own identifier; everything else is not this flow's.
  void Deliver(std::span<const uint8_t> got) {
    if (raw_ && v4_) {
      // A raw IPv4 socket hands over the IP header too.
      if (got.empty() || (got[0] >> 4) != 4) return;
      // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. Below 20, or beyond
      // what was received, the message is dropped.
      size_t ihl = static_cast<size_t>(got[0] & 0x0f) * 4;
      if (ihl < 20 || got.size() < ihl) return;
      got = got.subspan(ihl);
    }
    // From here `got` starts at the ICMP header in every case, as raw IPv6 sockets deliver no IP
    // header. Eight bytes cover the identifier and sequence number read or kept below.
    if (got.size() < 8 || got[0] != (v4_ ? kEchoReply4 : kEchoReply6) || got[1] != 0) return;
    // A raw socket sees every reply that comes from the destination.
    if (raw_ && LoadU16(&got[4]) != options_.identifier) return;
    std::vector<uint8_t> icmp(got.begin(), got.end());
    // A ping socket's reply carries the identifier the kernel chose, so the client's is put back.
    // That changes the sum: the checksum field is zeroed first, then computed over the whole
    // message, for IPv6 with the pseudo header of the reply's direction.
    StoreU16(&icmp[4], options_.identifier);
    icmp[2] = icmp[3] = 0;
    uint32_t sum = v4_ ? 0
                       : PseudoHeaderSum(options_.destination, options_.source, kProtoICMPv6,
                                         static_cast<uint32_t>(icmp.size()));
    StoreU16(&icmp[2], ChecksumFold(ChecksumAdd(icmp, sum)));
    auto packet = BuildIP(options_.destination, options_.source, v4_ ? kProtoICMP : kProtoICMPv6, icmp, 0);
    auto out = adapter::PacketBuffer::New(packet.size(), 0);
    out.Append(packet);
    route_->WritePacket(std::move(out));
  }

  // Requests do not touch the timer; it looks at the last one when it fires. With a 300 ms
  // time-out and a request at 100 ms, it fires at 300, finds 200 ms of silence and waits again
  // until 400.
  void ArmIdle() {
    auto deadline = last_request_.load() + options_.timeout;
    idle_.expires_at(std::chrono::time_point_cast<asio::steady_timer::clock_type::duration>(deadline));
    idle_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // The flag matters beside the error: a wait that had already expired when Close cancelled
      // the timer arrives here without one.
      if (ec || self->closed_) return;
      if (std::chrono::steady_clock::now() - self->last_request_.load() >= self->options_.timeout) {
        self->Close();
        return;
      }
      self->ArmIdle();
    });
  }

  // Declared before v4_, which is initialised from it once the constructor's argument has been
  // moved away.
  ICMPForwardOptions options_;
  adapter::DirectRouteContextPtr route_;
  // Must stay ahead of the socket and the timer, which are constructed on it.
  tarvo::IoStrand strand_;
  asio::posix::stream_descriptor socket_;
  asio::steady_timer idle_;
  const bool raw_;
  const bool v4_;
  std::atomic<bool> closed_{false};
  std::atomic<std::chrono::steady_clock::time_point> last_request_;
};

}  // namespace

Result<adapter::DirectRouteDestinationPtr> NewICMPForwarder(boost::asio::any_io_executor executor,
                                                            ICMPForwardOptions options,
                                                            adapter::DirectRouteContextPtr route) {
  if (!options.destination.IsValid() || !options.source.IsValid() ||
      options.destination.Is4() != options.source.Is4()) {
    return Error::New("icmp: invalid addresses");
  }
  if (!route) return Error::New("icmp: no way back to the client");
  const bool v4 = options.destination.Is4();
  const int family = v4 ? AF_INET : AF_INET6;
  const int protocol = v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  bool raw = false;
  // A socket keeps the namespace it was created in, so only the opening has to run inside it.
  auto opened = tarvo::platform::InNetworkNamespace(options.netns, [&]() -> Result<int> {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd >= 0) return fd;
    // Outside the ping group range only a raw socket can ping.
    if (errno != EACCES && errno != EPERM) return tarvo::SysError("open icmp socket", errno);
    fd = ::socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) return tarvo::SysError("open raw icmp socket", errno);
    raw = true;
    return fd;
  });
  if (!opened) return opened.error();
  int fd = *opened;
  // Until the forwarder takes the descriptor over, each failing path closes it. This step precedes
  // connect because a binding or mark set here decides the route that connect and the loop check
  // see.
  if (options.prepare) {
    if (Error err = options.prepare(fd)) {
      ::close(fd);
      return err;
    }
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    auto b = options.destination.As4();
    std::memcpy(&a->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    const auto& b = options.destination.As16();
    std::memcpy(&a->sin6_addr, b.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  // Connecting lets WritePacket send without an address and limits what is received to messages
  // from the destination.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    Error err = tarvo::SysError("connect icmp socket to " + options.destination.String(), errno);
    ::close(fd);
    return err;
  }
  // The echoes leave as the system routes this socket's sends. Where that is
  // into the adapter they came from (an address routed through it or in its
  // prefix, from a socket bound nowhere), each would come out of the adapter
  // again as a new echo to forward, and so on for ever.
  std::vector<std::string> refused = options.own_interfaces;
  // Other kinds of way back name no adapter; for them only the engine's own interfaces are
  // refused.
  if (const auto* back = dynamic_cast<const AdapterRouteContext*>(route.get());
      back && !back->adapter().empty()) {
    refused.push_back(back->adapter());
  }
  auto looped = tarvo::platform::SocketRoutesThrough(fd, options.destination, refused, options.netns);
  // A check that fails refuses the flow too, with its own error in place of ErrLoopback().
  if (!looped || *looped) {
    ::close(fd);
    return looped ? ErrLoopback() : looped.error();
  }
  auto f = std::make_shared<ICMPForwarder>(std::move(executor), std::move(options), std::move(route), fd, raw);
  f->Begin();
  return adapter::DirectRouteDestinationPtr(f);
}

}  // namespace corvane::tun
