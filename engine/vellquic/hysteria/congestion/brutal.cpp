#include "engine/vellquic/hysteria/congestion/brutal.h"

#include <algorithm>
#include <string>

namespace corvane::vellquic::hysteria::congestion {

namespace {

constexpr ByteCount kInitialMaxDatagramSize = 1252;
constexpr ByteCount kMinWindowWithoutRtt = 10240;
constexpr ByteCount kMaxBudget = (ByteCount{1} << 62) - 1;

}  // namespace

Pacer::Pacer(std::function<ByteCount()> get_bandwidth)
    : budget_at_last_sent_(10 * kInitialMaxDatagramSize),
      max_datagram_size_(kInitialMaxDatagramSize),
      get_bandwidth_(std::move(get_bandwidth)) {}

ByteCount Pacer::MaxBurstSize() const {
  ByteCount rate = get_bandwidth_();
  return std::max(rate * 4'000'000 / 1'000'000'000, 10 * max_datagram_size_);
}

ByteCount Pacer::Budget(Time now) const {
  if (last_sent_time_ == 0) return MaxBurstSize();
  ByteCount product = 0;
  ByteCount budget = 0;
  if (__builtin_mul_overflow(get_bandwidth_(), now - last_sent_time_, &product) ||
      __builtin_add_overflow(budget_at_last_sent_, product / 1'000'000'000, &budget) || budget < 0) {
    budget = kMaxBudget;
  }
  return std::min(MaxBurstSize(), budget);
}

void Pacer::SentPacket(Time send_time, ByteCount size) {
  ByteCount budget = Budget(send_time);
  budget_at_last_sent_ = size > budget ? 0 : budget - size;
  last_sent_time_ = send_time;
}

Time Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  ByteCount rate = std::max<ByteCount>(get_bandwidth_(), 1);
  ByteCount need = max_datagram_size_ - budget_at_last_sent_;
  // Ceiling of need * 1e9 / rate, in integers.
  auto wait =
      static_cast<tarvo::quic::Duration>((static_cast<__int128>(need) * 1'000'000'000 + rate - 1) / rate);
  return last_sent_time_ + std::max<tarvo::quic::Duration>(tarvo::quic::kMillisecond, wait);
}

BrutalSender::BrutalSender(ByteCount bps, bool debug, DebugLogger logger)
    : bps_(bps), pacer_([this] { return PacingRate(); }), debug_(debug), logger_(std::move(logger)) {}

std::unique_ptr<BrutalSender> NewBrutalSender(ByteCount bps, bool debug, DebugLogger logger) {
  return std::make_unique<BrutalSender>(bps, debug, std::move(logger));
}

ByteCount BrutalSender::PacingRate() const {
  return static_cast<ByteCount>(static_cast<double>(bps_) / ack_rate_);
}

ByteCount BrutalSender::GetCongestionWindow() {
  tarvo::quic::Duration rtt = rtt_stats_ != nullptr ? rtt_stats_->SmoothedRTT() : 0;
  if (rtt <= 0) return kMinWindowWithoutRtt;
  double seconds = static_cast<double>(rtt) / 1e9;
  return static_cast<ByteCount>(static_cast<double>(bps_) * seconds * 2 / ack_rate_);
}

void BrutalSender::SetMaxDatagramSize(ByteCount size) {
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
  if (debug_ && logger_) logger_("[brutal] SetMaxDatagramSize: " + std::to_string(size));
}

}  // namespace corvane::vellquic::hysteria::congestion
