/*
 * Turns smux and yamux frame headers into bytes and back, keeping no state between calls. Both
 * decoders follow one contract: zero while the header is incomplete, an error for a wrong version
 * or for a type past the last known one, and otherwise the header size. The output header is
 * written on success alone, so a short or refused input leaves the caller's copy as it was.
 */
#include "engine/common/mux/frames.h"

#include <string>

namespace corvane::mux {

namespace smux {

void AppendHeader(Bytes& out, const Header& h) {
  out.push_back(kVersion);
  out.push_back(h.cmd);
  out.push_back(static_cast<uint8_t>(h.length));
  out.push_back(static_cast<uint8_t>(h.length >> 8));
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(h.stream >> shift));
}

Result<size_t> DecodeHeader(std::span<const uint8_t> in, Header& out) {
  if (in.size() < kHeaderSize) return size_t{0};
  if (in[0] != kVersion) return Error::New("smux: invalid protocol version " + std::to_string(in[0]));
  if (in[1] > kUPD) return Error::New("smux: invalid command " + std::to_string(in[1]));
  Header h;
  h.cmd = static_cast<Command>(in[1]);
  // Low byte first: 34 12 reads as 0x1234.
  h.length = static_cast<uint16_t>(in[2] | in[3] << 8);
  h.stream = static_cast<uint32_t>(in[4]) | static_cast<uint32_t>(in[5]) << 8 |
             static_cast<uint32_t>(in[6]) << 16 | static_cast<uint32_t>(in[7]) << 24;
  out = h;
  return kHeaderSize;
}

}  // namespace smux

namespace yamux {

void AppendHeader(Bytes& out, const Header& h) {
  out.push_back(0);
  out.push_back(h.type);
  out.push_back(static_cast<uint8_t>(h.flags >> 8));
  out.push_back(static_cast<uint8_t>(h.flags));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(h.stream >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(h.length >> shift));
}

Result<size_t> DecodeHeader(std::span<const uint8_t> in, Header& out) {
  if (in.size() < kHeaderSize) return size_t{0};
  if (in[0] != 0) return Error::New("yamux: invalid protocol version " + std::to_string(in[0]));
  if (in[1] > kGoAway) return Error::New("yamux: invalid message type " + std::to_string(in[1]));
  auto u32 = [&](size_t at) {
    // Each byte is widened to 32 unsigned bits before its shift; left as a promoted int, a byte of
    // 0x80 or more would run into the sign bit at 24.
    return static_cast<uint32_t>(in[at]) << 24 | static_cast<uint32_t>(in[at + 1]) << 16 |
           static_cast<uint32_t>(in[at + 2]) << 8 | static_cast<uint32_t>(in[at + 3]);
  };
  Header h;
  h.type = static_cast<Type>(in[1]);
  h.flags = static_cast<uint16_t>(in[2] << 8 | in[3]);
  h.stream = u32(4);
  h.length = u32(8);
  out = h;
  return kHeaderSize;
}

Error CheckData(const Header& h, uint32_t granted_window) {
  // Only data frames spend window: in a window update the same field is a credit. A length equal
  // to the window still passes.
  if (h.type != kData || h.length <= granted_window) return Error();
  return Error::New("yamux: data of " + std::to_string(h.length) + " bytes exceeds the receive window of " +
                    std::to_string(granted_window));
}

}  // namespace yamux

}  // namespace corvane::mux
