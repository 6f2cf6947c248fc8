#pragma once
// A stream whose protocol owes its client an answer once the outbound side is
// known (a SOCKS CONNECT reply). The connection manager reports the outcome
// before it starts copying; the stream answers exactly once.
#include <boost/asio/awaitable.hpp>

#include "engine/adapter/conn.h"

namespace corvane::bufio {

namespace asio = boost::asio;

class HandshakeStream {
 public:
  virtual ~HandshakeStream() = default;
  // The outbound connection stands; `outbound` may be null when there is none.
  virtual boost::asio::awaitable<Error> HandshakeSuccess(adapter::StreamPtr outbound) = 0;
  // Routing or dialing failed with `cause`; the answer follows the cause.
  virtual boost::asio::awaitable<Error> HandshakeFailure(Error cause) = 0;
};

// Reports through `conn` when it (or a stream it wraps) takes the report.
boost::asio::awaitable<Error> ReportHandshakeSuccess(adapter::StreamPtr conn, adapter::StreamPtr outbound);
boost::asio::awaitable<Error> ReportHandshakeFailure(adapter::StreamPtr conn, Error cause);

}  // namespace corvane::bufio
