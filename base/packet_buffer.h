#pragma once
// A pooled byte buffer for one datagram or one chunk of a stream. The payload
// sits between a head room (where a protocol writes its header in place, in
// front of the payload, without copying it) and a tail room (where a reader
// appends or a protocol adds a trailer). Blocks come from a process-wide pool
// and go back to it when the buffer dies. The engine's connections and the
// QUIC transport's sockets both carry datagrams in it, so one can hand them
// to the other without copying.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvo {

class PacketBuffer {
 public:
  // Room reserved in front of the payload by New() when nothing else is asked.
  static constexpr size_t kDefaultHeadroom = 64;
  // The largest UDP payload, so one buffer always holds one datagram.
  static constexpr size_t kDefaultSize = 65535;

  // An empty buffer with `headroom` bytes in front and at least `size` bytes
  // behind the (empty) payload.
  static PacketBuffer New(size_t size = kDefaultSize, size_t headroom = kDefaultHeadroom);

  PacketBuffer() = default;  // no storage; capacity 0
  PacketBuffer(PacketBuffer&& other) noexcept;
  PacketBuffer& operator=(PacketBuffer&& other) noexcept;
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;
  ~PacketBuffer();

  uint8_t* data() { return block_ + start_; }
  const uint8_t* data() const { return block_ + start_; }
  size_t size() const { return end_ - start_; }
  bool empty() const { return end_ == start_; }
  size_t capacity() const { return cap_; }
  std::span<uint8_t> Bytes() { return {data(), size()}; }
  std::span<const uint8_t> Bytes() const { return {data(), size()}; }

  size_t Headroom() const { return start_; }
  size_t Tailroom() const { return cap_ - end_; }
  // The free space behind the payload, for a reader to fill before Extend().
  std::span<uint8_t> FreeTail() { return {block_ + end_, cap_ - end_}; }

  // Grows the payload by n bytes at the front (into the head room) and returns
  // them; an empty span, and no change, when the head room is smaller than n.
  std::span<uint8_t> ExtendHeader(size_t n);
  // Grows the payload by n bytes at the back; empty span and no change when the
  // tail room is smaller than n.
  std::span<uint8_t> Extend(size_t n);
  // Appends bytes; false, and no change, when they do not fit.
  bool Append(std::span<const uint8_t> bytes);
  // Appends as many of the bytes as the tail room takes (a datagram read
  // into a smaller buffer keeps its start); returns how many.
  size_t AppendWhatFits(std::span<const uint8_t> bytes);
  // Drops n bytes from the front (a consumed header); clamps to the payload.
  void Advance(size_t n);
  // Keeps the first n bytes of the payload; larger n changes nothing.
  void Truncate(size_t n);
  // Empties the payload and restores the given head room (clamped to capacity).
  void Reset(size_t headroom = kDefaultHeadroom);

 private:
  PacketBuffer(uint8_t* block, size_t cap, size_t headroom);
  void Release();

  uint8_t* block_ = nullptr;
  size_t cap_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace tarvo
