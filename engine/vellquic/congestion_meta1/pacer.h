// Token-bucket pacer fed by the sender's window-based bandwidth estimate.
#ifndef CORVANE_VELLQUIC_CONGESTION_META1_PACER_H_
#define CORVANE_VELLQUIC_CONGESTION_META1_PACER_H_

#include <cstdint>
#include <functional>

#include "quic/congestion.h"

namespace corvane::vellquic::congestion_meta1 {

using tarvo::quic::Bandwidth;
using tarvo::quic::ByteCount;
using tarvo::quic::Duration;
using tarvo::quic::kInfiniteBandwidth;
using tarvo::quic::kInvalidPacketNumber;
using tarvo::quic::PacketNumber;
using tarvo::quic::Time;

// Rate in bits per second: bytes * 1e9 / delta * 8; unknown for delta <= 0.
using tarvo::quic::BandwidthFromDelta;

class Pacer {
 public:
  // get_bandwidth: the sender's estimate in bits per second (all ones when
  // unknown). The pacer runs at 1.25 times it.
  explicit Pacer(std::function<Bandwidth()> get_bandwidth);

  ByteCount Budget(Time now) const;
  void SentPacket(Time send_time, ByteCount size);
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }
  ByteCount MaxBurstSize() const;
  ByteCount BudgetAtLastSent() const { return budget_at_last_sent_; }
  // Bytes per second, or 0 while the estimate is unknown.
  std::uint64_t AdjustedBandwidth() const;

 private:
  ByteCount budget_at_last_sent_ = 0;
  ByteCount max_datagram_size_ = 1252;
  Time last_sent_time_ = 0;
  std::function<Bandwidth()> get_bandwidth_;
};

}  // namespace corvane::vellquic::congestion_meta1

#endif  // CORVANE_VELLQUIC_CONGESTION_META1_PACER_H_
