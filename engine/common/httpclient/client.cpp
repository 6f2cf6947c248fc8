/*
 * Carries out one HTTP request per connection. Client::Do checks the request and turns its URL
 * into a dial destination and a request target, and Exchange then dials, does the TLS handshake
 * for https, picks HTTP/1.1 or HTTP/2 and closes the stream. The request's context governs each of
 * these steps, and failures after it has ended are reported as the context's own error.
 * StartContext keeps one client per detour behind a mutex.
 */
#include "engine/common/httpclient/client.h"

#include <boost/beast/http/status.hpp>

#include "base/strings.h"
#include "engine/adapter/router.h"
#include "engine/common/url.h"

namespace corvane::httpclient {

const Error& ErrBodyTooLarge() {
  static const Error e = Error::New("response body too large");
  return e;
}

std::string Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (tarvo::EqualFold(h.name, name)) return h.value;
  }
  return {};
}

std::string Response::StatusText() const {
  if (!reason.empty()) return std::to_string(status) + " " + reason;
  auto standard = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(unsigned(status)));
  return std::to_string(status) + " " + std::string(standard);
}

namespace {

// Takes the dialer by value so that the coroutine frame owns a reference for the whole dial, even
// if the DialFunc that started it is gone.
asio::awaitable<Result<adapter::StreamPtr>> DialWith(std::shared_ptr<adapter::Dialer> dialer, ContextPtr ctx,
                                                     Socksaddr destination) {
  co_return co_await dialer->DialContext(std::move(ctx), "tcp", std::move(destination));
}

// Closes the stream when the context ends, so a pending read or write
// returns at once, and holds the context's deadline on the stream.
class ContextGuard {
 public:
  ContextGuard(const ContextPtr& ctx, adapter::StreamPtr stream) {
    stream->SetDeadline(ctx->Deadline());
    // Held weakly so that the callback does not keep the stream alive after the exchange has
    // dropped it.
    std::weak_ptr<adapter::Stream> weak = stream;
    registration_ = ctx->OnDone([weak](const Error&) {
      if (auto s = weak.lock()) (void)s->Close();
    });
  }

 private:
  Context::Registration registration_;
};

// What a failure becomes once the context may have ended it: the context's
// own error, so callers can tell a time-out from a broken peer.
Error AfterContext(const ContextPtr& ctx, Error e) {
  if (ctx->Done()) return ctx->Err();
  // The stream carries the same deadline and may fail on it slightly before the context is marked
  // done, so the clock is checked as well.
  if (auto d = ctx->Deadline(); d && Context::Clock::now() >= *d) return ErrDeadlineExceeded();
  return e;
}

asio::awaitable<Result<Response>> Exchange(const Options& options, ContextPtr ctx, const Request& request,
                                           const internal::Target& target, Socksaddr destination,
                                           std::string hostname) {
  auto dialed = co_await options.dial(ctx, destination);
  if (!dialed) co_return AfterContext(ctx, dialed.error());
  adapter::StreamPtr stream = std::move(*dialed);
  // Set on the dialed stream before any TLS, so the context's end also interrupts the handshake.
  ContextGuard guard(ctx, stream);
  bool http2 = false;
  if (target.scheme == "https") {
    tls::ConfigPtr config;
    // A per-host configuration takes precedence over options.tls, and its server name is used as
    // it was made.
    if (options.tls_for_host) {
      auto made = options.tls_for_host(hostname);
      if (!made) {
        (void)stream->Close();
        co_return made.error();
      }
      config = std::move(*made);
    } else {
      // Cloned because the server name and ALPN list are filled in below; writing them to the
      // shared configuration would carry one host's name over to the next.
      config = options.tls->Clone();
      if (config->ServerName().empty()) config->SetServerName(hostname);
    }
    if (config->NextProtos().empty()) {
      config->SetNextProtos(options.http2 ? std::vector<std::string>{"h2", "http/1.1"}
                                          : std::vector<std::string>{"http/1.1"});
    }
    // The handshake has its own limit within the request's context. Its failure is judged against
    // the outer ctx, so running out of this shorter limit alone keeps the handshake's own error.
    auto [hs_ctx, cancel] =
        WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(options.tls_handshake_timeout));
    auto conn = co_await tls::ClientHandshake(hs_ctx, stream, config);
    cancel({});
    if (!conn) {
      (void)stream->Close();
      co_return AfterContext(ctx, conn.error());
    }
    http2 = (*conn)->ConnectionState().negotiated_protocol == "h2";
    stream = std::move(*conn);
  } else {
    // Plain HTTP has no ALPN to negotiate the version, so the option alone decides.
    http2 = options.http2_prior_knowledge;
  }
  Result<Response> response = Error::New("no response");
  if (http2) {
    response = co_await internal::RoundTripHTTP2(ctx, stream, target, request);
  } else {
    response = co_await internal::RoundTripHTTP1(*stream, target, request);
  }
  (void)stream->Close();
  if (!response) co_return AfterContext(ctx, response.error());
  co_return response;
}

}  // namespace

DialFunc DialThrough(std::shared_ptr<adapter::Dialer> dialer) {
  return [dialer](ContextPtr ctx, Socksaddr destination) {
    return DialWith(dialer, std::move(ctx), std::move(destination));
  };
}

std::shared_ptr<Client> NewEngineClient(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer) {
  Options o;
  o.dial = DialThrough(std::move(dialer));
  // The lambda holds the engine context for as long as the client exists.
  o.tls_for_host = [ctx](const std::string& host) -> Result<tls::ConfigPtr> {
    option::OutboundTLSOptions tls_options;
    tls_options.enabled = true;
    return tls::NewSTDClient(ctx, nullptr, host, tls_options);
  };
  return std::make_shared<Client>(std::move(o));
}

std::shared_ptr<Client> StartContext::HTTPClient(const std::string& detour,
                                                 std::shared_ptr<adapter::Dialer> dialer) {
  std::lock_guard lock(mu_);
  // operator[] inserts an empty pointer for a new detour, and the reference lets the next line
  // fill that slot. The lock covers both, so two callers cannot each make a client.
  auto& client = clients_[detour];
  if (!client) client = NewEngineClient(ctx_, std::move(dialer));
  return client;
}

void StartContext::Close() {
  // Connections end with their request, so there is nothing idle to close.
  std::lock_guard lock(mu_);
}

Client::Client(Options options) : options_(std::move(options)) {}

// All checks come before the dial, so a refused request opens no connection. The client must
// outlive the returned coroutine, which uses options_ while it is suspended.
asio::awaitable<Result<Response>> Client::Do(ContextPtr ctx, Request request) {
  if (request.max_body_bytes == 0) co_return Error::New("http request without a body limit");
  auto url = ParseURL(request.url);
  if (!url) co_return url.error();
  if (url->scheme != "http" && url->scheme != "https") {
    co_return Error::New("unsupported protocol scheme \"" + url->scheme + "\"");
  }
  std::string hostname = url->Hostname();
  if (hostname.empty()) co_return Error::New("no host in request URL");
  if (url->scheme == "https" && !options_.tls && !options_.tls_for_host)
    co_return Error::New("https without a TLS configuration");
  uint16_t port = url->scheme == "https" ? 443 : 80;
  if (std::string p = url->Port(); !p.empty()) {
    unsigned long v = 0;
    // 65536 marks a bad port and sticks: "80a" goes 8, 80, 65536. Since v is only multiplied while
    // below 65536, a long digit string cannot overflow it.
    for (char c : p) v = c >= '0' && c <= '9' && v < 65536 ? v * 10 + unsigned(c - '0') : 65536;
    if (v == 0 || v > 65535) co_return Error::New("invalid port \"" + p + "\" in request URL");
    port = uint16_t(v);
  }
  Socksaddr destination;
  if (auto ip = IPAddr::Parse(hostname)) {
    destination = Socksaddr(*ip, port);
  } else {
    // A domain is handed to the dial function unresolved.
    destination = Socksaddr::FromFqdn(hostname, port);
  }
  // An empty path becomes "/", so an empty path with the query "x=1" is sent as "/?x=1".
  internal::Target target{url->scheme, url->host, url->raw_path.empty() ? "/" : url->raw_path};
  if (!url->raw_query.empty()) target.path += "?" + url->raw_query;
  for (auto it = request.headers.begin(); it != request.headers.end();) {
    if (tarvo::EqualFold(it->name, "host")) {
      // Only the authority sent to the server changes; the dial destination and the TLS host name
      // still come from the URL. The header is removed so that it is not sent twice, and with
      // several Host headers the last one counts.
      target.authority = it->value;
      it = request.headers.erase(it);
    } else {
      ++it;
    }
  }
  // target and request are passed by reference; they live in this frame, which stays in place
  // until Exchange has finished.
  auto r = co_await Exchange(options_, ctx, request, target, destination, hostname);
  co_return r;
}

}  // namespace corvane::httpclient
