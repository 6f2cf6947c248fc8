/*
 * Declares the SOCKS inbound as a thin layer over common::ProxyInbound. New creates and
 * initializes an instance, and the Serve override supplies the SOCKS part for one connection.
 */
#pragma once
// The "socks" inbound: SOCKS4, SOCKS4a and SOCKS5 on one TCP port.
#include <memory>
#include <string>

#include "engine/protocol/common/proxy_inbound.h"
#include "engine/protocol/socks/options.h"

namespace corvane::socks {

class Inbound final : public common::ProxyInbound {
 public:
  // The only way to get an instance; it returns Init's error instead of a half-built object.
  static Result<std::shared_ptr<Inbound>> New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              const SocksInboundOptions& options);

 protected:
  boost::asio::awaitable<Error> Serve(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn,
                                      adapter::InboundContext metadata, adapter::OnClose on_close,
                                      const common::Handler& handler) override;

 private:
  // Private, so that an inbound cannot exist without having gone through New.
  Inbound() = default;
};

}  // namespace corvane::socks
