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

class Session;

class YamuxStream final : public SessionStream<Session>, public std::enable_shared_from_this<YamuxStream> {
 public:
  YamuxStream(std::shared_ptr<Session> session, uint32_t id);
  ~YamuxStream() override;

  Error Close() override;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Error CloseWrite() override;

 private:
  friend class Session;
  template <typename, typename>
  friend class mux::SessionCore;
  void Fail(const Error& err);
  void SendFlags(uint16_t flags);

  tarvo::AsyncEvent writable_;             // the peer granted more window
  uint32_t recv_window_ = kInitialWindow;  // what the peer may still send
  uint32_t consumed_ = 0;                  // read since the last update we sent
  uint32_t send_window_ = kInitialWindow;  // what we may still send
  bool fin_sent_ = false;
  bool close_done_ = false;
  Error write_error_;
};

class Session final : public SessionCore<Session, YamuxStream> {
 public:
  static std::shared_ptr<Session> New(adapter::StreamPtr conn, bool client);

  asio::awaitable<Result<std::shared_ptr<YamuxStream>>> Open();

 private:
  friend class YamuxStream;
  friend class SessionCore<Session, YamuxStream>;
  Session(adapter::StreamPtr conn, bool client);
  asio::awaitable<void> RecvLoop();
  asio::awaitable<void> KeepAlive();
  asio::awaitable<Error> WriteFrame(Header h, std::span<const uint8_t> payload);
  void Send(Header h);
  Error Handle(const Header& h, std::span<const uint8_t> payload);
  void Fail(const Error& err);

  asio::steady_timer keepalive_;
};

}  // namespace corvane::mux::yamux
