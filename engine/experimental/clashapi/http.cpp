#include "engine/experimental/clashapi/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

namespace corvane::clashapi {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

bool MethodAllowed(const std::string& method) {
  std::string m = Upper(method);
  return m == "GET" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" || m == "OPTIONS";
}

}  // namespace

std::string QueryParameter(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plus_is_blank && text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Ends the request's context when the client closes its side while its
// answer is being made; bytes of a next request end the watch.
asio::awaitable<void> WatchGone(std::shared_ptr<tcp::socket> socket,
                                std::shared_ptr<std::atomic<bool>> waiting, CancelFunc cancel) {
  auto [ec] = co_await socket->async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec || !waiting->load()) co_return;
  boost::system::error_code aec;
  if (socket->available(aec) == 0 && !aec) cancel(Error::New("client went away"));
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view segment) { return Unescape(segment, false); }

std::string QueryValue(std::string_view target, std::string_view name) {
  std::string raw = QueryParameter(target, name);
  return Unescape(raw, true).value_or(raw);
}

std::string AnswerJSON(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size() + 1);
  for (char c : dumped) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

Response JSONResponse(const Request& req, http::status status, const std::string& dumped) {
  Response res(status, req.version());
  res.set(http::field::content_type, "application/json");
  res.body() = AnswerJSON(dumped);
  res.keep_alive(req.keep_alive());
  return res;
}

Response ErrorResponse(const Request& req, http::status status, const std::string& message) {
  nlohmann::json body = {{"message", message}};
  return JSONResponse(req, status, body.dump(-1, ' ', false, kReplaceInvalid));
}

HttpServer::HttpServer(asio::io_context& io, AccessPolicy policy, Handler handler,
                       std::shared_ptr<log::ContextLogger> logger)
    : io_(io), policy_(std::move(policy)), handler_(std::move(handler)), logger_(std::move(logger)) {}

Outcome HttpServer::Answer(const Request& req, const IPAddr& peer) const {
  const std::string origin(req[http::field::origin]);
  const std::string method(req.method_string());
  const bool every_origin = !policy_.allowed_origins.empty() &&
                            std::find(policy_.allowed_origins.begin(), policy_.allowed_origins.end(), "*") !=
                                policy_.allowed_origins.end();
  const std::string allow_origin = every_origin ? "*" : origin;
  if (req.method() == http::verb::options && req.count(http::field::access_control_request_method)) {
    Response res(http::status::ok, req.version());
    res.set(http::field::vary, "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    std::string asked(req[http::field::access_control_request_method]);
    std::string headers(req[http::field::access_control_request_headers]);
    bool headers_ok = true;
    for (size_t at = 0; at < headers.size();) {
      auto comma = headers.find(',', at);
      std::string h = headers.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      h.erase(0, h.find_first_not_of(' '));
      h.erase(h.find_last_not_of(' ') + 1);
      std::string lower = h;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!h.empty() && lower != "content-type" && lower != "authorization" && lower != "origin")
        headers_ok = false;
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    if (!origin.empty() && OriginAllowed(policy_, origin) && MethodAllowed(asked) && headers_ok) {
      res.set(http::field::access_control_allow_origin, allow_origin);
      res.set(http::field::access_control_allow_methods, Upper(asked));
      if (!headers.empty()) res.set(http::field::access_control_allow_headers, headers);
      if (policy_.allow_private_network && req["Access-Control-Request-Private-Network"] == "true") {
        res.set("Access-Control-Allow-Private-Network", "true");
      }
      res.set(http::field::access_control_max_age, "300");
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return {std::move(res), nullptr};
  }
  RequestFacts facts;
  facts.peer = peer;
  facts.host = std::string(req[http::field::host]);
  facts.authorization = std::string(req[http::field::authorization]);
  facts.upgrade = std::string(req[http::field::upgrade]);
  facts.token = QueryParameter(req.target(), "token");
  Outcome out;
  std::optional<Outcome> open = public_handler_ ? public_handler_(req, peer) : std::nullopt;
  Verdict verdict = open ? Verdict::kPass : Authenticate(policy_, facts);
  // Without a secret a foreign page's simple request (a form's POST needs no
  // preflight) would run before the browser hides its answer: refused first.
  if (!open && verdict == Verdict::kPass && policy_.secret.empty() && !origin.empty() &&
      !OriginAllowed(policy_, origin)) {
    verdict = Verdict::kForbidden;
  }
  if (open) out = std::move(*open);
  switch (verdict) {
    case Verdict::kUnauthorized:
      out.response = ErrorResponse(req, http::status::unauthorized, "Unauthorized");
      break;
    case Verdict::kForbidden:
      out.response = ErrorResponse(req, http::status::forbidden, "Forbidden");
      break;
    case Verdict::kPass:
      if (open) break;
      if (auto answered = handler_(req)) {
        out = std::move(*answered);
      } else {
        out.response = Response(http::status::not_found, req.version());
        out.response.keep_alive(req.keep_alive());
      }
      break;
  }
  Response& res = out.response;
  res.set(http::field::vary, "Origin");
  if (!origin.empty() && OriginAllowed(policy_, origin) && MethodAllowed(method)) {
    res.set(http::field::access_control_allow_origin, allow_origin);
  }
  // A HEAD answer states the length of the body it leaves out.
  if (!out.streamer && !res.has_content_length()) res.prepare_payload();
  return out;
}

asio::awaitable<void> HttpServer::Stream(tcp::socket& socket, const Request& req, Outcome outcome) {
  if (req[http::field::upgrade] == "websocket") {
    websocket::stream<tcp::socket&> ws(socket);
    auto [ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ws.text(true);
    co_await outcome.streamer([&ws](const std::string& message) -> asio::awaitable<bool> {
      auto [wec, n] = co_await ws.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
      co_return !wec;
    });
    auto [cec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  Response& res = outcome.response;
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.chunked(true);
  res.keep_alive(false);
  http::response_serializer<http::string_body> head(res);
  auto [hec, hn] = co_await http::async_write_header(socket, head, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
  // Each message is one chunk, sent at once.
  co_await outcome.streamer([&socket](const std::string& message) -> asio::awaitable<bool> {
    std::string chunk = fmt::format("{:x}\r\n", message.size()) + message + "\r\n";
    auto [wec, n] =
        co_await asio::async_write(socket, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    co_return !wec;
  });
  co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")),
                             asio::as_tuple(asio::use_awaitable));
}

Result<Socksaddr> HttpServer::Listen(const std::string& address) {
  auto parsed = Socksaddr::Parse(address);
  if (!parsed || !parsed->IsIP()) {
    // A host name or a bare ":port" listens on every address.
    if (!address.empty() && address.front() == ':') {
      parsed = Socksaddr::Parse("[::]" + address);
    }
    if (!parsed || !parsed->IsIP()) return Error::New("invalid listen address: " + address);
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(parsed->addr.String(), ec);
  if (ec) return Error::New("invalid listen address: " + address);
  tcp::endpoint ep(ip, parsed->port);
  auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(io_));
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::New(ec.message());
  auto local = acceptor->local_endpoint();
  acceptor_ = std::move(acceptor);
  asio::co_spawn(
      acceptor_->get_executor(), [self = shared_from_this()] { return self->AcceptLoop(); }, asio::detached);
  auto bound = IPAddr::Parse(local.address().to_string());
  return Socksaddr(bound ? *bound : IPAddr(), local.port());
}

asio::awaitable<void> HttpServer::AcceptLoop() {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor_->async_accept(asio::make_strand(io_), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec != asio::error::operation_aborted && logger_) {
        logger_->Error("external controller serve error: ", ec.message());
      }
      co_return;
    }
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    // The task holds the server: a connection may outlive every other owner.
    asio::co_spawn(
        shared->get_executor(), [self = shared_from_this(), shared] { return self->Session(shared); },
        asio::detached);
  }
}

asio::awaitable<void> HttpServer::Session(std::shared_ptr<tcp::socket> shared) {
  tcp::socket& socket = *shared;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return;
    sockets_.insert(shared);
  }
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  auto peer = ec ? std::nullopt : IPAddr::Parse(remote.address().to_string());
  IPAddr peer_ip = peer ? peer->Unmap() : IPAddr();
  boost::beast::flat_buffer buffer;
  for (;;) {
    Request req;
    auto [rec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    Outcome out = Answer(req, peer_ip);
    if (out.deferred) {
      // The CORS headers were set on the head Answer made.
      auto [request_ctx, cancel] = WithCancel(Context::Background());
      auto waiting = std::make_shared<std::atomic<bool>>(true);
      asio::co_spawn(socket.get_executor(), WatchGone(shared, waiting, cancel), asio::detached);
      Response res = co_await out.deferred(request_ctx);
      waiting->store(false);
      socket.cancel(ec);  // ends the watch, the one operation pending
      cancel({});
      for (auto field : {http::field::vary, http::field::access_control_allow_origin}) {
        if (out.response.count(field)) res.set(field, out.response[field]);
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      out.response = std::move(res);
    }
    if (out.streamer) {
      co_await Stream(socket, req, std::move(out));
      break;
    }
    auto [wec, m] = co_await http::async_write(socket, out.response, asio::as_tuple(asio::use_awaitable));
    if (wec || !out.response.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
  std::lock_guard lock(mu_);
  sockets_.erase(shared);
}

void HttpServer::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (acceptor_) {
    asio::post(acceptor_->get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_->close(ec);
    });
  }
  for (const auto& s : sockets_) {
    asio::post(s->get_executor(), [s] {
      boost::system::error_code ec;
      s->close(ec);
    });
  }
}

}  // namespace corvane::clashapi
