#pragma once
// An smux (version 1) session over one stream: many byte streams, each a
// Stream of its own. Every operation runs on the underlying stream's
// executor, which the session's streams share.

#include <deque>
#include <map>
#include <memory>

#include "base/async_event.h"
#include "engine/adapter/conn.h"
#include "engine/common/mux/frames.h"
#include "engine/common/mux/session_base.h"

namespace corvane::mux::smux {

namespace asio = boost::asio;

class Session;

class MuxStream final : public SessionStream<Session>, public std::enable_shared_from_this<MuxStream> {
 public:
  MuxStream(std::shared_ptr<Session> session, uint32_t id);
  ~MuxStream() override;

  Error Close() override;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Error CloseWrite() override;

 private:
  friend class Session;
  template <typename, typename>
  friend class mux::SessionCore;
  void Deliver(std::span<const uint8_t> data);
  void PeerFinished();
  void Fail(const Error& err);
  // A window update: what the peer has read of this stream and its window.
  // Version 1 sends without a window, so it is only kept.
  void PeerWindow(std::span<const uint8_t> update);
  void CloseOnStrand();

  uint32_t peer_consumed_ = 0;
  uint32_t peer_window_ = 0;
  bool fin_sent_ = false;
  bool close_done_ = false;
};

class Session final : public SessionCore<Session, MuxStream> {
 public:
  // Streams the client opens have odd IDs, the server's even ones.
  static std::shared_ptr<Session> New(adapter::StreamPtr conn, bool client);
  ~Session();

  // Opens a stream: its SYN goes out before any of its data.
  asio::awaitable<Result<std::shared_ptr<MuxStream>>> Open();

 private:
  friend class MuxStream;
  friend class SessionCore<Session, MuxStream>;
  Session(adapter::StreamPtr conn, bool client);
  void Start();
  // Holds the session from its spawn on, not only from its first run: the
  // session's last owner may let go before that.
  asio::awaitable<void> RecvLoop(std::shared_ptr<Session> self);
  asio::awaitable<Error> WriteFrame(Command cmd, uint32_t id, std::span<const uint8_t> payload);
  void Consumed(size_t n);
  void Remove(uint32_t id);
  void Fail(const Error& err);

  tarvo::AsyncEvent drained_;  // readers made room in the receive buffer
  size_t buffered_ = 0;
};

// Streams the peer may open and we have not accepted yet.
inline constexpr size_t kAcceptBacklog = 1024;

}  // namespace corvane::mux::smux
