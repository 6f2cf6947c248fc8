/*
 * Opens plain byte streams behind an HTTP/1.1 upgrade exchange, for both the dialing and the
 * accepting end. A dial connects, writes one GET with upgrade headers, checks the answer and
 * returns the connection with the bytes read past the head put in front. The accepting end tests a
 * request in a fixed order, answers 101, takes the connection out of the HTTP server and passes it
 * to the handler. NewClient settles host, path, headers and ALPN once, so dials share only fixed
 * configuration.
 */
#include "engine/transport/v2rayhttpupgrade/httpupgrade.h"

#include <unistd.h>

#include "base/strings.h"
#include "engine/common/bufio/cached.h"
#include "engine/common/httpserver/server.h"
#include "engine/transport/v2ray/http_server.h"
#include "engine/transport/v2ray/transport.h"

namespace corvane::v2rayhttpupgrade {

namespace asio = boost::asio;
using httpserver::Fields;
using tarvo::EqualFold;

namespace {

// Sent only when the configured headers hold no User-Agent of their own.
constexpr const char* kUserAgent = "Mozilla/5.0";

class Client final : public adapter::V2RayClientTransport {
 public:
  Client(std::shared_ptr<adapter::Dialer> dialer, Socksaddr server, std::string host, std::string path,
         Fields headers)
      : dialer_(std::move(dialer)),
        server_(std::move(server)),
        host_(std::move(host)),
        path_(std::move(path)),
        headers_(std::move(headers)) {}

  // No connection is kept here, so there is nothing to end; streams already returned belong to
  // their callers.
  Error Close() override { return {}; }
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx) override {
    auto dialed = co_await dialer_->DialContext(ctx, "tcp", server_);
    if (!dialed) co_return dialed.error();
    adapter::StreamPtr conn = *dialed;
    std::string req = "GET " + path_ + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
    bool agent = false;
    // Header names ignore case, so a configured "user-agent" also suppresses the default, which
    // would otherwise go out as a second one.
    for (const auto& [k, v] : headers_) agent = agent || EqualFold(k, "User-Agent");
    if (!agent) req += std::string("User-Agent: ") + kUserAgent + "\r\n";
    for (const auto& [k, v] : headers_) req += k + ": " + v + "\r\n";
    // NewClient has dropped configured Connection and Upgrade headers, so the request holds one of
    // each. No Sec-WebSocket-Key is added, because the server below refuses a request that has
    // one.
    req += "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    auto w = co_await conn->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    if (!w) {
      // conn is handed to the caller only at the end, so each failure from here on has to close
      // it.
      conn->Close();
      co_return w.error();
    }
    // The server may send stream bytes right behind its 101. What ReadResponseHead reads past the
    // blank line lands here.
    std::string leftover;
    auto resp = co_await httpserver::ReadResponseHead(*conn, leftover);
    if (!resp) {
      conn->Close();
      co_return resp.error();
    }
    // The whole Connection value is compared, not a list of tokens: "Upgrade" passes, "keep-alive,
    // Upgrade" does not. A 101 refused for its headers is still reported by its status line.
    if (resp->status != 101 || !EqualFold(resp->Get("Connection"), "upgrade") ||
        !EqualFold(resp->Get("Upgrade"), "websocket")) {
      conn->Close();
      co_return Error::New("v2ray-http-upgrade: unexpected status: " + resp->StatusText());
    }
    // leftover is read first, then the connection, so the caller sees the stream from its first
    // byte.
    co_return bufio::NewCachedStream(conn, std::move(leftover));
  }

 private:
  std::shared_ptr<adapter::Dialer> dialer_;
  Socksaddr server_;
  std::string host_;
  std::string path_;
  Fields headers_;  // names as configured
};

class Server final : public v2ray::HTTPServerTransport {
 public:
  Server(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger, const option::V2RayHTTPUpgradeOptions& options,
         tls::ServerConfigPtr tls, std::shared_ptr<adapter::V2RayServerTransportHandler> handler)
      : HTTPServerTransport(std::move(ctx), std::move(logger), WithProtos(std::move(tls)), std::chrono::seconds(15)),
        handler_(std::move(handler)),
        host_(options.host),
        path_(options.path) {
    // The comparison in ServeHTTP is exact and request paths start with a slash, so "up" has to
    // become "/up" and an empty path "/".
    if (path_.empty() || path_[0] != '/') path_.insert(path_.begin(), '/');
  }

 private:
  // Static because it runs for the base class initialiser, before this class's members exist. A
  // null tls passes through, and a configured ALPN list is kept.
  static tls::ServerConfigPtr WithProtos(tls::ServerConfigPtr tls) {
    if (tls && tls->NextProtos().empty()) tls->SetNextProtos({"http/1.1"});
    return tls;
  }

  asio::awaitable<void> ServeHTTP(const httpserver::Request& req, httpserver::ResponseWriter& w) override {
    // Decoded before the comparison, so a request for "/%75p" matches "/up".
    const std::string path = httpserver::PercentDecode(req.RawPath());
    // Zero means no objection. The chain stops at the first failed check, so a POST to a wrong
    // path is logged as a bad path, not as a bad method.
    int status = 0;
    std::string why;
    // An empty host_ takes any host. Otherwise the port counts too: "a.test:80" does not match
    // "a.test".
    if (!host_.empty() && req.Host() != host_) {
      status = 400;
      why = "bad host: " + req.Host();
    } else if (path != path_) {
      status = 404;
      why = "bad path: " + path;
    } else if (req.method != "GET") {
      status = 404;
      why = "bad method: " + req.method;
    } else if (!EqualFold(req.Get("Connection"), "upgrade")) {
      status = 404;
      why = "not a upgrade request";
    } else if (!EqualFold(req.Get("Upgrade"), "websocket")) {
      status = 404;
      why = "not a websocket request";
    } else if (!req.Get("Sec-WebSocket-Key").empty()) {
      // A client that sends this key expects an accept value and WebSocket framing, and this
      // transport has neither.
      status = 404;
      why = "real websocket request received";
    }
    if (status) {
      co_await Refuse(req, w, status, Error::New(why));
      co_return;
    }
    Fields fields;
    fields.emplace_back("Connection", "upgrade");
    fields.emplace_back("Upgrade", "websocket");
    // The head must go out before the handler gets the connection, since the handler may write at
    // once.
    if (Error err = co_await w.WriteHead(101, fields)) {
      co_await Refuse(req, w, 0, Wrap(err, "flush response"));
      co_return;
    }
    auto conn = w.Hijack();
    const Socksaddr source = httpserver::SourceAddress(req);
    // The stream goes on after ServeHTTP returns, so the handler gets a duplicated context, not
    // the request's own.
    handler_->NewConnectionEx(httpserver::DupContext(req.ctx), std::move(conn), source, Socksaddr(),
                              adapter::OnClose());
  }

  std::shared_ptr<adapter::V2RayServerTransportHandler> handler_;
  std::string host_;
  std::string path_;
};

}  // namespace

Result<adapter::V2RayClientTransportPtr> NewClient(const ContextPtr&, std::shared_ptr<adapter::Dialer> dialer,
                                                   Socksaddr server,
                                                   const option::V2RayHTTPUpgradeOptions& options,
                                                   tls::ConfigPtr tls) {
  // The Host value falls back in steps: the configured one, then the TLS server name, then the
  // server address with its port.
  std::string host = options.host;
  if (tls) {
    if (tls->NextProtos().empty()) tls->SetNextProtos({"http/1.1"});
    if (host.empty()) host = tls->ServerName();
    // Wrapped after the ALPN default is set, so the dialer receives finished settings.
    dialer = tls::NewDialer(std::move(dialer), tls);
  }
  if (host.empty()) host = server.String();
  auto checked = httpserver::ValidateEscapes(options.path);
  if (!checked) return Wrap(checked.error(), "parse path");
  std::string path = *checked;
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  Fields headers;
  for (const auto& [name, values] : options.headers) {
    // Ours, with the values the exchange needs.
    if (EqualFold(name, "Connection") || EqualFold(name, "Upgrade")) continue;
    // A name with the values "1" and "2" becomes two pairs, sent as two header lines in that
    // order.
    for (const auto& v : values) headers.emplace_back(name, v);
  }
  return adapter::V2RayClientTransportPtr(
      std::make_shared<Client>(std::move(dialer), std::move(server), std::move(host), std::move(path),
                               std::move(headers)));
}

adapter::V2RayServerTransportPtr NewServer(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                           const option::V2RayHTTPUpgradeOptions& options,
                                           tls::ServerConfigPtr tls,
                                           std::shared_ptr<adapter::V2RayServerTransportHandler> handler) {
  auto server = std::make_shared<Server>(ctx, std::move(logger), options, std::move(tls), std::move(handler));
  server->Start(false);
  return server;
}

void Register() {
  // The lambdas fit both functions to the factory's signatures and pick this transport's part out
  // of the common options.
  v2ray::RegisterTransport(
      "httpupgrade",
      [](const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
         const option::V2RayTransportOptions& options, tls::ServerConfigPtr tls,
         std::shared_ptr<adapter::V2RayServerTransportHandler> handler)
          -> Result<adapter::V2RayServerTransportPtr> {
        return NewServer(ctx, std::move(logger), options.httpupgrade_options, std::move(tls), std::move(handler));
      },
      [](const ContextPtr& ctx, std::shared_ptr<adapter::Dialer> dialer, Socksaddr server,
         const option::V2RayTransportOptions& options, tls::ConfigPtr tls) {
        return NewClient(ctx, std::move(dialer), std::move(server), options.httpupgrade_options, std::move(tls));
      });
}

}  // namespace corvane::v2rayhttpupgrade
