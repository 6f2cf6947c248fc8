/*
 * Opens TCP and UDP listening sockets with the configured options and carries traffic between them
 * and the inbound's handlers. Start binds the sockets and spawns coroutines on their strands:
 * AcceptLoop hands over connections, ReceiveLoop hands over datagrams, and SendLoop writes the
 * replies that WritePacket queues. Close sets shutdown_ before it closes the sockets, which ends
 * the loops quietly, and the end of ReceiveLoop closes the reply queue and so ends SendLoop. The
 * ListenTCPSocket and ListenUDPSocket family instead returns plain descriptors that the caller
 * owns. The first functions spread work over the lanes registered in the context.
 */
#include "engine/common/listener/listener.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "base/event_loops.h"
#include "base/strand.h"
#include "engine/adapter/service_map.h"
#include "engine/common/settings/system_proxy.h"
#include "engine/constant/timeout.h"
#include "engine/log/id.h"
#include "platform/netns.h"
#include "platform/transparent.h"

namespace corvane::listener {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

Result<asio::any_io_executor> ExecutorFromContext(const ContextPtr& ctx) {
  auto io = adapter::LookupService<asio::io_context>(ctx);
  if (!io) return Error::New("no io_context registered in the context");
  return asio::any_io_executor(io->get_executor());
}

std::vector<asio::any_io_executor> LanesFromContext(const ContextPtr& ctx) {
  auto lanes = adapter::LookupService<IoLanes>(ctx);
  if (!lanes) return {};
  return lanes->executors;
}

void RegisterLanes(const ContextPtr& ctx, std::vector<asio::any_io_executor> executors) {
  // What runs on a lane may hand work that can go on beside it to the
  // engine's threads.
  if (auto pool = ExecutorFromContext(ctx)) {
    // Runs before the executors are moved away below. Without an io_context in the context this
    // step is skipped and the lanes are registered all the same.
    for (const auto& lane : executors) tarvo::SetBeside(asio::query(lane, asio::execution::context), *pool);
  }
  auto lanes = std::make_shared<IoLanes>();
  lanes->executors = std::move(executors);
  adapter::RegisterService<IoLanes>(ctx, std::move(lanes));
}

asio::any_io_executor NextLane(const ContextPtr& ctx, const asio::any_io_executor& fallback) {
  auto lanes = adapter::LookupService<IoLanes>(ctx);
  if (!lanes || lanes->executors.empty()) return fallback;
  // Turns are shared by every inbound: what spreads the load is the count
  // of associations and adapters per lane, whichever inbound opened them.
  static std::atomic<size_t> next{0};
  // With three lanes the turns go 0, 1, 2, 0. Relaxed order is enough because the counter only
  // picks an index and publishes no other data.
  size_t i = next.fetch_add(1, std::memory_order_relaxed) % lanes->executors.size();
  return lanes->executors[i];
}

asio::any_io_executor ExchangeStrand(const ContextPtr& ctx, const asio::any_io_executor& fallback) {
  // The strand keeps the handlers of one exchange from running at the same time, even where the
  // fallback executor is served by several threads.
  return tarvo::MakeStrand(NextLane(ctx, fallback));
}

namespace {

// Reads errno, so it must be called right after the failed call, before anything else can
// overwrite it.
Error Errno(const char* what) { return Wrap(Error::New(std::strerror(errno)), what); }

// Owns a descriptor until Release, so an early return in OpenSocket closes the socket. The
// returned error is built before the destructor runs, so close cannot disturb the errno it
// reports.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

// Errors after which the acceptor itself is still usable, such as a peer that left the queue early
// or a shortage of descriptors. The category is checked as well because the same number means
// something else in another category.
bool IsTemporaryAccept(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// Closing a socket aborts the operation pending on it; an operation begun after the close finds a
// bad descriptor instead. Both can be the result of Close.
bool IsClosedError(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// An IPv6 socket that also takes IPv4 reports those peers as IPv4-mapped addresses. Unmapping
// gives handlers and logs the plain IPv4 form; SendLoop maps it again for replies.
Socksaddr UnmapAddr(Socksaddr a) {
  a.addr = a.addr.Unmap();
  return a;
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(Options options) {
  auto ex = ExecutorFromContext(options.ctx);
  if (!ex) return ex.error();
  // The object has to live in a shared_ptr, since Start and the loops call shared_from_this.
  return std::shared_ptr<Listener>(new Listener(std::move(options), *ex));
}

Listener::Listener(Options options, asio::any_io_executor executor)
    : opts_(std::move(options)),
      executor_(std::move(executor)),
      packet_outbound_(executor_, kPacketQueueSize) {}

Listener::~Listener() {
  // The loops hold the listener while they run, so nothing else uses the
  // sockets now: close them here rather than through a strand that may be gone.
  shutdown_ = true;
  boost::system::error_code ec;
  if (tcp_listener_) tcp_listener_->close(ec);
  if (udp_conn_) udp_conn_->close(ec);
}

Socksaddr Listener::BindAddress() const {
  // Without a configured address the listener binds to loopback only, not to all interfaces.
  IPAddr ip = opts_.listen.listen.IsValid() ? opts_.listen.listen : *IPAddr::Parse("127.0.0.1");
  return Socksaddr(ip, opts_.listen.listen_port);
}

Result<int> Listener::OpenSocket(bool stream, const Socksaddr& bind, bool keep_options, bool reuse,
                                 bool for_listen, bool transparent, bool share_port) {
  const auto& lo = opts_.listen;
  // A socket belongs to the network namespace in which it was created, so creating, setting up and
  // binding it all happen inside this call.
  return tarvo::platform::InNetworkNamespace(lo.netns, [&]() -> Result<int> {
    int family = bind.addr.Is4() ? AF_INET : AF_INET6;
    Fd s;
    s.fd = ::socket(family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd < 0) return Errno("socket");
    int one = 1;
    if (!lo.bind_interface.empty()) {
      if (::setsockopt(s.fd, SOL_SOCKET, SO_BINDTODEVICE, lo.bind_interface.data(),
                       lo.bind_interface.size()) != 0)
        return Errno("bind to interface");
    }
    if (lo.routing_mark.value != 0) {
      uint32_t mark = lo.routing_mark.value;
      if (::setsockopt(s.fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) return Errno("set routing mark");
    }
    // A TCP listener always takes its port back over connections of an
    // earlier run still in TIME_WAIT (an engine stopped and started again
    // would otherwise fail for a minute); it never shares a port that is
    // listened on. The option decides it for the rest.
    const bool reuse_time_wait = stream && for_listen;
    if ((reuse || reuse_time_wait) && ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
      return Errno("reuse addr");
    // Linux lets sockets share a port only if each of them set this option before its bind, so the
    // first socket of a group needs it as much as the later ones.
    if (share_port && ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0)
      return Errno("reuse port");
    if (stream && keep_options) {
      if (!lo.disable_tcp_keep_alive) {
        // A time of zero or less selects the built-in default. The kernel takes these values in
        // whole seconds and refuses 0, hence the conversion. The results of the keep-alive calls
        // are ignored, so a listener still starts where they fail.
        int idle = static_cast<int>(WholeSecondsAtLeastOne(lo.tcp_keep_alive.count() > 0
                                                               ? lo.tcp_keep_alive
                                                               : Duration(constant::TCPKeepAliveInitial))
                                        .count());
        int intvl = static_cast<int>(WholeSecondsAtLeastOne(lo.tcp_keep_alive_interval.count() > 0
                                                                ? lo.tcp_keep_alive_interval
                                                                : Duration(constant::TCPKeepAliveInterval))
                                         .count());
        // Accepted sockets inherit these.
        ::setsockopt(s.fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
        ::setsockopt(s.fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
        ::setsockopt(s.fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl));
      }
      if (lo.tcp_fast_open) {
        // On a listening socket this option takes the length of the queue of fast-open requests
        // whose handshake is not yet complete. A failure here ends the start, unlike one of the
        // keep-alive calls, because the option was asked for explicitly.
        int qlen = 256;
        if (::setsockopt(s.fd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof(qlen)) != 0)
          return Errno("tcp fast open");
      }
    }
    if (!stream && keep_options) {
      bool frag = lo.udp_fragment.value_or(lo.udp_fragment_default);
      if (!frag) {
        // Sets the don't-fragment behaviour: a datagram larger than the path allows fails to send
        // instead of being split. An IPv6 socket gets both options, as it may also carry IPv4
        // traffic.
        int v = IP_PMTUDISC_DO;
        ::setsockopt(s.fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof(v));
        if (family == AF_INET6) {
          int v6 = IPV6_PMTUDISC_DO;
          ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof(v6));
        }
      }
    }
    if (transparent) {
      // An IPv6 socket on the unspecified address also takes IPv4 traffic,
      // whose original destination comes only with the IPv4 options.
      bool v4 = family == AF_INET || bind.addr.IsUnspecified() || bind.addr.Is4In6();
      // Has to come before bind, because only a transparent socket may bind to an address that is
      // not local to the host.
      if (Error err = tarvo::platform::SetTransparent(s.fd, v4, family == AF_INET6, !stream && keep_options))
        return err;
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!ToSockaddr(bind, family, ss, len)) return Error::New("listen: no address to bind to");
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
      return Errno(stream ? "listen tcp" : "listen udp");
    // Only TCP listeners pass for_listen; a UDP socket receives as soon as it is bound.
    if (for_listen && ::listen(s.fd, SOMAXCONN) != 0) return Errno("listen tcp");
    // Takes the descriptor out of the guard; from here on the caller has to close it.
    return s.Release();
  });
}

Error Listener::ListenTCP() {
  if (opts_.listen.proxy_protocol || opts_.listen.proxy_protocol_accept_no_header)
    return Error::New("Proxy Protocol is deprecated and removed in Corvane 1.6.0");
  Socksaddr bind = BindAddress();
  // Port 0 is allowed and lets the system choose; TCPAddr then tells the port in use.
  auto fd = OpenSocket(true, bind, true, opts_.listen.reuse_addr, true, opts_.tproxy);
  if (!fd) return fd.error();
  auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(executor_));
  boost::system::error_code ec;
  acceptor->assign(bind.addr.Is4() ? tcp::v4() : tcp::v6(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return adapter::FromErrorCode(ec);
  }
  {
    std::lock_guard lock(mu_);
    tcp_listener_ = std::move(acceptor);
  }
  // TCPAddr locks mu_ itself, so this call stays outside the block above.
  opts_.logger->Info("tcp server started at ", TCPAddr());
  return Error();
}

// The descriptor belongs to the caller: the listener keeps no record of it, so neither Close nor
// the destructor closes it, and no accept loop runs on it.
Result<int> Listener::ListenTCPSocket() {
  if (opts_.listen.proxy_protocol || opts_.listen.proxy_protocol_accept_no_header)
    return Error::New("Proxy Protocol is deprecated and removed in Corvane 1.6.0");
  Socksaddr bind = BindAddress();
  auto fd = OpenSocket(true, bind, true, opts_.listen.reuse_addr, true, opts_.tproxy);
  if (!fd) return fd.error();
  Socksaddr local = bind;
  tcp::endpoint ep;
  // getsockname reads the length as the room available and writes back the size used, which resize
  // then applies. If the call fails, the log shows the configured address.
  socklen_t len = socklen_t(ep.capacity());
  if (::getsockname(*fd, ep.data(), &len) == 0) {
    ep.resize(len);
    local = UnmapAddr(adapter::FromEndpoint(ep));
  }
  opts_.logger->Info("tcp server started at ", local);
  return *fd;
}

Error Listener::ListenUDP() {
  Socksaddr bind = BindAddress();
  auto fd = OpenSocket(false, bind, true, opts_.listen.reuse_addr, false, opts_.tproxy);
  if (!fd) return fd.error();
  auto sock = std::make_unique<udp::socket>(asio::make_strand(executor_));
  boost::system::error_code ec;
  sock->assign(bind.addr.Is4() ? udp::v4() : udp::v6(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return adapter::FromErrorCode(ec);
  }
  {
    std::lock_guard lock(mu_);
    udp_conn_ = std::move(sock);
    // Keeps the address that was asked for; UDPLocalAddr reports the one the system bound.
    udp_addr_ = bind;
  }
  opts_.logger->Info("udp server started at ", UDPLocalAddr());
  return Error();
}

Result<int> Listener::ListenUDPSocket() {
  auto fds = ListenUDPSockets(1);
  // front is valid because ListenUDPSockets opens at least one socket, even for a count of 0.
  if (!fds) return fds.error();
  return fds->front();
}

// Opens n sockets on one address and port and hands all of them to the caller. With port 0 and n =
// 4 the first bind gets a port from the system, say 40000, and the other three bind to 40000.
// Either all sockets are returned or, after a failure, those already open are closed.
Result<std::vector<int>> Listener::ListenUDPSockets(size_t n) {
  Socksaddr bind = BindAddress();
  Socksaddr at = bind;
  Socksaddr local = bind;
  std::vector<int> fds;
  for (size_t i = 0; i < std::max<size_t>(n, 1); ++i) {
    auto fd = OpenSocket(false, at, true, opts_.listen.reuse_addr, false, false, n > 1);
    if (!fd) {
      for (int f : fds) ::close(f);
      return fd.error();
    }
    fds.push_back(*fd);
    // Only the first socket has to be asked for its address, as the rest reuse its port.
    if (i > 0) continue;
    udp::endpoint ep;
    socklen_t len = socklen_t(ep.capacity());
    if (::getsockname(*fd, ep.data(), &len) == 0) {
      ep.resize(len);
      local = UnmapAddr(adapter::FromEndpoint(ep));
      // The others join the port the first was given.
      at.port = ep.port();
    }
  }
  {
    std::lock_guard lock(mu_);
    udp_addr_ = bind;
  }
  opts_.logger->Info("udp server started at ", local);
  return fds;
}

// Returns an empty address when there is no acceptor or it has been closed.
Socksaddr Listener::TCPAddr() const {
  std::lock_guard lock(mu_);
  boost::system::error_code ec;
  if (!tcp_listener_) return {};
  auto ep = tcp_listener_->local_endpoint(ec);
  return ec ? Socksaddr() : UnmapAddr(adapter::FromEndpoint(ep));
}

Socksaddr Listener::UDPLocalAddr() const {
  std::lock_guard lock(mu_);
  boost::system::error_code ec;
  if (!udp_conn_) return {};
  auto ep = udp_conn_->local_endpoint(ec);
  return ec ? Socksaddr() : UnmapAddr(adapter::FromEndpoint(ep));
}

// The steps run in the order TCP, UDP, system proxy, and the first error ends them. What an
// earlier step started keeps running until Close.
Error Listener::Start() {
  auto has = [&](const char* n) {
    return std::find(opts_.network.begin(), opts_.network.end(), n) != opts_.network.end();
  };
  auto self = shared_from_this();
  if (has("tcp")) {
    if (Error err = ListenTCP()) return err;
    asio::co_spawn(tcp_listener_->get_executor(), AcceptLoop(), asio::detached);
  }
  if (has("udp")) {
    if (Error err = ListenUDP()) return err;
    asio::co_spawn(udp_conn_->get_executor(), ReceiveLoop(), asio::detached);
    if (!opts_.disable_packet_output) asio::co_spawn(udp_conn_->get_executor(), SendLoop(), asio::detached);
  }
  if (opts_.set_system_proxy) {
    // The configured host, not the bound one: an unspecified address is
    // reached at 127.0.0.1, and the port is the one the system picked.
    Socksaddr server = TCPAddr();
    server.addr = opts_.listen.listen.IsValid() ? opts_.listen.listen : *IPAddr::Parse("0.0.0.0");
    auto proxy = settings::NewSystemProxy(server, opts_.system_proxy_socks);
    if (!proxy) return Wrap(proxy.error(), "set system proxy");
    if (Error err = (*proxy)->Enable()) return Wrap(err, "set system proxy");
    // The proxy is stored only after Enable succeeded, so Close does not undo a setting that was
    // not made.
    std::lock_guard lock(mu_);
    system_proxy_ = std::move(*proxy);
  }
  return Error();
}

namespace {

// Runs fn on the strand behind `executor` and waits (bounded) for it. Called
// from the strand itself (a packet handler runs on the UDP socket's) it runs
// at once instead of waiting on itself.
void RunOnStrand(const asio::any_io_executor& executor, std::function<boost::system::error_code()> fn,
                 std::vector<Error>& errs) {
  // Waiting here would block the very strand that has to run fn, and the wait could end only by
  // its time limit.
  if (tarvo::RunningInStrandOf(executor)) {
    if (auto ec = fn()) errs.push_back(adapter::FromErrorCode(ec));
    return;
  }
  // Shared: a close that outlives the wait must not write to a dead frame.
  auto done = std::make_shared<std::promise<boost::system::error_code>>();
  auto fut = done->get_future();
  asio::post(executor, [fn = std::move(fn), done] { done->set_value(fn()); });
  if (fut.wait_for(5s) == std::future_status::ready) {
    if (auto ec = fut.get()) errs.push_back(adapter::FromErrorCode(ec));
  }
}

}  // namespace

// Sockets already closed are skipped, so a second Close does nothing here. Errors are collected
// rather than returned, so a failing acceptor does not keep the UDP socket open.
void Listener::CloseSockets(std::vector<Error>& errs) {
  std::lock_guard lock(mu_);
  if (tcp_listener_ && tcp_listener_->is_open()) {
    auto* acc = tcp_listener_.get();
    // On the acceptor's strand, so a pending accept ends cleanly.
    RunOnStrand(
        acc->get_executor(),
        [acc] {
          boost::system::error_code ec;
          acc->close(ec);
          return ec;
        },
        errs);
  }
  if (udp_conn_ && udp_conn_->is_open()) {
    auto* sock = udp_conn_.get();
    // The receive loop then ends, and closes the reply queue behind it.
    RunOnStrand(
        sock->get_executor(),
        [sock] {
          boost::system::error_code ec;
          sock->close(ec);
          return ec;
        },
        errs);
  }
}

Error Listener::Close() {
  // Set before any socket is closed: the loops read it when their pending operation is aborted,
  // and would otherwise log an ordinary stop as an error.
  shutdown_ = true;
  std::vector<Error> errs;
  std::shared_ptr<settings::SystemProxy> proxy;
  {
    std::lock_guard lock(mu_);
    // Moving the proxy out under the lock means only one caller of Close disables it, and Disable
    // itself runs without the lock.
    proxy = std::move(system_proxy_);
  }
  // Disabled ahead of the sockets, so that the system stops sending programs to this port before
  // it stops answering.
  if (proxy && proxy->IsEnabled()) {
    if (Error err = proxy->Disable()) errs.push_back(err);
  }
  CloseSockets(errs);
  return Join(errs);
}

asio::awaitable<void> Listener::AcceptLoop() {
  auto self = shared_from_this();
  auto backoff = 5ms;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    boost::system::error_code ec;
    // Each connection gets a strand of its own, so its work does not wait for the accept loop or
    // for other connections.
    tcp::socket sock = co_await tcp_listener_->async_accept(asio::make_strand(executor_),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (shutdown_ && IsClosedError(ec)) co_return;
      if (IsTemporaryAccept(ec) && !shutdown_) {
        opts_.logger->Error(adapter::FromErrorCode(ec));
        // Out of descriptors or memory: retrying at once would only spin.
        timer.expires_after(backoff);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // The waits go 5, 10, 20 and so on to 640 ms and then stay at 1 s. The next accepted
        // connection sets them back to 5 ms.
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
        continue;
      }
      boost::system::error_code ignore;
      tcp_listener_->close(ignore);
      opts_.logger->Error("tcp listener closed: ", adapter::FromErrorCode(ec));
      co_return;
    }
    backoff = 5ms;
    auto handler = opts_.conn_handler.lock();
    // The handler is held weakly. If it is gone, the socket closes as it leaves scope and the loop
    // goes on.
    if (!handler) continue;
    // As on dialed connections: small writes leave at once.
    boost::system::error_code no_delay_ec;
    sock.set_option(tcp::no_delay(true), no_delay_ec);
    adapter::InboundContext metadata;
    metadata.inbound_detour = opts_.listen.detour;
    boost::system::error_code e1, e2;
    auto remote = sock.remote_endpoint(e1);
    auto local = sock.local_endpoint(e2);
    // A peer may disconnect between the accept and these calls; such a connection is dropped
    // without an entry in the log.
    if (e1 || e2) continue;
    metadata.source = UnmapAddr(adapter::FromEndpoint(remote));
    // The local end of an accepted connection. With transparent proxying it is the address the
    // client wanted to reach, not the one the listener is bound to.
    metadata.origin_destination = UnmapAddr(adapter::FromEndpoint(local));
    auto ctx = log::ContextWithNewID(opts_.ctx);
    opts_.logger->InfoContext(ctx, "inbound connection from ", metadata.source);
    auto stream = adapter::NewTcpStream(std::move(sock));
    // Posted to the stream's own executor, so a slow handler does not hold up the next accept. The
    // lambda owns handler and stream, which keeps both alive until it runs.
    asio::post(stream->GetExecutor(), [handler, ctx, stream, metadata = std::move(metadata)]() mutable {
      handler->NewConnectionEx(ctx, stream, std::move(metadata), adapter::OnClose());
    });
  }
}

asio::awaitable<void> Listener::ReceiveLoop() {
  auto self = shared_from_this();
  // With thread_unsafe_packet_writer set, each round allocates a block with headroom and gives it
  // away without copying. Otherwise this one block is reset and read into every round, and the
  // handler receives a copy sized to the datagram, so it may keep the bytes after the next read.
  adapter::PacketBuffer shared;
  if (!opts_.thread_unsafe_packet_writer) shared = adapter::PacketBuffer::New(kReceiveBufferSize, 0);
  for (;;) {
    adapter::PacketBuffer buffer;
    if (opts_.thread_unsafe_packet_writer) {
      buffer = adapter::PacketBuffer::New(kReceiveBufferSize, adapter::PacketBuffer::kDefaultHeadroom);
    } else {
      shared.Reset(0);
    }
    adapter::PacketBuffer& buf = opts_.thread_unsafe_packet_writer ? buffer : shared;
    // Looked up again each round because the handlers may go away while the loop runs. The
    // out-of-band handler wins over the plain one; with neither left, the datagram is read and
    // dropped.
    auto oob = opts_.oob_packet_handler.lock();
    boost::system::error_code ec;
    Socksaddr source;
    std::vector<uint8_t> control;
    size_t n = 0;
    if (oob) {
      // async_receive_from gives no access to control messages, so this path waits until the
      // socket is readable and then calls recvmsg itself.
      co_await udp_conn_->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        sockaddr_storage from{};
        control.resize(1024);
        auto tail = buf.FreeTail();
        iovec iov{tail.data(), tail.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        ssize_t r = ::recvmsg(udp_conn_->native_handle(), &msg, MSG_DONTWAIT);
        if (r < 0) {
          // Readiness is only a hint: the datagram may be gone by now, for example after a failed
          // checksum. The loop then waits again instead of treating this as an error.
          if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
          ec = boost::system::error_code(errno, boost::system::system_category());
        } else {
          n = static_cast<size_t>(r);
          // recvmsg replaced the capacity with the length written, so the handler sees only the
          // control data that arrived.
          control.resize(msg.msg_controllen);
          udp::endpoint ep;
          std::memcpy(ep.data(), &from, std::min<size_t>(msg.msg_namelen, sizeof(from)));
          source = UnmapAddr(adapter::FromEndpoint(ep));
        }
      }
    } else {
      udp::endpoint from;
      auto tail = buf.FreeTail();
      n = co_await udp_conn_->async_receive_from(asio::buffer(tail.data(), tail.size()), from,
                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) source = UnmapAddr(adapter::FromEndpoint(from));
    }
    if (ec) {
      bool quiet = shutdown_ && IsClosedError(ec);
      if (!quiet) {
        boost::system::error_code ignore;
        udp_conn_->close(ignore);
        opts_.logger->Error("udp listener closed: ", adapter::FromErrorCode(ec));
      }
      break;
    }
    // Makes the bytes written into the free tail part of the buffer. A datagram of length 0 is
    // valid and is passed on like the others.
    buf.Extend(n);
    if (oob) {
      if (opts_.thread_unsafe_packet_writer) {
        oob->NewPacketEx(std::move(buf), std::move(control), source);
      } else {
        // The shared block serves the next read: hand over a copy.
        adapter::PacketBuffer copy = adapter::PacketBuffer::New(buf.size());
        copy.Append(buf.Bytes());
        oob->NewPacketEx(std::move(copy), std::move(control), source);
      }
    } else if (auto h = opts_.packet_handler.lock()) {
      if (opts_.thread_unsafe_packet_writer) {
        h->NewPacketEx(std::move(buf), source);
      } else {
        // The handler copies what it keeps; lend it a view of the shared block.
        adapter::PacketBuffer copy = adapter::PacketBuffer::New(buf.size());
        copy.Append(buf.Bytes());
        h->NewPacketEx(std::move(copy), source);
      }
    }
  }
  // Reached whichever way the loop ended. Closing the queue wakes SendLoop, which would otherwise
  // wait for replies forever.
  packet_outbound_.Close();
}

asio::awaitable<void> Listener::SendLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto popped = co_await packet_outbound_.Pop();
    // Replies still queued when the listener closes are dropped.
    if (!popped.value || packet_outbound_.closed()) {
      packet_outbound_.Clear();
      co_return;
    }
    auto& item = popped.value;
    auto ep = adapter::ToUdpEndpoint(item->destination);
    Error err;
    if (!ep) {
      err = ep.error();
    } else {
      udp::endpoint target = *ep;
      // A socket bound to IPv6 needs an IPv6 target, while ReceiveLoop handed out IPv4 peers in
      // plain form. The address is mapped back here so that a reply reaches them.
      if (udp_conn_->local_endpoint().address().is_v6() && target.address().is_v4())
        target = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, target.address().to_v4()),
                               target.port());
      boost::system::error_code ec;
      co_await udp_conn_->async_send_to(asio::buffer(item->buffer.data(), item->buffer.size()), target,
                                        asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (shutdown_ && IsClosedError(ec)) co_return;
        err = adapter::FromErrorCode(ec);
      }
    }
    // A failed send concerns this one destination, so it is logged and the loop takes the next
    // reply.
    if (err) opts_.logger->Error("udp listener write back: ", item->destination, ": ", err);
  }
}

// Only queues the packet; SendLoop sends it later and logs a failure there, so success here does
// not mean it was sent. When the queue does not take the packet it is dropped, as UDP permits, and
// an error is returned only once the listener is shutting down.
Error Listener::WritePacket(adapter::PacketBuffer buffer, Socksaddr destination) {
  Pending item{std::move(buffer), std::move(destination)};
  if (packet_outbound_.TryPush(std::move(item)) != tarvo::QueueStatus::kOk) {
    if (shutdown_) return adapter::ErrClosed();
    opts_.logger->Trace("dropped packet to ", item.destination);
  }
  return Error();
}

// Opens a further UDP socket with the listener's namespace, interface and routing mark. Passing
// false for keep_options leaves the fragmentation setting at the system's default. The caller owns
// the descriptor.
Result<int> Listener::ListenPacketSocket(const Socksaddr& address, bool reuse_addr, bool transparent) {
  if (!address.addr.IsValid()) return Error::New("listen packet: address is not an IP address");
  return OpenSocket(false, address, false, reuse_addr || opts_.listen.reuse_addr, false, transparent);
}

Result<std::shared_ptr<adapter::UdpConn>> Listener::ListenPacket(Socksaddr address, bool reuse_addr) {
  auto fd = ListenPacketSocket(address, reuse_addr, false);
  if (!fd) return fd.error();
  udp::socket sock(asio::make_strand(executor_));
  boost::system::error_code ec;
  sock.assign(address.addr.Is4() ? udp::v4() : udp::v6(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return adapter::FromErrorCode(ec);
  }
  // The connection takes over the socket together with its own strand, so it is independent of the
  // listener's loops and is not closed by Close.
  return adapter::NewUdpConn(std::move(sock));
}

}  // namespace corvane::listener
