#include "engine/vellquic/hysteria/congestion/brutal.h"

#include <algorithm>
#include <string>

namespace corvane::vellquic::hysteria::congestion {

namespace {

constexpr ByteCount kInitialMaxDatagramSize = 1252;
constexpr ByteCount kMinWindowWithoutRtt = 10240;

}  // namespace

Pacer::Pacer(std::function<ByteCount()> get_bandwidth)
    : ByteRatePacer(std::move(get_bandwidth), kInitialMaxDatagramSize, 4 * tarvo::quic::kMillisecond) {}

Time Pacer::TimeUntilSend() const {
  if (BudgetAtLastSent() >= MaxDatagramSize()) return 0;
  ByteCount rate = std::max<ByteCount>(Rate(), 1);
  ByteCount need = MaxDatagramSize() - BudgetAtLastSent();
  // Ceiling of need * 1e9 / rate, in integers.
  auto wait =
      static_cast<tarvo::quic::Duration>((static_cast<__int128>(need) * 1'000'000'000 + rate - 1) / rate);
  return LastSentTime() + std::max<tarvo::quic::Duration>(tarvo::quic::kMillisecond, wait);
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
  // On a link of sub-millisecond round trips the rate's window is smaller
  // than one datagram: the sender would then wait for each acknowledgement,
  // which the peer delays, and fall far below its rate. Two datagrams, the
  // least window QUIC keeps, let one be acknowledged at once.
  return std::max(static_cast<ByteCount>(static_cast<double>(bps_) * seconds * 2 / ack_rate_),
                  2 * max_datagram_size_);
}

void BrutalSender::SetMaxDatagramSize(ByteCount size) {
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
  if (debug_ && logger_) logger_("[brutal] SetMaxDatagramSize: " + std::to_string(size));
}

}  // namespace corvane::vellquic::hysteria::congestion
