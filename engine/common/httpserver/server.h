#pragma once
// The engine's HTTP/1.1 server, for whatever serves HTTP on a listener of its
// own (the V2Ray transports, the control API). It reads each request head
// with Beast's parser fed by hand, so it runs over any engine stream (TLS
// included), and lets the handler take the connection over: the bytes the
// server read past the head are not lost but come first on the taken stream.
//
// A connection that opens with the HTTP/2 preface goes whole, preface
// included, to an HTTP/2 handler when one is set (h2c, or h2 over TLS).

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/adapter/forwarding.h"
#include "engine/common/context.h"
#include "engine/common/netaddr.h"
#include "engine/common/tls/config.h"
#include "engine/log/logger.h"

namespace corvane::httpserver {

namespace asio = boost::asio;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: escaped path, then "?" and the query
  int version = 11;    // 10 or 11
  Fields headers;      // in order, names as sent
  Socksaddr remote;    // the TCP peer
  ContextPtr ctx;      // the connection's, with its log ID
  std::string body;    // read by the server only under Options::max_body_bytes

  // The first value of a header (names compared without case), or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  std::string Host() const { return Get("Host"); }
  // The target's path as sent (escaped), and its query.
  std::string_view RawPath() const;
  std::string_view RawQuery() const;
};

class ResponseWriter {
 public:
  // A whole answer with its length; the connection may serve another request.
  asio::awaitable<Error> Write(int status, const Fields& fields, std::string_view body = {});
  // A status line and fields with neither a body nor a length: what follows
  // on the connection is the handler's, and it serves no further request.
  asio::awaitable<Error> WriteHead(int status, const Fields& fields);
  // An answer the handler serialised itself, head and body; the connection
  // serves another request when `keep_alive` and the request allows it.
  asio::awaitable<Error> WriteMessage(std::string_view message, bool keep_alive);
  // Runs `work` under a context of `parent` that ends when the client closes
  // its side meanwhile, so a long answer stops being made for nobody. Bytes
  // of a pipelined next request are kept for it.
  asio::awaitable<void> WhileConnected(const ContextPtr& parent,
                                       std::function<asio::awaitable<void>(ContextPtr)> work);
  // The connection, no longer the server's: bytes read past the request head
  // come first. Null once taken.
  adapter::StreamPtr Hijack();
  bool Written() const { return written_; }

 private:
  friend class Server;
  adapter::StreamPtr conn_;
  std::string pending_;  // read past the head
  bool written_ = false;
  bool reusable_ = false;
  bool hijacked_ = false;
};

using Handler = std::function<asio::awaitable<void>(const Request& req, ResponseWriter& w)>;
// Takes a connection that speaks HTTP/2: it reads the client preface first.
using H2Handler = std::function<asio::awaitable<void>(ContextPtr ctx, adapter::StreamPtr conn)>;

struct Options {
  ContextPtr ctx;  // the base of every connection's context
  std::shared_ptr<log::ContextLogger> logger;
  // How long a request head may take to arrive, from the first byte waited
  // for (the TLS handshake included); zero: no limit.
  std::chrono::nanoseconds read_header_timeout{0};
  size_t max_header_bytes = 1 << 20;
  // How long a kept-alive connection may wait for its next request before it
  // is closed; zero: no limit. Taken-over connections and streams (WriteHead)
  // are no longer waiting for a request, so neither limit reaches them.
  std::chrono::nanoseconds idle_timeout{0};
  // When set, the server reads a request's body (length or chunked) into
  // Request::body before the handler runs, and a longer one gets 413; the
  // body falls under read_header_timeout with its head. Zero: the body is
  // the handler's, on the taken-over connection.
  size_t max_body_bytes = 0;
  // Each accepted connection runs the TLS server handshake on its first read.
  tls::ServerConfigPtr tls;
  H2Handler h2;
};

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Options options, Handler handler);

  // Serves the connections of a listening TCP socket, which the server takes
  // over, until it or the server is closed; ErrClosed after Close.
  asio::awaitable<Error> Serve(int listener);
  // Serves one connection accepted elsewhere; returns at once.
  void ServeConn(adapter::StreamPtr conn);
  // Closes the listener and every connection not taken over.
  Error Close();

 private:
  static asio::awaitable<void> Session(std::shared_ptr<Server> self, adapter::StreamPtr conn);
  bool Track(const adapter::StreamPtr& conn);
  void Untrack(const adapter::StreamPtr& conn);

  Options options_;
  Handler handler_;
  std::mutex mu_;
  bool closed_ = false;
  std::function<void()> close_listener_;
  std::set<adapter::StreamPtr> conns_;
};

// An HTTP/2 stream handed to an inbound while its request stays open: once
// the inbound is done (CloseWrapper) writes are refused, so none lands on a
// request that has ended; Close also closes the stream.
class HTTP2ConnWrapper final : public adapter::ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  asio::awaitable<Error> WriteBuffer(adapter::PacketBuffer buf) override;
  size_t FrontHeadroom() const override { return inner_->FrontHeadroom(); }
  bool WriterReplaceable() const override { return false; }
  void CloseWrapper() { closed_ = true; }
  Error Close() override {
    CloseWrapper();
    return inner_->Close();
  }

 private:
  std::atomic<bool> closed_{false};
};

// The client's address: the TCP peer, or, when the peer is on this host (a
// proxy in front of us), the first piece of "X-Forwarded-For" that is an IP
// address as written, with the peer's port. From any other peer the field is
// not believed: it would let a client pick its own source.
Socksaddr SourceAddress(const Request& req);

// A context that keeps only ctx's log ID: what a taken-over connection runs
// under once the request that carried it has ended.
ContextPtr DupContext(const ContextPtr& ctx);

// Header names as HTTP writes them: "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);
// Whether a comma-separated list holds the token (case ignored).
bool HasToken(std::string_view list, std::string_view token);
// A configured path as written, or "invalid URL escape" at a bad percent escape.
Result<std::string> ValidateEscapes(std::string_view path);
// Percent escapes decoded; a bad one is kept as it stands.
std::string PercentDecode(std::string_view s);

// "404 Not Found".
std::string StatusText(int status);
// The first value of a field (names compared without case), or empty.
std::string FieldValue(const Fields& fields, std::string_view name);

// WebSocket, server side: the Sec-WebSocket-Accept value for a client's key,
// and one unmasked frame (a FIN frame of `opcode`: 0x1 text, 0x2 binary,
// 0x8 close).
std::string WebSocketAcceptKey(std::string_view key);
std::string WebSocketFrame(uint8_t opcode, std::string_view payload);

// The client side: a response head read off a raw connection.
struct ResponseHead {
  int status = 0;
  std::string reason;
  Fields headers;
  std::string Get(std::string_view name) const { return FieldValue(headers, name); }
  // "101 Switching Protocols", as the server wrote it.
  std::string StatusText() const { return std::to_string(status) + " " + reason; }
};
// Reads 4,096 bytes at a time; what came past the head goes to `leftover`.
asio::awaitable<Result<ResponseHead>> ReadResponseHead(adapter::Stream& conn, std::string& leftover,
                                                       size_t limit = 64 * 1024);

}  // namespace corvane::httpserver
