/*
 * Answers DNS queries over TLS connections borrowed from a pool. Exchange acquires a connection,
 * runs one round trip on that connection's executor, and releases it with a flag that says whether
 * it may be used again; each successful Acquire is paired with one Release. NewTLS derives the
 * dialer, TLS configuration and address from the options and hands them to NewTLSRaw, which can
 * also be called directly with ready-made parts.
 */
#include "engine/dns/transport/tls.h"

#include "engine/common/dialer/dialer.h"
#include "engine/dns/dialer.h"
#include "engine/dns/transport/tcp.h"

namespace corvane::dns::transport {
namespace {

// Runs on the connection's executor; the pool hands the connection to this
// query alone, so its counter needs no lock.
Awaitable<Result<Message>> TLSRoundTrip(TLSDNSConnPtr conn, std::shared_ptr<const Message> query) {
  // Incremented before use, so a new connection sends its first query with ID 1; after 65535 the
  // counter wraps to 0. The caller's own message ID is not sent, and the answer is returned with
  // the ID it was read with.
  ++conn->query_id;
  if (Error err = co_await WriteMessage(*conn->conn, conn->query_id, *query)) co_return Wrap(err, "write request");
  auto answer = co_await ReadMessage(*conn->conn);
  if (!answer.ok()) co_return Wrap(answer.error(), "read response");
  co_return answer;
}

Awaitable<Result<Message>> ExchangeOn(ContextPtr ctx, TLSDNSConnPtr conn, std::shared_ptr<const Message> query) {
  // Undone before the connection goes back, so an idle one carries no deadline.
  ConnDeadline bound(ctx, conn->conn);
  // Awaiting here, not returning the inner awaitable, keeps `bound` alive until the round trip has
  // finished.
  co_return co_await RunOn(conn->conn->GetExecutor(), TLSRoundTrip(conn, std::move(query)));
}

}  // namespace

TLSTransport::TLSTransport(TransportAdapter adapter, std::shared_ptr<log::ContextLogger> logger,
                           std::shared_ptr<tls::Dialer> dialer, Socksaddr server)
    : adapter_(std::move(adapter)), logger_(std::move(logger)), dialer_(std::move(dialer)), server_(std::move(server)) {
  ConnPoolOptions<TLSDNSConnPtr> options;
  options.mode = ConnPoolMode::kOrdered;
  options.max_inflight = kMaxInflightDials;
  // Checks only that the pointers are set. A connection the server has closed still passes and
  // shows itself on the next write or read, which is why Exchange has a second attempt.
  options.is_alive = [](const TLSDNSConnPtr& c) { return c && c->conn; };
  options.close = [](const TLSDNSConnPtr& c, const Error&) { (void)c->conn->Close(); };
  connections_ = NewConnPool(std::move(options));
}

// An explicit Close followed by destruction closes the pool twice, so the pool's Close has to
// accept a second call.
TLSTransport::~TLSTransport() { Close(); }

Error TLSTransport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  // The detour belongs to the dialer beneath the TLS layer, so that one is initialized.
  return dialer::InitializeDetour(dialer_->Upstream());
}

Error TLSTransport::Close() { return connections_->Close(); }

void TLSTransport::Reset() { connections_->Reset(); }

Awaitable<Result<std::shared_ptr<Message>>> TLSTransport::Exchange(ContextPtr ctx,
                                                                   std::shared_ptr<Message> message) {
  // The dial function captures copies and not `this`, so it does not depend on the transport's
  // lifetime.
  auto dialer = dialer_;
  Socksaddr server = server_;
  ConnPool<TLSDNSConnPtr>::DialFunc dial = [dialer, server](ContextPtr dial_ctx) -> Awaitable<Result<TLSDNSConnPtr>> {
    auto conn = co_await dialer->DialTLSContext(dial_ctx, server);
    if (!conn.ok()) co_return Wrap(conn.error(), "dial TLS connection");
    auto pooled = std::make_shared<TLSDNSConn>();
    pooled->conn = std::move(conn).value();
    co_return pooled;
  };
  // A query already given up would only close the idle connection it took.
  if (ctx->Done()) co_return ctx->Err();
  // One immutable copy serves both attempts.
  auto query = std::make_shared<const Message>(*message);
  Error last;
  // If attempt 0 fails on a reused connection, attempt 1 may get a new connection or another idle
  // one. Either way the loop ends after it, so a single query discards at most two connections. A
  // failure to acquire returns at once and is not retried.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto acquired = co_await connections_->Acquire(ctx, dial);
    if (!acquired.ok()) co_return acquired.error();
    auto answer = co_await ExchangeOn(ctx, acquired->conn, query);
    if (answer.ok()) {
      // Reusable only now: the whole answer has been read, so the next query starts at a message
      // boundary.
      connections_->Release(acquired->conn, true);
      co_return std::make_shared<Message>(std::move(answer).value());
    }
    last = answer.error();
    if (logger_) logger_->DebugContext(ctx, "discarded pooled connection: ", last);
    // The request may be half written or its answer still unread, and a later query could then
    // read the wrong message; the connection must not be reused.
    connections_->Release(acquired->conn, false);
    // A retry is for a connection that died while idle, not for a query
    // whose own end closed it: that would cost another idle connection.
    if (acquired->created || ctx->Done()) break;
  }
  co_return last;
}

Result<adapter::DNSTransportPtr> NewTLSRaw(TransportAdapter adapter, std::shared_ptr<log::ContextLogger> logger,
                                           std::shared_ptr<adapter::Dialer> dialer, Socksaddr server,
                                           tls::ConfigPtr config) {
  return adapter::DNSTransportPtr(std::make_shared<TLSTransport>(
      std::move(adapter), std::move(logger), tls::NewDialer(std::move(dialer), std::move(config)),
      std::move(server)));
}

option::OutboundTLSOptions ForcedTLSOptions(const option::RemoteTLSDNSServerOptions& options) {
  // value_or yields a copy, so the caller's options stay as they were even though `enabled` is
  // overwritten, including when it was set to false.
  option::OutboundTLSOptions tls_options = options.tls.value_or(option::OutboundTLSOptions{});
  tls_options.enabled = true;
  return tls_options;
}

Result<tls::ConfigPtr> NewServerTLSConfig(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                          const option::RemoteTLSDNSServerOptions& options) {
  tls::ClientOptions client;
  client.context = ctx;
  client.logger = std::move(logger);
  client.server_address = options.address.server;
  client.options = ForcedTLSOptions(options);
  return tls::NewClientWithOptions(client);
}

Result<adapter::DNSTransportPtr> NewTLS(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                        const std::string& tag,
                                        const option::RemoteTLSDNSServerOptions& options) {
  auto dialer = NewRemoteDialer(ctx, options);
  if (!dialer.ok()) return dialer.error();
  // The logger is passed by copy here because it is still needed for the transport below, where it
  // is moved.
  auto config = NewServerTLSConfig(ctx, logger, options);
  if (!config.ok()) return config.error();
  // 853 is the standard port for DNS over TLS and applies only when the options leave the port at
  // 0.
  auto server = ServerAddress(options.address, 853);
  if (!server.ok()) return server.error();
  return NewTLSRaw(NewTransportAdapterWithRemoteOptions("tls", tag, options), std::move(logger),
                   std::move(dialer).value(), *server, std::move(config).value());
}

}  // namespace corvane::dns::transport
