#pragma once
// Offered by a stream wrapper whose writes, once its handshake is out, only
// frame the bytes for the stream beneath it (Upstream()): a relay may then
// frame a large buffer on its own thread and send the framed bytes from
// another, so that framing the next buffer and sending the last one run side
// by side instead of in turn.

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::adapter {

class FramingWriter {
 public:
  virtual ~FramingWriter() = default;
  // The most bytes framing `n` bytes can take; 0 while a write still does
  // more than frame (its handshake is not out yet).
  virtual size_t MaxFramed(size_t n) const = 0;
  // Frames `data` into `out`, which holds MaxFramed(data.size()) bytes, as a
  // Write would before writing; the bytes taken. The caller writes them to
  // Upstream(), in order, before any later Write or CloseWrite.
  virtual size_t Frame(std::span<const uint8_t> data, std::span<uint8_t> out) = 0;
};

}  // namespace corvane::adapter
