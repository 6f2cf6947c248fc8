/*
 * Puts data taken from a flow during matching back in front of it. Streams get one ReplayStream
 * layer per buffer, and packet connections get a single wrapper holding a queue of datagrams. Once
 * the stored data is used up, reads pass straight to the inner connection.
 */
#include "engine/route/replay.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace corvane::route {

asio::awaitable<Result<size_t>> ReplayStream::Read(std::span<uint8_t> buf) {
  if (Cached() == 0) co_return co_await inner_->Read(buf);
  size_t n = std::min(buf.size(), Cached());
  std::memcpy(buf.data(), cached_.data(), n);
  cached_.Advance(n);
  if (Cached() == 0) DropCached();  // released once read out
  co_return n;
}

adapter::StreamPtr NewReplayStream(adapter::StreamPtr conn, std::vector<adapter::PacketBuffer> buffers) {
  // Wrapping runs backwards: buffers A, B give A(B(conn)), so A is read first. Empty buffers add
  // no layer.
  for (auto it = buffers.rbegin(); it != buffers.rend(); ++it) {
    if (!it->empty()) conn = std::make_shared<ReplayStream>(std::move(conn), std::move(*it));
  }
  return conn;
}

namespace {

class ReplayPacketConn final : public adapter::ForwardingPacketConn {
 public:
  ReplayPacketConn(adapter::PacketConnPtr conn, std::deque<PeekedPacket> packets)
      : ForwardingPacketConn(std::move(conn)), packets_(std::move(packets)) {}
  Error Close() override {
    {
      std::lock_guard lock(mu_);
      packets_.clear();
    }
    return inner_->Close();
  }
  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override {
    // The datagram leaves the queue under the lock, but the lock is gone before the co_await, as a
    // coroutine may resume on another thread.
    std::optional<PeekedPacket> next;
    {
      std::lock_guard lock(mu_);
      if (!packets_.empty()) {
        next = std::move(packets_.front());
        packets_.pop_front();
      }
    }
    if (!next) co_return co_await inner_->ReadPacket(buf);
    auto bytes = next->buffer.Bytes();
    // A datagram larger than the room left in buf is cut to fit.
    size_t n = std::min(bytes.size(), buf.Tailroom());
    std::memcpy(buf.Extend(n).data(), bytes.data(), n);
    co_return next->destination;
  }

 private:
  std::mutex mu_;
  std::deque<PeekedPacket> packets_;
};

}  // namespace

adapter::PacketConnPtr NewReplayPacketConn(adapter::PacketConnPtr conn, std::deque<PeekedPacket> packets) {
  if (packets.empty()) return conn;
  return std::make_shared<ReplayPacketConn>(std::move(conn), std::move(packets));
}

}  // namespace corvane::route
