#pragma once
// The HTTP/2 multiplexer: HTTP/2 without TLS straight on the connection, each
// stream one CONNECT request whose request body carries the client's bytes
// and whose response body the server's. nghttp2 keeps the protocol state;
// this session feeds it the connection's bytes and writes what it produces.
// Every operation runs on the underlying stream's executor.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async_event.h"
#include "engine/adapter/conn.h"
#include "engine/common/context.h"
#include "engine/common/mux/session_base.h"

struct nghttp2_session;

namespace corvane::mux::h2mux {

namespace asio = boost::asio;

// The authority every stream's request names; the server takes any.
inline constexpr std::string_view kAuthority = "localhost";
inline constexpr uint32_t kMaxReadFrame = 32768;
// What the peer may send on one stream, and on the whole connection, before
// our readers take it: the bound of what a session buffers.
inline constexpr uint32_t kStreamWindow = 1 << 20;
inline constexpr uint32_t kConnectionWindow = 16 << 20;
inline constexpr uint32_t kMaxConcurrentStreams = 1024;
// What a writer may leave queued on one stream before it waits.
inline constexpr size_t kMaxPendingWrite = 256 << 10;

struct Timeouts {
  // Client: the response headers of a stream's request; then it is cancelled.
  std::chrono::milliseconds response{5000};
  // Client: a connection silent this long is pinged, and ended when the ping
  // goes unanswered as long again.
  std::chrono::milliseconds read_idle{30000};
  // Server: a connection without streams this long is ended.
  std::chrono::milliseconds idle{30000};
  // A stream we closed while the peer still sends is reset after this long.
  // Resetting at once would be the usual end of every stream, which HTTP/2
  // servers count against a peer (a flood of resets) and stop taking streams.
  std::chrono::milliseconds close{5000};
};

class Session;

// A request's head. The multiplexer's own streams are CONNECT requests (no
// path); with a path a stream is an ordinary request whose body carries the
// client's bytes (the V2Ray HTTP and gRPC-lite transports).
struct RequestHead {
  std::string method = "CONNECT";
  std::string scheme;
  std::string authority = std::string(kAuthority);
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // no pseudo-headers
  // Client: the failure a status other than 200 reads as, before its text.
  std::string unexpected_status = "unexpected status: ";
  // Server: the first value of a header (names compared without case), or empty.
  std::string Get(std::string_view name) const;
};

class H2Stream final : public adapter::Stream, public std::enable_shared_from_this<H2Stream> {
 public:
  H2Stream(const std::shared_ptr<Session>& session, bool client);
  ~H2Stream() override;

  asio::any_io_executor GetExecutor() override { return executor_; }
  Error Close() override;
  Socksaddr LocalAddr() const override;
  Socksaddr RemoteAddr() const override;
  void SetReadDeadline(adapter::Deadline d) override { read_->SetDeadline(d); }
  // Bounds the wait for room in the stream's queue.
  void SetWriteDeadline(adapter::Deadline d) override;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Error CloseWrite() override;

  // Server: what the peer asked for. Client: what was sent.
  const RequestHead& Request() const { return request_; }
  // Server of a session that takes any request: the answer's head; without
  // a body the stream ends with it. Once; later calls do nothing.
  void Respond(int status, std::vector<std::pair<std::string, std::string>> headers, bool body);

 private:
  friend class Session;
  void Fail(const Error& err);
  void CloseOnStrand();

  std::weak_ptr<Session> session_;
  asio::any_io_executor executor_;
  std::shared_ptr<ReadSide> read_;
  const bool client_;
  int32_t id_ = -1;
  std::deque<uint8_t> pending_;  // written, not yet taken into DATA frames
  bool write_eof_ = false;       // END_STREAM once pending_ is out
  bool closed_ = false;
  bool peer_ended_ = false;
  bool response_ = false;  // client: status 200 arrived
  int status_ = 0;
  RequestHead request_;
  bool responded_ = false;
  Error write_error_;
  tarvo::AsyncEvent drained_;  // pending_ shrank, or the deadline moved
  asio::steady_timer response_timer_;
  asio::steady_timer close_timer_;
  StreamDeadline write_deadline_;
};

class Session final : public std::enable_shared_from_this<Session> {
 public:
  // A server that takes `requests` hands every request to Accept unanswered
  // (H2Stream::Respond); otherwise it takes CONNECT alone and answers 200.
  static std::shared_ptr<Session> New(adapter::StreamPtr conn, bool client, Timeouts timeouts = {},
                                      bool requests = false);
  ~Session();

  asio::any_io_executor GetExecutor() const { return executor_; }
  const adapter::StreamPtr& Connection() const { return conn_; }
  // Submits a request; its response is awaited by the stream's first read.
  asio::awaitable<Result<std::shared_ptr<H2Stream>>> Open(RequestHead head);
  // A CONNECT stream. Not a default argument: GCC 12 destroys a coroutine's
  // default argument twice.
  asio::awaitable<Result<std::shared_ptr<H2Stream>>> Open() { return Open(RequestHead{}); }
  asio::awaitable<Result<std::shared_ptr<H2Stream>>> Accept();
  // Both safe from any thread; the rest runs on the session's strand.
  void Close();
  bool IsClosed() const { return closed_; }
  size_t NumStreams() const { return streams_.size(); }
  // Whether the peer's settings and a GOAWAY still let a new request open.
  bool CanTakeStream() const;
  Error Cause() const { return cause_; }

 private:
  friend class H2Stream;
  struct Callbacks;
  Session(adapter::StreamPtr conn, bool client, Timeouts timeouts, bool requests);
  void Start();
  // Each loop holds the session from the moment it is spawned: one that took
  // its hold only when it first ran would find the session gone if the last
  // owner let go (a pool dropping a session that failed) before that.
  asio::awaitable<void> RecvLoop(std::shared_ptr<Session> self);
  asio::awaitable<void> SendLoop(std::shared_ptr<Session> self);
  asio::awaitable<void> IdleLoop(std::shared_ptr<Session> self);
  void Kick() { want_send_.Notify(); }
  void Fail(const Error& err);
  void Consumed(int32_t id, size_t n);
  void Resume(int32_t id);
  void Reset(int32_t id);
  // After our END_STREAM on a stream we closed: the peer's end, or a reset.
  void AwaitPeerEnd(const std::shared_ptr<H2Stream>& stream);

  adapter::StreamPtr conn_;
  asio::any_io_executor executor_;
  const bool client_;
  const Timeouts timeouts_;
  const bool requests_;
  nghttp2_session* h2_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::deque<std::shared_ptr<H2Stream>> accept_queue_;
  tarvo::AsyncEvent acceptable_;
  tarvo::AsyncEvent want_send_;
  asio::steady_timer idle_timer_;
  adapter::Clock::time_point last_frame_;  // client: the last bytes received
  adapter::Clock::time_point last_busy_;   // server: the last time a stream was open
  // Set on the strand; read from others too, by a pool choosing a session.
  std::atomic<bool> closed_{false};
  Error cause_;
};

// Client connections shared by requests: a request goes on a pooled session
// that takes another stream, else on a new connection.
class ClientPool {
 public:
  using Dial = std::function<asio::awaitable<Result<adapter::StreamPtr>>(ContextPtr ctx)>;
  ClientPool(Dial dial, Timeouts timeouts) : dial_(std::move(dial)), timeouts_(timeouts) {}
  asio::awaitable<Result<std::shared_ptr<Session>>> Get(ContextPtr ctx);
  // A request on a pooled session (Get, then Session::Open). A session's
  // state lives on the strand of the flow that dialed it, while later flows
  // run on strands of their own: their stream's operations are carried over
  // to the session's strand and resume on the caller's.
  asio::awaitable<Result<adapter::StreamPtr>> Open(ContextPtr ctx, RequestHead head);
  // Closes every pooled session at once, failing its streams; later requests
  // open new connections.
  void Reset();

 private:
  Dial dial_;
  Timeouts timeouts_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Session>> sessions_;
};

}  // namespace corvane::mux::h2mux
