#include "engine/common/dialer/socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>

#include "engine/common/dialer/syserr.h"

namespace corvane::dialer {
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Cancels the socket's pending operations when the context ends, from the
// socket's own executor.
template <typename Socket>
Context::Registration CancelWithContext(const ContextPtr& ctx, Socket& socket,
                                        std::shared_ptr<std::atomic<bool>>& alive) {
  alive = std::make_shared<std::atomic<bool>>(true);
  return ctx->OnDone([ex = socket.get_executor(), s = &socket,
                      weak = std::weak_ptr<std::atomic<bool>>(alive)](const Error&) {
    asio::post(ex, [s, weak] {
      if (auto a = weak.lock(); a && *a) {
        boost::system::error_code ignored;
        s->cancel(ignored);
      }
    });
  });
}

// Releases a CancelWithContext registration before the socket moves.
struct CancelGuard {
  Context::Registration reg;
  std::shared_ptr<std::atomic<bool>> alive;
  ~CancelGuard() { Release(); }
  void Release() {
    reg.Reset();
    if (alive) *alive = false;
  }
};

Context::Clock::time_point DeadlineFor(const ContextPtr& ctx, Duration timeout) {
  auto at = Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(timeout);
  if (auto d = ctx->Deadline(); d && *d < at) at = *d;
  return at;
}

template <typename Endpoint>
Endpoint ToEndpoint(const Socksaddr& dest) {
  return Endpoint(dest.addr.asio(), dest.port);
}

Error DialError(std::string_view network, const Socksaddr& dest, const Error& cause) {
  return Wrapf(cause, "dial {} {}", network, dest.String());
}

// Opens the socket for the destination's family, runs the controls and binds the
// local address.
template <typename Socket, typename Protocol>
Error Prepare(Socket& socket, const DialRecord& rec, std::string_view network, const Socksaddr& dest,
              bool tcp_options) {
  boost::system::error_code ec;
  auto proto = dest.addr.Is4() ? Protocol::v4() : Protocol::v6();
  socket.open(proto, ec);
  if (ec) return FromErrorCode(ec);
  if (auto err = rec.controls.Run(network, dest.String(), socket.native_handle())) return err;
  if (rec.local.IsValid()) {
    typename Protocol::endpoint local(rec.local.asio(), 0);
    socket.bind(local, ec);
    if (ec) return FromErrorCode(ec);
  }
  if (tcp_options) {
    if (auto err = ApplyKeepAlive(socket.native_handle(), rec.keep_alive)) return err;
  }
  socket.non_blocking(true, ec);
  return FromErrorCode(ec);
}

// Runs `op` (an operation on `socket`) until the dial deadline; the socket's
// operations are cancelled when the deadline passes first. A context that ends
// first gives its error.
template <typename Socket, typename Op>
Awaitable<Error> WithDeadline(const ContextPtr& ctx, Context::Clock::time_point deadline, Socket& socket,
                              Op op) {
  struct Shared {
    bool finished = false;
    bool timed_out = false;
  };
  auto shared = std::make_shared<Shared>();
  asio::steady_timer timer(socket.get_executor(), deadline);
  timer.async_wait([shared, s = &socket](boost::system::error_code ec) {
    if (ec || shared->finished) return;
    shared->timed_out = true;
    boost::system::error_code ignored;
    s->cancel(ignored);
  });
  auto [ec] = co_await op();
  shared->finished = true;
  timer.cancel();
  if (shared->timed_out) co_return ErrTimeout();
  if (ec == asio::error::operation_aborted && ctx->Done()) co_return ctx->Err();
  co_return FromErrorCode(ec);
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
  CancelGuard guard;
  guard.reg = CancelWithContext(ctx, socket, guard.alive);
  auto ep = ToEndpoint<tcp::endpoint>(dest);
  auto err = co_await WithDeadline(ctx, DeadlineFor(ctx, rec.timeout), socket,
                                   [&] { return socket.async_connect(ep, kTuple); });
  guard.Release();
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
  auto deadline = DeadlineFor(ctx, rec.timeout);
  CancelGuard guard;
  guard.reg = CancelWithContext(ctx, socket, guard.alive);

  size_t sent = 0;
  ssize_t n = ::sendto(socket.native_handle(), data.data(), data.size(), MSG_FASTOPEN | MSG_NOSIGNAL,
                       ep.data(), static_cast<socklen_t>(ep.size()));
  if (n >= 0) {
    sent = static_cast<size_t>(n);
  } else if (errno == EOPNOTSUPP) {
    // Fast Open is off on this host: connect the ordinary way.
    if (auto err =
            co_await WithDeadline(ctx, deadline, socket, [&] { return socket.async_connect(ep, kTuple); })) {
      co_return DialError(network, dest, err);
    }
  } else if (errno != EINPROGRESS) {
    co_return DialError(network, dest, ErrnoError(errno));
  }
  if (sent < data.size()) {
    // The handshake is still running (no cookie yet, or a partial send): wait
    // for it, then send the rest as ordinary data.
    auto err = co_await WithDeadline(ctx, deadline, socket,
                                     [&] { return socket.async_wait(tcp::socket::wait_write, kTuple); });
    if (!err) {
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      err = ErrnoError(soerr);
    }
    if (!err) {
      auto rest = asio::buffer(static_cast<const char*>(data.data()) + sent, data.size() - sent);
      auto [ec, written] = co_await asio::async_write(socket, rest, kTuple);
      (void)written;
      err = FromErrorCode(ec);
    }
    if (err) co_return DialError(network, dest, err);
  }
  guard.Release();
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
                            std::string_view network, const IPAddr& local, std::string_view address) {
  UdpSocket socket(ex);
  boost::system::error_code ec;
  bool v4 = network == "udp4" || (network == "udp" && local.Is4());
  socket.open(v4 ? udp::v4() : udp::v6(), ec);
  if (ec) return Wrapf(FromErrorCode(ec), "listen {}", network);
  if (!v4 && network == "udp") {
    socket.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
  }
  std::string net(network);
  if (auto err = controls.Run(net, address, socket.native_handle())) return Wrapf(err, "listen {}", network);
  udp::endpoint ep(
      v4 ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address(asio::ip::address_v6::any()),
      0);
  if (local.IsValid()) ep = udp::endpoint(local.asio(), 0);
  socket.bind(ep, ec);
  if (ec) return Wrapf(FromErrorCode(ec), "listen {}", network);
  return socket;
}

}  // namespace corvane::dialer
