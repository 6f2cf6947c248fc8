#pragma once
// Network byte order on byte spans. Callers check the length first: these
// read exactly the bytes at `at`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvo {

inline uint16_t LoadBE16(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

inline uint32_t LoadBE32(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint32_t>(p[at]) << 24 | static_cast<uint32_t>(p[at + 1]) << 16 |
         static_cast<uint32_t>(p[at + 2]) << 8 | p[at + 3];
}

inline uint64_t LoadBE64(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint64_t>(LoadBE32(p, at)) << 32 | LoadBE32(p, at + 4);
}

inline void AppendBE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace tarvo
