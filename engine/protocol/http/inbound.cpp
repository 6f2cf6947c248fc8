#include "engine/protocol/http/inbound.h"

#include "engine/protocol/http/server.h"
#include "engine/protocol/http/tls.h"

namespace corvane::http {

Result<std::shared_ptr<Inbound>> Inbound::New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              const HTTPMixedInboundOptions& options) {
  auto tls_config = NewInboundTLS(ctx, logger, options.tls);
  if (!tls_config) return tls_config.error();
  std::shared_ptr<Inbound> in(new Inbound());
  in->tls_ = *tls_config;
  Setup setup;
  setup.ctx = std::move(ctx);
  setup.router = std::move(router);
  setup.logger = std::move(logger);
  setup.tag = std::move(tag);
  setup.type = "http";
  setup.listen = options.listen;
  setup.users = options.users;
  setup.set_system_proxy = options.set_system_proxy;
  // Unlike its siblings, this inbound reports closed connections as errors too.
  setup.closed_at_debug = false;
  if (Error err = in->Init(std::move(setup))) return err;
  return in;
}

boost::asio::awaitable<Error> Inbound::Serve(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn,
                                             adapter::InboundContext metadata, adapter::OnClose on_close,
                                             const common::Handler& handler) {
  if (tls_) {
    auto decrypted = co_await AcceptTLS(ctx, conn, tls_);
    if (!decrypted) co_return decrypted.error();
    conn = *decrypted;
  }
  co_return co_await HandleConnection(ctx, conn, config_.auth, std::move(metadata), std::move(on_close),
                                      handler);
}

Error Inbound::Start(adapter::StartStage stage) {
  if (stage == adapter::StartStateStart && tls_) {
    if (Error err = tls_->Start()) return err;
  }
  return ProxyInbound::Start(stage);
}

Error Inbound::Close() {
  Error err = ProxyInbound::Close();
  if (tls_) (void)tls_->Close();
  return err;
}

}  // namespace corvane::http
