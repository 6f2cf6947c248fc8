#pragma once
// The server's side of the multiplex command (Mux.Cool with XUDP), shared by
// VLESS and VMess: each TCP session becomes a stream flow and each UDP
// session a packet flow whose datagrams name their own destinations.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "engine/adapter/upstream.h"
#include "engine/common/bufio/buffered.h"

namespace corvane::vless {

namespace asio = boost::asio;

// Serves the sessions carried by `conn` until it ends, handing each to
// `handler` without an on-close callback; returns why reading stopped.
asio::awaitable<Error> ServeMux(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn, Socksaddr source,
                                std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler);

}  // namespace corvane::vless
