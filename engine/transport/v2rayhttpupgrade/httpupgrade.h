#pragma once
// The "httpupgrade" V2Ray transport: an HTTP/1.1 upgrade exchange that
// looks like the start of a WebSocket handshake, then the stream's raw
// bytes on the same connection, without framing.

#include <memory>

#include "engine/adapter/router.h"
#include "engine/adapter/v2ray.h"
#include "engine/common/tls/config.h"
#include "engine/log/logger.h"
#include "engine/option/types.h"

namespace corvane::v2rayhttpupgrade {

Result<adapter::V2RayClientTransportPtr> NewClient(const ContextPtr& ctx, std::shared_ptr<adapter::Dialer> dialer,
                                                   Socksaddr server,
                                                   const option::V2RayHTTPUpgradeOptions& options,
                                                   tls::ConfigPtr tls);
adapter::V2RayServerTransportPtr NewServer(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                           const option::V2RayHTTPUpgradeOptions& options,
                                           tls::ServerConfigPtr tls,
                                           std::shared_ptr<adapter::V2RayServerTransportHandler> handler);

// Puts "httpupgrade" into the transport factory.
void Register();

}  // namespace corvane::v2rayhttpupgrade
