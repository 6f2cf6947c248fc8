#pragma once
// The HTTP proxy server side shared by the mixed and HTTP inbounds: CONNECT,
// upgrade and plain forwarding, with optional Basic proxy authentication.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "engine/adapter/adapter.h"
#include "engine/common/bufio/buffered.h"
#include "engine/protocol/common/proxy_inbound.h"
#include "engine/protocol/http/head.h"

namespace corvane::http {

// Serves requests from one client until it hands the connection on, closes,
// or fails. An error means the answer, if any, was written.
boost::asio::awaitable<Error> HandleConnection(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn,
                                               std::shared_ptr<common::Authenticator> auth,
                                               adapter::InboundContext metadata, adapter::OnClose on_close,
                                               const common::Handler& handler);

}  // namespace corvane::http
