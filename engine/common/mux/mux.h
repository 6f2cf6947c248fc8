#pragma once
// The multiplexing client and server: the connection request and padding
// around an smux session, and the stream request and response inside each
// of its streams.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async_queue.h"
#include "engine/adapter/conn.h"
#include "engine/common/context.h"
#include "engine/common/mux/options.h"
#include "engine/common/mux/protocol.h"
#include "engine/log/logger.h"

namespace corvane::mux {

namespace asio = boost::asio;

// Opens one underlying connection to the multiplex destination, for the flow
// whose context is given.
using DialFunc = std::function<asio::awaitable<Result<adapter::StreamPtr>>(ContextPtr)>;

// One multiplexer session, whichever protocol it speaks. Its state lives on
// the strand of its connection (GetExecutor): Open, Accept, NumStreams and
// CanTakeStream are called there, as are its streams' reads and writes.
// Close and IsClosed are safe from any thread.
class MuxSession {
 public:
  virtual ~MuxSession() = default;
  virtual asio::any_io_executor GetExecutor() const = 0;
  virtual asio::awaitable<Result<adapter::StreamPtr>> Open() = 0;
  virtual asio::awaitable<Result<adapter::StreamPtr>> Accept() = 0;
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  virtual size_t NumStreams() const = 0;
  // The connection the session runs on.
  virtual adapter::StreamPtr Connection() const = 0;
  // An HTTP/2 connection may refuse more streams; the others never do.
  virtual bool CanTakeStream() const { return true; }
};
// The session of `protocol` over conn.
Result<std::shared_ptr<MuxSession>> NewSession(Protocol protocol, adapter::StreamPtr conn, bool client);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static constexpr std::chrono::seconds kDialTimeout{5};

  Client(ClientSettings settings, DialFunc dial, std::shared_ptr<log::ContextLogger> logger,
         PaddingRandom random = DefaultPaddingLength);
  // A TCP stream to `destination` inside a pooled connection. Its request
  // goes out with the first write and its response is read before the first
  // read, so a relay must write first (NeedHandshake). The stream belongs to
  // the caller's executor: its reads and writes cross to the session's
  // strand and back, so flows on strands of their own share a session.
  asio::awaitable<Result<adapter::StreamPtr>> DialStream(ContextPtr ctx, Socksaddr destination);
  asio::awaitable<Result<adapter::StreamPtr>> DialStream(Socksaddr destination) {
    return DialStream(Context::Background(), std::move(destination));
  }
  // A UDP stream: every packet goes to `destination` and comes from it.
  asio::awaitable<Result<adapter::PacketConnPtr>> DialPacket(ContextPtr ctx, Socksaddr destination);
  // A packet-address stream: every packet names its peer. Without a
  // destination the request names the multiplex destination.
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                               std::optional<Socksaddr> destination);
  size_t Connections();
  // Closes the pooled connections; later streams open new ones.
  void Reset();
  Error Close();

 private:
  asio::awaitable<Result<adapter::StreamPtr>> OpenClientStream(ContextPtr ctx, const StreamRequest& request);
  // A stream of a pooled session, or of a new one; the caller's executor is
  // `flow`.
  asio::awaitable<Result<adapter::StreamPtr>> OpenStream(ContextPtr ctx, asio::any_io_executor flow);
  asio::awaitable<Result<std::shared_ptr<MuxSession>>> NewConnection(ContextPtr ctx);

  // The placement lock: one token, taken for the whole placement of a
  // stream (a new connection's dial included), so streams asked for together
  // share the connection the first of them opens. Made with the first
  // caller's executor.
  tarvo::AsyncQueue<int>& PlacementLock(const asio::any_io_executor& executor);

  ClientSettings settings_;
  DialFunc dial_;
  std::shared_ptr<log::ContextLogger> logger_;
  PaddingRandom random_;
  std::mutex mu_;  // pool_, placement_, closed_
  std::vector<std::shared_ptr<MuxSession>> pool_;
  std::unique_ptr<tarvo::AsyncQueue<int>> placement_;
  bool closed_ = false;
};

// Serves one stream of a multiplexed connection, under the stream's own
// context (the connection's, with a fresh log ID). The stream offers
// HandshakeConn: a failure reported there reaches the client as its stream
// response.
using StreamHandler = std::function<void(ContextPtr ctx, adapter::StreamPtr stream, Socksaddr destination)>;
// Serves one UDP or packet-address stream; its packet connection offers
// HandshakeConn likewise.
using PacketHandler = std::function<void(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr destination)>;

// Answers a client's Brutal exchange, given the client's receive rate: our
// own receive rate to accept, an error to refuse.
using BrutalHandler = std::function<Result<uint64_t>(uint64_t client_receive_rate)>;

struct ServerOptions {
  // The connection's context; each stream runs under a child of it with a
  // log ID of its own. Unset: a background context.
  ContextPtr ctx;
  bool padding = false;  // refuse connections without padding
  std::shared_ptr<log::ContextLogger> logger;
  StreamHandler handler;
  PacketHandler packet_handler;  // packet streams are refused without one
  // Refused without one, as an inbound of this engine does: it sets no
  // congestion control of its own on a socket.
  BrutalHandler brutal;
  PaddingRandom random = DefaultPaddingLength;
};

// Serves one accepted connection until its session ends; the error that
// ended it. Every stream runs on a task of its own.
asio::awaitable<Error> ServeConnection(adapter::StreamPtr conn, ServerOptions options);

}  // namespace corvane::mux
