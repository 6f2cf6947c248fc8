#pragma once
// TLS in front of the HTTP and mixed inbounds: the server configuration from
// their "tls" block and the handshake each accepted connection starts with.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "engine/common/bufio/buffered.h"
#include "engine/common/tls/config.h"
#include "engine/log/logger.h"
#include "engine/option/tls.h"

namespace corvane::http {

// nullptr without an enabled "tls" block.
Result<tls::ServerConfigPtr> NewInboundTLS(const ContextPtr& ctx,
                                           const std::shared_ptr<log::ContextLogger>& logger,
                                           const option::InboundTLSOptionsContainer& options);

// The server handshake on a connection nothing was read from yet; the
// protocol then reads the decrypted stream.
boost::asio::awaitable<Result<std::shared_ptr<bufio::BufferedStream>>> AcceptTLS(
    ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn, tls::ServerConfigPtr config);

}  // namespace corvane::http
