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

// Reads return the bytes of one peeked buffer first, then the connection's
// own; the buffer is released once it has been read out. The router wraps a
// flow once per peeked buffer, the first read outermost, so the bytes are
// never copied into one block.
class ReplayStream final : public adapter::ForwardingStream {
 public:
  ReplayStream(adapter::StreamPtr conn, adapter::PacketBuffer cached)
      : ForwardingStream(std::move(conn)), cached_(std::move(cached)) {}

  size_t Cached() const { return cached_.size(); }
  // The unread bytes, in place; valid until the next read or DropCached.
  std::span<const uint8_t> CachedBytes() const { return cached_.Bytes(); }
  // Releases the unread bytes (they went out another way); reads then go to
  // the connection.
  void DropCached() { cached_ = adapter::PacketBuffer(); }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  bool ReaderReplaceable() const override { return Cached() == 0; }

 private:
  adapter::PacketBuffer cached_;
};

// The connection wrapped once per buffer, so that reads return the buffers'
// bytes in their order, then the connection's own.
adapter::StreamPtr NewReplayStream(adapter::StreamPtr conn, std::vector<adapter::PacketBuffer> buffers);

// A datagram read while matching, with the destination it was sent to.
struct PeekedPacket {
  adapter::PacketBuffer buffer;
  Socksaddr destination;
};

adapter::PacketConnPtr NewReplayPacketConn(adapter::PacketConnPtr conn, std::deque<PeekedPacket> packets);

}  // namespace corvane::route
