#include "engine/common/mux/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/adapter/inbound_context.h"
#include "engine/adapter/upstream.h"
#include "engine/log/id.h"

namespace corvane::mux {

Router::Router(std::shared_ptr<adapter::ConnectionRouterEx> router,
               std::shared_ptr<log::ContextLogger> logger, ServerSettings settings)
    : router_(std::move(router)), logger_(std::move(logger)), settings_(settings) {}

Error Router::RouteConnection(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata) {
  if (!IsDestination(metadata.destination)) return router_->RouteConnection(ctx, conn, metadata);
  // The connection's end is only logged: this entry point has no callback.
  RouteConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), adapter::OnClose());
  return Error();
}

void Router::RouteConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close) {
  if (!IsDestination(metadata.destination)) {
    router_->RouteConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
    return;
  }
  // Inner streams take copies of this record, never the caller's own.
  auto record = std::make_shared<adapter::InboundContext>(metadata);
  ContextPtr stored = adapter::WithContext(ctx, record);
  const Socksaddr source = adapter::UpstreamMetadata(metadata).Source;
  auto handler = adapter::NewRouteContextHandlerEx(router_);
  ServerOptions options;
  options.padding = settings_.padding;
  options.logger = logger_;
  auto logger = logger_;
  options.handler = [stored, source, handler, logger](adapter::StreamPtr stream, Socksaddr destination) {
    ContextPtr inner = log::ContextWithNewID(stored);
    handler->NewConnectionEx(inner, std::move(stream), source, destination,
                             adapter::OnClose([logger, inner](Error err) {
                               if (err) logger->ErrorContext(inner, Wrap(err, "process multiplex stream"));
                             }));
  };
  options.packet_handler = [stored, source, handler, logger](adapter::PacketConnPtr packets,
                                                             Socksaddr destination) {
    ContextPtr inner = log::ContextWithNewID(stored);
    handler->NewPacketConnectionEx(inner, std::move(packets), source, destination,
                                   adapter::OnClose([logger, inner](Error err) {
                                     if (err) logger->ErrorContext(inner, Wrap(err, "process multiplex stream"));
                                   }));
  };
  auto executor = conn->GetExecutor();
  asio::co_spawn(
      executor,
      [conn, options = std::move(options), on_close = std::move(on_close),
       logger]() mutable -> asio::awaitable<void> {
        Error err = co_await ServeConnection(conn, std::move(options));
        if (err) logger->Debug(Wrap(err, "multiplex connection"));
        on_close(err);
      },
      asio::detached);
}

Error Router::RoutePacketConnection(ContextPtr ctx, adapter::PacketConnPtr conn,
                                    adapter::InboundContext metadata) {
  return router_->RoutePacketConnection(std::move(ctx), std::move(conn), std::move(metadata));
}

void Router::RoutePacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn,
                                     adapter::InboundContext metadata, adapter::OnClose on_close) {
  router_->RoutePacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

Result<std::shared_ptr<adapter::ConnectionRouterEx>> NewRouterWithOptions(
    std::shared_ptr<adapter::ConnectionRouterEx> router, std::shared_ptr<log::ContextLogger> logger,
    const InboundMultiplexOptions& options) {
  auto settings = ServerSettingsFrom(options);
  if (!settings) return settings.error();
  if (!settings->has_value()) return router;
  return std::shared_ptr<adapter::ConnectionRouterEx>(
      std::make_shared<Router>(std::move(router), std::move(logger), **settings));
}

}  // namespace corvane::mux
