#pragma once
// The control API's HTTP side on the engine's HTTP server: CORS and access
// checks in front of every route, JSON answers ended by a line feed. Routes
// still speak Beast's message types; only the serving is shared.

#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "engine/common/context.h"
#include "engine/common/httpserver/server.h"
#include "engine/experimental/clashapi/access.h"
#include "engine/log/logger.h"

namespace corvane::clashapi {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Text that is not UTF-8 (a sniffed name, a log line) goes out with U+FFFD in
// place of the broken bytes instead of failing the answer.
inline constexpr auto kReplaceInvalid = nlohmann::detail::error_handler_t::replace;

// The JSON text of an answer: < > & escaped as \u003c \u003e \u0026, then a
// line feed.
std::string AnswerJSON(const std::string& dumped);
Response JSONResponse(const Request& req, http::status status, const std::string& dumped);
Response ErrorResponse(const Request& req, http::status status, const std::string& message);
// The value of query parameter `name` in a request target, as sent.
std::string QueryParameter(std::string_view target, std::string_view name);
// The same, percent-decoded as a query value ("+" is a blank); as sent when
// the escapes are broken.
std::string QueryValue(std::string_view target, std::string_view name);
// A path segment with its %XX escapes decoded; none when an escape is broken.
std::optional<std::string> PathUnescape(std::string_view segment);

// Sends one message of a stream; false once the client can no longer be
// written to, which ends the stream.
using StreamSend = std::function<boost::asio::awaitable<bool>(const std::string& message)>;
// The body of a stream, run in the connection's task until it returns.
using Streamer = std::function<boost::asio::awaitable<void>(StreamSend send)>;

// An answer that has to wait (a delay test, a DNS query): run in the
// connection's task, which sends what it returns. The context ends when the
// client goes away meanwhile.
using Deferred = std::function<boost::asio::awaitable<Response>(ContextPtr request)>;

// What a route answers: a whole response, or, with a streamer, the head of a
// stream (a WebSocket when the request asks for one, else a chunked body), or,
// with a deferred answer, the response it makes once it is done.
struct Outcome {
  Response response;
  Streamer streamer;
  Deferred deferred;
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Answers a request that passed CORS and access; null for no route.
  using Handler = std::function<std::optional<Outcome>(const Request&)>;

  // The loop outlives the server; the server does not keep it alive (its
  // tasks, which the loop holds, hold the server).
  HttpServer(boost::asio::io_context& io, AccessPolicy policy, Handler handler,
             std::shared_ptr<log::ContextLogger> logger);
  // Answers first, without the access check: the external UI's files, or a
  // service that checks its callers itself. Set before Listen.
  using PublicHandler = std::function<std::optional<Outcome>(const Request&, const IPAddr& peer)>;
  void SetPublicHandler(PublicHandler handler) { public_handler_ = std::move(handler); }

  // How connections are served; set before Listen.
  struct Settings {
    // A request head (and its small body) must arrive within this.
    std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(30);
    // A kept-alive connection waiting longer for its next request is closed.
    // Streams are no longer waiting, so neither limit ends them.
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
    size_t max_body_bytes = 1 << 20;
    tls::ServerConfigPtr tls;
    // Serves HTTP/2 beside HTTP/1.1 (by ALPN over TLS, by preface in
    // cleartext). Streams there send their messages as they come, unframed.
    bool http2 = false;
  };
  void SetSettings(Settings settings) { settings_ = std::move(settings); }
  // Binds and starts serving; the bound address.
  Result<Socksaddr> Listen(const std::string& address);
  // Closes the listener and every connection at once, streams included.
  void Close();

  // The answer to one request from `peer`, with CORS and access applied.
  Outcome Answer(const Request& req, const IPAddr& peer) const;

 private:
  boost::asio::awaitable<void> Serve(const httpserver::Request& r, httpserver::ResponseWriter& w);
  boost::asio::awaitable<void> Stream(httpserver::ResponseWriter& w, const Request& req, Outcome outcome);
  boost::asio::awaitable<void> ServeH2(adapter::StreamPtr conn);

  boost::asio::io_context& io_;
  AccessPolicy policy_;
  Handler handler_;
  PublicHandler public_handler_;
  std::shared_ptr<log::ContextLogger> logger_;
  Settings settings_;
  std::shared_ptr<httpserver::Server> server_;
  std::mutex mu_;
  bool closed_ = false;
  // Streams are taken over from the server, so Close ends them here.
  std::set<adapter::StreamPtr> streams_;
};

}  // namespace corvane::clashapi
