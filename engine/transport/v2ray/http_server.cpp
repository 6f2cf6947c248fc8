/*
 * Wraps one shared HTTP server as the server side of a transport. The constructor only collects
 * options; Start turns them into the server and points its callbacks back at the transport, and
 * Serve then runs it on a listener. Start must come before Serve and Close, since both use the
 * server it makes.
 */
#include "engine/transport/v2ray/http_server.h"

#include <unistd.h>

namespace corvane::v2ray {

HTTPServerTransport::HTTPServerTransport(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger,
                                         tls::ServerConfigPtr tls, std::chrono::nanoseconds read_header_timeout)
    : logger_(logger) {
  options_.ctx = std::move(ctx);
  options_.logger = std::move(logger);
  options_.read_header_timeout = read_header_timeout;
  options_.max_header_bytes = 1 << 20;
  options_.tls = std::move(tls);
}

void HTTPServerTransport::Start(bool h2) {
  // The transport owns the server and the server holds these callbacks, so a strong reference here
  // would be a cycle that frees neither.
  std::weak_ptr<HTTPServerTransport> weak = weak_from_this();
  if (h2) {
    options_.h2 = [weak](ContextPtr ctx, adapter::StreamPtr conn) -> asio::awaitable<void> {
      if (auto self = weak.lock()) co_await self->ServeH2(std::move(ctx), std::move(conn));
    };
  }
  // Moves the options out, so the `h2` hook has to be set before this point.
  http_ = std::make_shared<httpserver::Server>(
      std::move(options_),
      [weak](const httpserver::Request& req, httpserver::ResponseWriter& w) -> asio::awaitable<void> {
        if (auto self = weak.lock()) co_await self->ServeHTTP(req, w);
      });
}

Error HTTPServerTransport::Close() { return http_->Close(); }

asio::awaitable<Error> HTTPServerTransport::Serve(int listener) {
  // Held in the coroutine frame, this keeps the transport alive while the server runs.
  auto self = shared_from_this();
  co_return co_await http_->Serve(listener);
}

// Takes over the socket: it is closed even though the call fails.
asio::awaitable<Error> HTTPServerTransport::ServePacket(int socket) {
  ::close(socket);
  co_return Error::New("invalid argument");
}

asio::awaitable<void> HTTPServerTransport::ServeHTTP(const httpserver::Request&, httpserver::ResponseWriter& w) {
  co_await w.Write(404, httpserver::Fields());
}

asio::awaitable<void> HTTPServerTransport::ServeH2(ContextPtr, adapter::StreamPtr) { co_return; }

asio::awaitable<void> HTTPServerTransport::Refuse(const httpserver::Request& req, httpserver::ResponseWriter& w,
                                                  int status, const Error& err, const httpserver::Fields& fields) {
  if (status > 0) co_await w.Write(status, fields);
  logger_->ErrorContext(req.ctx, "process connection from ", req.remote, ": ", err);
}

}  // namespace corvane::v2ray
