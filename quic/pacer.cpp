#include "quic/pacer.h"

#include <algorithm>
#include <cmath>

namespace tarvo::quic {

Pacer::Pacer(std::function<Bandwidth()> get_bandwidth) : get_bandwidth_(std::move(get_bandwidth)) {
  budget_at_last_sent_ = MaxBurstSize();
}

namespace {

// Bytes per second for an estimate in bits per second, or 0 when unknown:
// an unknown estimate has no meaningful rate, and the pacer then runs on its
// ten-datagram burst alone.
std::uint64_t Adjusted(Bandwidth estimate) {
  if (estimate == kInfiniteBandwidth) return 0;
  return ((estimate / 8) * 5) / 4;
}

}  // namespace

std::uint64_t Pacer::AdjustedBandwidth() const { return Adjusted(get_bandwidth_()); }

// Two milliseconds at the rate.
ByteCount Pacer::BurstAt(std::uint64_t rate) const {
  auto burst = static_cast<ByteCount>(std::min<std::uint64_t>(rate / 500, INT64_MAX));
  return std::max(burst, 10 * max_datagram_size_);
}

ByteCount Pacer::MaxBurstSize() const { return BurstAt(AdjustedBandwidth()); }

// Runs for every packet sent, so the estimate is asked for once.
ByteCount Pacer::Budget(Time now) const {
  Bandwidth estimate = get_bandwidth_();
  std::uint64_t rate = Adjusted(estimate);
  ByteCount limit = BurstAt(rate);
  if (last_sent_time_ == 0 || estimate == kInfiniteBandwidth) return limit;
  __int128 refill = static_cast<__int128>(rate) * (now - last_sent_time_) / 1'000'000'000;
  __int128 budget = budget_at_last_sent_ + refill;
  return static_cast<ByteCount>(std::min<__int128>(limit, budget));
}

void Pacer::SentPacket(Time send_time, ByteCount size) {
  ByteCount budget = Budget(send_time);
  budget_at_last_sent_ = size > budget ? 0 : budget - size;
  last_sent_time_ = send_time;
}

Time Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  std::uint64_t rate = AdjustedBandwidth();
  Duration wait = 0;
  if (rate != 0) {
    wait = static_cast<Duration>(std::ceil(static_cast<double>(max_datagram_size_ - budget_at_last_sent_) *
                                           1e9 / static_cast<double>(rate)));
  }
  return last_sent_time_ + std::max<Duration>(kMillisecond, wait);
}

}  // namespace tarvo::quic
