#pragma once
// What the router read from a flow while matching goes back in front of the
// flow: reads return the peeked bytes (datagrams) first, in the order they
// were read, then the connection's own.

#include <deque>
#include <memory>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/adapter/forwarding.h"

namespace corvane::route {

namespace asio = boost::asio;

class ReplayStream final : public adapter::ForwardingStream {
 public:
  ReplayStream(adapter::StreamPtr conn, std::vector<uint8_t> cached)
      : ForwardingStream(std::move(conn)), cached_(std::move(cached)) {}

  size_t Cached() const { return cached_.size() - offset_; }
  // Hands the unread bytes over; reads then go to the connection.
  std::vector<uint8_t> TakeCached();

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  bool ReaderReplaceable() const override { return Cached() == 0; }

 private:
  std::vector<uint8_t> cached_;
  size_t offset_ = 0;
};

// A datagram read while matching, with the destination it was sent to.
struct PeekedPacket {
  adapter::PacketBuffer buffer;
  Socksaddr destination;
};

adapter::PacketConnPtr NewReplayPacketConn(adapter::PacketConnPtr conn, std::deque<PeekedPacket> packets);

}  // namespace corvane::route
