/*
 * Serves SOCKS and HTTP proxy clients on one TCP listener. New builds the listener with the
 * inbound as its connection handler, and Start opens it. Each accepted connection gets a coroutine
 * that peeks at one byte, picks the protocol's handshake code and hands it two callbacks, which
 * route the resulting stream or packet flow under this inbound's tag. Both protocols share one
 * user table.
 */
#include "engine/protocol/mixed/inbound.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/common/uot/router.h"
#include "engine/constant/timeout.h"
#include "engine/protocol/http/server.h"
#include "engine/protocol/socks/inbound.h"

namespace corvane::mixed {

namespace asio = boost::asio;

Result<std::shared_ptr<Inbound>> Inbound::New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              const HTTPMixedInboundOptions& options) {
  if (Error err = http::CheckInboundTLS(options.tls)) return err;
  std::shared_ptr<Inbound> in(new Inbound());
  in->tag_ = std::move(tag);
  in->router_ = uot::NewRouter(std::move(router), logger);
  in->logger_ = logger;
  // With no users configured auth stays null, and that same pointer goes to both the SOCKS and the
  // HTTP code.
  if (!options.users.empty()) in->config_.auth = std::make_shared<socks::Authenticator>(options.users);
  // Zero or negative means unset: 0 becomes constant::UDPTimeout, while 2s stays 2s.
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
  lo.set_system_proxy = options.set_system_proxy;
  lo.system_proxy_socks = true;
  auto l = listener::Listener::New(std::move(lo));
  if (!l) return l.error();
  in->listener_ = *l;
  in->config_.listener = in->listener_;
  return in;
}

Error Inbound::Start(adapter::StartStage stage) {
  // Every other stage reports success and does nothing, so the port opens once.
  if (stage != adapter::StartStateStart) return Error();
  return listener_->Start();
}

Error Inbound::Close() { return listener_->Close(); }

void Inbound::NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                              adapter::OnClose on_close) {
  // Held by the coroutine and both callbacks, since they use router_, logger_ and config_ after
  // this call returns.
  auto self = shared_from_this();
  asio::co_spawn(
      conn->GetExecutor(),
      [self, ctx, conn, metadata = std::move(metadata), on_close]() mutable -> asio::awaitable<void> {
        // Peek leaves the byte in this buffer, so the chosen handler must read from it and not
        // from conn.
        auto buffered = std::make_shared<listener::BufferedStream>(conn);
        // Copied now because metadata is moved into the handler, and the error log below still
        // needs the address.
        Socksaddr source = metadata.source;
        socks::Handler handler{
            [self](ContextPtr c, adapter::StreamPtr s, adapter::InboundContext m, adapter::OnClose oc) {
              socks::RouteUserConnection(*self->router_, *self->logger_, self->tag_, "mixed", c, s,
                                         std::move(m), std::move(oc));
            },
            [self](ContextPtr c, adapter::PacketConnPtr s, adapter::InboundContext m, adapter::OnClose oc) {
              socks::RouteUserPacketConnection(*self->router_, *self->logger_, self->tag_, "mixed", c, s,
                                               std::move(m), std::move(oc));
            }};
        // Set before the peek, so a client that connects and sends nothing cannot hold the
        // coroutine forever.
        buffered->SetDeadline(adapter::Clock::now() + socks::kHandshakeTimeout);
        Error err;
        auto first = co_await buffered->Peek(1);
        if (!first) {
          // A SOCKS request opens with its version, 4 or 5; an HTTP method opens with a letter,
          // such as 'G' (71).
          err = Wrap(first.error(), "peek first byte");
        } else if ((*first)[0] == 4 || (*first)[0] == 5) {
          err = co_await socks::HandleConnection(ctx, buffered, self->config_, std::move(metadata), on_close,
                                                 handler);
        } else {
          err = co_await http::HandleConnection(ctx, buffered, self->config_.auth, std::move(metadata),
                                                on_close, handler);
        }
        if (err) {
          listener::CloseWithReset(conn);
          on_close(err);
          socks::LogConnectionError(*self->logger_, ctx, source, err);
        }
      },
      asio::detached);
}

}  // namespace corvane::mixed
