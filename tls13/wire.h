#pragma once
// Reading and writing TLS's big-endian integers and length-prefixed vectors.
// A reader that runs short stays failed, so a parser checks once at the end.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvo::tls13 {

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> data) : data_(data) {}

  bool ok() const { return ok_; }
  bool empty() const { return pos_ == data_.size(); }
  size_t left() const { return data_.size() - pos_; }
  // True when everything was read without running short.
  bool Done() const { return ok_ && empty(); }

  uint64_t Int(size_t bytes) {
    if (!Need(bytes)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | data_[pos_++];
    return v;
  }
  uint8_t U8() { return uint8_t(Int(1)); }
  uint16_t U16() { return uint16_t(Int(2)); }
  uint32_t U24() { return uint32_t(Int(3)); }
  std::span<const uint8_t> Bytes(size_t n) {
    if (!Need(n)) return {};
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // A vector whose length takes `prefix` bytes.
  std::span<const uint8_t> Vec(size_t prefix) { return Bytes(size_t(Int(prefix))); }
  WireReader Sub(size_t prefix) {
    WireReader r(Vec(prefix));
    r.ok_ = ok_;
    return r;
  }
  std::span<const uint8_t> Rest() { return Bytes(left()); }

 private:
  bool Need(size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class WireWriter {
 public:
  explicit WireWriter(std::vector<uint8_t>& out) : out_(out) {}

  void Int(uint64_t v, size_t bytes) {
    for (size_t i = bytes; i > 0; --i) out_.push_back(uint8_t(v >> (8 * (i - 1))));
  }
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { Int(v, 2); }
  void U24(uint32_t v) { Int(v, 3); }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Vec(size_t prefix, std::span<const uint8_t> b) {
    Int(b.size(), prefix);
    Bytes(b);
  }
  // Opens a vector whose length is filled in by Close.
  size_t Open(size_t prefix) {
    size_t at = out_.size();
    out_.resize(at + prefix);
    return at | (prefix << 56);
  }
  void Close(size_t mark) {
    size_t prefix = mark >> 56, at = mark & ((size_t(1) << 56) - 1);
    size_t len = out_.size() - at - prefix;
    for (size_t i = 0; i < prefix; ++i) out_[at + i] = uint8_t(len >> (8 * (prefix - 1 - i)));
  }
  std::vector<uint8_t>& out() { return out_; }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace tarvo::tls13
