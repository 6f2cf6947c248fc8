#pragma once
// Reporting a flow's outcome to its client side: the connection, or one it
// wraps, that offers adapter::HandshakeConn answers its client (a SOCKS reply,
// a multiplexed stream's response) once the outbound side stands or failed.
#include <boost/asio/awaitable.hpp>

#include "engine/adapter/conn.h"

namespace corvane::bufio {

namespace asio = boost::asio;

// The hook of `conn` or of the first connection beneath it that has one;
// null when none does. Valid while `conn` is held.
adapter::HandshakeConn* FindHandshake(const adapter::StreamPtr& conn);
adapter::HandshakeConn* FindHandshake(const adapter::PacketConnPtr& conn);

// Reports through the hook when there is one; no error when there is none.
// `upstream` is the outbound side's connection, or null.
asio::awaitable<Error> ReportHandshakeSuccess(adapter::StreamPtr conn,
                                              std::shared_ptr<adapter::Conn> upstream);
asio::awaitable<Error> ReportHandshakeSuccess(adapter::PacketConnPtr conn,
                                              std::shared_ptr<adapter::Conn> upstream);
asio::awaitable<Error> ReportHandshakeFailure(adapter::StreamPtr conn, Error cause);
asio::awaitable<Error> ReportHandshakeFailure(adapter::PacketConnPtr conn, Error cause);

}  // namespace corvane::bufio
