/*
 * Carries each proxied stream as one bidirectional QUIC stream, for both the dialing and the
 * accepting end. DialContext gets the client's one connection from a SharedDial, which calls Dial
 * to build it, and opens a stream on it. On the server, ServePacket puts a listener on a UDP
 * socket and starts AcceptLoop, which starts a StreamLoop for each connection it keeps; that loop
 * gives the streams to the handler. Close can run at any point of this, so the state it shares
 * with the others sits behind mu_, and closed_ decides who has to clean up.
 */
#include "engine/transport/v2rayquic/quic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <unistd.h>

#include "engine/adapter/socket_conn.h"
#include "engine/log/id.h"
#include "engine/transport/v2ray/transport.h"
#include "engine/vellquic/hysteria2/stream_conn.h"
#include "engine/vellquic/packet_socket.h"
#include "engine/vellquic/quic.h"
#include "engine/vellquic/shared_dial.h"

namespace corvane::v2rayquic {

namespace asio = boost::asio;
using vellquic::QuicConnectionPtr;

namespace {

// The client's connection and the UDP socket beneath it, which goes with it.
struct Shared {
  QuicConnectionPtr conn;
  std::shared_ptr<tarvo::quic::PacketSocket> socket;
  // Atomic because the coroutine that waits for the connection's end clears it while dials may be
  // reading it.
  std::atomic<bool> alive{true};
  bool Active() const { return alive.load(); }
  void CloseWithError(const Error&) {
    // Cleared first, so that no new dial takes this record while it closes. The socket goes last,
    // as the connection sends through it. The peer sees code 0 whatever the error was.
    alive = false;
    conn->Close(0);
    socket->Close();
  }
};

Socksaddr ToSocksaddr(const tarvo::quic::Endpoint& ep) {
  Socksaddr s = adapter::FromEndpoint(ep);
  // Turns an IPv4 address mapped into IPv6, as a dual-stack socket reports it, back into plain
  // IPv4 for the handler.
  s.addr = s.addr.Unmap();
  return s;
}

class Client final : public adapter::V2RayClientTransport {
 public:
  Client(const ContextPtr& ctx, std::shared_ptr<adapter::Dialer> dialer, Socksaddr server, tls::ConfigPtr tls)
      : dialer_(std::move(dialer)),
        server_(std::move(server)),
        tls_(std::move(tls)),
        shared_(ctx, [this](ContextPtr attempt) { return Dial(std::move(attempt)); }) {}

  // Ends the current connection with code 0; the next dial makes a new one.
  Error Close() override { return shared_.CloseWithError(adapter::ErrClosed()); }

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx) override {
    auto shared = co_await shared_.Get(ctx);
    if (!shared) co_return shared.error();
    // Fails at once when the peer allows no more streams.
    auto stream = co_await (*shared)->conn->OpenStream(true);
    // Only this stream failed. The connection stays open, since other dials may have streams on
    // it.
    if (!stream) co_return stream.error();
    adapter::StreamPtr conn =
        std::make_shared<vellquic::hysteria2::QuicStreamConn>((*shared)->conn->executor(), std::move(*stream));
    co_return conn;
  }

 private:
  // Under the client's own context, not the dial's.
  asio::awaitable<Result<std::shared_ptr<Shared>>> Dial(ContextPtr ctx) {
    // Made anew for each attempt, and before the UDP dial, so a bad TLS setup fails without
    // opening a socket.
    auto record = tls_->STDConfig();
    if (!record) co_return record.error();
    vellquic::STDClientConfig config(std::move(*record));
    auto udp = co_await dialer_->DialContext(ctx, "udp", server_);
    if (!udp) co_return udp.error();
    const auto remote = vellquic::ServerEndpoint(server_);
    // QUIC works on datagrams with addresses, so the connected UDP stream is wrapped together with
    // the one remote it talks to.
    auto socket = vellquic::NewConnectedPacketSocket(*udp, remote);
    auto conn = co_await vellquic::Dial(ctx, socket, remote, config, tarvo::quic::Config{});
    if (!conn) {
      socket->Close();
      co_return conn.error();
    }
    auto shared = std::make_shared<Shared>();
    shared->conn = *conn;
    shared->socket = socket;
    // Waits for the connection to end for whatever reason, the peer's close included. Then it
    // marks the record dead, so that the next dial builds a new one, and closes the UDP socket.
    // The lambda's copy of shared keeps the record alive until then.
    asio::co_spawn(
        shared->conn->executor(),
        [shared]() -> asio::awaitable<void> {
          co_await shared->conn->Wait();
          shared->alive = false;
          shared->socket->Close();
        },
        asio::detached);
    co_return shared;
  }

  std::shared_ptr<adapter::Dialer> dialer_;
  Socksaddr server_;
  tls::ConfigPtr tls_;
  // Declared last, so it is built after and destroyed before the members its callback uses.
  vellquic::SharedDial<Shared> shared_;
};

// These are ordinary ways for a connection to end, which StreamLoop leaves out of the error log.
bool Quiet(const Error& err) {
  return err.Is(adapter::ErrClosed()) || err.Is(adapter::ErrEOF()) || err.Is(adapter::ErrOperationCanceled()) ||
         err.Is(adapter::ErrDeadline());
}

// Has to be owned by a shared_ptr, as in NewServer: the loops hold one to keep the server alive
// while they are suspended.
class Server final : public adapter::V2RayServerTransport, public std::enable_shared_from_this<Server> {
 public:
  Server(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger, tls::ServerConfigPtr tls,
         std::shared_ptr<adapter::V2RayServerTransportHandler> handler)
      : ctx_(std::move(ctx)), logger_(std::move(logger)), tls_(std::move(tls)), handler_(std::move(handler)) {}

  std::vector<std::string> Network() const override { return {"udp"}; }
  // QUIC runs over UDP, so a stream listener is refused. The descriptor came with the call and is
  // closed all the same.
  asio::awaitable<Error> Serve(int listener) override {
    ::close(listener);
    co_return Error::New("invalid argument");
  }
  // Takes over fd and returns once accepting has begun, not when it ends; the loops run on by
  // themselves.
  asio::awaitable<Error> ServePacket(int fd) override {
    auto ex = co_await asio::this_coro::executor;
    auto socket = tarvo::quic::UdpPacketSocket::Adopt(ex, fd);
    if (!socket) {
      ::close(fd);
      co_return socket.error();
    }
    auto record = tls_->STDConfig();
    if (!record) {
      (*socket)->Close();
      co_return record.error();
    }
    // Held by the server, because this coroutine's frame is gone soon after accepting begins.
    config_ = std::make_shared<vellquic::STDServerConfig>(std::move(*record));
    auto listener = vellquic::Listen(ex, *socket, *config_, tarvo::quic::Config{});
    if (!listener) co_return listener.error();
    // Close ends a waiting accept through this context.
    auto [accept_ctx, cancel] = WithCancel(ctx_);
    {
      std::lock_guard lock(mu_);
      // Close may have run before or during the setup. Testing closed_ and storing the listener
      // under one lock leaves two outcomes: Close finds the listener and ends it, or this branch
      // does.
      if (closed_) {
        (*listener)->Close();
        co_return adapter::ErrClosed();
      }
      listener_ = *listener;
      cancel_ = cancel;
    }
    asio::co_spawn(ex, AcceptLoop(shared_from_this(), *listener, accept_ctx), asio::detached);
    co_return Error();
  }
  // Closes the listener and the connections it accepted.
  Error Close() override {
    std::shared_ptr<vellquic::Listener> listener;
    std::vector<std::weak_ptr<tarvo::quic::QuicConnection>> conns;
    CancelFunc cancel;
    {
      // Everything is moved out under the lock and closed after its release, because the loops
      // woken by that take mu_ too. A second call finds nothing left and returns no error.
      std::lock_guard lock(mu_);
      // Never reset, so a closed server cannot serve again; a later ServePacket returns ErrClosed.
      closed_ = true;
      listener = std::move(listener_);
      conns.swap(conns_);
      cancel = std::move(cancel_);
    }
    if (cancel) cancel(adapter::ErrClosed());
    Error err = listener ? listener->Close() : Error();
    for (auto& weak : conns) {
      if (auto conn = weak.lock()) conn->Close(0);
    }
    return err;
  }

 private:
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<Server> self,
                                          std::shared_ptr<vellquic::Listener> listener, ContextPtr ctx) {
    for (;;) {
      auto conn = co_await listener->Accept(ctx);
      // Any accept error ends the loop, including the cancel from Close.
      if (!conn) co_return;
      {
        std::lock_guard lock(self->mu_);
        // A connection can arrive just after Close has emptied conns_. Nobody else would end it,
        // so that is done here.
        if (self->closed_) {
          (*conn)->Close(0);
          co_return;
        }
        // Dropping the ones that ended keeps the list to the live ones.
        std::erase_if(self->conns_, [](const auto& w) { return w.expired(); });
        // Held weakly, so the list does not keep an ended connection alive; StreamLoop has a
        // strong reference while it runs.
        self->conns_.push_back(*conn);
      }
      asio::co_spawn((*conn)->executor(), StreamLoop(self, *conn), asio::detached);
    }
  }

  static asio::awaitable<void> StreamLoop(std::shared_ptr<Server> self, QuicConnectionPtr conn) {
    const Socksaddr source = ToSocksaddr(conn->RemoteEndpoint());
    // One ID per connection, so its streams and its final error share it in the log.
    auto ctx = log::ContextWithNewID(self->ctx_);
    for (;;) {
      auto stream = co_await conn->AcceptStream(true);
      if (!stream) {
        // Quiet compares with the adapter's errors, so the QUIC error is translated first.
        Error err = vellquic::WrapError(stream.error());
        bool closed;
        {
          std::lock_guard lock(self->mu_);
          closed = self->closed_;
        }
        // Our own Close ends the connections with code 0 too.
        if (!closed && !Quiet(err)) self->logger_->ErrorContext(ctx, err);
        co_return;
      }
      adapter::StreamPtr s = std::make_shared<vellquic::hysteria2::QuicStreamConn>(conn->executor(), std::move(*stream));
      // Must not wait for the stream to end, because the connection's next stream is accepted only
      // after this returns.
      self->handler_->NewConnectionEx(ctx, std::move(s), source, Socksaddr(), adapter::OnClose());
    }
  }

  ContextPtr ctx_;
  std::shared_ptr<log::ContextLogger> logger_;
  tls::ServerConfigPtr tls_;
  std::shared_ptr<adapter::V2RayServerTransportHandler> handler_;
  std::shared_ptr<vellquic::STDServerConfig> config_;
  // Guards closed_, listener_, conns_ and cancel_. It is never held across a co_await.
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<vellquic::Listener> listener_;
  std::vector<std::weak_ptr<tarvo::quic::QuicConnection>> conns_;
  CancelFunc cancel_;
};

}  // namespace

// tls must not be null, as QUIC has no mode without TLS; the same holds for NewServer.
adapter::V2RayClientTransportPtr NewClient(const ContextPtr& ctx, std::shared_ptr<adapter::Dialer> dialer,
                                           Socksaddr server, tls::ConfigPtr tls) {
  if (tls->NextProtos().empty()) tls->SetNextProtos({"h3"});
  return std::make_shared<Client>(ctx, std::move(dialer), std::move(server), std::move(tls));
}

adapter::V2RayServerTransportPtr NewServer(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                           tls::ServerConfigPtr tls,
                                           std::shared_ptr<adapter::V2RayServerTransportHandler> handler) {
  if (tls->NextProtos().empty()) tls->SetNextProtos({"h3"});
  return std::make_shared<Server>(ctx, std::move(logger), std::move(tls), std::move(handler));
}

void Register() {
  // Both lambdas ignore the transport options, so the TLS config is the only setting this
  // transport takes from the configuration.
  v2ray::RegisterTransport(
      "quic",
      [](const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger, const option::V2RayTransportOptions&,
         tls::ServerConfigPtr tls, std::shared_ptr<adapter::V2RayServerTransportHandler> handler)
          -> Result<adapter::V2RayServerTransportPtr> {
        return NewServer(ctx, std::move(logger), std::move(tls), std::move(handler));
      },
      [](const ContextPtr& ctx, std::shared_ptr<adapter::Dialer> dialer, Socksaddr server,
         const option::V2RayTransportOptions&, tls::ConfigPtr tls) -> Result<adapter::V2RayClientTransportPtr> {
        return NewClient(ctx, std::move(dialer), std::move(server), std::move(tls));
      });
}

}  // namespace corvane::v2rayquic
