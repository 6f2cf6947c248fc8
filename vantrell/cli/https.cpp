/*
 * Performs a blocking HTTP/1.1 GET over plain TCP or TLS and follows redirects on top of it.
 * HttpGet packs its arguments into a Fetch, runs the Run coroutine on a private io_context until
 * it ends, and returns the result that Run left in the Fetch. HttpsGet and HttpGetFollowing both
 * go through HttpGet. A head check or body sink that returns false ends the transfer with
 * kStopped, which callers must tell apart from a network failure.
 */
#include "vantrell/cli/https.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>
#include <type_traits>

namespace vantrell::cli {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kUserAgent = "Vantrell-CLI/1.0";

}  // namespace

// Outside the anonymous namespace: GCC warns about coroutine templates whose
// frames hold types without linkage.
namespace https_internal {

// The references point at HttpGet's arguments, so a Fetch must not outlive that call; it does not,
// since the io_context is run to its end there.
struct Fetch {
  const HttpUrl& url;
  const std::vector<std::pair<std::string, std::string>>& headers;
  const HeadCheck& head;
  const BodySink& body;
  std::chrono::seconds timeout;
  std::chrono::steady_clock::time_point deadline;
  HttpsResult result;

  // Status and location are left alone, so a failure in the middle of a body still shows the
  // status that was received.
  void Fail(HttpsStage::Kind stage, const boost::system::error_code& code) {
    result.stage = stage;
    result.error = code.message();
    result.code = code.value();
  }
  // With a step of 15 s and 4 s left, the step ends at the deadline; with 60 s left, it ends 15 s
  // from now. A deadline already past is returned as it is, and the step expires at once.
  std::chrono::steady_clock::time_point StepEnd(std::chrono::steady_clock::duration step) const {
    auto now = std::chrono::steady_clock::now();
    return deadline - now < step ? deadline : now + step;
  }
};

template <bool kTls>
asio::awaitable<void> Run(asio::ssl::context& tls, Fetch& f) {
  auto executor = co_await asio::this_coro::executor;
  using Stream = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  // The two stream types take different constructor arguments, so the object is built in place by
  // whichever branch is compiled.
  std::optional<Stream> holder;
  if constexpr (kTls) {
    holder.emplace(executor, tls);
  } else {
    holder.emplace(executor);
  }
  Stream& stream = *holder;
  auto& socket = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  auto on_error = asio::redirect_error(asio::use_awaitable, ec);
  const std::string& host = f.url.host;

  // From here on, a set parse_ec means that the host is a name and a clear one that it is an IP
  // address.
  boost::system::error_code parse_ec;
  (void)asio::ip::make_address(host, parse_ec);
  if constexpr (kTls) {
    SSL* ssl = stream.native_handle();
    // A name is both sent in the handshake, so that the server can pick its certificate, and
    // required in that certificate. An address is not allowed in the server name extension, so it
    // is only checked against the certificate.
    if (parse_ec) {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    }
  }

  tcp::resolver resolver(executor);
  // The end is an absolute time, so whatever the name lookup uses up is taken from the time left
  // for connecting.
  socket.expires_at(f.StepEnd(f.timeout));
  auto endpoints = co_await resolver.async_resolve(host, f.url.port, on_error);
  if (ec) co_return f.Fail(HttpsStage::kConnect, ec);
  co_await socket.async_connect(endpoints, on_error);
  if (ec) co_return f.Fail(HttpsStage::kConnect, ec);

  if constexpr (kTls) {
    socket.expires_at(f.StepEnd(f.timeout));
    co_await stream.async_handshake(asio::ssl::stream_base::client, on_error);
    if (ec) co_return f.Fail(HttpsStage::kRequest, ec);
  }
  http::request<http::empty_body> request(http::verb::get, f.url.path, 11);
  // An IPv6 address needs brackets to keep its colons apart from the port's: ::1 on port 8443
  // becomes [::1]:8443. The port is left out when it is the scheme's default.
  std::string host_field = parse_ec || host.find(':') == std::string::npos ? host : "[" + host + "]";
  if (f.url.port != (kTls ? "443" : "80")) host_field += ":" + f.url.port;
  request.set(http::field::host, host_field);
  request.set(http::field::user_agent, kUserAgent);
  // Set replaces a field of the same name, so a caller's header can override the two above.
  for (const auto& [name, value] : f.headers) request.set(name, value);
  socket.expires_at(f.StepEnd(f.timeout));
  co_await http::async_write(stream, request, on_error);
  if (ec) co_return f.Fail(HttpsStage::kRequest, ec);

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // The parser's default limit would fail large downloads; a caller that needs a bound enforces it
  // in its sink, as HttpCrlSource does.
  parser.body_limit(boost::none);
  socket.expires_at(f.StepEnd(f.timeout));
  co_await http::async_read_header(stream, buffer, parser, on_error);
  if (ec) co_return f.Fail(HttpsStage::kResponse, ec);
  f.result.status = static_cast<int>(parser.get().result_int());
  auto location = parser.get().find(http::field::location);
  if (location != parser.get().end()) f.result.location = std::string(location->value());
  // This runs before any body byte reaches the sink, so a caller can turn down a status without
  // receiving its body.
  if (f.head && !f.head(f.result.status, f.result.location)) {
    f.result.stage = HttpsStage::kStopped;
    co_return;
  }
  std::vector<char> piece(65'536);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    socket.expires_at(f.StepEnd(f.timeout));
    co_await http::async_read(stream, buffer, parser, on_error);
    // This code only says that the piece is full, so the loop carries on with a new one.
    if (ec == http::error::need_buffer) ec = {};
    // The parser leaves the unused space in size: 60000 left of 65536 means that 5536 bytes
    // arrived. They go to the sink before an error of the same read is reported.
    size_t got = piece.size() - parser.get().body().size;
    if (got > 0 && f.body && !f.body(piece.data(), got)) {
      f.result.stage = HttpsStage::kStopped;
      co_return;
    }
    if (ec) co_return f.Fail(HttpsStage::kResponse, ec);
  }
  if constexpr (kTls) {
    // A body that ends with the connection is complete only when the peer
    // closed TLS properly; a cut stream is a failure, never a short file.
    socket.expires_at(f.StepEnd(std::chrono::seconds(2)));
    co_await stream.async_shutdown(on_error);
  } else {
    socket.socket().shutdown(tcp::socket::shutdown_both, ec);
  }
}

}  // namespace https_internal

using https_internal::Fetch;
using https_internal::Run;

bool SplitUrl(const std::string& url, std::string* host, std::string* path) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  size_t start = scheme + 3;
  size_t slash = url.find('/', start);
  std::string h = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  if (h.empty() || h.size() > 512) return false;
  *host = h;
  *path = slash == std::string::npos ? "/" : url.substr(slash);
  return true;
}

// The result is built in a local and copied at the end, so a failed parse leaves the caller's
// target as it was.
bool ParseHttpUrl(const std::string& url, HttpUrl* out) {
  std::string host, path;
  if (!SplitUrl(url, &host, &path)) return false;
  std::string scheme = url.substr(0, url.find("://"));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme != "http" && scheme != "https") return false;
  HttpUrl u;
  u.tls = scheme == "https";
  u.port = u.tls ? "443" : "80";
  u.path = path;
  if (host.find('@') != std::string::npos) return false;
  size_t port_at = std::string::npos;
  // In [::1]:8443 the bracket closes at index 4, which gives the host ::1 and a port starting at
  // index 6. Empty brackets are refused.
  if (host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos || close == 1) return false;
    u.host = host.substr(1, close - 1);
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      port_at = close + 2;
    }
  } else {
    // The first colon ends the host, so ::1 without brackets yields an empty host and is refused
    // below.
    size_t colon = host.find(':');
    u.host = host.substr(0, colon);
    if (colon != std::string::npos) port_at = colon + 1;
  }
  if (u.host.empty()) return false;
  if (port_at != std::string::npos) {
    std::string port = host.substr(port_at);
    // At most five digits and nothing else keep stoi from throwing. Converting the number back
    // drops leading zeros, so 00443 becomes 443 and matches the default port in Run.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      return false;
    int value = std::stoi(port);
    if (value < 1 || value > 65'535) return false;
    u.port = std::to_string(value);
  }
  *out = u;
  return true;
}

HttpsResult HttpGet(const HttpUrl& url, const std::vector<std::pair<std::string, std::string>>& headers,
                    const HeadCheck& head, const BodySink& body, std::chrono::seconds timeout,
                    std::chrono::steady_clock::time_point deadline) {
  Fetch f{url, headers, head, body, timeout, deadline, {}};
  asio::ssl::context tls(asio::ssl::context::tls_client);
  if (url.tls) {
    boost::system::error_code ec;
    tls.set_default_verify_paths(ec);
    if (ec) {
      f.result.stage = HttpsStage::kInit;
      f.result.error = ec.message();
      f.result.code = ec.value();
      return f.result;
    }
    // Without this a client handshake would go through with a certificate that fails the chain or
    // host check.
    tls.set_verify_mode(asio::ssl::verify_peer);
  }
  asio::io_context io;
  std::exception_ptr failure;
  // An exception that escapes the coroutine arrives here and is turned into a failed result after
  // the run, instead of being lost.
  auto done = [&failure](std::exception_ptr e) { failure = e; };
  if (url.tls) {
    asio::co_spawn(io, Run<true>(tls, f), done);
  } else {
    asio::co_spawn(io, Run<false>(tls, f), done);
  }
  io.run();
  if (failure) {
    f.result.stage = HttpsStage::kResponse;
    f.result.error = "internal failure";
  }
  return f.result;
}

HttpsResult HttpsGet(const std::string& host, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers, const HeadCheck& head,
                     const BodySink& body, std::chrono::seconds timeout) {
  // The tls flag and the port keep the defaults of HttpUrl.
  HttpUrl url;
  url.host = host;
  url.path = target;
  return HttpGet(url, headers, head, body, timeout);
}

HttpsResult HttpGetFollowing(HttpUrl url, int max_redirects, const NextTarget& next, const BodySink& body,
                             std::chrono::seconds timeout, std::chrono::steady_clock::time_point deadline,
                             bool* refused) {
  *refused = false;
  HttpsResult r;
  // A limit of 5 allows six requests, the first one included. After the last of them next is still
  // asked, but its target is not fetched.
  for (int hop = 0; hop <= max_redirects; ++hop) {
    // Any status but 200 is stopped at the head, so the body of a redirect or an error page never
    // reaches the sink.
    r = HttpGet(
        url, {}, [](int status, const std::string&) { return status == 200; }, body, timeout, deadline);
    // A sink that refuses data also gives kStopped, but with status 200, so it returns here and is
    // not taken for a redirect.
    if (r.stage != HttpsStage::kStopped || r.status < 300 || r.status > 399 || r.location.empty()) return r;
    if (!next(r.location, &url)) break;
  }
  *refused = true;
  return r;
}

}  // namespace vantrell::cli
