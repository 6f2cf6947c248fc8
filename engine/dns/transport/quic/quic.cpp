/*
 * Sends DNS queries over QUIC, each on a stream of its own, over a connection that queries share
 * through a pool. Exchange acquires the connection, dialing when needed, and ExchangeOn starts a
 * task that writes the query and reads the answer. Task and query meet in a StreamOutcome: the
 * result is stored under its mutex, then the event wakes the query. A watcher per connection sets
 * the ended flag that the pool's liveness test reads. DialQUIC also serves the HTTP/3 transport.
 */
#include "engine/dns/transport/quic/quic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_event.h"
#include "engine/common/dialer/dialer.h"
#include "engine/dns/dialer.h"
#include "engine/dns/transport/stream.h"
#include "engine/dns/transport/tcp.h"
#include "engine/dns/transport/tls.h"
#include "engine/vellquic/packet_socket.h"
#include "quic/connection.h"

namespace corvane::dns::quic {

namespace asio = boost::asio;

namespace {

// What one query's stream task hands back to the query.
struct StreamOutcome {
  std::mutex mu;
  // Empty until the stream task has finished, which sets "still running" apart from a failed
  // result.
  std::optional<Result<Message>> result;
  std::shared_ptr<tarvo::AsyncEvent> done;
};

// Fills buf from the stream; the peer finishing first ends the data.
Awaitable<Error> ReadFull(tarvo::quic::QuicStream& stream, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto r = co_await stream.Read(buf.subspan(done));
    if (!r.ok()) co_return r.error();
    done += r->bytes;
    // The bytes are counted before the end is judged. For a buffer of 12, a read of 12 bytes that
    // also ends the stream is a success, while 10 bytes and the end give EOF.
    if (done < buf.size() && r->fin) co_return adapter::ErrEOF();
  }
  co_return Error();
}

// Writes the framed query and ends the sending side, then reads one framed
// answer.
Awaitable<Result<Message>> AskOnStream(tarvo::quic::QuicStream stream, std::vector<uint8_t> framed) {
  if (Error err = co_await stream.Write(framed, true)) co_return Wrap(err, "write request");
  auto answer = co_await transport::ReadFramedMessage(
      [&stream](std::span<uint8_t> buf) { return ReadFull(stream, buf); });
  if (!answer.ok()) co_return Wrap(answer.error(), "read response");
  co_return std::move(answer).value();
}

// Owns or shares all it uses, since the query that started it may have returned already. The
// result is stored before Notify, so the woken query finds it, and the lock is released by then.
Awaitable<void> RunStream(tarvo::quic::QuicStream stream, std::vector<uint8_t> framed,
                          std::shared_ptr<StreamOutcome> outcome) {
  auto r = co_await AskOnStream(stream, std::move(framed));
  {
    std::lock_guard lock(outcome->mu);
    outcome->result = std::move(r);
  }
  outcome->done->Notify();
}

// One query on its own stream of conn. The stream runs as a task of its own,
// so a query whose context ends returns at once: its stream is abandoned
// (our sending reset, the peer's stopped) and the connection serves on.
Awaitable<Result<Message>> ExchangeOn(ContextPtr ctx, QUICConnPtr conn, const Message& message) {
  auto stream = co_await adapter::RunWithContext(ctx, conn->conn->OpenStream(true));
  if (ctx->Done()) co_return ctx->Err();
  if (!stream.ok()) co_return Wrap(vellquic::WrapError(stream.error()), "open stream");
  // DNS over QUIC requires message ID 0; the stream itself ties the answer to its query.
  auto framed = transport::FrameMessage(0, message);
  if (!framed.ok()) {
    // The stream is already open at this point, so it has to be reset before leaving.
    stream->Reset(0);
    co_return Wrap(framed.error(), "write request");
  }
  auto executor = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<StreamOutcome>();
  outcome->done = std::make_shared<tarvo::AsyncEvent>(executor);
  // The same event signals the end of the context and the end of the task. The callback holds its
  // own reference to the event and touches nothing in this frame.
  auto registration = ctx->OnDone([done = outcome->done](const Error&) { done->Notify(); });
  asio::co_spawn(executor, RunStream(*stream, std::move(*framed), outcome), asio::detached);
  for (;;) {
    {
      // The event does not say why it fired, so each round checks both causes. The result comes
      // first: an answer that arrived together with the context's end is still returned.
      std::lock_guard lock(outcome->mu);
      if (outcome->result) {
        stream->StopSending(0);
        if (!outcome->result->ok()) co_return vellquic::WrapError(outcome->result->error());
        co_return std::move(*outcome->result);
      }
    }
    if (ctx->Done()) {
      stream->StopSending(0);
      stream->Reset(0);
      co_return ctx->Err();
    }
    if (co_await outcome->done->Wait() == tarvo::AsyncEvent::WaitResult::kCanceled) {
      stream->StopSending(0);
      stream->Reset(0);
      co_return adapter::ErrOperationCanceled();
    }
  }
}

// The weak pointer keeps the watcher from prolonging the life of the QUICConn, while the
// connection and socket are held until Wait returns. Closing the socket earlier would cut off a
// connection still in use.
Awaitable<void> WatchQUIC(std::weak_ptr<QUICConn> weak, vellquic::QuicConnectionPtr conn,
                          std::shared_ptr<tarvo::quic::PacketSocket> socket) {
  co_await conn->Wait();
  if (auto c = weak.lock()) c->ended = true;
  socket->Close();
}

}  // namespace

// Accepts errors that tell of the connection's end rather than of a refused query: closed, idle,
// stateless reset, or a close with code 0 from either side. A close by the peer with another code
// is final.
bool IsRetryError(const Error& err) {
  if (err.Is(adapter::ErrClosed())) return true;
  if (const auto* closed = err.As<tarvo::quic::ConnectionClosedError>()) {
    const auto& info = closed->info();
    using Kind = tarvo::quic::CloseInfo::Kind;
    if (info.kind == Kind::kIdle || info.kind == Kind::kStatelessReset) return true;
    if ((info.kind == Kind::kPeer || info.kind == Kind::kLocal) && info.code == 0) return true;
  }
  return false;
}

Awaitable<Result<QUICConnPtr>> DialQUIC(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer, Socksaddr server,
                                        std::shared_ptr<vellquic::ClientTLSConfig> tls) {
  auto udp = co_await dialer->DialContext(ctx, "udp", server);
  if (!udp.ok()) co_return Wrap(udp.error(), "dial UDP connection");
  auto remote = vellquic::ServerEndpoint(server);
  auto socket = vellquic::NewConnectedPacketSocket(std::move(udp).value(), remote);
  auto conn = co_await vellquic::DialEarly(ctx, socket, remote, *tls, tarvo::quic::Config{});
  if (!conn.ok()) {
    // No watcher exists yet on this path, so the socket must be closed here.
    socket->Close();
    co_return Wrap(conn.error(), "establish QUIC connection");
  }
  auto made = std::make_shared<QUICConn>();
  made->conn = std::move(conn).value();
  made->socket = socket;
  // The pool closes the connection when it retires it; the watcher marks it
  // ended whoever ended it, and frees the socket.
  asio::co_spawn(co_await asio::this_coro::executor, WatchQUIC(made, made->conn, socket), asio::detached);
  co_return made;
}

Transport::Transport(TransportAdapter adapter, std::shared_ptr<adapter::Dialer> dialer, Socksaddr server,
                     std::shared_ptr<vellquic::ClientTLSConfig> tls)
    : adapter_(std::move(adapter)), dialer_(std::move(dialer)), server_(std::move(server)), tls_(std::move(tls)) {
  transport::ConnPoolOptions<QUICConnPtr> options;
  options.mode = transport::ConnPoolMode::kShared;
  options.is_alive = [](const QUICConnPtr& c) { return !c->ended.load(); };
  // Code 0 matters to IsRetryError: a query cut off because the pool retired its connection sees a
  // local close with code 0 and may try again.
  options.close = [](const QUICConnPtr& c, const Error&) { c->conn->Close(0, {}); };
  connection_ = transport::NewConnPool(std::move(options));
}

Transport::~Transport() { Close(); }

Error Transport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  return dialer::InitializeDetour(dialer_);
}

Error Transport::Close() { return connection_->Close(); }

void Transport::Reset() { connection_->Reset(); }

Awaitable<Result<std::shared_ptr<Message>>> Transport::Exchange(ContextPtr ctx, std::shared_ptr<Message> message) {
  // The dial function captures copies instead of this, so a dial in progress does not depend on
  // the transport's members.
  auto dialer = dialer_;
  auto server = server_;
  auto tls = tls_;
  transport::ConnPool<QUICConnPtr>::DialFunc dial = [dialer, server, tls](ContextPtr dial_ctx) {
    return DialQUIC(std::move(dial_ctx), dialer, server, tls);
  };
  Error last;
  // A shared connection may have ended without the pool knowing yet, so the first failure can be
  // stale. The second attempt follows a Reset, which retires that connection. A failure to acquire
  // one is returned at once, without another attempt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto acquired = co_await connection_->AcquireShared(ctx, dial);
    if (!acquired.ok()) co_return acquired.error();
    auto answer = co_await ExchangeOn(ctx, acquired->conn, *message);
    // Released before the answer is examined, so success and failure both give the connection
    // back.
    connection_->Release(acquired->conn, true);
    if (answer.ok()) co_return std::make_shared<Message>(std::move(answer).value());
    last = answer.error();
    if (ctx->Done() || !IsRetryError(last)) break;
    connection_->Reset();
  }
  co_return last;
}

Result<adapter::DNSTransportPtr> NewQUIC(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger>,
                                         const std::string& tag, const option::RemoteTLSDNSServerOptions& options) {
  auto dialer = NewRemoteDialer(ctx, options);
  if (!dialer.ok()) return dialer.error();
  option::OutboundTLSOptions tls_options = transport::ForcedTLSOptions(options);
  auto tls = vellquic::NewClientTLSConfig(options.address.server, tls_options);
  if (!tls.ok()) return tls.error();
  // "doq" is only the default, and protocols named in the options are kept, unlike in NewHTTP3,
  // which replaces them.
  if ((*tls)->NextProtos().empty()) (*tls)->SetNextProtos({"doq"});
  // 853 is the standard port of DNS over QUIC.
  auto server = transport::ServerAddress(options.address, 853);
  if (!server.ok()) return server.error();
  return adapter::DNSTransportPtr(std::make_shared<Transport>(
      NewTransportAdapterWithRemoteOptions("quic", tag, options), std::move(dialer).value(), *server, *tls));
}

}  // namespace corvane::dns::quic
