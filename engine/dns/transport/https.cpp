/*
 * Sends each DNS query as an HTTPS POST, over a shared HTTP/2 connection where the server
 * negotiates it and over pooled HTTP/1.1 connections otherwise. The transport builds the request,
 * takes the current wrapper under its mutex and lets the wrapper choose the protocol, then unpacks
 * the response body. A time-out or a reset swaps the wrapper for a renewed one, while running
 * exchanges keep the old one alive through their own pointer. The fallback switch and the HTTP/1.1
 * pool pass from wrapper to wrapper, so only the HTTP/2 side starts afresh.
 */
#include "engine/dns/transport/https.h"

#include "base/strings.h"
#include "engine/common/dialer/dialer.h"
#include "engine/common/url.h"
#include "engine/dns/dialer.h"
#include "engine/dns/transport/stream.h"
#include "engine/dns/transport/tcp.h"
#include "engine/dns/transport/tls.h"

namespace corvane::dns::transport {

const Error& ErrFallback() {
  static const Error e = Error::New("fallback to HTTP/1.1");
  return e;
}

namespace {

using httpclient::Response;
using httpclient::internal::Target;
using H1ConnPtr = HTTPSTransportWrapper::H1ConnPtr;
using H2ConnPtr = HTTPSTransportWrapper::H2ConnPtr;

std::shared_ptr<ConnPool<H2ConnPtr>> NewHTTP2Pool() {
  ConnPoolOptions<H2ConnPtr> options;
  options.mode = ConnPoolMode::kShared;
  options.is_alive = [](const H2ConnPtr& c) { return c->Usable(); };
  // Requests already on a retired connection still get their answers.
  options.close = [](const H2ConnPtr& c, const Error&) { c->Shutdown(); };
  return NewConnPool(std::move(options));
}

// The liveness test sees only that a connection object exists, not whether the server has closed
// it. RoundTripHTTP1 makes up for that with a second attempt.
std::shared_ptr<ConnPool<H1ConnPtr>> NewHTTP1Pool() {
  ConnPoolOptions<H1ConnPtr> options;
  options.mode = ConnPoolMode::kOrdered;
  options.is_alive = [](const H1ConnPtr& c) { return c && c->conn; };
  options.close = [](const H1ConnPtr& c, const Error&) { (void)c->conn->Close(); };
  return NewConnPool(std::move(options));
}

// The parameters are taken by value so that they live in the coroutine's frame while it runs on
// the connection's executor.
Awaitable<Result<Response>> HTTP1On(H1ConnPtr conn, Target target, httpclient::Request request) {
  co_return co_await httpclient::internal::RoundTripHTTP1(*conn->conn, target, request);
}

// A failure after the query's context ended is that context's: the caller
// tells a time-out from a broken server by it.
Error AfterContext(const ContextPtr& ctx, Error err) {
  if (ctx->Done()) return ctx->Err();
  return err;
}

}  // namespace

// The first wrapper of a transport starts with the switch off and creates the HTTP/1.1 pool that
// later wrappers share.
HTTPSTransportWrapper::HTTPSTransportWrapper(std::shared_ptr<tls::Dialer> dialer, Socksaddr server)
    : HTTPSTransportWrapper(std::move(dialer), std::move(server), std::make_shared<std::atomic<bool>>(false),
                            NewHTTP1Pool()) {}

HTTPSTransportWrapper::HTTPSTransportWrapper(std::shared_ptr<tls::Dialer> dialer, Socksaddr server,
                                             std::shared_ptr<std::atomic<bool>> fallback,
                                             std::shared_ptr<ConnPool<H1ConnPtr>> http1)
    : dialer_(std::move(dialer)),
      server_(std::move(server)),
      fallback_(std::move(fallback)),
      http2_(NewHTTP2Pool()),
      http1_(std::move(http1)) {}

// Only the HTTP/2 pool belongs to this wrapper alone. The HTTP/1.1 pool may already serve a
// renewed wrapper, so it is left open here.
HTTPSTransportWrapper::~HTTPSTransportWrapper() { http2_->Close(); }

std::shared_ptr<HTTPSTransportWrapper> HTTPSTransportWrapper::Renew() const {
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<HTTPSTransportWrapper>(new HTTPSTransportWrapper(dialer_, server_, fallback_, http1_));
}

void HTTPSTransportWrapper::CloseIdleConnections() {
  // The shared HTTP/2 connection is retired: it closes once it carries
  // nothing, and the next request dials anew.
  http2_->Reset();
  http1_->CloseIdle();
}

Awaitable<Result<Response>> HTTPSTransportWrapper::RoundTrip(ContextPtr ctx, const Target& target,
                                                             const httpclient::Request& request) {
  if (!fallback_->load()) {
    auto r = co_await RoundTripHTTP2(ctx, target, request);
    // The switch is read again because another request may have set it while this one was under
    // way; a failed HTTP/2 attempt then gets its chance over HTTP/1.1. Other HTTP/2 errors go
    // straight to the caller.
    if (r.ok() || !(r.error().Is(ErrFallback()) || fallback_->load())) co_return r;
  }
  co_return co_await RoundTripHTTP1(std::move(ctx), target, request);
}

Awaitable<Result<Response>> HTTPSTransportWrapper::RoundTripHTTP2(ContextPtr ctx, const Target& target,
                                                                  const httpclient::Request& request) {
  // The dial function captures copies rather than this, so it doesn't depend on the wrapper's
  // lifetime.
  auto dialer = dialer_;
  Socksaddr server = server_;
  auto fallback = fallback_;
  ConnPool<H2ConnPtr>::DialFunc dial = [dialer, server, fallback](ContextPtr dial_ctx) -> Awaitable<Result<H2ConnPtr>> {
    // Another request's connection already found the server without HTTP/2.
    if (fallback->load()) co_return ErrFallback();
    auto conn = co_await dialer->DialTLSContext(dial_ctx, server);
    if (!conn.ok()) co_return conn.error();
    if ((*conn)->ConnectionState().negotiated_protocol != "h2") {
      (void)(*conn)->Close();
      // Set before the error is returned, so requests that start from now on skip HTTP/2
      // altogether. This connection is closed and HTTP/1.1 dials its own.
      fallback->store(true);
      co_return ErrFallback();
    }
    auto h2 = httpclient::HTTP2Conn::New(std::move(conn).value());
    if (!h2.ok()) co_return h2.error();
    co_return std::move(h2).value();
  };
  auto acquired = co_await http2_->AcquireShared(ctx, dial);
  if (!acquired.ok()) co_return AfterContext(ctx, acquired.error());
  auto r = co_await acquired->conn->RoundTrip(ctx, target, request);
  // The connection goes back before the result is examined, on failure too. Whether it may be
  // reused depends on its own state, not on the outcome of this one request.
  http2_->Release(acquired->conn, acquired->conn->Usable());
  if (!r.ok()) co_return AfterContext(ctx, r.error());
  co_return r;
}

Awaitable<Result<Response>> HTTPSTransportWrapper::RoundTripHTTP1(ContextPtr ctx, const Target& target,
                                                                  const httpclient::Request& request) {
  auto dialer = dialer_;
  Socksaddr server = server_;
  ConnPool<H1ConnPtr>::DialFunc dial = [dialer, server](ContextPtr dial_ctx) -> Awaitable<Result<H1ConnPtr>> {
    auto conn = co_await dialer->DialTLSContext(dial_ctx, server);
    if (!conn.ok()) co_return conn.error();
    auto pooled = std::make_shared<H1Conn>();
    pooled->conn = std::move(conn).value();
    co_return pooled;
  };
  Error last;
  // At most two attempts. If a kept connection fails, it is discarded and the request is sent once
  // more; a failure on a newly dialed connection, or after the context has ended, is final.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto acquired = co_await http1_->Acquire(ctx, dial);
    if (!acquired.ok()) co_return AfterContext(ctx, acquired.error());
    // Declared outside the block so that the result outlives the deadline guard.
    std::optional<Result<Response>> r;
    {
      // Undone before the connection goes back, so an idle one carries no deadline.
      ConnDeadline bound(ctx, acquired->conn->conn);
      r = co_await RunOn(acquired->conn->conn->GetExecutor(), HTTP1On(acquired->conn, target, request));
    }
    if (r->ok()) {
      // The response decides about reuse: without keep-alive the connection is not kept for
      // another request.
      http1_->Release(acquired->conn, (*r)->keep_alive);
      co_return std::move(*r);
    }
    last = AfterContext(ctx, r->error());
    // After a failure the state of the stream is unknown, so the connection must not serve another
    // request.
    http1_->Release(acquired->conn, false);
    // Only a kept connection may have been closed by the server while idle.
    if (acquired->created || ctx->Done()) break;
  }
  co_return last;
}

// The wrapper is built from the members dialer_ and server_, since the parameters have been moved
// from by then. Both members must therefore stay declared before transport_.
HTTPSTransport::HTTPSTransport(TransportAdapter adapter, std::shared_ptr<log::ContextLogger> logger,
                               std::shared_ptr<tls::Dialer> dialer, Target destination,
                               std::vector<httpclient::Header> headers, Socksaddr server)
    : adapter_(std::move(adapter)),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      destination_(std::move(destination)),
      headers_(std::move(headers)),
      server_(std::move(server)),
      transport_(std::make_shared<HTTPSTransportWrapper>(dialer_, server_)) {}

HTTPSTransport::~HTTPSTransport() { transport_->CloseIdleConnections(); }

// Work is done in one start stage only; the others succeed at once.
Error HTTPSTransport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  return dialer::InitializeDetour(dialer_->Upstream());
}

// Closing and replacing happen under one lock, so an exchange picks up either the old wrapper or
// the new one. Idle HTTP/1.1 connections close as well, although their pool carries over.
void HTTPSTransport::Renew() {
  std::lock_guard lock(mu_);
  transport_->CloseIdleConnections();
  transport_ = transport_->Renew();
}

Error HTTPSTransport::Close() {
  Renew();
  return {};
}

void HTTPSTransport::Reset() { Renew(); }

Awaitable<Result<std::shared_ptr<Message>>> HTTPSTransport::Exchange(ContextPtr ctx,
                                                                     std::shared_ptr<Message> message) {
  auto start = std::chrono::steady_clock::now();
  auto answer = co_await ExchangeOnce(ctx, *message);
  // Only a time-out leads to a reset, as it may mean that the shared connection is dead without
  // having reported an error.
  if (answer.ok() || !answer.error().Is(ErrDeadlineExceeded())) co_return answer;
  // One reset per wave of time-outs: exchanges that began before the last
  // reset leave the new connection alone.
  std::lock_guard lock(mu_);
  // Say A starts at 0 s and B at 1 s. A times out at 5 s and resets; B times out at 6 s, finds 5 >
  // 1 and leaves the new wrapper alone. An exchange begun at 7 s that times out does reset again.
  if (transport_reset_at_ > start) co_return answer;
  if (logger_) logger_->DebugContext(ctx, "reset HTTP connections after a time-out");
  // The steps of Renew are repeated here because mu_ is already held and std::mutex can't be
  // locked twice by one thread.
  transport_->CloseIdleConnections();
  transport_ = transport_->Renew();
  transport_reset_at_ = std::chrono::steady_clock::now();
  co_return answer;
}

Awaitable<Result<std::shared_ptr<Message>>> HTTPSTransport::ExchangeOnce(ContextPtr ctx, const Message& message) {
  auto request = NewDoHRequest(headers_, message);
  if (!request.ok()) co_return request.error();
  std::shared_ptr<HTTPSTransportWrapper> transport;
  {
    // The lock covers just the pointer copy and is released before the coroutine suspends. The
    // copy keeps the wrapper alive if a reset replaces it during the request.
    std::lock_guard lock(mu_);
    transport = transport_;
  }
  auto response = co_await transport->RoundTrip(ctx, destination_, *request);
  if (!response.ok()) co_return response.error();
  co_return ReadDoHResponse(*response);
}

// The host comes from the first value of a configured "Host" header, else from the TLS server
// name, else from the server address. An invalid combination of host and path is reported as the
// URL parser's error.
Result<DoHTarget> NewDoHTarget(const option::RemoteHTTPSDNSServerOptions& options, const std::string& server_name,
                               uint16_t default_port) {
  DoHTarget out;
  std::string host;
  bool has_host = false;
  for (const auto& [name, values] : options.headers) {
    // "Host" is matched in any case and never copied to the header list, even when it has no
    // values.
    if (tarvo::EqualFold(name, "host")) {
      if (!values.empty() && !has_host) {
        host = values.front();
        has_host = true;
      }
      continue;
    }
    for (const auto& v : values) out.headers.push_back({name, v});
  }
  if (!has_host) host = server_name.empty() ? options.address.server : server_name;
  // With a default of 443, port 8443 turns dns.example into dns.example:8443, while 443 or an
  // unset port (0) leaves it as it is.
  if (options.address.server_port != 0 && options.address.server_port != default_port) {
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    host += ":" + std::to_string(options.address.server_port);
  }
  std::string path = options.path.empty() ? "/dns-query" : options.path;
  // Parsing separates the path from a query string: a configured "q?x=1" gains a leading slash,
  // splits into "/q" and "x=1", and is joined again as "/q?x=1".
  auto url = ParseURL("https://" + host + (path.front() == '/' ? "" : "/") + path);
  if (!url.ok()) return url.error();
  out.target.scheme = "https";
  out.target.authority = host;
  out.target.path = url->raw_path.empty() ? "/" : url->raw_path;
  if (!url->raw_query.empty()) out.target.path += "?" + url->raw_query;
  return out;
}

Result<httpclient::Request> NewDoHRequest(const std::vector<httpclient::Header>& headers, const Message& query) {
  // The ID and the compression flag are changed on a copy, so the caller's message keeps its own.
  Message copy = query;
  copy.id = 0;
  copy.compress = true;
  auto packed = copy.Pack();
  if (!packed.ok()) return packed.error();
  httpclient::Request request;
  request.method = "POST";
  for (const auto& h : headers) {
    // Configured values for these two are dropped, so each is sent exactly once with the DNS
    // message type.
    if (tarvo::EqualFold(h.name, "content-type") || tarvo::EqualFold(h.name, "accept")) continue;
    request.headers.push_back(h);
  }
  request.headers.push_back({"Content-Type", "application/dns-message"});
  request.headers.push_back({"Accept", "application/dns-message"});
  request.body.assign(packed->begin(), packed->end());
  request.max_body_bytes = kMaxDNSMessageBytes;
  return request;
}

Result<std::shared_ptr<Message>> ReadDoHResponse(const httpclient::Response& response) {
  // Any other status is an error, even another success code such as 204, and the body is not
  // looked at.
  if (response.status != 200) return Error::New("unexpected status: " + response.StatusText());
  auto body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(response.body.data()), response.body.size());
  auto message = Unpack(body);
  if (!message.ok()) return message.error();
  return std::make_shared<Message>(std::move(message).value());
}

// Builds the transport from finished parts, wrapping the plain dialer in one that does TLS. No
// step here returns an error.
Result<adapter::DNSTransportPtr> NewHTTPSRaw(TransportAdapter adapter, std::shared_ptr<log::ContextLogger> logger,
                                             std::shared_ptr<adapter::Dialer> dialer, Target destination,
                                             std::vector<httpclient::Header> headers, tls::ConfigPtr config,
                                             Socksaddr server) {
  return adapter::DNSTransportPtr(std::make_shared<HTTPSTransport>(
      std::move(adapter), std::move(logger), tls::NewDialer(std::move(dialer), std::move(config)),
      std::move(destination), std::move(headers), std::move(server)));
}

Result<adapter::DNSTransportPtr> NewHTTPS(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                          const std::string& tag,
                                          const option::RemoteHTTPSDNSServerOptions& options) {
  auto dialer = NewRemoteDialer(ctx, options);
  if (!dialer.ok()) return dialer.error();
  auto config = NewServerTLSConfig(ctx, logger, options);
  if (!config.ok()) return config.error();
  // Protocols set in the options are kept. If they leave out "h2", the first dial can't negotiate
  // it, and the transport moves to HTTP/1.1 for good.
  if ((*config)->NextProtos().empty()) (*config)->SetNextProtos({"h2", "http/1.1"});
  // The server name must be read before the configuration is moved into the transport below.
  auto target = NewDoHTarget(options, (*config)->ServerName(), 443);
  if (!target.ok()) return target.error();
  auto server = ServerAddress(options.address, 443);
  if (!server.ok()) return server.error();
  return NewHTTPSRaw(NewTransportAdapterWithRemoteOptions("https", tag, options), std::move(logger),
                     std::move(dialer).value(), std::move(target->target), std::move(target->headers),
                     std::move(config).value(), *server);
}

}  // namespace corvane::dns::transport
