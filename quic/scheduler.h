#pragma once
// What goes into each 0-RTT and 1-RTT packet, and in which order: control
// frames first (they are small and unblock the peer), then datagrams, then
// stream data, which takes whatever room is left.

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "quic/cid_manager.h"
#include "quic/packet_writer.h"
#include "quic/path.h"
#include "quic/stream.h"

namespace tarvo::quic {

// Datagrams waiting to go out. Unreliable by nature: when the queue is full
// the oldest goes, and one that fits no packet at all is dropped.
class DatagramQueue {
 public:
  explicit DatagramQueue(size_t capacity) : capacity_(capacity) {}
  void Push(std::span<const uint8_t> payload);
  void WriteFrames(PacketWriter& w);
  size_t size() const { return queue_.size(); }

 private:
  // Buffers of datagrams sent, kept for the next ones: a stream of small
  // datagrams then allocates nothing per datagram.
  static constexpr size_t kSpare = 8;
  void Pop();

  size_t capacity_;
  std::deque<std::vector<uint8_t>> queue_;
  std::vector<std::vector<uint8_t>> spare_;
};

// The parts a packet's frames come from.
struct FrameSources {
  bool* handshake_done_pending = nullptr;  // server: HANDSHAKE_DONE is due
  Streams* streams = nullptr;
  CidManager* cids = nullptr;
  PathManager* path = nullptr;
  DatagramQueue* datagrams = nullptr;
};

// Fills a packet of the application space after any ACK and CRYPTO frames.
// 0-RTT packets carry no HANDSHAKE_DONE, connection ids or path frames.
void ScheduleAppFrames(const FrameSources& s, bool one_rtt, PacketWriter& w);

}  // namespace tarvo::quic
