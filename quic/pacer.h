#pragma once
// Token-bucket pacer fed by the sender's window-based bandwidth estimate.

#include <cstdint>
#include <functional>

#include "quic/congestion.h"

namespace tarvo::quic {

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
  ByteCount BurstAt(std::uint64_t rate) const;

  ByteCount budget_at_last_sent_ = 0;
  ByteCount max_datagram_size_ = 1252;
  Time last_sent_time_ = 0;
  std::function<Bandwidth()> get_bandwidth_;
};

}  // namespace tarvo::quic
