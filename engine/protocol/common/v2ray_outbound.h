#pragma once
// How the Trojan, VLESS and VMess outbounds reach their server: over the
// V2Ray transport when one is configured (it carries the TLS itself), else
// TLS, else plain TCP; each connection recorded in the flow's context under
// the outbound's tag and the flow's destination.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "engine/adapter/adapter.h"
#include "engine/adapter/v2ray.h"
#include "engine/log/logger.h"
#include "engine/option/tls.h"
#include "engine/option/types.h"

namespace corvane::common {

class V2RayServerReach {
 public:
  struct Options {
    ContextPtr ctx;
    std::shared_ptr<log::ContextLogger> logger;
    std::string tag;
    std::shared_ptr<adapter::Dialer> dialer;
    Socksaddr server;
    std::string server_name;  // the "server" text, TLS's default name
    const option::OutboundTLSOptionsContainer& tls;
    const std::optional<option::V2RayTransportOptions>& transport;
    // Each protocol's own rule for when kernel TLS may carry its flows.
    bool ktls_compatible = false;
  };
  // The TLS configuration first, then the transport on top of it.
  static Result<V2RayServerReach> New(const Options& options);

  boost::asio::awaitable<Result<adapter::StreamPtr>> Connect(const ContextPtr& ctx,
                                                             const Socksaddr& destination) const;
  bool Tls() const { return tls_dialer_ != nullptr; }
  const adapter::V2RayClientTransportPtr& Transport() const { return transport_; }

 private:
  V2RayServerReach() = default;
  std::string tag_;
  std::shared_ptr<adapter::Dialer> dialer_;
  std::shared_ptr<adapter::Dialer> tls_dialer_;
  adapter::V2RayClientTransportPtr transport_;
  Socksaddr server_;
};

}  // namespace corvane::common
