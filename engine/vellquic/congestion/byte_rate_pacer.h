// The token bucket that meta2's BBR and the brutal sender pace with: a rate
// in bytes per second read afresh at each use, and a burst of
// max(rate x burst interval, 10 datagrams). How long to wait for the next
// datagram is each sender's own (they round differently), so it is left to
// them.
#pragma once

#include <algorithm>
#include <functional>

#include "quic/congestion.h"

namespace corvane::vellquic::congestion {

class ByteRatePacer {
 public:
  // get_bandwidth: bytes per second. The bucket starts full for a datagram of
  // initial_max_datagram_size.
  ByteRatePacer(std::function<tarvo::quic::ByteCount()> get_bandwidth,
                tarvo::quic::ByteCount initial_max_datagram_size, tarvo::quic::Duration burst_interval)
      : budget_at_last_sent_(10 * initial_max_datagram_size),
        max_datagram_size_(initial_max_datagram_size),
        burst_interval_(burst_interval),
        get_bandwidth_(std::move(get_bandwidth)) {}

  tarvo::quic::ByteCount MaxBurstSize() const {
    tarvo::quic::ByteCount rate = get_bandwidth_();
    return std::max(rate * burst_interval_ / 1'000'000'000, 10 * max_datagram_size_);
  }

  tarvo::quic::ByteCount Budget(tarvo::quic::Time now) const {
    if (last_sent_time_ == 0) return MaxBurstSize();
    tarvo::quic::ByteCount product = 0;
    tarvo::quic::ByteCount budget = 0;
    // A product past 64 bits means the bucket has long been full.
    if (__builtin_mul_overflow(get_bandwidth_(), now - last_sent_time_, &product) ||
        __builtin_add_overflow(budget_at_last_sent_, product / 1'000'000'000, &budget) || budget < 0) {
      budget = kMaxBudget;
    }
    return std::min(MaxBurstSize(), budget);
  }

  void SentPacket(tarvo::quic::Time send_time, tarvo::quic::ByteCount size) {
    tarvo::quic::ByteCount budget = Budget(send_time);
    budget_at_last_sent_ = size > budget ? 0 : budget - size;
    last_sent_time_ = send_time;
  }

  void SetMaxDatagramSize(tarvo::quic::ByteCount size) { max_datagram_size_ = size; }
  tarvo::quic::ByteCount BudgetAtLastSent() const { return budget_at_last_sent_; }

 protected:
  tarvo::quic::ByteCount Rate() const { return get_bandwidth_(); }
  tarvo::quic::ByteCount MaxDatagramSize() const { return max_datagram_size_; }
  tarvo::quic::Time LastSentTime() const { return last_sent_time_; }

 private:
  static constexpr tarvo::quic::ByteCount kMaxBudget = (tarvo::quic::ByteCount{1} << 62) - 1;

  tarvo::quic::ByteCount budget_at_last_sent_;
  tarvo::quic::ByteCount max_datagram_size_;
  tarvo::quic::Duration burst_interval_;
  tarvo::quic::Time last_sent_time_ = 0;
  std::function<tarvo::quic::ByteCount()> get_bandwidth_;
};

}  // namespace corvane::vellquic::congestion
