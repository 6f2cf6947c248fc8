#pragma once
// Frame headers of the two stream multiplexers written here, with the bounds
// a session enforces before it buffers anything a peer announces.

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/common/error.h"
#include "engine/common/mux/protocol.h"

namespace corvane::mux {

// smux, version 1: version, command, length (u16) and stream ID (u32), the
// numbers little-endian.
namespace smux {
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 8;
// The most data bytes a frame we send carries; a peer's may hold any 16-bit length.
inline constexpr size_t kMaxFrameSize = 32768;
inline constexpr size_t kMaxReceiveBuffer = 4194304;
inline constexpr size_t kMaxStreamBuffer = 65536;
// kUPD is version 2's window update; version-1 peers send it too, so it is
// read (with its 8 bytes of consumed count and window) rather than refused.
enum Command : uint8_t { kSYN = 0, kFIN = 1, kPSH = 2, kNOP = 3, kUPD = 4 };
inline constexpr size_t kUpdateSize = 8;

struct Header {
  Command cmd = kNOP;
  uint16_t length = 0;
  uint32_t stream = 0;
};
void AppendHeader(Bytes& out, const Header& h);
// 0 when fewer than kHeaderSize bytes are here. Another version or an
// unknown command is a protocol error that ends the session.
Result<size_t> DecodeHeader(std::span<const uint8_t> in, Header& out);
}  // namespace smux

// yamux: version 0, type, flags (u16), stream ID (u32), length (u32),
// big-endian.
namespace yamux {
inline constexpr size_t kHeaderSize = 12;
inline constexpr uint32_t kInitialWindow = 262144;
inline constexpr uint32_t kMaxStreamWindow = 262144;
enum Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : uint16_t { kSYN = 1, kACK = 2, kFIN = 4, kRST = 8 };

struct Header {
  Type type = kData;
  uint16_t flags = 0;
  uint32_t stream = 0;
  uint32_t length = 0;
};
void AppendHeader(Bytes& out, const Header& h);
Result<size_t> DecodeHeader(std::span<const uint8_t> in, Header& out);
// A data frame must fit the window we granted the stream; a peer that sends
// past it is refused instead of buffered.
Error CheckData(const Header& h, uint32_t granted_window);
}  // namespace yamux

}  // namespace corvane::mux
