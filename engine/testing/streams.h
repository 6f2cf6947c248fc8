#pragma once
// Streams and datagram sockets in tests: loopback pairs, and exchanges that
// give up instead of hanging when an answer is lost.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "engine/adapter/conn.h"
#include "engine/adapter/socket_conn.h"
#include "engine/testing/base.h"

namespace corvane::testing {

namespace asio = boost::asio;

// A connected pair of TCP streams over loopback, each on its own strand of
// the caller's executor.
struct TcpPair {
  adapter::StreamPtr client, server;
};
asio::awaitable<TcpPair> MakeTcpPair();

// Reads until the stream ends, `chunk` bytes at a time at the most; the end's
// error goes to *end.
asio::awaitable<std::string> ReadAll(adapter::StreamPtr s, Error* end, size_t chunk = 4096);

// Writes back whatever it reads until the stream ends, then closes it.
asio::awaitable<void> EchoUntilEnd(adapter::StreamPtr s);

// Writes msg and reads as many bytes back.
asio::awaitable<Result<std::string>> WriteRead(adapter::StreamPtr s, std::string msg);
// The same from a test thread (one datagram on packet streams), giving up
// after a few seconds.
Result<std::string> Exchange(const adapter::StreamPtr& s, const std::string& msg);

struct Datagram {
  std::string payload;
  Socksaddr from;
};
asio::awaitable<Result<Datagram>> SendReceive(adapter::DatagramSocketPtr s, std::string msg, Socksaddr to);
Result<Datagram> Exchange(const adapter::DatagramSocketPtr& s, const std::string& msg, const Socksaddr& to);

}  // namespace corvane::testing
