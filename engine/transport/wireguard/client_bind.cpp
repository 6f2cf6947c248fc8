/*
 * Carries a WireGuard device's messages over a single socket taken from a dialer. Receive and Send
 * both get that socket from Connect, which reuses a live one or opens another, then run the read
 * or write on the socket's executor while the calling thread blocks in Await. A failed read or
 * write closes the socket, which makes the next Connect replace it. mu_ guards the closed flag and
 * the per-endpoint reserved bytes, conn_access_ guards the socket; where both are held,
 * conn_access_ is taken first.
 */
#include "engine/transport/wireguard/client_bind.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/adapter/service_map.h"
#include "engine/common/pause/pause.h"

namespace corvane::transport::wireguard {
namespace {

namespace asio = boost::asio;
namespace wg = tarvo::wireguard;

// Runs an operation of the engine's connections from a thread of the device
// and waits for it.
template <typename T>
T Await(asio::any_io_executor ex, asio::awaitable<T> op) {
  // Blocks on the future, so it must not be called from the thread that runs the executor: the
  // operation could then never complete. An exception thrown in the coroutine comes out of get().
  return asio::co_spawn(ex, std::move(op), asio::use_future).get();
}

}  // namespace

// One socket: a connected stream to the peer (reads report the peer, writes
// go to it whatever they name) or an unconnected datagram socket.
struct ClientBind::WireConn {
  // Connect sets exactly one of stream and socket; the other stays null, and the methods below
  // choose by that.
  adapter::StreamPtr stream;
  adapter::DatagramSocketPtr socket;
  UdpAddr peer;
  std::mutex access;
  bool done = false;

  bool Done() {
    std::lock_guard lock(access);
    return done;
  }
  void Close() {
    std::lock_guard lock(access);
    // Both directions may close the same socket after a failure, so a second call does nothing.
    if (done) return;
    done = true;
    if (stream) stream->Close();
    if (socket) socket->Close();
  }
  asio::any_io_executor Executor() { return stream ? stream->GetExecutor() : socket->GetExecutor(); }
};

ClientBind::ClientBind(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger,
                       std::shared_ptr<adapter::Dialer> dialer, bool connect, UdpAddr connect_addr,
                       Reserved reserved)
    : ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      connect_(connect),
      connect_addr_(connect_addr),
      reserved_(reserved) {
  pause_ = adapter::LookupService<pause::Manager>(ctx_);
  if (pause_) {
    pause_callback_ = pause_->RegisterCallback([this](pause::Event) {
      // Holding the lock keeps the notification from slipping in between BackOff's check of its
      // condition and its sleep.
      std::lock_guard lock(mu_);
      wake_.notify_all();
    });
  }
}

ClientBind::~ClientBind() {
  // The callback holds a plain this pointer, so it is unregistered before anything is torn down.
  if (pause_) pause_->Unregister(pause_callback_);
  Close();
}

// Opens no socket and ignores the requested port; it only lifts the closed state, so a bind can be
// used again after Close.
Result<uint16_t> ClientBind::Open(uint16_t) {
  std::lock_guard lock(mu_);
  closed_ = false;
  return uint16_t{0};
}

void ClientBind::Close() {
  std::shared_ptr<WireConn> conn;
  {
    std::lock_guard lock(mu_);
    // Set before conn_access_ is taken. A Connect that has already passed its closed check holds
    // that lock until its socket is stored, so the code below finds and closes it; a later one
    // sees the flag and gives up.
    closed_ = true;
    wake_.notify_all();
  }
  {
    std::lock_guard lock(conn_access_);
    conn = std::move(conn_);
  }
  if (conn) conn->Close();
}

void ClientBind::SetReservedForEndpoint(const UdpAddr& endpoint, const Reserved& reserved) {
  std::lock_guard lock(mu_);
  reserved_for_endpoint_[{endpoint.ip, endpoint.port}] = reserved;
}

void ClientBind::BackOff() {
  std::unique_lock lock(mu_);
  // Without a pause manager this wait ends at once. The second wait checks only closed_, so a
  // pause event does not cut its one second short.
  wake_.wait(lock, [&] { return closed_ || !pause_ || !pause_->IsPaused(); });
  wake_.wait_for(lock, std::chrono::seconds(1), [&] { return closed_; });
}

Result<std::shared_ptr<ClientBind::WireConn>> ClientBind::Connect() {
  {
    std::lock_guard lock(conn_access_);
    if (conn_ && !conn_->Done()) return conn_;
  }
  // Held for the whole dial, so a second thread waits here and then finds the finished socket at
  // the repeated check below instead of opening another.
  std::lock_guard access(conn_access_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return adapter::ErrClosed();
  }
  if (conn_ && !conn_->Done()) return conn_;
  auto io = adapter::LookupService<asio::io_context>(ctx_);
  if (!io) return Error::New("missing event loop");
  auto conn = std::make_shared<WireConn>();
  auto dialer = dialer_;
  auto ctx = ctx_;
  if (connect_) {
    auto target = Socksaddr(connect_addr_.ip, connect_addr_.port);
    auto dialed =
        Await(io->get_executor(),
              [](auto d, auto c, Socksaddr t) -> asio::awaitable<std::optional<Result<adapter::StreamPtr>>> {
                co_return co_await d->DialContext(c, "udp", t);
              }(dialer, ctx, target));
    if (!dialed->ok()) return dialed->error();
    conn->stream = std::move(dialed->value());
    conn->peer = connect_addr_;
  } else {
    // The unspecified IPv4 address with port 0 lets the system choose the local port.
    auto target = Socksaddr(IPAddr::From4({0, 0, 0, 0}), 0);
    auto listened =
        Await(io->get_executor(),
              [](auto d, auto c,
                 Socksaddr t) -> asio::awaitable<std::optional<Result<adapter::DatagramSocketPtr>>> {
                co_return co_await d->ListenPacket(c, t);
              }(dialer, ctx, target));
    if (!listened->ok()) return listened->error();
    conn->socket = std::move(listened->value());
  }
  // Stored only on success; after a failed dial the next call tries again.
  conn_ = conn;
  return conn;
}

// While the bind is open a failure is logged and returned as zero bytes, with from left untouched;
// an error is returned only once the bind is closed.
Result<size_t> ClientBind::Receive(std::span<uint8_t> buf, UdpAddr* from) {
  auto conn = Connect();
  if (!conn.ok()) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return conn.error();
    }
    logger_->Error("connect to server: ", conn.error().Text());
    BackOff();
    return size_t{0};
  }
  auto c = *conn;
  auto read =
      Await(c->Executor(),
            [](std::shared_ptr<WireConn> w, std::span<uint8_t> b)
                -> asio::awaitable<std::optional<Result<adapter::DatagramSocket::ReadResult>>> {
              if (w->stream) {
                auto n = co_await w->stream->Read(b);
                using R = Result<adapter::DatagramSocket::ReadResult>;
                if (!n.ok()) co_return R(n.error());
                co_return R(adapter::DatagramSocket::ReadResult{*n, Socksaddr(w->peer.ip, w->peer.port)});
              }
              co_return co_await w->socket->ReadFrom(b);
            }(c, buf));
  if (!read->ok()) {
    c->Close();
    {
      std::lock_guard lock(mu_);
      if (closed_) return read->error();
    }
    logger_->Error("read packet: ", read->error().Text());
    return size_t{0};
  }
  size_t n = read->value().n;
  // Cleared before the device sees the message, and only within the n bytes received.
  wg::PutReserved(buf.first(n), Reserved{});
  // Unmap turns an IPv4-mapped IPv6 source into plain IPv4, so one peer does not appear under two
  // forms of its address.
  from->ip = read->value().from.addr.Unmap();
  from->port = read->value().from.port;
  return n;
}

Error ClientBind::Send(std::span<uint8_t> msg, const UdpAddr& to) {
  auto conn = Connect();
  if (!conn.ok()) {
    BackOff();
    return conn.error();
  }
  // The bind's own bytes are the default, and an entry for this exact address and port replaces
  // them. PutReserved then writes into the caller's buffer.
  Reserved r = reserved_;
  {
    std::lock_guard lock(mu_);
    auto it = reserved_for_endpoint_.find({to.ip, to.port});
    if (it != reserved_for_endpoint_.end()) r = it->second;
  }
  wg::PutReserved(msg, r);
  auto c = *conn;
  auto wrote = Await(c->Executor(),
                     [](std::shared_ptr<WireConn> w, std::span<const uint8_t> m,
                        Socksaddr t) -> asio::awaitable<std::optional<Result<size_t>>> {
                       if (w->stream) co_return co_await w->stream->Write(m);
                       co_return co_await w->socket->WriteTo(m, t);
                     }(c, msg, Socksaddr(to.ip, to.port)));
  if (!wrote->ok()) {
    // Marks the socket done so that the next Connect replaces it; this message is not sent again.
    c->Close();
    return wrote->error();
  }
  return {};
}

}  // namespace corvane::transport::wireguard
