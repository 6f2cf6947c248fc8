#pragma once
// A QUIC stream as the engine's stream connection: what the client's and
// the server's proxied TCP connections have in common beneath their request
// and response.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/vellquic/hysteria2/protocol/protocol.h"
#include "quic/session.h"

namespace corvane::vellquic::hysteria2 {

namespace asio = boost::asio;

class QuicStreamConn : public adapter::Stream, public std::enable_shared_from_this<QuicStreamConn> {
 public:
  QuicStreamConn(asio::any_io_executor executor, tarvo::quic::QuicStream stream);
  ~QuicStreamConn() override;

  asio::any_io_executor GetExecutor() override { return strand_; }
  // Stops the peer's sending (code 0) and ends ours cleanly; a write still
  // blocked then is aborted and a waiting read released, so both return at
  // once.
  Error Close() override;
  // Both addresses are empty: the stream's endpoints are the connection's.
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  // A read deadline that passes, or is set to a past time, while a read
  // waits ends that read with the deadline error; a write deadline that
  // passes while a write is blocked aborts our sending side, since a QUIC
  // stream cannot take back what it queued.
  void SetReadDeadline(adapter::Deadline d) override;
  void SetWriteDeadline(adapter::Deadline d) override;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Error CloseWrite() override;

 protected:
  // The stream itself: 0 at its end, the transport's errors unwrapped.
  asio::awaitable<Result<size_t>> RawRead(std::span<uint8_t> buf);
  asio::awaitable<Error> RawWrite(std::span<const uint8_t> buf);
  protocol::ReadFunc Reader();
  tarvo::quic::QuicStream& Stream() { return stream_; }

 private:
  void ArmWriteTimer(adapter::Clock::time_point at);
  // With mu_ held: the timer that marks the read deadline passed.
  void ArmReadTimer();
  // Whether a waiting read must give up, and with which error.
  bool ReadStopped() const { return read_expired_.load() || closed_.load(); }
  std::function<bool()> StopFunc();
  Error StoppedError() const;
  void SendFin();

  asio::strand<asio::any_io_executor> strand_;
  tarvo::quic::QuicStream stream_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> fin_seen_{false};
  std::atomic<int> writes_in_flight_{0};
  std::mutex mu_;
  adapter::Deadline read_deadline_;
  adapter::Deadline write_deadline_;
  std::shared_ptr<asio::steady_timer> write_timer_;
  uint64_t read_timer_ = 0;
  uint64_t read_generation_ = 0;
  std::atomic<bool> read_expired_{false};
  // Read ahead of a small read; only the one reader touches it.
  static constexpr size_t kReadAhead = 4096;
  std::vector<uint8_t> pending_;
  size_t pending_pos_ = 0;
};

// The same with its raw reads and writes reachable, for the protocols
// (Hysteria v1, TUIC) that read and write their own headers on it.
class StreamConn : public QuicStreamConn {
 public:
  using QuicStreamConn::QuicStreamConn;
  using QuicStreamConn::RawRead;
  using QuicStreamConn::RawWrite;
  using QuicStreamConn::Reader;
  using QuicStreamConn::Stream;
};

}  // namespace corvane::vellquic::hysteria2
