#pragma once
// A yamux session over one stream: streams with a receive window each, which
// the peer may not exceed, opened by window updates that carry SYN and ACK.
// Every operation runs on the underlying stream's executor.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "base/async_event.h"
#include "engine/adapter/conn.h"
#include "engine/common/mux/frames.h"
#include "engine/common/mux/session_base.h"

namespace corvane::mux::yamux {

namespace asio = boost::asio;

inline constexpr size_t kAcceptBacklog = 256;
inline constexpr std::chrono::seconds kKeepAliveInterval{30};

// How long a session waits on its peer before it gives up.
struct Timeouts {
  // For the peer's answer to a stream we opened; without one the peer is
  // taken as gone and the session ends.
  std::chrono::milliseconds open{5000};
  // For the peer's end of a stream we closed; then the stream is reset.
  std::chrono::milliseconds close{5000};
  // For one frame to go out on the connection; then the session ends.
  std::chrono::milliseconds write{10000};
};

class Session;

class YamuxStream final : public SessionStream<Session>, public std::enable_shared_from_this<YamuxStream> {
 public:
  YamuxStream(std::shared_ptr<Session> session, uint32_t id);
  ~YamuxStream() override;

  Error Close() override;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Error CloseWrite() override;
  // Bounds the wait for the peer's window; a frame once begun goes out whole.
  void SetWriteDeadline(adapter::Deadline d) override;

 private:
  friend class Session;
  template <typename, typename>
  friend class mux::SessionCore;
  void Fail(const Error& err);
  void SendFlags(uint16_t flags);

  tarvo::AsyncEvent writable_;  // the peer granted more window, or the deadline moved
  asio::steady_timer open_timer_;
  StreamDeadline write_deadline_;
  bool answered_ = false;   // the peer acknowledged (or reset) the stream we opened
  bool peer_done_ = false;  // the peer sent its FIN or reset the stream
  uint32_t recv_window_ = kInitialWindow;  // what the peer may still send
  uint32_t consumed_ = 0;                  // read since the last update we sent
  uint32_t send_window_ = kInitialWindow;  // what we may still send
  bool fin_sent_ = false;
  bool close_done_ = false;
  Error write_error_;
};

class Session final : public SessionCore<Session, YamuxStream> {
 public:
  static std::shared_ptr<Session> New(adapter::StreamPtr conn, bool client, Timeouts timeouts = {});

  asio::awaitable<Result<std::shared_ptr<YamuxStream>>> Open();

 private:
  friend class YamuxStream;
  friend class SessionCore<Session, YamuxStream>;
  Session(adapter::StreamPtr conn, bool client, Timeouts timeouts);
  // Keeps a closed stream's ID until the peer ends its side or the close
  // time-out resets it.
  void AwaitPeerEnd(uint32_t id);
  // Both hold the session from their spawn on, not only from their first
  // run: the session's last owner may let go before that.
  asio::awaitable<void> RecvLoop(std::shared_ptr<Session> self);
  asio::awaitable<void> KeepAlive(std::shared_ptr<Session> self);
  asio::awaitable<Error> WriteFrame(Header h, std::span<const uint8_t> payload);
  void Send(Header h);
  Error Handle(const Header& h, std::span<const uint8_t> payload);
  void Fail(const Error& err);

  Timeouts timeouts_;
  asio::steady_timer keepalive_;
  std::map<uint32_t, std::shared_ptr<asio::steady_timer>> closing_;
};

}  // namespace corvane::mux::yamux
