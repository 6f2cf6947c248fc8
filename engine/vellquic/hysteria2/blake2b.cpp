#include "engine/vellquic/hysteria2/blake2b.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace corvane::vellquic::hysteria2 {

namespace {

constexpr std::array<uint64_t, 8> kIv = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                         0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                         0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline void Mix(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d, uint64_t x, uint64_t y) {
  a = a + b + x;
  d = Rotr(d ^ a, 32);
  c = c + d;
  b = Rotr(b ^ c, 24);
  a = a + b + y;
  d = Rotr(d ^ a, 16);
  c = c + d;
  b = Rotr(b ^ c, 63);
}

// The message words are read little-endian, as the hash defines them; the
// build targets little-endian machines only.
static_assert(std::endian::native == std::endian::little);

// `block` holds 128 bytes (zero-padded when final); `t` counts the message
// bytes up to and including this block's.
void Compress(std::array<uint64_t, 8>& h, const uint8_t* block, uint64_t t, bool final) {
  uint64_t m[16];
  std::memcpy(m, block, sizeof(m));
  uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= t;  // the counter's high word stays zero: no message here is 2^64 bytes
  if (final) v[14] = ~v[14];
  // Unrolled, the schedule's indices become constants and the message words
  // stay in registers: about twice as fast as the loop.
#pragma GCC unroll 12
  for (int r = 0; r < 12; ++r) {
    const uint8_t* s = kSigma[r];
    Mix(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
    Mix(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
    Mix(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
    Mix(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
    Mix(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
    Mix(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
    Mix(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
    Mix(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace

Blake2bPrefixed::Blake2bPrefixed(std::span<const uint8_t> prefix, size_t out_len) : h_(kIv), out_len_(out_len) {
  if (out_len == 0 || out_len > kMaxOutLen) throw std::invalid_argument("BLAKE2b output length out of range");
  h_[0] ^= 0x01010000ULL ^ out_len;  // parameter block: digest length, no key, fan-out and depth 1
  // Every whole block but the last is followed by at least one more byte;
  // the last whole block is kept back, as an empty suffix makes it final.
  size_t whole = prefix.empty() ? 0 : (prefix.size() - 1) / kBlockLen;
  for (size_t i = 0; i < whole; ++i) {
    compressed_ += kBlockLen;
    Compress(h_, prefix.data() + i * kBlockLen, compressed_, false);
  }
  rest_len_ = prefix.size() - whole * kBlockLen;
  if (rest_len_ > 0) std::memcpy(rest_.data(), prefix.data() + whole * kBlockLen, rest_len_);
}

void Blake2bPrefixed::Hash(std::span<const uint8_t> suffix, uint8_t* out) const {
  if (suffix.size() > kMaxSuffixLen) throw std::invalid_argument("BLAKE2b suffix longer than a block");
  std::array<uint64_t, 8> h = h_;
  uint64_t t = compressed_;
  // At most two blocks are left: the rest of the prefix (1 to 128 bytes, or
  // none) and the suffix.
  alignas(8) uint8_t tail[2 * kBlockLen] = {};
  if (rest_len_ > 0) std::memcpy(tail, rest_.data(), rest_len_);
  if (!suffix.empty()) std::memcpy(tail + rest_len_, suffix.data(), suffix.size());
  size_t len = rest_len_ + suffix.size();
  const uint8_t* p = tail;
  if (len > kBlockLen) {
    t += kBlockLen;
    Compress(h, p, t, false);
    p += kBlockLen;
    len -= kBlockLen;
  }
  Compress(h, p, t + len, true);
  std::memcpy(out, h.data(), out_len_);
}

}  // namespace corvane::vellquic::hysteria2
