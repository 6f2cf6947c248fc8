/*
 * Tells multiplexed connections from plain ones by their destination, and serves the multiplexed
 * ones in place. Both stream entry points test the destination first: a plain flow is forwarded to
 * the wrapped router, while a match gets a fresh set of server options and a coroutine on the
 * connection's own executor. The handlers in those options feed the inner streams and packet flows
 * back to the same wrapped router. The two entry points differ in how the end is reported: one
 * blocks and returns it, the other passes it to a callback.
 */
#include "engine/common/mux/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/adapter/inbound_context.h"
#include "engine/adapter/upstream.h"

namespace corvane::mux {

Router::Router(std::shared_ptr<adapter::ConnectionRouterEx> router,
               std::shared_ptr<log::ContextLogger> logger, ServerSettings settings)
    : router_(std::move(router)), logger_(std::move(logger)), settings_(settings) {}

namespace {

// The server for one multiplexed connection whose streams go to `router`:
// each under a child of the stored context with a fresh log ID, with a copy of
// the stored record and the connection's source.
ServerOptions StreamRouting(const std::shared_ptr<adapter::ConnectionRouterEx>& router,
                            const std::shared_ptr<log::ContextLogger>& logger, const ServerSettings& settings,
                            const ContextPtr& ctx, const adapter::InboundContext& metadata) {
  // Inner streams take copies of this record, never the caller's own.
  auto record = std::make_shared<adapter::InboundContext>(metadata);
  // Held by value in both handlers below: `metadata` is a reference into the routing call, which
  // in the callback form returns while streams are still arriving.
  const Socksaddr source = adapter::UpstreamMetadata(metadata).Source;
  auto handler = adapter::NewRouteContextHandlerEx(router);
  ServerOptions options;
  options.ctx = adapter::WithContext(ctx, record);
  options.padding = settings.padding;
  options.logger = logger;
  options.handler = [source, handler, logger](ContextPtr inner, adapter::StreamPtr stream,
                                              Socksaddr destination) {
    // `inner` is passed on without a move because the close callback captures it in the same call,
    // and the order in which arguments are evaluated is unspecified.
    handler->NewConnectionEx(inner, std::move(stream), source, destination,
                             adapter::OnClose([logger, inner](Error err) {
                               if (err) logger->ErrorContext(inner, Wrap(err, "process multiplex stream"));
                             }));
  };
  options.packet_handler = [source, handler, logger](ContextPtr inner, adapter::PacketConnPtr packets,
                                                     Socksaddr destination) {
    handler->NewPacketConnectionEx(inner, std::move(packets), source, destination,
                                   adapter::OnClose([logger, inner](Error err) {
                                     if (err) logger->ErrorContext(inner, Wrap(err, "process multiplex stream"));
                                   }));
  };
  return options;
}

}  // namespace

Error Router::RouteConnection(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata) {
  if (!IsDestination(metadata.destination)) return router_->RouteConnection(ctx, conn, metadata);
  // Blocks until the multiplexed connection ends, and tells how it ended.
  auto options = StreamRouting(router_, logger_, settings_, ctx, metadata);
  // The calling thread waits here, so another thread must be running the connection's executor;
  // called from its only thread, the coroutine could never start and the wait would not end.
  auto served =
      asio::co_spawn(conn->GetExecutor(), ServeConnection(conn, std::move(options)), asio::use_future);
  return served.get();
}

void Router::RouteConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close) {
  if (!IsDestination(metadata.destination)) {
    router_->RouteConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
    return;
  }
  // Copies what it needs from `metadata`, so the coroutine below does not have to capture it.
  auto options = StreamRouting(router_, logger_, settings_, ctx, metadata);
  auto logger = logger_;
  auto executor = conn->GetExecutor();
  // The lambda is handed over uncalled: co_spawn keeps it, and with it the captures the coroutine
  // body uses, until the coroutine finishes.
  asio::co_spawn(
      executor,
      [conn, ctx, options = std::move(options), on_close = std::move(on_close),
       logger]() mutable -> asio::awaitable<void> {
        Error err = co_await ServeConnection(conn, std::move(options));
        if (err) logger->DebugContext(ctx, Wrap(err, "multiplex connection"));
        // Runs after serving has ended, with an empty error on a clean end too, so the caller
        // hears of both outcomes.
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
  // Two layers are unwrapped: the outer result holds a failure to read the options, the inner
  // optional is empty when there is nothing to serve. Hence the double dereference below.
  if (!settings->has_value()) return router;
  return std::shared_ptr<adapter::ConnectionRouterEx>(
      std::make_shared<Router>(std::move(router), std::move(logger), **settings));
}

}  // namespace corvane::mux
