#include "engine/protocol/socks/inbound.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/common/uot/router.h"
#include "engine/constant/timeout.h"

namespace corvane::socks {

namespace asio = boost::asio;

void RouteUserConnection(adapter::ConnectionRouterEx& router, log::ContextLogger& logger,
                         const std::string& tag, const std::string& type, ContextPtr ctx,
                         adapter::StreamPtr conn, adapter::InboundContext metadata,
                         adapter::OnClose on_close) {
  metadata.inbound = tag;
  metadata.inbound_type = type;
  if (!metadata.user.empty()) {
    logger.InfoContext(ctx, "[", metadata.user, "] inbound connection to ", metadata.destination);
  } else {
    logger.InfoContext(ctx, "inbound connection to ", metadata.destination);
  }
  router.RouteConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
}

void RouteUserPacketConnection(adapter::ConnectionRouterEx& router, log::ContextLogger& logger,
                               const std::string& tag, const std::string& type, ContextPtr ctx,
                               adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close) {
  metadata.inbound = tag;
  metadata.inbound_type = type;
  std::string prefix = metadata.user.empty() ? "" : "[" + metadata.user + "] ";
  if (metadata.destination.IsValid()) {
    logger.InfoContext(ctx, prefix, "inbound packet connection to ", metadata.destination);
  } else {
    logger.InfoContext(ctx, prefix, "inbound packet connection");
  }
  router.RoutePacketConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
}

void LogConnectionError(log::ContextLogger& logger, const ContextPtr& ctx, const Socksaddr& source,
                        const Error& err, bool closed_at_debug) {
  bool closed = err.Is(adapter::ErrClosed()) || err.Is(adapter::ErrOperationCanceled()) ||
                err.Is(ErrCanceled()) || err.Is(adapter::ErrEOF());
  if (closed && closed_at_debug) {
    logger.DebugContext(ctx, "connection closed: ", err);
  } else {
    logger.ErrorContext(ctx, Wrap(err, "process connection from " + source.String()));
  }
}

Result<std::shared_ptr<Inbound>> Inbound::New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              const SocksInboundOptions& options) {
  std::shared_ptr<Inbound> in(new Inbound());
  in->tag_ = std::move(tag);
  in->router_ = uot::NewRouter(std::move(router), logger);
  in->logger_ = logger;
  if (!options.users.empty()) in->config_.auth = std::make_shared<Authenticator>(options.users);
  in->config_.udp_timeout = options.listen.udp_timeout.value.count() > 0
                                ? options.listen.udp_timeout.value
                                : std::chrono::nanoseconds(constant::UDPTimeout);
  in->config_.logger = logger;
  listener::Options lo;
  lo.ctx = ctx;
  lo.logger = logger;
  lo.network = {"tcp"};
  lo.listen = options.listen;
  lo.conn_handler = in;
  auto l = listener::Listener::New(std::move(lo));
  if (!l) return l.error();
  in->listener_ = *l;
  in->config_.listener = in->listener_;
  return in;
}

Error Inbound::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return Error();
  return listener_->Start();
}

Error Inbound::Close() { return listener_->Close(); }

void Inbound::NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                              adapter::OnClose on_close) {
  auto self = shared_from_this();
  asio::co_spawn(
      conn->GetExecutor(),
      [self, ctx, conn, metadata = std::move(metadata), on_close]() mutable -> asio::awaitable<void> {
        auto buffered = std::make_shared<listener::BufferedStream>(conn);
        Socksaddr source = metadata.source;
        Handler handler{
            [self](ContextPtr c, adapter::StreamPtr s, adapter::InboundContext m, adapter::OnClose oc) {
              RouteUserConnection(*self->router_, *self->logger_, self->tag_, "socks", c, s, std::move(m),
                                  std::move(oc));
            },
            [self](ContextPtr c, adapter::PacketConnPtr s, adapter::InboundContext m, adapter::OnClose oc) {
              RouteUserPacketConnection(*self->router_, *self->logger_, self->tag_, "socks", c, s,
                                        std::move(m), std::move(oc));
            }};
        Error err =
            co_await HandleConnection(ctx, buffered, self->config_, std::move(metadata), on_close, handler);
        if (err) {
          listener::CloseWithReset(conn);
          on_close(err);
          LogConnectionError(*self->logger_, ctx, source, err);
        }
      },
      asio::detached);
}

}  // namespace corvane::socks
