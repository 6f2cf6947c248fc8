#pragma once
// BLAKE2b (unkeyed, RFC 7693) of messages that all begin with the same
// prefix and end in a short suffix. Salamander hashes the password and one
// datagram's salt for every datagram in both directions; the general-purpose
// hash spent more time on its state and buffering than on the one block it
// compresses, a fifth of a Salamander pair's CPU at full rate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::vellquic::hysteria2 {

class Blake2bPrefixed {
 public:
  static constexpr size_t kBlockLen = 128;
  static constexpr size_t kMaxSuffixLen = kBlockLen;
  static constexpr size_t kMaxOutLen = 64;

  // out_len: 1 to 64 bytes.
  Blake2bPrefixed(std::span<const uint8_t> prefix, size_t out_len);

  // BLAKE2b(prefix || suffix) into out[0, out_len); suffix at most 128 bytes.
  void Hash(std::span<const uint8_t> suffix, uint8_t* out) const;

 private:
  std::array<uint64_t, 8> h_;
  uint64_t compressed_ = 0;  // prefix bytes already in h_
  // The prefix's bytes after its last whole block that is certainly not
  // the message's final one (a whole block when the suffix may be empty).
  std::array<uint8_t, kBlockLen> rest_{};
  size_t rest_len_ = 0;
  size_t out_len_;
};

}  // namespace corvane::vellquic::hysteria2
