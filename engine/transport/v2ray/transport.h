#pragma once
// Turns a "transport" object into the V2Ray transport it names, for the
// server or the client side of a VMess, VLESS or Trojan adapter.

#include <functional>
#include <memory>
#include <string>

#include "engine/adapter/router.h"
#include "engine/adapter/v2ray.h"
#include "engine/common/tls/config.h"
#include "engine/log/logger.h"
#include "engine/option/types.h"

namespace corvane::v2ray {

using ServerConstructor = std::function<Result<adapter::V2RayServerTransportPtr>(
    const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
    const option::V2RayTransportOptions& options, tls::ServerConfigPtr tls,
    std::shared_ptr<adapter::V2RayServerTransportHandler> handler)>;
using ClientConstructor = std::function<Result<adapter::V2RayClientTransportPtr>(
    const ContextPtr& ctx, std::shared_ptr<adapter::Dialer> dialer, Socksaddr server,
    const option::V2RayTransportOptions& options, tls::ConfigPtr tls)>;

// No transport and no error for an empty type. A type whose transport this
// build does not hold fails "v2ray transport <type> is not included in this
// build"; one that is not a transport type "unknown transport type: <type>".
Result<adapter::V2RayServerTransportPtr> NewServerTransport(
    const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
    const option::V2RayTransportOptions& options, tls::ServerConfigPtr tls,
    std::shared_ptr<adapter::V2RayServerTransportHandler> handler);
Result<adapter::V2RayClientTransportPtr> NewClientTransport(const ContextPtr& ctx,
                                                            std::shared_ptr<adapter::Dialer> dialer,
                                                            Socksaddr server,
                                                            const option::V2RayTransportOptions& options,
                                                            tls::ConfigPtr tls);

// QUIC carries TLS itself: both sides refuse "quic" without a configuration.
const Error& ErrTLSRequired();  // "TLS required"

// Where each transport puts itself, once, before any configuration is read
// ("http", "ws", "quic", "grpc", "httpupgrade"); null constructors empty the
// slot again.
void RegisterTransport(const std::string& type, ServerConstructor server, ClientConstructor client);

}  // namespace corvane::v2ray
