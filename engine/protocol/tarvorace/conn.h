#pragma once
// One race flow: a datagram socket bound to one game server that owns up to
// four connected UDP path sockets. Each datagram written is sealed once and
// the same frame goes out on every open path; answers from any path are
// opened, checked against the flow and de-duplicated, and the first copy of
// each is handed to the reader. No hand-over between the flow's tasks ever
// waits: a full queue drops the datagram and counts it, so a slow or dead
// path loses only its own datagrams.
//
// Where a path socket has a descriptor, the flow reads and writes it on the
// flow's own strand through a duplicate of that descriptor, so a datagram
// never hops to another thread on its way; and a stage whose queue is empty
// does the next stage's work in place (the dispatcher sends, a reader opens
// and delivers), so a datagram meets no scheduler round trip between them.
// The queues still take what a busy stage cannot: the order and the drops are
// those of the staged flow.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/async_event.h"
#include "base/async_queue.h"
#include "engine/adapter/conn.h"
#include "engine/common/context.h"
#include "engine/protocol/tarvorace/frame.h"

namespace corvane::tarvorace {

namespace asio = boost::asio;

const Error& ErrRaceQueueFull();         // "tarvo-race fan-out queue is full"
const Error& ErrRaceSequence();          // "tarvo-race sequence space exhausted"
const Error& ErrRaceNoAvailablePaths();  // "tarvo-race could not open any selected path"

inline constexpr size_t kRaceMaxPaths = 4;
inline constexpr size_t kRaceWriteQueue = 64;
inline constexpr size_t kRaceReceiveQueue = 128;
inline constexpr size_t kRaceDeliveryQueue = 128;
// Frame buffers a flow keeps: enough for the frames in flight while the
// paths keep up; a backlog beyond them takes buffers of its own.
inline constexpr size_t kRaceFrameBuffersKept = 4;

// Stages: "queued", "socket_write", "response_delivered", "response_duplicate".
// The path is -1 where none applies.
using RacePacketObserver = std::function<void(std::string_view stage, int path, const Error& err)>;

struct PathCounters {
  uint64_t DialError = 0;
  uint64_t Sent = 0;
  uint64_t WriteError = 0;
  int32_t WriteErrno = 0;
  uint64_t QueueDrop = 0;
  uint64_t Received = 0;
  uint64_t ReadError = 0;
  int32_t ReadErrno = 0;
  uint64_t FirstWins = 0;
  uint64_t DuplicateResponses = 0;
};

struct RacingStats {
  std::array<PathCounters, kRaceMaxPaths> Paths{};
  std::array<bool, kRaceMaxPaths> SelectedPaths{};
  uint64_t DuplicateResponses = 0;
  uint64_t StaleResponses = 0;
  uint64_t InvalidResponses = 0;
  uint64_t ReceiveQueueDrops = 0;
  uint64_t DeliveryQueueDrops = 0;
  uint64_t ReadDelivered = 0;
};

// Received frames travel in buffers of the largest frame's size, kept for
// reuse; only buffers of exactly that capacity go back.
std::vector<uint8_t> GetIncomingFrameBuffer();
void PutIncomingFrameBuffer(std::vector<uint8_t> buffer);

class RacePacketConn final : public adapter::DatagramSocket, public std::enable_shared_from_this<RacePacketConn> {
 public:
  ~RacePacketConn() override;

  asio::any_io_executor GetExecutor() override { return executor_; }
  // Idempotent; the first caller gets the first error of closing the paths.
  Error Close() override;
  // The lowest-numbered open path's local address.
  Socksaddr LocalAddr() const override;
  void SetReadDeadline(adapter::Deadline d) override;
  void SetWriteDeadline(adapter::Deadline d) override;

  // The address is ignored: a flow has one destination. Never waits.
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> payload, Socksaddr to) override;
  // One answer; a longer one is cut to the buffer. For one reader at a time.
  asio::awaitable<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override;

  RacingStats Stats() const;
  // Closed, or its context ended.
  bool Done() const { return closed_ || (ctx_ && ctx_->Done()); }
  const Socksaddr& RemoteAddr() const { return remote_addr_; }

 private:
  friend Result<std::shared_ptr<RacePacketConn>> NewRacingPacketConnWithPathSelectionAndGuardAndRegionFlowMaxPayload(
      asio::any_io_executor, ContextPtr, std::vector<adapter::StreamPtr>, std::vector<bool>, const RaceSessionID&,
      uint64_t, std::span<const uint8_t>, Socksaddr, std::function<void()>, int, std::vector<RacePacketObserver>);
  friend struct RacePacketConnTestPeer;

  struct QueuedDatagram {
    std::shared_ptr<const std::vector<uint8_t>> data;
    adapter::Deadline deadline;
    uint32_t sequence = 0;
  };
  struct IncomingDatagram {
    std::vector<uint8_t> data;
    int path = 0;
  };
  struct DeliveredDatagram {
    std::vector<uint8_t> data;
    int path = 0;
    uint32_t sequence = 0;
  };
  struct PathCounterCells {
    std::atomic<uint64_t> dial_error{0}, sent{0}, write_error{0}, queue_drop{0}, received{0}, read_error{0},
        first_wins{0}, duplicate_responses{0};
    std::atomic<int32_t> write_errno{0}, read_errno{0};
  };

  RacePacketConn(asio::any_io_executor executor, FrameCodec codec);
  void Start(const ContextPtr& parent);
  void Observe(std::string_view stage, int path, const Error& err);
  void ReportWrite(int path, const Error& err);

  static asio::awaitable<void> RunWriter(std::shared_ptr<RacePacketConn> self, int path);
  static asio::awaitable<void> RunReader(std::shared_ptr<RacePacketConn> self, int path);
  static asio::awaitable<void> RunDispatcher(std::shared_ptr<RacePacketConn> self);
  static asio::awaitable<void> RunReceiver(std::shared_ptr<RacePacketConn> self);
  void ReaderDone();
  // The dispatcher's step for one datagram: offered to every open path in
  // path order, sent at once where the path's writer has nothing waiting.
  // On the flow's strand.
  void Dispatch(const QueuedDatagram& d);
  // A writer's step for one datagram: true when it is done with it, false
  // when the socket cannot take it now and an asynchronous write must follow.
  bool TryWrite(int path, const QueuedDatagram& d);
  // The receiver's step for one received frame: true when it handed over a
  // new answer. On the flow's strand.
  bool Receive(std::span<const uint8_t> frame, int path);
  // Where the next frame is sealed. Under write_mu_.
  std::shared_ptr<std::vector<uint8_t>> FrameBuffer();
  // The flow's own duplicate of a path's descriptor, on the flow's strand.
  bool OwnsSocket(int path) const { return own_[path] != nullptr; }

  // First, so it goes last: the context may hold the last owner of the
  // io_context (a deadline timer can drop the flow's last reference after the
  // engine has gone), and the executor and queues below must go before it.
  ContextPtr ctx_;
  asio::any_io_executor executor_;
  CancelFunc cancel_;
  Context::Registration parent_done_;
  std::array<adapter::StreamPtr, kRaceMaxPaths> connections_;
  std::array<bool, kRaceMaxPaths> selected_paths_{};
  RaceSessionID session_id_{};
  uint64_t flow_id_ = 0;
  FrameCodec codec_;
  size_t max_payload_size_ = 0;
  Socksaddr destination_;
  Socksaddr remote_addr_;
  std::function<void()> on_close_;
  std::atomic<bool> close_once_{false};
  std::atomic<bool> closed_{false};

  std::mutex write_mu_;
  uint64_t next_seq_ = 0;  // guarded by write_mu_
  // Frame buffers the flow keeps for reuse (guarded by write_mu_): a frame's
  // buffer is free again once every path has let go of it.
  std::vector<std::shared_ptr<std::vector<uint8_t>>> frame_buffers_;
  bool sequence_exhausted_ = false;
  std::atomic<int32_t> active_read_{0};
  // A reader waits in ReadFrom for the next answer.
  std::atomic<bool> reader_waiting_{false};

  std::unique_ptr<tarvo::AsyncQueue<QueuedDatagram>> write_input_;
  std::array<std::unique_ptr<tarvo::AsyncQueue<QueuedDatagram>>, kRaceMaxPaths> write_queue_;
  std::unique_ptr<tarvo::AsyncQueue<IncomingDatagram>> incoming_;
  std::unique_ptr<tarvo::AsyncQueue<DeliveredDatagram>> delivered_;
  // Wakes the reader: an answer, the end of every path, a close, a deadline.
  std::unique_ptr<tarvo::AsyncEvent> read_wake_;
  std::mutex read_error_mu_;
  Error read_error_;  // guarded by read_error_mu_; stays once set

  mutable std::shared_mutex deadline_mu_;
  adapter::Deadline read_deadline_, write_deadline_;

  // Flow strand state: the duplicated path sockets, whether a path's writer
  // holds a datagram, the receiver's window.
  std::array<std::unique_ptr<asio::ip::udp::socket>, kRaceMaxPaths> own_;
  std::array<bool, kRaceMaxPaths> writer_busy_{};
  ReplayWindow window_{kRaceReplayWindow};
  std::vector<uint8_t> opened_ = GetIncomingFrameBuffer();  // the next answer is opened here

  std::array<PathCounterCells, kRaceMaxPaths> path_stats_;
  RacePacketObserver observer_;
  // Held shared by every observer call; Close takes it whole once, so no call
  // reaches the observer after Close returns (its owner may free it then).
  mutable std::shared_mutex observer_mu_;
  std::atomic<bool> observer_closed_{false};
  std::array<std::atomic<bool>, kRaceMaxPaths> write_observed_{};
  std::atomic<uint64_t> duplicate_responses_{0}, stale_responses_{0}, invalid_responses_{0},
      receive_queue_drops_{0}, delivery_queue_drops_{0}, read_delivered_{0};
};

// Builds a flow over 2 to 4 path sockets given by path index (empty where a
// path has no socket) and starts its tasks on `executor`, which should be a
// strand of its own. Ends with Close, or when `parent` ends. `on_close` runs
// once, from Close.
Result<std::shared_ptr<RacePacketConn>> NewRacingPacketConnWithPathSelectionAndGuardAndRegionFlowMaxPayload(
    asio::any_io_executor executor, ContextPtr parent, std::vector<adapter::StreamPtr> paths,
    std::vector<bool> selected, const RaceSessionID& session_id, uint64_t flow_id, std::span<const uint8_t> key,
    Socksaddr remote, std::function<void()> on_close, int max_payload, std::vector<RacePacketObserver> observers);

}  // namespace corvane::tarvorace
