#pragma once
// The "quic" V2Ray transport: each proxied stream is one bidirectional
// stream of a QUIC connection. The client shares one connection among its
// dials and builds a new one once it has ended; the server hands every
// stream of every connection it accepts to the inbound.

#include <memory>

#include "engine/adapter/router.h"
#include "engine/adapter/v2ray.h"
#include "engine/common/tls/config.h"
#include "engine/log/logger.h"

namespace corvane::v2rayquic {

// An empty ALPN list becomes ["h3"], on both sides.
adapter::V2RayClientTransportPtr NewClient(const ContextPtr& ctx, std::shared_ptr<adapter::Dialer> dialer,
                                           Socksaddr server, tls::ConfigPtr tls);
adapter::V2RayServerTransportPtr NewServer(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                           tls::ServerConfigPtr tls,
                                           std::shared_ptr<adapter::V2RayServerTransportHandler> handler);

// Puts "quic" into the transport factory; once, before any configuration
// is read.
void Register();

}  // namespace corvane::v2rayquic
