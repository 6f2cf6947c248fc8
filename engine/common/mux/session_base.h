#pragma once
// What the smux and yamux sessions share: the receiving half of a stream
// (buffer, end, failure, read deadline) and the one-frame-at-a-time writer
// of the connection.

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "base/async_event.h"
#include "base/strand.h"
#include "engine/adapter/conn.h"

namespace corvane::mux {

namespace asio = boost::asio;

// Runs fn on the session's strand: at once when already there.
template <typename F>
void RunOnStrand(const asio::any_io_executor& executor, F fn) {
  if (tarvo::RunningInStrandOf(executor)) {
    fn();
  } else {
    asio::post(executor, std::move(fn));
  }
}

// The receiving half of one multiplexed stream. Everything but SetDeadline
// and MarkClosed runs on the session's strand.
class ReadSide : public std::enable_shared_from_this<ReadSide> {
 public:
  explicit ReadSide(asio::any_io_executor executor);

  void SetDeadline(adapter::Deadline d);
  // Later reads fail with ErrClosed, pending ones wake.
  void MarkClosed();
  bool closed() const { return closed_; }
  // Ends pending waits for good (the stream is closed).
  void Shutdown();

  void Deliver(std::span<const uint8_t> data);
  void Finish();  // the peer sends no more
  void Fail(const Error& err);
  // Drops what is buffered; its size.
  size_t Clear();

  // Reads at least one byte; on_consumed gets the count taken.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf, std::function<void(size_t)> on_consumed);

 private:
  asio::any_io_executor executor_;
  tarvo::AsyncEvent readable_;
  asio::steady_timer timer_;
  std::mutex deadline_mu_;
  adapter::Deadline deadline_;
  std::deque<uint8_t> buffer_;
  bool peer_fin_ = false;
  std::atomic<bool> closed_{false};
  Error error_;
};

// Writes whole frames on the session's connection, one at a time.
class FrameWriter {
 public:
  FrameWriter(adapter::StreamPtr conn, asio::any_io_executor executor);
  // Fails with `closed_cause` once closed.
  asio::awaitable<Error> Write(std::span<const uint8_t> frame, const Error& closed_cause);
  void Close();

 private:
  adapter::StreamPtr conn_;
  tarvo::AsyncEvent free_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace corvane::mux
