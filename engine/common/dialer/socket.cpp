#include "engine/common/dialer/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <mutex>

#include "base/timer_queue.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/dialer/syserr.h"
#include "engine/constant/misc.h"
#include "platform/net.h"
#include "platform/netns.h"

namespace corvane::dialer {
namespace asio = boost::asio;
using adapter::FromErrorCode;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Ends the connection attempt of a dial when its deadline passes or its
// context ends. Both happen on other threads (the process's timer queue, the
// canceller), so they abort the attempt in the kernel (shutdown) instead of
// touching the Asio socket: that wakes the pending wait for writability
// whether or not it has started, and leaves the descriptor to the dial. The
// dial checks the flags once the wait is over.
struct Watch {
  int fd = -1;
  std::atomic<bool> timed_out{false};
  std::atomic<bool> canceled{false};
  std::mutex mu;
  bool attached = true;  // guarded by mu: once false, the descriptor is the dial's alone
  uint64_t deadline_call = 0;

  void Abort(std::atomic<bool>& why) {
    std::lock_guard lock(mu);
    if (!attached) return;
    why = true;
    ::shutdown(fd, SHUT_RDWR);
  }
};

// One dial's watch: its deadline and its context's end.
class DialWatch {
 public:
  DialWatch(const ContextPtr& ctx, int fd, Context::Clock::time_point deadline)
      : watch_(std::make_shared<Watch>()) {
    watch_->fd = fd;
    if (deadline != Context::Clock::time_point::max()) {
      watch_->deadline_call =
          tarvo::TimerQueue::Global().Schedule(deadline, [w = watch_] { w->Abort(w->timed_out); });
    }
    // Runs at once when the context is already done.
    registration_ = ctx->OnDone([w = watch_](const Error&) { w->Abort(w->canceled); });
  }
  ~DialWatch() { Release(); }
  DialWatch(const DialWatch&) = delete;
  DialWatch& operator=(const DialWatch&) = delete;

  // Before the socket moves or closes; the flags are final afterwards.
  void Release() {
    if (released_) return;
    released_ = true;
    DropDeadline();
    {
      std::lock_guard lock(watch_->mu);
      watch_->attached = false;
    }
    registration_.Reset();
  }
  // Stops the deadline only; the context may still end the dial.
  void DropDeadline() {
    if (watch_->deadline_call == 0) return;
    tarvo::TimerQueue::Global().Cancel(watch_->deadline_call);
    watch_->deadline_call = 0;
  }

  // The error that ended the dial early, if any: a time-out wins over the
  // context, and either wins over what the socket reported since its
  // connection attempt was aborted.
  Error Ended(const ContextPtr& ctx) const {
    if (watch_->timed_out) return ErrTimeout();
    if (watch_->canceled) return ctx->Err();
    return {};
  }

 private:
  std::shared_ptr<Watch> watch_;
  Context::Registration registration_;
  bool released_ = false;
};

Context::Clock::time_point DeadlineFor(const ContextPtr& ctx, Duration timeout) {
  auto at = Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(timeout);
  if (auto d = ctx->Deadline(); d && *d < at) at = *d;
  return at;
}

template <typename Endpoint>
Endpoint ToEndpoint(const Socksaddr& dest) {
  return Endpoint(ToAsio(dest.addr), dest.port);
}

Error DialError(std::string_view network, const Socksaddr& dest, const Error& cause) {
  return Wrapf(cause, "dial {} {}", network, dest.String());
}

// Opens the socket, inside the namespace when one is named: only its making has
// to happen there, the socket keeps the namespace wherever it is used later.
template <typename Socket, typename Protocol>
Error OpenIn(Socket& socket, const Protocol& proto, const std::string& netns) {
  boost::system::error_code ec;
  if (netns.empty()) {
    socket.open(proto, ec);
    return FromErrorCode(ec);
  }
  auto fd = tarvo::platform::InNetworkNamespace(netns, [&]() -> Result<int> {
    int made = ::socket(proto.family(), proto.type() | SOCK_CLOEXEC, proto.protocol());
    if (made < 0) return SysError("socket", errno);
    return made;
  });
  if (!fd) return fd.error();
  socket.assign(proto, *fd, ec);
  if (ec) ::close(*fd);
  return FromErrorCode(ec);
}

// Opens the socket for the destination's family, runs the controls and binds the
// local address.
template <typename Socket, typename Protocol>
Error Prepare(Socket& socket, const DialRecord& rec, std::string_view network, const Socksaddr& dest,
              bool tcp_options) {
  boost::system::error_code ec;
  auto proto = dest.addr.Is4() ? Protocol::v4() : Protocol::v6();
  if (auto err = OpenIn(socket, proto, rec.netns)) return err;
  if (!rec.controls.empty()) {
    if (auto err = rec.controls.Run(network, dest.String(), socket.native_handle())) return err;
  }
  if (rec.local.IsValid()) {
    typename Protocol::endpoint local(ToAsio(rec.local), 0);
    socket.bind(local, ec);
    if (ec) return FromErrorCode(ec);
  }
  if (rec.own_interfaces) {
    if (Error err = RefuseRouteIntoOwnAdapters(socket.native_handle(), dest.addr, rec.own_interfaces(), rec.netns))
      return err;
  }
  if (tcp_options) {
    if (auto err = ApplyKeepAlive(socket.native_handle(), rec.keep_alive, true)) return err;
    // A game's small writes leave at once rather than wait to be coalesced.
    const int one = 1;
    if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
      return SysError(errno);
  }
  socket.non_blocking(true, ec);
  return FromErrorCode(ec);
}

// Starts a connect on the non-blocking socket; `pending` tells whether it has
// to be waited for. The wait (inline in the dials, which saves a coroutine
// frame per dial) is for writability, which a connecting TCP socket only
// reports once connected or failed; SocketError then tells which.
Error StartConnect(int fd, const tcp::endpoint& ep, bool& pending) {
  pending = false;
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) return {};
  // An interrupted connect goes on in the background like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return SysError(errno);
  pending = true;
  return {};
}

Error SocketError(int fd) {
  int soerr = 0;
  socklen_t len = sizeof(soerr);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  return soerr == 0 ? Error() : SysError(soerr);
}

}  // namespace

std::string FamilyNetwork(std::string_view base, const IPAddr& addr) {
  return std::string(base) + (addr.Is4() ? "4" : "6");
}

Awaitable<Result<TcpSocket>> DialTCP(ContextPtr ctx, DialRecord rec, Socksaddr dest,
                                     asio::any_io_executor ex) {
  auto network = FamilyNetwork("tcp", dest.addr);
  if (ctx->Done()) co_return DialError(network, dest, ctx->Err());
  if (!ex) ex = co_await asio::this_coro::executor;
  TcpSocket socket(ex);
  if (auto err = Prepare<TcpSocket, tcp>(socket, rec, network, dest, true)) {
    co_return DialError(network, dest, err);
  }
  DialWatch watch(ctx, socket.native_handle(), DeadlineFor(ctx, rec.timeout));
  bool pending = false;
  auto err = StartConnect(socket.native_handle(), ToEndpoint<tcp::endpoint>(dest), pending);
  // An abort that came before the attempt started had nothing to stop.
  if (!err && pending && !(err = watch.Ended(ctx))) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
    err = ec ? FromErrorCode(ec) : SocketError(socket.native_handle());
  }
  watch.Release();
  if (auto ended = watch.Ended(ctx)) err = ended;
  if (err) co_return DialError(network, dest, err);
  co_return std::move(socket);
}

Awaitable<Result<TcpSocket>> DialTCPFastOpen(ContextPtr ctx, DialRecord rec, Socksaddr dest,
                                             asio::const_buffer data) {
  if (data.size() == 0) co_return co_await DialTCP(ctx, rec, dest);
  auto network = FamilyNetwork("tcp", dest.addr);
  if (ctx->Done()) co_return DialError(network, dest, ctx->Err());
  TcpSocket socket(co_await asio::this_coro::executor);
  if (auto err = Prepare<TcpSocket, tcp>(socket, rec, network, dest, true)) {
    co_return DialError(network, dest, err);
  }
  auto ep = ToEndpoint<tcp::endpoint>(dest);
  DialWatch watch(ctx, socket.native_handle(), DeadlineFor(ctx, rec.timeout));

  Error err;
  size_t sent = 0;
  ssize_t n = ::sendto(socket.native_handle(), data.data(), data.size(), MSG_FASTOPEN | MSG_NOSIGNAL,
                       ep.data(), static_cast<socklen_t>(ep.size()));
  if (n >= 0) {
    sent = static_cast<size_t>(n);
  } else if (errno == EOPNOTSUPP) {
    // Fast Open is off on this host: connect the ordinary way (waited for below).
    bool pending = false;
    err = StartConnect(socket.native_handle(), ep, pending);
  } else if (errno != EINPROGRESS) {
    err = SysError(errno);
  }
  if (!err && sent < data.size()) {
    // The handshake may still be running (no cookie yet, or a partial send):
    // wait for it, then send the rest as ordinary data, to which the connect
    // time-out no longer applies.
    if (!(err = watch.Ended(ctx))) {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
      err = ec ? FromErrorCode(ec) : SocketError(socket.native_handle());
    }
    if (!err && !(err = watch.Ended(ctx))) {
      watch.DropDeadline();
      auto rest = asio::buffer(static_cast<const char*>(data.data()) + sent, data.size() - sent);
      auto [ec, written] = co_await asio::async_write(socket, rest, kTuple);
      (void)written;
      err = FromErrorCode(ec);
    }
  }
  watch.Release();
  if (auto ended = watch.Ended(ctx)) err = ended;
  if (err) co_return DialError(network, dest, err);
  co_return std::move(socket);
}

Awaitable<Result<UdpSocket>> DialUDP(ContextPtr ctx, DialRecord rec, Socksaddr dest) {
  auto network = FamilyNetwork("udp", dest.addr);
  if (ctx->Done()) co_return DialError(network, dest, ctx->Err());
  UdpSocket socket(co_await asio::this_coro::executor);
  if (auto err = Prepare<UdpSocket, udp>(socket, rec, network, dest, false)) {
    co_return DialError(network, dest, err);
  }
  boost::system::error_code ec;
  socket.connect(ToEndpoint<udp::endpoint>(dest), ec);
  if (ec) co_return DialError(network, dest, FromErrorCode(ec));
  co_return std::move(socket);
}

Result<UdpSocket> ListenUDP(const asio::any_io_executor& ex, const ControlChain& controls,
                            std::string_view network, const IPAddr& local, std::string_view address,
                            const std::string& netns) {
  UdpSocket socket(ex);
  boost::system::error_code ec;
  bool v4 = network == "udp4" || (network == "udp" && local.Is4());
  if (auto err = OpenIn(socket, v4 ? udp::v4() : udp::v6(), netns)) return Wrapf(err, "listen {}", network);
  if (!v4 && network == "udp") {
    socket.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
  }
  std::string net(network);
  if (auto err = controls.Run(net, address, socket.native_handle())) return Wrapf(err, "listen {}", network);
  udp::endpoint ep(
      v4 ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address(asio::ip::address_v6::any()),
      0);
  if (local.IsValid()) ep = udp::endpoint(ToAsio(local), 0);
  socket.bind(ep, ec);
  if (ec) return Wrapf(FromErrorCode(ec), "listen {}", network);
  return socket;
}

Error RefuseRouteIntoOwnAdapters(int fd, const IPAddr& dest, const std::vector<std::string>& own,
                                 const std::string& netns) {
  if (!dest.IsValid()) return {};
  auto looped = tarvo::platform::SocketRoutesThrough(fd, dest, own, netns);
  return looped && *looped ? constant::ErrLoopback() : Error();
}

}  // namespace corvane::dialer
