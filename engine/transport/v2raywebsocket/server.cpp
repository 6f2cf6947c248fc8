/*
 * Accepts WebSocket upgrades on top of the HTTP server transport. ServeHTTP matches the path,
 * decodes early data from a header or from the end of the path, checks the opening handshake and
 * answers 101. It then takes the raw stream from the response writer, wraps it as the server side
 * of a WebsocketConn with the early data in front, and hands it to the handler. Register makes
 * this server and the client available under "ws".
 */
#include <boost/asio/post.hpp>
#include <unistd.h>

#include "engine/common/base64.h"
#include "engine/common/bufio/cached.h"
#include "engine/common/httpserver/server.h"
#include "engine/transport/v2ray/http_server.h"
#include "engine/transport/v2ray/transport.h"
#include "engine/transport/v2raywebsocket/internal.h"
#include "engine/transport/v2raywebsocket/websocket.h"

namespace corvane::v2raywebsocket {

using tarvo::EqualFold;

namespace {

class Server final : public v2ray::HTTPServerTransport {
 public:
  Server(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger, const option::V2RayWebsocketOptions& options,
         tls::ServerConfigPtr tls, std::shared_ptr<adapter::V2RayServerTransportHandler> handler)
      : HTTPServerTransport(std::move(ctx), std::move(logger), std::move(tls), std::chrono::seconds(15)),
        handler_(std::move(handler)),
        path_(options.path),
        max_early_data_(options.max_early_data),
        early_header_(options.early_data_header_name) {
    // The client adds a missing leading slash in the same way, so both ends agree on a path
    // configured without one.
    if (path_.empty() || path_[0] != '/') path_.insert(path_.begin(), '/');
  }

 private:
  asio::awaitable<void> ServeHTTP(const httpserver::Request& req, httpserver::ResponseWriter& w) override;

  std::shared_ptr<adapter::V2RayServerTransportHandler> handler_;
  std::string path_;
  uint32_t max_early_data_;
  // When empty, early data is looked for behind the path.
  std::string early_header_;
};

// The RFC 6455 opening checks; the refusal's status, or 0.
int UpgradeCheck(const httpserver::Request& req, std::string& why) {
  if (req.method != "GET") {
    why = "handshake error: bad HTTP request method";
    return 400;
  }
  if (!EqualFold(req.Get("Upgrade"), "websocket")) {
    why = "handshake error: bad \"Upgrade\" header";
    return 400;
  }
  if (!HasToken(req.Get("Connection"), "upgrade")) {
    why = "handshake error: bad \"Connection\" header";
    return 400;
  }
  // The only refusal with 426; the caller then names the version it does accept.
  if (req.Get("Sec-WebSocket-Version") != "13") {
    why = "handshake error: bad \"Sec-WebSocket-Version\" header";
    return 426;
  }
  // The decoded key has to be 16 bytes long; its content is not looked at, only echoed back in
  // hashed form.
  auto key = Base64Decode(req.Get("Sec-WebSocket-Key"));
  if (!key || key->size() != 16) {
    why = "handshake error: bad \"Sec-WebSocket-Key\" header";
    return 400;
  }
  return 0;
}

asio::awaitable<void> Server::ServeHTTP(const httpserver::Request& req, httpserver::ResponseWriter& w) {
  const std::string path = PercentDecode(req.RawPath());
  // The path must match in full when nothing may follow it: early data is off or travels in a
  // header. Otherwise only the start is compared, further down.
  if ((max_early_data_ == 0 || !early_header_.empty()) && path != path_) {
    co_await Refuse(req, w, 404, Error::New("bad path: " + path));
    co_return;
  }
  std::string early;
  std::optional<std::string> decoded;
  if (!early_header_.empty()) {
    std::string value = req.Get(early_header_);
    // A missing or empty header is fine: the client had nothing to send early. Only a value that
    // does not decode is refused.
    if (!value.empty() && !(decoded = DecodeEarlyData(value))) {
      co_await Refuse(req, w, 400, Error::New("decode early data: illegal base64 data"));
      co_return;
    }
  } else {
    // With the path "/ws", the target "/wsaGk" leaves "aGk", which decodes to "hi". The target is
    // taken as sent, without percent-decoding.
    std::string_view uri = req.target;
    if (!uri.starts_with(path_)) {
      co_await Refuse(req, w, 404, Error::New("bad path: " + path));
      co_return;
    }
    std::string_view rest = uri.substr(path_.size());
    if (!rest.empty() && !(decoded = DecodeEarlyData(rest))) {
      co_await Refuse(req, w, 400, Error::New("decode early data: illegal base64 data"));
      co_return;
    }
  }
  if (decoded) early = std::move(*decoded);
  std::string why;
  if (int status = UpgradeCheck(req, why)) {
    httpserver::Fields fields;
    if (status == 426) fields.emplace_back("Sec-WebSocket-Version", "13");
    // The answer goes out here because it may carry a header field; Refuse therefore gets 0
    // instead of a status.
    co_await w.Write(status, fields);
    co_await Refuse(req, w, 0, Wrap(Error::New(why), "upgrade websocket connection"));
    co_return;
  }
  httpserver::Fields fields;
  fields.emplace_back("Upgrade", "websocket");
  fields.emplace_back("Connection", "Upgrade");
  fields.emplace_back("Sec-WebSocket-Accept", AcceptKey(req.Get("Sec-WebSocket-Key")));
  // Only the head is sent: from here on the connection carries frames, not an HTTP body. It must
  // be out before the stream is taken over.
  Error err = co_await w.WriteHead(101, fields);
  if (err) {
    co_await Refuse(req, w, 0, Wrap(err, "upgrade websocket connection"));
    co_return;
  }
  auto raw = w.Hijack();
  const Socksaddr source = httpserver::SourceAddress(req);
  // The flag selects the server side, which sends its frames unmasked; source becomes the stream's
  // remote address.
  auto ws = std::make_shared<WebsocketConn>(std::move(raw), true, source);
  // The early data sits above the frame layer, since it came without a frame. The handler reads it
  // first and then the payload of the frames, as one unbroken stream.
  adapter::StreamPtr conn = bufio::NewCachedStream(ws, std::move(early));
  // Not awaited: the handler takes over the stream, and ServeHTTP returns while the connection
  // lives on.
  handler_->NewConnectionEx(httpserver::DupContext(req.ctx), std::move(conn), source, Socksaddr(),
                            adapter::OnClose());
}

}  // namespace

adapter::V2RayServerTransportPtr NewServer(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                           const option::V2RayWebsocketOptions& options, tls::ServerConfigPtr tls,
                                           std::shared_ptr<adapter::V2RayServerTransportHandler> handler) {
  auto server = std::make_shared<Server>(ctx, std::move(logger), options, std::move(tls), std::move(handler));
  server->Start(false);
  return server;
}

// The first function makes servers and the second clients; both take their settings from the
// websocket part of the shared transport options. Until this has run, the factory has no "ws"
// entry from here.
void Register() {
  v2ray::RegisterTransport(
      "ws",
      [](const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
         const option::V2RayTransportOptions& options, tls::ServerConfigPtr tls,
         std::shared_ptr<adapter::V2RayServerTransportHandler> handler)
          -> Result<adapter::V2RayServerTransportPtr> {
        return NewServer(ctx, std::move(logger), options.websocket_options, std::move(tls), std::move(handler));
      },
      [](const ContextPtr& ctx, std::shared_ptr<adapter::Dialer> dialer, Socksaddr server,
         const option::V2RayTransportOptions& options, tls::ConfigPtr tls) {
        return NewClient(ctx, std::move(dialer), std::move(server), options.websocket_options, std::move(tls));
      });
}

}  // namespace corvane::v2raywebsocket
