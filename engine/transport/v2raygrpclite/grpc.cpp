/*
 * Carries tunnel streams as gRPC-style POST requests over HTTP/2. On the client, each dial opens a
 * stream from a connection pool and wraps it in GunConn, which adds and strips the framing. On the
 * server, each HTTP/2 connection becomes a session whose accepted streams are checked, answered
 * and passed to the handler in coroutines of their own. Both ends derive the same path from the
 * service name, and Register makes the pair available to the transport factory.
 */
#include "engine/transport/v2raygrpclite/grpc.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async_event.h"
#include "base/strings.h"
#include "engine/common/httpserver/server.h"
#include "engine/common/mux/h2mux.h"
#include "engine/transport/v2ray/http_server.h"
#include "engine/transport/v2ray/transport.h"
#include "engine/transport/v2raygrpclite/gun.h"

namespace corvane::v2raygrpclite {

namespace asio = boost::asio;
namespace h2mux = mux::h2mux;

namespace {

constexpr const char* kUserAgent = "grpc-go/1.58.3";

// The path segment escaping of a URL: a "/" in the service name is sent as %2F.
std::string EscapeSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned matters twice: std::isalnum is undefined for negative values other than EOF, and the
  // shift below must give an index from 0 to 15.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
        c == ',' || c == ';' || c == '=' || c == ':' || c == '@' || c == '!' || c == '\'' || c == '(' ||
        c == ')' || c == '*') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first: "/" is 0x2F, so "a/b" becomes "a%2Fb".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

h2mux::Timeouts ClientTimeouts(const option::V2RayGRPCOptions& o) {
  h2mux::Timeouts t;
  // No health check unless asked for.
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(o.idle_timeout);
  // Zero or less becomes 8760 hours, in effect never. A timeout under one millisecond has already
  // been cut to zero by the cast and ends up here too.
  t.read_idle = idle.count() > 0 ? idle : std::chrono::hours(24 * 365);
  return t;
}

// The pool's callback holds its own copies of the dialer and the address, so it can make a new TCP
// connection whenever the pool needs one. Several dials may share a connection.
class Client final : public adapter::V2RayClientTransport {
 public:
  Client(std::shared_ptr<adapter::Dialer> dialer, Socksaddr server, h2mux::Timeouts timeouts, std::string scheme,
         std::string host, std::string path)
      : pool_(
            [dialer, server](ContextPtr ctx) { return dialer->DialContext(std::move(ctx), "tcp", server); },
            timeouts),
        scheme_(std::move(scheme)),
        host_(std::move(host)),
        path_(std::move(path)) {}

  // Resets the pool rather than retiring the client: open streams fail, and a later DialContext
  // connects again.
  Error Close() override {
    pool_.Reset();
    return {};
  }

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx) override {
    h2mux::RequestHead head;
    head.method = "POST";
    head.scheme = scheme_;
    head.authority = host_;
    head.path = path_;
    head.headers = {{"content-type", "application/grpc"}, {"user-agent", kUserAgent}, {"te", "trailers"}};
    // Put before the status when the answer is not the expected one, as in "v2ray-grpc: unexpected
    // status: 404 Not Found".
    head.unexpected_status = "v2ray-grpc: unexpected status: ";
    // The stream comes back before the answer: a refusal shows on the first read.
    auto stream = co_await pool_.Open(std::move(ctx), std::move(head));
    if (!stream) co_return stream.error();
    adapter::StreamPtr conn = std::make_shared<GunConn>(*stream);
    co_return conn;
  }

 private:
  h2mux::ClientPool pool_;
  std::string scheme_, host_, path_;
};

// gRPC is HTTP/2 alone: HTTP/1 requests get the base's 404.
class Server final : public v2ray::HTTPServerTransport {
 public:
  // The path is kept unescaped, because requests are decoded before they are compared with it. The
  // empty last argument to the base means no limit on reading the request head.
  Server(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger, const option::V2RayGRPCOptions& options,
         tls::ServerConfigPtr tls, std::shared_ptr<adapter::V2RayServerTransportHandler> handler)
      : HTTPServerTransport(std::move(ctx), std::move(logger), WithH2(std::move(tls)), {}),
        handler_(std::move(handler)),
        path_("/" + options.service_name + "/Tun") {
    timeouts_.idle = std::chrono::duration_cast<std::chrono::milliseconds>(options.idle_timeout);
    if (timeouts_.idle.count() <= 0) timeouts_.idle = std::chrono::hours(24 * 365);
  }

 private:
  // Static because it runs while the base is still being built, before any member of Server
  // exists. It changes the caller's configuration object in place and leaves a null one alone.
  static tls::ServerConfigPtr WithH2(tls::ServerConfigPtr tls) {
    if (tls) {
      auto protos = tls->NextProtos();
      if (std::find(protos.begin(), protos.end(), "h2") == protos.end()) {
        // Goes in front of the configured protocols, which stay in the list.
        protos.insert(protos.begin(), "h2");
        tls->SetNextProtos(protos);
      }
    }
    return tls;
  }

  asio::awaitable<void> ServeH2(ContextPtr ctx, adapter::StreamPtr conn) override {
    auto self = std::static_pointer_cast<Server>(shared_from_this());
    const Socksaddr remote = conn->RemoteAddr();
    auto session = h2mux::Session::New(conn, false, timeouts_, true);
    // Ends when the session can accept no more. Each stream gets its own coroutine, so a slow one
    // does not hold up the next Accept.
    for (;;) {
      auto stream = co_await session->Accept();
      if (!stream) co_return;
      asio::co_spawn((*stream)->GetExecutor(), ServeStream(self, ctx, remote, *stream), asio::detached);
    }
  }

  // Static with its arguments by value: they are copied into the coroutine frame, so the server
  // and the stream outlive the accept loop that started this.
  static asio::awaitable<void> ServeStream(std::shared_ptr<Server> self, ContextPtr ctx, Socksaddr remote,
                                           std::shared_ptr<h2mux::H2Stream> stream) {
    const auto& req = stream->Request();
    // The query is cut off before decoding, so an escaped "?" in the service name stays part of
    // the path. For service "a/b", "/a%2Fb/Tun" decodes to "/a/b/Tun" and matches.
    const std::string path = httpserver::PercentDecode(req.path.substr(0, req.path.find('?')));
    // Only the first failed check is reported, in the order path, method, content type.
    std::string why;
    if (path != self->path_) {
      why = "bad path: " + path;
    } else if (req.method != "POST") {
      why = "bad method: " + req.method;
    } else if (!req.Get("content-type").starts_with("application/grpc")) {
      why = "bad content type: " + req.Get("content-type");
    }
    if (!why.empty()) {
      stream->Respond(404, {}, false);
      self->logger_->ErrorContext(ctx, "process connection from ", remote, ": ", Error::New(why));
      stream->Close();
      co_return;
    }
    stream->Respond(200, {{"content-type", "application/grpc"}}, true);
    // SourceAddress takes an HTTP/1 style request, so the peer address and the headers are copied
    // into one.
    httpserver::Request as_http;
    as_http.remote = remote;
    as_http.headers = req.headers;
    const Socksaddr source = httpserver::SourceAddress(as_http);
    auto wrapper = std::make_shared<httpserver::HTTP2ConnWrapper>(std::make_shared<GunConn>(stream));
    // Shared with the close callback, which may outlive this frame.
    auto done = std::make_shared<tarvo::AsyncEvent>(stream->GetExecutor());
    self->handler_->NewConnectionEx(ctx, wrapper, source, Socksaddr(),
                                    adapter::OnClose([done](Error) { done->Close(); }));
    // The handler call returns without waiting for the tunnel to end. This coroutine stays until
    // the close callback fires, and only then closes the wrapper.
    co_await done->Wait();
    wrapper->CloseWrapper();
  }

  std::shared_ptr<adapter::V2RayServerTransportHandler> handler_;
  std::string path_;
  h2mux::Timeouts timeouts_;
};

}  // namespace

adapter::V2RayClientTransportPtr NewClient(const ContextPtr&, std::shared_ptr<adapter::Dialer> dialer,
                                           Socksaddr server, const option::V2RayGRPCOptions& options,
                                           tls::ConfigPtr tls) {
  // Worked out before `server` is moved into the client below.
  std::string host = server.String();
  if (tls) {
    // Protocols the configuration already names are kept as they are.
    if (tls->NextProtos().empty()) tls->SetNextProtos({"h2"});
    // The TLS server name replaces the host sent as the authority, but the port remains that of
    // the real server.
    if (!tls->ServerName().empty()) host = Socksaddr::FromHostPort(tls->ServerName(), server.port).String();
    // `tls` is copied, not moved, because the choice of scheme below still reads it.
    dialer = tls::NewDialer(std::move(dialer), tls);
  }
  return std::make_shared<Client>(std::move(dialer), std::move(server), ClientTimeouts(options),
                                  tls ? "https" : "http", std::move(host),
                                  "/" + EscapeSegment(options.service_name) + "/Tun");
}

adapter::V2RayServerTransportPtr NewServer(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                           const option::V2RayGRPCOptions& options, tls::ServerConfigPtr tls,
                                           std::shared_ptr<adapter::V2RayServerTransportHandler> handler) {
  auto server = std::make_shared<Server>(ctx, std::move(logger), options, std::move(tls), std::move(handler));
  // Not possible in the constructor: Start takes a weak reference to the transport, which is empty
  // until make_shared has finished.
  server->Start(true);
  return server;
}

void Register() {
  v2ray::RegisterTransport(
      "grpc",
      [](const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
         const option::V2RayTransportOptions& options, tls::ServerConfigPtr tls,
         std::shared_ptr<adapter::V2RayServerTransportHandler> handler)
          -> Result<adapter::V2RayServerTransportPtr> {
        return NewServer(ctx, std::move(logger), options.grpc_options, std::move(tls), std::move(handler));
      },
      [](const ContextPtr& ctx, std::shared_ptr<adapter::Dialer> dialer, Socksaddr server,
         const option::V2RayTransportOptions& options, tls::ConfigPtr tls) -> Result<adapter::V2RayClientTransportPtr> {
        return NewClient(ctx, std::move(dialer), std::move(server), options.grpc_options, std::move(tls));
      });
}

}  // namespace corvane::v2raygrpclite
