#pragma once
// The engine's one HTTP client: HTTP/1.1 and HTTP/2 over connections that a
// caller's dial function opens (through an outbound, a detour, a DNS server's
// dialer), with TLS from engine/common/tls for https. The request's context
// bounds the whole exchange; the caller caps the response body.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/common/context.h"
#include "engine/common/error.h"
#include "engine/common/netaddr.h"
#include "engine/common/tls/config.h"

namespace corvane::adapter {
class Dialer;
}

namespace corvane::httpclient {

namespace asio = boost::asio;

// Opens a connected stream to destination (a domain or an address with its
// port). The client keeps the function for its lifetime.
using DialFunc =
    std::function<asio::awaitable<Result<adapter::StreamPtr>>(ContextPtr ctx, Socksaddr destination)>;

// A dial function over an engine dialer ("tcp" to the request's host).
DialFunc DialThrough(std::shared_ptr<adapter::Dialer> dialer);

struct Options {
  DialFunc dial;
  // Needed for https. A copy is made per connection; its server name (when
  // empty) becomes the URL's host and its ALPN list (when empty) the one below.
  tls::ConfigPtr tls;
  // Or a configuration made for each host (a client that fetches from many).
  std::function<Result<tls::ConfigPtr>(const std::string& host)> tls_for_host;
  // Offer "h2" over TLS; an answer of anything else speaks HTTP/1.1.
  bool http2 = true;
  // Speak HTTP/2 on plain http:// connections without asking first.
  bool http2_prior_knowledge = false;
  std::chrono::nanoseconds tls_handshake_timeout = std::chrono::seconds(15);
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // a "Host" header replaces the URL's authority
  std::string body;
  // A longer body is refused, and an announced longer length before any of
  // the body is read. Required.
  size_t max_body_bytes = 0;
};

struct Response {
  int status = 0;
  std::string reason;    // as the server wrote it (HTTP/1.1 only)
  std::string protocol;  // "HTTP/1.1" or "HTTP/2.0"
  // HTTP/1.1: the connection may carry another request (the body had a known
  // end and neither side asked to close).
  bool keep_alive = false;
  std::vector<Header> headers;
  std::string body;

  // The first value of a header, names compared without case; empty when absent.
  std::string Get(std::string_view name) const;
  // The status code and its reason phrase, "404 Not Found": the server's
  // phrase when it sent one, else the standard one.
  std::string StatusText() const;
};

// The response announced or carried more body than the request allows.
const Error& ErrBodyTooLarge();  // "response body too large"

class Client {
 public:
  explicit Client(Options options);
  // One request on a new connection, closed when the exchange ends.
  asio::awaitable<Result<Response>> Do(ContextPtr ctx, Request request);

 private:
  Options options_;
};

// The engine's client for downloads: HTTP/2 first, 15 s for the TLS
// handshake, connections through `dialer`, certificates checked against the
// host's name with the clock and roots the engine context provides.
std::shared_ptr<Client> NewEngineClient(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer);

// The clients the start stage shares: one per download detour, made on first
// use. Safe from many starting rule-sets at once.
class StartContext {
 public:
  explicit StartContext(ContextPtr ctx) : ctx_(std::move(ctx)) {}
  // The client of `detour` ("" for the default outbound); a later call for
  // the same detour gets the same client, whatever dialer it brings.
  std::shared_ptr<Client> HTTPClient(const std::string& detour, std::shared_ptr<adapter::Dialer> dialer);
  // The clients keep working; they hold no idle connections.
  void Close();

 private:
  ContextPtr ctx_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Client>> clients_;
};

namespace internal {
struct Target {
  std::string scheme;     // "http" or "https"
  std::string authority;  // host[:port] as sent
  std::string path;       // path and query, at least "/"
};
}  // namespace internal

// One HTTP/2 connection over an open (for https, handshaken) stream, carrying
// any number of requests at once. Safe from any thread. It lives until Close,
// Shutdown with no request left, or the end of its stream.
class HTTP2Conn : public std::enable_shared_from_this<HTTP2Conn> {
 public:
  static Result<std::shared_ptr<HTTP2Conn>> New(adapter::StreamPtr stream);
  ~HTTP2Conn();
  HTTP2Conn(const HTTP2Conn&) = delete;
  HTTP2Conn& operator=(const HTTP2Conn&) = delete;

  // The request's context bounds its own stream only: when it ends first the
  // stream is reset and the connection goes on serving the others.
  asio::awaitable<Result<Response>> RoundTrip(ContextPtr ctx, internal::Target target, Request request);
  // False once the connection ended, was shut down or told to go away.
  bool Usable() const { return usable_.load(); }
  // Ends the connection; requests on it fail with ErrClosed.
  void Close();
  // Takes no new request and closes once the last one has its answer.
  void Shutdown();

  struct Impl;  // the session's state, reached by its callbacks

 private:
  explicit HTTP2Conn(adapter::StreamPtr stream);
  asio::awaitable<Result<Response>> RoundTripHere(ContextPtr ctx, internal::Target target, Request request);
  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> FlushLoop();
  void Flush();
  void Fail(const Error& err);
  void CloseIfIdle();

  adapter::StreamPtr stream_;
  asio::any_io_executor executor_;  // the stream's: every use of the session is on it
  std::atomic<bool> usable_{true};
  std::unique_ptr<Impl> impl_;
};

// Protocol engines over an already-open (and, for https, handshaken) stream.
namespace internal {
// ErrBodyTooLarge with the figures; announced 0 when no length was given.
Error BodyTooLarge(uint64_t announced, size_t limit);
asio::awaitable<Result<Response>> RoundTripHTTP1(adapter::Stream& stream, const Target& target,
                                                 const Request& request);
// One request on a connection of its own, closed when the exchange ends.
asio::awaitable<Result<Response>> RoundTripHTTP2(ContextPtr ctx, adapter::StreamPtr stream, const Target& target,
                                                 const Request& request);
}  // namespace internal

}  // namespace corvane::httpclient
