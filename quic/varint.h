#pragma once
// QUIC variable-length integers and a bounds-checked cursor over received bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvo::quic {

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// Bytes the shortest encoding of v takes (1, 2, 4 or 8); 0 when v does not fit.
inline size_t VarintSize(uint64_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  if (v <= kMaxVarint) return 8;
  return 0;
}

// Reads from a byte span; every read fails (returns nullopt / false) instead
// of passing the end, and a failed cursor stays where it was.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return pos_ == data_.size(); }
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

  std::optional<uint64_t> Varint();
  std::optional<uint8_t> U8();
  std::optional<uint16_t> U16();
  std::optional<uint32_t> U32();
  // n bytes as a view into the underlying data.
  std::optional<std::span<const uint8_t>> Bytes(size_t n);
  bool Skip(size_t n);

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Appends to a growable buffer.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  // Shortest encoding; values above kMaxVarint are a caller fault and are
  // clamped to it (callers check limits before encoding).
  void Varint(uint64_t v);
  // Fixed-width encoding in n bytes (1, 2, 4 or 8), for length fields filled
  // in later.
  void VarintN(uint64_t v, size_t n);
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  size_t size() const { return out_.size(); }

 private:
  std::vector<uint8_t>& out_;
};

// Writes v into exactly n bytes at p (n in 1, 2, 4, 8; v must fit).
void PutVarintN(uint8_t* p, uint64_t v, size_t n);

}  // namespace tarvo::quic
