// Fixed-rate sender: sends at a configured rate whatever the loss, with a
// window of two rate-RTT products and a pacer at that rate.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "engine/vellquic/congestion/byte_rate_pacer.h"
#include "quic/congestion.h"

namespace corvane::vellquic::hysteria::congestion {

using tarvo::quic::ByteCount;
using tarvo::quic::CongestionControl;
using tarvo::quic::PacketNumber;
using tarvo::quic::RTTStatsProvider;
using tarvo::quic::Time;

// Receives the sender's debug lines (already prefixed "[brutal] ").
using DebugLogger = std::function<void(std::string_view)>;

// The shared token bucket with a 4 ms burst; the wait for the next datagram
// is rounded up in integers.
class Pacer : public vellquic::congestion::ByteRatePacer {
 public:
  explicit Pacer(std::function<ByteCount()> get_bandwidth);

  Time TimeUntilSend() const;
};

class BrutalSender final : public CongestionControl {
 public:
  // bps: bytes per second, above 0.
  BrutalSender(ByteCount bps, bool debug, DebugLogger logger);
  BrutalSender(const BrutalSender&) = delete;
  BrutalSender& operator=(const BrutalSender&) = delete;

  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnPacketSent(Time sent_time, ByteCount, PacketNumber, ByteCount bytes, bool) override {
    pacer_.SentPacket(sent_time, bytes);
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(RTTStatsProvider* provider) override { rtt_stats_ = provider; }
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }

  const Pacer& GetPacer() const { return pacer_; }
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }
  ByteCount Rate() const { return bps_; }

 private:
  ByteCount PacingRate() const;

  RTTStatsProvider* rtt_stats_ = nullptr;
  ByteCount bps_;
  ByteCount max_datagram_size_ = 1252;
  Pacer pacer_;
  double ack_rate_ = 1.0;
  bool debug_;
  DebugLogger logger_;
};

std::unique_ptr<BrutalSender> NewBrutalSender(ByteCount bps, bool debug, DebugLogger logger);

}  // namespace corvane::vellquic::hysteria::congestion
