/*
 * Converts integers to and from big-endian bytes: Reader tests the remaining length before it
 * advances pos_, and Writer sends its varints through PutVarintN, which can also patch bytes
 * already written.
 */
#include "quic/varint.h"

namespace tarvo::quic {

std::optional<uint64_t> Reader::Varint() {
  if (empty()) return std::nullopt;
  // The top two bits of the first byte give the length. 7b bd starts with 01, so it takes two
  // bytes: 3b after the mask, then 0x3bbd = 15293.
  size_t len = size_t{1} << (data_[pos_] >> 6);
  if (remaining() < len) return std::nullopt;
  uint64_t v = data_[pos_] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += len;
  return v;
}

std::optional<uint8_t> Reader::U8() {
  if (remaining() < 1) return std::nullopt;
  return data_[pos_++];
}

std::optional<uint16_t> Reader::U16() {
  if (remaining() < 2) return std::nullopt;
  uint16_t v = uint16_t(data_[pos_] << 8 | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}

std::optional<uint32_t> Reader::U32() {
  if (remaining() < 4) return std::nullopt;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += 4;
  return v;
}

std::optional<std::span<const uint8_t>> Reader::Bytes(size_t n) {
  if (remaining() < n) return std::nullopt;
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

bool Reader::Skip(size_t n) {
  if (remaining() < n) return false;
  pos_ += n;
  return true;
}

void PutVarintN(uint8_t* p, uint64_t v, size_t n) {
  static constexpr uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
  // Bytes are filled from the last one back, then the prefix replaces the top two bits of the
  // first: 37 in two bytes is 00 25, then 40 25.
  for (size_t i = n; i-- > 0;) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
  p[0] = (p[0] & 0x3f) | kPrefix[n];
}

void Writer::Varint(uint64_t v) {
  if (v > kMaxVarint) v = kMaxVarint;
  VarintN(v, VarintSize(v));
}

void Writer::VarintN(uint64_t v, size_t n) {
  size_t at = out_.size();
  out_.resize(at + n);
  PutVarintN(out_.data() + at, v, n);
}

void Writer::U16(uint16_t v) {
  out_.push_back(uint8_t(v >> 8));
  out_.push_back(uint8_t(v));
}

void Writer::U32(uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out_.push_back(uint8_t(v >> s));
}

}  // namespace tarvo::quic
