#pragma once
// One race flow: a datagram socket bound to one game server that carries up
// to four paths. Each datagram written is sealed once and the same frame goes
// out on every open path; answers from any path are opened, checked against
// the flow and de-duplicated, and the first copy of each is handed to the
// reader. No hand-over between the flow's tasks ever waits: a full queue drops
// the datagram and counts it, so a slow or dead path loses only its own
// datagrams.
//
// Paths of one address family whose sockets leave from the same source
// address (and bound interface) share a socket, carried on the flow's own
// strand through a duplicate of its descriptor, no longer connected: the
// copies of a datagram leave in one sendmmsg and the answers of every path
// come in through one recvmmsg, so the system calls of a round trip do not
// grow with the number of paths. A path whose route chose another source
// address keeps a socket of its own, so its relay sees that address. The kernel no longer
// filters senders then: an answer is taken only from one of the flow's
// endpoints, and an ICMP error is read from the socket's error queue and
// counted on the path whose endpoint it names. A socket without a descriptor
// the flow may copy carries one path, through its own reads and writes on its
// own strand.
//
// A stage whose queue is empty does the next stage's work in place (the
// dispatcher sends, a reader opens and delivers), so a datagram meets no
// scheduler round trip between them. The queues still take what a busy stage
// cannot: the order and the drops are those of the staged flow.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <type_traits>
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
// Answers one recvmmsg takes: four paths' copies of two answers.
inline constexpr size_t kRaceReceiveBatch = 8;

// A path of a flow: the socket it leaves by, which paths may share, and where
// its datagrams go. No socket: the path could not be opened. No endpoint: the
// socket's own peer.
struct RacePath {
  RacePath() = default;
  template <typename S>
  requires std::is_convertible_v<std::shared_ptr<S>, adapter::StreamPtr>
  RacePath(std::shared_ptr<S> s, Socksaddr to = {})  // NOLINT(google-explicit-constructor)
      : socket(std::move(s)), endpoint(std::move(to)) {}
  RacePath(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  adapter::StreamPtr socket;
  Socksaddr endpoint;
};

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
  // Datagrams from an address that is none of the flow's paths.
  uint64_t ForeignSourceDrops = 0;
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
      asio::any_io_executor, ContextPtr, std::vector<RacePath>, std::vector<bool>, const RaceSessionID&,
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

  // A socket and the paths it carries. A lane with a socket of the flow's
  // own (a duplicate, unconnected, on the flow's strand) carries every path
  // given that socket; any other carries its first path through the socket's
  // own reads and writes, on the socket's strand.
  struct Lane {
    adapter::StreamPtr conn;
    std::unique_ptr<asio::ip::udp::socket> own;
    std::vector<int> paths;
    // Own lanes: copies the socket could not take yet, oldest first, and
    // whether a wait for room is armed.
    struct Held {
      QueuedDatagram d;
      std::array<bool, kRaceMaxPaths> to{};
    };
    std::deque<Held> held;
    bool write_armed = false;
    // Other lanes: the writer's queue.
    std::unique_ptr<tarvo::AsyncQueue<QueuedDatagram>> queue;
  };
  // Where a path's datagrams go, in the family of its lane's socket.
  struct PathAddress {
    sockaddr_storage sa{};
    socklen_t len = 0;
  };
  struct ReceiveBatch;

  // Lanes with sockets of their own.
  static asio::awaitable<void> RunWriter(std::shared_ptr<RacePacketConn> self, size_t lane);
  static asio::awaitable<void> RunReader(std::shared_ptr<RacePacketConn> self, size_t lane);
  static asio::awaitable<void> RunDispatcher(std::shared_ptr<RacePacketConn> self);
  static asio::awaitable<void> RunReceiver(std::shared_ptr<RacePacketConn> self);
  void ReaderDone();
  // Makes the lanes of the given paths: shared sockets are copied onto the
  // flow's strand where they may be. Before any task starts.
  void SetUpLanes(const std::vector<RacePath>& paths);
  // The dispatcher's step for one datagram: offered to every lane in path
  // order; an own lane sends it at once on all its paths. On the flow's strand.
  void Dispatch(const QueuedDatagram& d);
  // An own lane's send of one datagram to the given paths: what the socket
  // cannot take now is held until it has room. On the flow's strand.
  void SendOnLane(size_t lane, const QueuedDatagram& d, std::array<bool, kRaceMaxPaths> to);
  // Sends what the lane holds, oldest first, while the socket takes it.
  void SendHeld(size_t lane);
  void WaitWritable(size_t lane);
  void WaitReadable(size_t lane);
  void Readable(size_t lane, const boost::system::error_code& ec);
  // Takes what waits on an own lane's socket in one call; returns how many,
  // whether a new answer was handed over, and whether the socket failed for
  // good (an error that no path's ICMP explains, taken twice in a row).
  size_t Drain(size_t lane, bool& handed_over, bool& failed);
  // Reads an own lane's error queue, counting each error on the path its
  // destination names; returns how many it read.
  size_t ReadErrorQueue(size_t lane);
  // The path of an own lane whose endpoint is `from`, or -1.
  int PathFrom(size_t lane, const sockaddr_storage& from) const;
  // A path writer's step for one datagram on a lane of its own: true when it
  // is done with it, false when the socket cannot take it now and an
  // asynchronous write must follow.
  bool TryWrite(int path, const QueuedDatagram& d);
  void CountWrite(int path, const Error& err);
  // The receiver's step for one received frame: true when it handed over a
  // new answer. On the flow's strand.
  bool Receive(std::span<const uint8_t> frame, int path);
  // Where the next frame is sealed. Under write_mu_.
  std::shared_ptr<std::vector<uint8_t>> FrameBuffer();

  // First, so it goes last: the context may hold the last owner of the
  // io_context (a deadline timer can drop the flow's last reference after the
  // engine has gone), and the executor and queues below must go before it.
  ContextPtr ctx_;
  asio::any_io_executor executor_;
  CancelFunc cancel_;
  Context::Registration parent_done_;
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
  std::unique_ptr<tarvo::AsyncQueue<IncomingDatagram>> incoming_;
  std::unique_ptr<tarvo::AsyncQueue<DeliveredDatagram>> delivered_;
  // Wakes the reader: an answer, the end of every path, a close, a deadline.
  std::unique_ptr<tarvo::AsyncEvent> read_wake_;
  std::mutex read_error_mu_;
  Error read_error_;  // guarded by read_error_mu_; stays once set

  mutable std::shared_mutex deadline_mu_;
  adapter::Deadline read_deadline_, write_deadline_;

  // Set up before the tasks start; the own lanes' state is the flow
  // strand's, as are the receive buffers and the window.
  std::array<Lane, kRaceMaxPaths> lanes_;
  size_t lane_count_ = 0;
  std::array<int, kRaceMaxPaths> lane_of_{-1, -1, -1, -1};
  std::array<PathAddress, kRaceMaxPaths> path_address_{};
  std::unique_ptr<ReceiveBatch> batch_;
  ReplayWindow window_{kRaceReplayWindow};
  std::vector<uint8_t> opened_ = GetIncomingFrameBuffer();  // the next answer is opened here

  // How an own lane takes a batch of datagrams: recvmmsg without a time-out.
  // Tests put a socket fault in its place.
  using ReceiveBatchFn = int (*)(int fd, mmsghdr* headers, unsigned int count, int flags);
  ReceiveBatchFn receive_batch_ = [](int fd, mmsghdr* headers, unsigned int count, int flags) {
    return ::recvmmsg(fd, headers, count, flags, nullptr);
  };

  std::array<PathCounterCells, kRaceMaxPaths> path_stats_;
  RacePacketObserver observer_;
  // Held shared by every observer call; Close takes it whole once, so no call
  // reaches the observer after Close returns (its owner may free it then).
  mutable std::shared_mutex observer_mu_;
  std::atomic<bool> observer_closed_{false};
  std::array<std::atomic<bool>, kRaceMaxPaths> write_observed_{};
  std::atomic<uint64_t> duplicate_responses_{0}, stale_responses_{0}, invalid_responses_{0},
      receive_queue_drops_{0}, delivery_queue_drops_{0}, read_delivered_{0}, foreign_source_drops_{0};
};

// Builds a flow over 2 to 4 paths given by path index (no socket where a path
// could not be opened) and starts its tasks on `executor`, which should be a
// strand of its own. Ends with Close, or when `parent` ends. `on_close` runs
// once, from Close.
Result<std::shared_ptr<RacePacketConn>> NewRacingPacketConnWithPathSelectionAndGuardAndRegionFlowMaxPayload(
    asio::any_io_executor executor, ContextPtr parent, std::vector<RacePath> paths,
    std::vector<bool> selected, const RaceSessionID& session_id, uint64_t flow_id, std::span<const uint8_t> key,
    Socksaddr remote, std::function<void()> on_close, int max_payload, std::vector<RacePacketObserver> observers);

}  // namespace corvane::tarvorace
