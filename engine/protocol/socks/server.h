#pragma once
// The SOCKS4, SOCKS4a and SOCKS5 server side shared by the mixed and SOCKS
// inbounds: handshake, deferred CONNECT reply, and UDP association.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "engine/adapter/adapter.h"
#include "engine/common/bufio/buffered.h"
#include "engine/protocol/common/proxy_inbound.h"

namespace corvane::socks {

using common::Authenticator;
using common::Handler;
using common::kHandshakeTimeout;
using common::ServerConfig;

// Serves one client whose first byte (4 or 5) is waiting in `conn`. On success
// the flow has been handed on; an error means the answer, if any, was written
// and the caller closes the connection.
boost::asio::awaitable<Error> HandleConnection(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn,
                                               const ServerConfig& config, adapter::InboundContext metadata,
                                               adapter::OnClose on_close, const Handler& handler);

// The SOCKS5 reply code for a failure cause.
uint8_t ReplyCodeFor(const Error& cause);

}  // namespace corvane::socks
