/*
 * Builds the SOCKS inbound and hands its connections to the protocol server. New copies the listen
 * options and users into a Setup and passes it to Init in the base class; Serve then forwards each
 * connection to HandleConnection together with config_, which this class does not set itself.
 */
#include "engine/protocol/socks/inbound.h"

#include "engine/protocol/socks/server.h"

namespace corvane::socks {

Result<std::shared_ptr<Inbound>> Inbound::New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              const SocksInboundOptions& options) {
  // The constructor is private, so make_shared cannot be used here. The object is returned only
  // when Init succeeds; on an error it is released with the pointer.
  std::shared_ptr<Inbound> in(new Inbound());
  Setup setup;
  setup.ctx = std::move(ctx);
  setup.router = std::move(router);
  setup.logger = std::move(logger);
  setup.tag = std::move(tag);
  setup.type = "socks";
  setup.listen = options.listen;
  setup.users = options.users;
  if (Error err = in->Init(std::move(setup))) return err;
  return in;
}

boost::asio::awaitable<Error> Inbound::Serve(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn,
                                             adapter::InboundContext metadata, adapter::OnClose on_close,
                                             const Handler& handler) {
  // The metadata and close callback are moved on, so they belong to HandleConnection from here.
  co_return co_await HandleConnection(ctx, conn, config_, std::move(metadata), std::move(on_close), handler);
}

}  // namespace corvane::socks
