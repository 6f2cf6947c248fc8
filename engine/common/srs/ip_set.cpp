/*
 * Keeps addresses as integer ranges per family, so that lookup, merging and prefix output are
 * plain arithmetic. IPSetBuilder collects ranges in any order and Build sorts and merges them,
 * while IPSet::FromRanges skips that step; Contains bisects either kind. Ranges include both ends,
 * so the code takes care not to step past the highest address.
 */
#include "engine/common/srs/ip_set.h"

#include <algorithm>

namespace corvane::srs {

uint32_t V4Value(const IPAddr& addr) { return ToAsio(addr).to_v4().to_uint(); }

// The first address byte ends up highest, so integer order equals address order.
U128 V6Value(const IPAddr& addr) {
  auto bytes = ToAsio(addr).to_v6().to_bytes();
  U128 v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

IPAddr V4Addr(uint32_t value) { return FromAsio(boost::asio::ip::address_v4(value)); }

IPAddr V6Addr(U128 value) {
  boost::asio::ip::address_v6::bytes_type bytes;
  for (int i = 15; i >= 0; --i) {
    bytes[i] = uint8_t(value);
    value >>= 8;
  }
  return FromAsio(boost::asio::ip::address_v6(bytes));
}

namespace {

// Needs sorted, disjoint ranges. With [1,3] and [7,9], 5 lands on [7,9] and fails because 7 is
// above it.
template <typename T>
bool InRanges(const std::vector<std::pair<T, T>>& ranges, T v) {
  // First range whose last address is not below v.
  auto it = std::lower_bound(ranges.begin(), ranges.end(), v,
                             [](const std::pair<T, T>& r, T x) { return r.second < x; });
  return it != ranges.end() && it->first <= v && v <= it->second;
}

template <typename T>
void Merge(std::vector<std::pair<T, T>>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<T, T>> out;
  for (const auto& r : ranges) {
    // Adjacent ranges join too: [1,3] and [4,6] give [1,6]. Testing first - 1 rather than second +
    // 1 avoids a wrap, as a first of 0 is already caught by the left side.
    if (!out.empty() && (r.first <= out.back().second || r.first - 1 == out.back().second)) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  ranges = std::move(out);
}

// Splits [from, to] into the largest aligned blocks, in order.
template <typename T>
void CoverRange(T from, T to, int width, std::vector<std::string>& out, IPAddr (*make)(T)) {
  const T all = ~T(0);
  while (true) {
    int bits = 0;  // host bits of the block starting at from
    while (bits < width) {
      // Shifting by the full width is undefined, hence the separate case. From 1 to 6 the blocks
      // come out as 1, 2-3, 4-5 and 6.
      T mask = bits + 1 == width ? all : ((T(1) << (bits + 1)) - 1);
      if ((from & mask) != 0 || (from | mask) > to) break;
      ++bits;
    }
    T last = bits == width ? all : (from | ((T(1) << bits) - 1));
    out.push_back(Prefix{make(from), width - bits}.String());
    // Returning here keeps last + 1 from wrapping at the highest address.
    if (last >= to) return;
    from = last + 1;
  }
}

}  // namespace

IPSet IPSet::FromRanges(std::vector<std::pair<uint32_t, uint32_t>> v4,
                        std::vector<std::pair<U128, U128>> v6) {
  IPSet s;
  s.v4_ = std::move(v4);
  s.v6_ = std::move(v6);
  return s;
}

bool IPSet::Contains(const IPAddr& addr) const {
  if (!addr.IsValid()) return false;
  if (addr.Is4()) return InRanges(v4_, V4Value(addr));
  // V6Value leaves the scope out, so without this a zoned address would match like its plain form.
  if (ToAsio(addr).to_v6().scope_id() != 0) return false;
  return InRanges(v6_, V6Value(addr));
}

std::vector<std::string> IPSet::PrefixStrings() const {
  std::vector<std::string> out;
  for (const auto& [from, to] : v4_) CoverRange<uint32_t>(from, to, 32, out, V4Addr);
  for (const auto& [from, to] : v6_) CoverRange<U128>(from, to, 128, out, V6Addr);
  return out;
}

size_t IPSet::MemoryBytes() const {
  return sizeof(*this) + v4_.capacity() * sizeof(v4_[0]) + v6_.capacity() * sizeof(v6_[0]);
}

void IPSetBuilder::AddPrefix(const Prefix& prefix) {
  if (!prefix.IsValid()) return;
  if (prefix.addr.Is4()) {
    uint32_t host = prefix.bits == 0 ? ~uint32_t(0) : (prefix.bits == 32 ? 0 : (~uint32_t(0) >> prefix.bits));
    uint32_t v = V4Value(prefix.addr) & ~host;
    v4_.emplace_back(v, v | host);
  } else {
    U128 all = ~U128(0);
    U128 host = prefix.bits == 0 ? all : (prefix.bits == 128 ? 0 : (all >> prefix.bits));
    U128 v = V6Value(prefix.addr) & ~host;
    v6_.emplace_back(v, v | host);
  }
}

void IPSetBuilder::AddAddress(const IPAddr& addr) { AddPrefix(Prefix{addr, addr.BitLen()}); }

IPSet IPSetBuilder::Build() {
  Merge(v4_);
  Merge(v6_);
  IPSet s;
  s.v4_ = std::move(v4_);
  s.v6_ = std::move(v6_);
  // A moved-from vector has no promised content; clearing lets the builder start over empty.
  v4_.clear();
  v6_.clear();
  return s;
}

}  // namespace corvane::srs
