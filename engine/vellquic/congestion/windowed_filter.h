// The windowed max filter of the BBRv1 senders (bbr1 and meta2): the best,
// second and third best samples over a window of round counts, refreshed as
// they age so that the best expires without keeping every sample.
#pragma once

#include <cstdint>

#include "engine/vellquic/congestion/sample_types.h"

namespace corvane::vellquic::congestion {

// Compare(a, b) > 0 when a is larger, < 0 when smaller, 0 when equal.
template <typename T>
struct MaxOf {
  int operator()(const T& a, const T& b) const { return a > b ? 1 : (a < b ? -1 : 0); }
};

struct MaxExtraAckedEventFunc {
  int operator()(const ExtraAckedEvent& a, const ExtraAckedEvent& b) const {
    return MaxOf<tarvo::quic::ByteCount>()(a.extra_acked, b.extra_acked);
  }
};

// When the filter counts as empty, so that the next sample replaces every
// estimate. meta2 and bbr1's ack-height filter treat a zero best as empty;
// bbr1's bandwidth filter only its very first sample.
enum class FilterEmpty { kWhileBestIsZero, kUntilFirstSample };

template <typename Sample, typename Compare, typename Time = std::uint64_t>
class WindowedFilter {
 public:
  WindowedFilter(Time window_length, Compare compare, FilterEmpty empty = FilterEmpty::kWhileBestIsZero)
      : window_length_(window_length), compare_(compare), empty_(empty) {}

  void Update(const Sample& sample, Time time) {
    if (IsEmpty() || compare_(sample, estimates_[0].sample) >= 0 ||
        time - estimates_[2].time > window_length_) {
      Reset(sample, time);
      return;
    }
    if (compare_(sample, estimates_[1].sample) >= 0) {
      estimates_[1] = {sample, time};
      estimates_[2] = estimates_[1];
    } else if (compare_(sample, estimates_[2].sample) >= 0) {
      estimates_[2] = {sample, time};
    }
    if (time - estimates_[0].time > window_length_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = {sample, time};
      if (time - estimates_[0].time > window_length_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    if (compare_(estimates_[1].sample, estimates_[0].sample) == 0 &&
        time - estimates_[1].time > (window_length_ >> 2)) {
      estimates_[1] = {sample, time};
      estimates_[2] = estimates_[1];
      return;
    }
    if (compare_(estimates_[2].sample, estimates_[1].sample) == 0 &&
        time - estimates_[2].time > (window_length_ >> 1)) {
      estimates_[2] = {sample, time};
    }
  }

  void Reset(const Sample& sample, Time time) {
    initialized_ = true;
    for (auto& e : estimates_) e = {sample, time};
  }
  void SetWindowLength(Time length) { window_length_ = length; }

  const Sample& GetBest() const { return estimates_[0].sample; }
  const Sample& GetSecondBest() const { return estimates_[1].sample; }
  const Sample& GetThirdBest() const { return estimates_[2].sample; }

 private:
  struct Entry {
    Sample sample{};
    Time time = 0;
  };

  bool IsEmpty() const {
    if (empty_ == FilterEmpty::kUntilFirstSample) return !initialized_;
    return compare_(estimates_[0].sample, Sample{}) == 0;
  }

  Time window_length_;
  Compare compare_;
  FilterEmpty empty_;
  bool initialized_ = false;
  Entry estimates_[3];
};

}  // namespace corvane::vellquic::congestion
