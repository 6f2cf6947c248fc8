#pragma once
// A set of disjoint half-open ranges [start, end) of 64-bit integers, kept
// merged. Used for received packet numbers, acknowledged and lost stream
// bytes and reassembly bookkeeping.

#include <cstdint>
#include <iterator>
#include <map>

namespace tarvo::quic {

class RangeSet {
 public:
  // Adds [start, end); returns the number of values that were new.
  uint64_t Add(uint64_t start, uint64_t end) {
    if (start >= end) return 0;
    uint64_t added = end - start;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= start) {
        if (prev->second >= end) return 0;
        // Extends a range without reaching the next, as every packet
        // number and stream byte arriving in order does: in place, rather
        // than a node freed and another made.
        if (it == ranges_.end() || it->first > end) {
          added = end - prev->second;
          prev->second = end;
          return added;
        }
        added -= prev->second - start;
        start = prev->first;
        it = ranges_.erase(prev);
      }
    }
    while (it != ranges_.end() && it->first <= end) {
      uint64_t overlap_end = std::min(it->second, end);
      if (overlap_end > it->first) added -= overlap_end - it->first;
      end = std::max(end, it->second);
      it = ranges_.erase(it);
    }
    ranges_.emplace(start, end);
    return added;
  }

  void Remove(uint64_t start, uint64_t end) {
    if (start >= end) return;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) --it;
    while (it != ranges_.end() && it->first < end) {
      uint64_t s = it->first, e = it->second;
      if (e <= start) {
        ++it;
        continue;
      }
      it = ranges_.erase(it);
      if (s < start) ranges_.emplace(s, start);
      if (e > end) {
        ranges_.emplace(end, e);
        break;
      }
    }
  }

  bool Contains(uint64_t v) const {
    auto it = ranges_.upper_bound(v);
    if (it == ranges_.begin()) return false;
    return std::prev(it)->second > v;
  }

  // End of the range that starts at or covers v, or v when v is not covered.
  uint64_t ContiguousEnd(uint64_t v) const {
    auto it = ranges_.upper_bound(v);
    if (it == ranges_.begin()) return v;
    --it;
    return it->second > v ? it->second : v;
  }

  bool empty() const { return ranges_.empty(); }
  size_t count() const { return ranges_.size(); }
  uint64_t Min() const { return ranges_.begin()->first; }
  uint64_t Max() const { return std::prev(ranges_.end())->second; }  // exclusive
  void RemoveBelow(uint64_t v) { Remove(0, v); }
  void clear() { ranges_.clear(); }

  const std::map<uint64_t, uint64_t>& ranges() const { return ranges_; }

 private:
  std::map<uint64_t, uint64_t> ranges_;
};

}  // namespace tarvo::quic
