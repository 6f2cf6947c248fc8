#pragma once
// The sliding window that refuses transport counters seen before or too old
// (a ring of 64-bit blocks, one bit per counter; the newest block is always
// partly ahead of the window, so 1,984 counters behind the newest are kept).

#include <array>
#include <cstdint>

namespace tarvo::wireguard {

class ReplayFilter {
 public:
  static constexpr uint64_t kBlocks = 32;
  static constexpr uint64_t kWindow = kBlocks * 64 - 64;

  // True the first time a counter below `limit` and inside the window is
  // seen; call only after the message carrying it was authenticated.
  bool Accept(uint64_t counter, uint64_t limit) {
    if (counter >= limit) return false;
    uint64_t block = counter >> 6;
    if (counter > last_) {
      uint64_t current = last_ >> 6;
      uint64_t diff = block - current;
      if (diff > kBlocks) diff = kBlocks;
      for (uint64_t i = 1; i <= diff; ++i) ring_[(current + i) % kBlocks] = 0;
      last_ = counter;
    } else if (last_ - counter > kWindow) {
      return false;
    }
    uint64_t& word = ring_[block % kBlocks];
    uint64_t bit = uint64_t{1} << (counter & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kBlocks> ring_{};
};

}  // namespace tarvo::wireguard
