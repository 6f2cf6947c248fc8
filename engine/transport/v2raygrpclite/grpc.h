#pragma once
// The "grpc" V2Ray transport, always in its lite form: each tunnel stream is
// one HTTP/2 POST to "/<service>/Tun" whose bodies carry gun frames, on our
// own HTTP/2 multiplexer rather than a gRPC stack. Without TLS the client
// speaks HTTP/2 from the first byte (prior knowledge) and the server tells
// HTTP/2 by its preface.

#include <memory>

#include "engine/adapter/router.h"
#include "engine/adapter/v2ray.h"
#include "engine/common/tls/config.h"
#include "engine/log/logger.h"
#include "engine/option/types.h"

namespace corvane::v2raygrpclite {

adapter::V2RayClientTransportPtr NewClient(const ContextPtr& ctx, std::shared_ptr<adapter::Dialer> dialer,
                                           Socksaddr server, const option::V2RayGRPCOptions& options,
                                           tls::ConfigPtr tls);
adapter::V2RayServerTransportPtr NewServer(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                           const option::V2RayGRPCOptions& options, tls::ServerConfigPtr tls,
                                           std::shared_ptr<adapter::V2RayServerTransportHandler> handler);

// Puts "grpc" into the transport factory.
void Register();

}  // namespace corvane::v2raygrpclite
