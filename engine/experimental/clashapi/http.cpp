/*
 * Serves the control API over HTTP/1.1 and HTTP/2. Listen binds the socket and starts an
 * httpserver::Server, whose callbacks reach this object through weak pointers; Serve and
 * ServeH2Stream turn what arrives into one Request form and pass it to Answer. Answer handles
 * CORS, access and the handler without waiting, and returns an Outcome: a finished response, a
 * deferred one to await, or a streamer that writes messages for as long as it likes. Streams over
 * HTTP/1.1 are kept in streams_ under mu_, so that Close can end them.
 */
#include "engine/experimental/clashapi/http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "base/strings.h"
#include "engine/common/mux/h2mux.h"

namespace corvane::clashapi {
namespace {

namespace asio = boost::asio;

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

// Returns the value as it stands in the target, without unescaping; QueryValue does that. The
// first pair with the name wins, and a missing name and an empty value both give an empty text.
std::string QueryParameter(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // Without '=' eq is npos and the whole pair is the name. The split is at the first '=', so
    // "a=b=c" gives "b=c".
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

// Gives none for a malformed escape. Path segments and query values differ in '+', which stands
// for a blank in a query alone.
std::optional<std::string> Unescape(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%') {
      // Both digits must lie inside the text: in "a%4" i is 1 and 1 + 2 reaches the size 3.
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

// Runs in a fixed order: preflight, public handler, access check, origin check, handler, CORS
// headers. Outcomes with a streamer or a deferred part are returned unstarted, for Serve or
// ServeH2Stream to run.
Outcome HttpServer::Answer(const Request& req, const IPAddr& peer) const {
  const std::string origin(req[http::field::origin]);
  const std::string method(req.method_string());
  // With "*" in the list the answer names "*"; otherwise it echoes the request's origin, since the
  // header can hold a single origin.
  const bool every_origin = !policy_.allowed_origins.empty() &&
                            std::find(policy_.allowed_origins.begin(), policy_.allowed_origins.end(), "*") !=
                                policy_.allowed_origins.end();
  const std::string allow_origin = every_origin ? "*" : origin;
  // A preflight is answered before the access check because browsers send it without credentials.
  // An OPTIONS request without the method header is treated like other requests.
  if (req.method() == http::verb::options && req.count(http::field::access_control_request_method)) {
    Response res(http::status::ok, req.version());
    res.set(http::field::vary, "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    std::string asked(req[http::field::access_control_request_method]);
    std::string headers(req[http::field::access_control_request_headers]);
    bool headers_ok = true;
    for (size_t at = 0; at < headers.size();) {
      auto comma = headers.find(',', at);
      std::string h = headers.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      // For an item of blanks both searches give npos: the first erase empties it, and npos + 1
      // wraps to 0, which makes the second harmless.
      h.erase(0, h.find_first_not_of(' '));
      h.erase(h.find_last_not_of(' ') + 1);
      std::string lower = h;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!h.empty() && lower != "content-type" && lower != "authorization" && lower != "origin")
        headers_ok = false;
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    // A refused preflight is still a 200, but lacks the allow headers, and the browser then holds
    // back the real request.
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
  // The public handler sees the request first; what it answers goes out without Authenticate or
  // the origin check below.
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
      // No outcome from the handler becomes a 404 with an empty body.
      if (auto answered = handler_(req)) {
        out = std::move(*answered);
      } else {
        out.response = Response(http::status::not_found, req.version());
        out.response.keep_alive(req.keep_alive());
      }
      break;
  }
  Response& res = out.response;
  // Set on refusals too, because the answer depends on the origin and a shared cache must keep the
  // variants apart.
  res.set(http::field::vary, "Origin");
  if (!origin.empty() && OriginAllowed(policy_, origin) && MethodAllowed(method)) {
    res.set(http::field::access_control_allow_origin, allow_origin);
  }
  // A HEAD answer states the length of the body it leaves out.
  if (!out.streamer && !res.has_content_length()) res.prepare_payload();
  return out;
}

namespace {

httpserver::Fields HeadFields(const Response& res) {
  httpserver::Fields fields;
  for (const auto& f : res) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return fields;
}

asio::awaitable<bool> WriteText(adapter::Stream& conn, const std::string& text) {
  auto r = co_await conn.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  co_return r.ok();
}

// After our close frame the client answers with its own; reading it (or its
// end) first keeps our close from turning into a reset that could lose it.
asio::awaitable<void> DrainUntilClosed(adapter::Stream& conn) {
  // The deadline and the 64 reads of 1024 bytes bound the wait, so a client that keeps sending
  // cannot hold the connection open.
  conn.SetReadDeadline(adapter::Clock::now() + std::chrono::seconds(5));
  uint8_t buf[1024];
  for (int i = 0; i < 64; i++) {
    auto r = co_await conn.Read(buf);
    if (!r) break;
  }
}

}  // namespace

// Sends the head through the writer, then takes the connection over and lets the streamer write to
// it directly. An upgrade request gets WebSocket frames, others get a chunked HTTP/1.1 body. The
// call lasts until the streamer returns, and the connection is closed after it.
asio::awaitable<void> HttpServer::Stream(httpserver::ResponseWriter& w, const Request& req, Outcome outcome) {
  Response& res = outcome.response;
  adapter::StreamPtr conn;
  // Checking closed_ and registering under one lock leaves no gap: Close either finds the
  // connection in streams_ or has already set closed_. When this returns false conn is still set,
  // so the end of Stream closes it.
  auto take = [&]() -> bool {
    conn = w.Hijack();
    std::lock_guard lock(mu_);
    if (closed_) return false;
    streams_.insert(conn);
    return true;
  };
  if (req[http::field::upgrade] == "websocket") {
    const std::string key(req["Sec-WebSocket-Key"]);
    if (key.empty() || req["Sec-WebSocket-Version"] != "13" || req.method() != http::verb::get) {
      Response bad(http::status::bad_request, req.version());
      bad.keep_alive(false);
      bad.body() = "The WebSocket handshake was declined by the remote peer";
      bad.prepare_payload();
      std::ostringstream os;
      os << bad;
      co_await w.WriteMessage(os.str(), false);
      co_return;
    }
    httpserver::Fields fields = {{"Upgrade", "websocket"},
                                 {"Connection", "Upgrade"},
                                 {"Sec-WebSocket-Accept", httpserver::WebSocketAcceptKey(key)}};
    if (co_await w.WriteHead(101, fields)) co_return;
    if (take()) {
      // Named, not a temporary of the co_await: GCC 12 destroys such a
      // temporary twice, and with it the captured connection's reference.
      StreamSend send = [conn](const std::string& message) -> asio::awaitable<bool> {
        co_return co_await WriteText(*conn, httpserver::WebSocketFrame(0x1, message));
      };
      co_await outcome.streamer(send);
      // 0x8 is the close opcode; the payload 0x03 0xE8 is 3 * 256 + 232 = 1000, normal closure.
      // Draining makes sense when this frame went out.
      if (co_await WriteText(*conn, httpserver::WebSocketFrame(0x8, std::string_view("\x03\xe8", 2))))
        co_await DrainUntilClosed(*conn);
    }
  } else {
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.chunked(true);
    res.keep_alive(false);
    if (co_await w.WriteHead(200, HeadFields(res))) co_return;
    if (take()) {
      // Each message is one chunk, sent at once.
      StreamSend send = [conn](const std::string& message) -> asio::awaitable<bool> {
        // The size is hexadecimal: a message of 26 bytes goes out as "1a", CRLF, the message,
        // CRLF.
        co_return co_await WriteText(*conn, fmt::format("{:x}\r\n", message.size()) + message + "\r\n");
      };
      co_await outcome.streamer(send);
      // The chunk of size zero ends the body, so the client can tell a finished stream from a
      // broken one.
      co_await WriteText(*conn, "0\r\n\r\n");
    }
  }
  if (conn) {
    conn->Close();
    // Close may have emptied streams_ already; erasing a missing entry does nothing.
    std::lock_guard lock(mu_);
    streams_.erase(conn);
  }
}

asio::awaitable<void> HttpServer::Serve(const httpserver::Request& r, httpserver::ResponseWriter& w) {
  Request req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(r.version);
  for (const auto& [name, value] : r.headers) req.insert(name, value);
  req.body() = r.body;
  Outcome out = Answer(req, r.remote.addr);
  // Answer's response serves here as a carrier of the CORS headers; the status and the body come
  // from the deferred work.
  if (out.deferred) {
    Response res;
    // The lambda captures locals by reference, which holds because WhileConnected is awaited
    // before they go out of scope.
    std::function<asio::awaitable<void>(ContextPtr)> work =
        [&](ContextPtr request_ctx) -> asio::awaitable<void> {
      res = co_await out.deferred(std::move(request_ctx));
    };
    co_await w.WhileConnected(Context::Background(), std::move(work));
    // The CORS headers were set on the head Answer made.
    for (auto field : {http::field::vary, http::field::access_control_allow_origin}) {
      if (out.response.count(field)) res.set(field, out.response[field]);
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    out.response = std::move(res);
  }
  if (out.streamer) {
    co_await Stream(w, req, std::move(out));
    co_return;
  }
  std::ostringstream os;
  os << out.response;
  co_await w.WriteMessage(os.str(), out.response.keep_alive());
}

namespace {

// Fields HTTP/2 forbids, which an HTTP/1.1 answer may carry.
bool ConnectionSpecific(std::string_view name) {
  for (std::string_view f :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (tarvo::EqualFold(name, f)) return true;
  }
  return false;
}

asio::awaitable<void> ServeH2Stream(std::weak_ptr<HttpServer> weak, IPAddr peer,
                                    std::shared_ptr<mux::h2mux::H2Stream> stream, size_t max_body) {
  const auto& head = stream->Request();
  Request req;
  req.method_string(head.method);
  req.target(head.path);
  req.version(11);
  // HTTP/2 carries the host in :authority, while Authenticate reads the Host header.
  if (!head.authority.empty()) req.set(http::field::host, head.authority);
  for (const auto& [name, value] : head.headers) req.insert(name, value);
  std::string body;
  uint8_t buf[4096];
  for (;;) {
    auto r = co_await stream->Read(buf);
    if (!r) break;
    body.append(reinterpret_cast<const char*>(buf), *r);
    // A max_body of 0 means no limit. The check follows the append, so the text exceeds the limit
    // by at most one read of 4096 bytes.
    if (max_body > 0 && body.size() > max_body) {
      stream->Respond(413, {}, false);
      stream->Close();
      co_return;
    }
  }
  req.body() = std::move(body);
  // The server is held just for the call to Answer: a long stream must not keep it alive, and if
  // it is gone the stream is closed.
  auto self = weak.lock();
  if (!self) {
    stream->Close();
    co_return;
  }
  Outcome out = self->Answer(req, peer);
  self.reset();
  if (out.deferred) {
    Response res = co_await out.deferred(Context::Background());
    for (auto field : {http::field::vary, http::field::access_control_allow_origin}) {
      if (out.response.count(field)) res.set(field, out.response[field]);
    }
    res.prepare_payload();
    out.response = std::move(res);
  }
  Response& res = out.response;
  if (out.streamer) {
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.body().clear();
    res.content_length(boost::none);
  }
  httpserver::Fields fields;
  for (const auto& f : res) {
    if (!ConnectionSpecific(f.name_string()))
      fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  // A HEAD answer keeps its Content-Length field but sends no body.
  const bool has_body = out.streamer || (!res.body().empty() && req.method() != http::verb::head);
  stream->Respond(res.result_int(), std::move(fields), has_body);
  if (out.streamer) {
    // No chunk sizes here: HTTP/2 frames the data itself, and chunked encoding is forbidden in it.
    StreamSend send = [stream](const std::string& message) -> asio::awaitable<bool> {
      co_return co_await WriteText(*stream, message);
    };
    co_await out.streamer(send);
  } else if (has_body) {
    co_await WriteText(*stream, res.body());
  }
  if (has_body) stream->CloseWrite();
  stream->Close();
}

}  // namespace

asio::awaitable<void> HttpServer::ServeH2(adapter::StreamPtr conn) {
  IPAddr peer = conn->RemoteAddr().addr.Unmap();
  mux::h2mux::Timeouts timeouts;
  if (settings_.idle_timeout.count() > 0)
    timeouts.idle = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.idle_timeout);
  auto session = mux::h2mux::Session::New(std::move(conn), false, timeouts, true);
  // Streams run in coroutines of their own, so a long streamer does not hold up the next Accept.
  // The coroutine's parameters are copies and outlive this loop.
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream) co_return;
    asio::co_spawn((*stream)->GetExecutor(),
                   ServeH2Stream(weak_from_this(), peer, *stream, settings_.max_body_bytes), asio::detached);
  }
}

// Returns the address actually bound, so port 0 yields the port the system chose. The callbacks
// rely on weak_from_this, so the object must be owned by a shared_ptr; otherwise they find no
// server to call.
Result<Socksaddr> HttpServer::Listen(const std::string& address) {
  auto parsed = Socksaddr::Parse(address);
  if (!parsed || !parsed->IsIP()) {
    // A host name or a bare ":port" listens on every address.
    if (!address.empty() && address.front() == ':') {
      parsed = Socksaddr::Parse("[::]" + address);
    }
    if (!parsed || !parsed->IsIP()) return Error::New("invalid listen address: " + address);
  }
  using asio::ip::tcp;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(parsed->addr.String(), ec);
  if (ec) return Error::New("invalid listen address: " + address);
  tcp::endpoint ep(ip, parsed->port);
  tcp::acceptor acceptor(io_);
  acceptor.open(ep.protocol(), ec);
  // Each step runs if those before it succeeded, so ec keeps the first failure.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::New(ec.message());
  auto local = acceptor.local_endpoint();
  // After release the acceptor no longer closes the descriptor, which is handed to the server
  // below.
  int fd = acceptor.release(ec);
  if (ec) return Error::New(ec.message());

  httpserver::Options opts;
  opts.logger = logger_;
  opts.read_header_timeout = settings_.read_header_timeout;
  opts.idle_timeout = settings_.idle_timeout;
  opts.max_body_bytes = settings_.max_body_bytes;
  opts.tls = settings_.tls;
  if (settings_.http2) {
    opts.h2 = [weak = weak_from_this()](ContextPtr, adapter::StreamPtr conn) -> asio::awaitable<void> {
      if (auto self = weak.lock()) co_await self->ServeH2(std::move(conn));
    };
  }
  // The server's handler must not own this object, which owns the server.
  server_ = std::make_shared<httpserver::Server>(
      std::move(opts),
      [weak = weak_from_this()](const httpserver::Request& r,
                                httpserver::ResponseWriter& w) -> asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->Serve(r, w);
      });
  // The coroutine holds its own reference to the server, so serving can outlast this object.
  // ErrClosed is the normal end after Close and is not logged.
  asio::co_spawn(
      io_,
      [server = server_, fd, logger = logger_]() -> asio::awaitable<void> {
        Error err = co_await server->Serve(fd);
        if (err && !err.Is(adapter::ErrClosed()) && logger)
          logger->Error("external controller serve error: ", err);
      },
      asio::detached);
  auto bound = IPAddr::Parse(local.address().to_string());
  return Socksaddr(bound ? *bound : IPAddr(), local.port());
}

// Connections are closed outside the lock, because a Stream that ends takes mu_ to erase its
// entry. closed_ is set in the same block as the swap, so a later take() is refused. server_ is
// null when Listen has not got as far as creating it.
void HttpServer::Close() {
  std::set<adapter::StreamPtr> streams;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    streams.swap(streams_);
  }
  if (server_) server_->Close();
  for (const auto& s : streams) s->Close();
}

}  // namespace corvane::clashapi
