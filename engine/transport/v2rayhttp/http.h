#pragma once
// The "http" V2Ray transport: each tunnel stream is one HTTP request whose
// body carries the client's bytes and whose response body the server's. Over
// TLS requests are streams of pooled HTTP/2 connections; without TLS each
// dial is a TCP connection with one HTTP/1.1 request written by hand, after
// whose head both sides carry raw bytes. The server takes both, and HTTP/2
// in cleartext by its preface.

#include <memory>

#include "engine/adapter/router.h"
#include "engine/adapter/v2ray.h"
#include "engine/common/tls/config.h"
#include "engine/log/logger.h"
#include "engine/option/types.h"

namespace corvane::v2rayhttp {

// The authority of HTTP/2 requests when no "host" is configured.
inline constexpr const char* kPlaceholderHost = "www.example.com";
// A taken-over request declaring a longer body is refused before anything
// is allocated for it: the client of this transport declares none.
inline constexpr uint64_t kMaxDeclaredBody = 64 * 1024;

Result<adapter::V2RayClientTransportPtr> NewClient(const ContextPtr& ctx, std::shared_ptr<adapter::Dialer> dialer,
                                                   Socksaddr server, const option::V2RayHTTPOptions& options,
                                                   tls::ConfigPtr tls);
adapter::V2RayServerTransportPtr NewServer(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                           const option::V2RayHTTPOptions& options, tls::ServerConfigPtr tls,
                                           std::shared_ptr<adapter::V2RayServerTransportHandler> handler);

// Puts "http" into the transport factory.
void Register();

}  // namespace corvane::v2rayhttp
