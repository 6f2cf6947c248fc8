#pragma once
// The user-space stack's TCP: passive connections only, each terminated here
// and handed over as a stream. Everything runs on the stack's strand; the
// streams' operations must be awaited there too (their executor is it).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/strand.h"
#include "engine/adapter/conn.h"
#include "engine/common/tun/packet.h"
#include "engine/common/tun/tun.h"

namespace corvane::tun {

class TCPConn;

class TCPEngine : public std::enable_shared_from_this<TCPEngine> {
 public:
  static constexpr size_t kMaxFlows = 65536;
  static constexpr size_t kMaxHalfOpen = 4096;
  // Bytes queued per direction: the receive window never offers more, and
  // writers wait while the send queue holds this much.
  static constexpr size_t kBufferLimit = 256 * 1024;

  using Strand = tarvo::IoStrand;
  // Asked before a connection is accepted: an error refuses it.
  using Admit = std::function<asio::awaitable<Error>(Socksaddr source, Socksaddr destination)>;
  using Accept = std::function<void(adapter::StreamPtr conn, Socksaddr source, Socksaddr destination)>;

  TCPEngine(Strand strand, std::shared_ptr<LinkEndpoint> link, Admit admit, Accept accept,
            StackCounters* counters);
  ~TCPEngine();

  // On the strand: one segment whose IP checksum was checked.
  void Input(const IPPacket& packet);
  // On the strand, after a batch of input: one acknowledgement per
  // connection that received segments and sent nothing back; then the
  // readers and writers the batch woke resume, here.
  void EndBatch();
  // On the strand: ends every connection.
  void Close();
  size_t Size() const { return flows_.size(); }
  size_t HalfOpen() const { return half_open_; }

 private:
  friend class TCPConn;
  struct Key {
    IPAddr src, dst;
    uint16_t sport = 0, dport = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };

  void InputSegment(const IPPacket& packet);
  // Connections whose reader or writer is to be resumed: at the end of the
  // batch (a reader whose lent buffer is full, at the end of its segment),
  // or through the strand when no input is under way.
  void QueueWake(std::shared_ptr<TCPConn> conn);
  void RunWoken();
  void SendReset(const IPPacket& packet, uint8_t flags, uint32_t seq, uint32_t ack);
  void MarkAck(std::shared_ptr<TCPConn> conn) { ack_due_.push_back(std::move(conn)); }
  void StartAdmission(std::shared_ptr<TCPConn> conn);
  void Remove(TCPConn* conn);
  // The timer wheel: a connection's one deadline, in ticks.
  void Schedule(const std::shared_ptr<TCPConn>& conn, std::chrono::milliseconds after);
  void ArmWheel();
  void OnTick();

  Strand strand_;
  std::shared_ptr<LinkEndpoint> link_;
  Admit admit_;
  Accept accept_;
  StackCounters* counters_;
  std::unordered_map<Key, std::shared_ptr<TCPConn>, KeyHash> flows_;
  size_t half_open_ = 0;
  size_t flows_told_ = 0;  // the flow count last passed to the link
  std::vector<std::shared_ptr<TCPConn>> ack_due_;
  std::vector<std::shared_ptr<TCPConn>> woken_;
  bool in_input_ = false;
  bool wake_posted_ = false;
  std::vector<uint8_t> emit_buffer_;
  bool closed_ = false;
  uint32_t iss_seed_ = 0;

  static constexpr int64_t kTickMs = 10;
  static constexpr size_t kSlots = 256;
  struct Timed {
    std::weak_ptr<TCPConn> conn;
    uint64_t generation;
  };
  std::vector<std::vector<Timed>> wheel_{kSlots};
  size_t wheel_entries_ = 0;
  int64_t wheel_tick_ = 0;  // the next tick to process
  bool wheel_armed_ = false;
  asio::steady_timer wheel_timer_;
};

}  // namespace corvane::tun
