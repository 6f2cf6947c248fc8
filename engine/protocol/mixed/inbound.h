#pragma once
// The "mixed" inbound: SOCKS4, SOCKS4a, SOCKS5 and HTTP proxy clients on one
// TCP port, told apart by the first byte.
#include <memory>
#include <string>

#include "engine/protocol/http/options.h"
#include "engine/protocol/socks/proxy_inbound.h"

namespace corvane::mixed {

using HTTPMixedInboundOptions = http::HTTPMixedInboundOptions;

class Inbound final : public socks::ProxyInbound {
 public:
  static Result<std::shared_ptr<Inbound>> New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              const HTTPMixedInboundOptions& options);

 protected:
  boost::asio::awaitable<Error> Serve(ContextPtr ctx, std::shared_ptr<listener::BufferedStream> conn,
                                      adapter::InboundContext metadata, adapter::OnClose on_close,
                                      const socks::Handler& handler) override;

 private:
  Inbound() = default;
};

// Registers the "mixed" inbound type.
void RegisterInbound(adapter::InboundRegistry& registry);

}  // namespace corvane::mixed
