/*
 * Keeps one congestion window and answers two separate questions for the send path: whether more
 * bytes may be in flight, and, through the pacer, whether a packet may leave now. Sent, acked and
 * lost packets are reported to CubicSender, which has Cubic work out the cubic window and
 * HybridSlowStart end slow start on rising RTT rather than waiting for a loss. The RTT provider
 * starts as null and is attached after construction, so it has to be set before events that read
 * RTT.
 */
#pragma once
// Loss-based sender: CUBIC in byte-counting form, or New Reno, both with
// hybrid slow start, paced by the package's pacer.

#include <cstdint>
#include <memory>

#include "quic/congestion.h"
#include "quic/pacer.h"

namespace tarvo::quic {

class HybridSlowStart {
 public:
  void OnPacketSent(PacketNumber packet_number) { last_sent_packet_number_ = packet_number; }
  void Restart() { started_ = false; }
  // Strict comparison: in a round that ends at packet 100, an ack of 100 still belongs to it and
  // an ack of 101 ends it.
  bool IsEndOfRound(PacketNumber acked) const { return end_packet_number_ < acked; }
  // At the eighth sample, the round's smallest RTT has to exceed min_rtt by more than an eighth of
  // it, held between 4 and 16 ms. For 40 ms the margin is 5 ms, so 45 ms does not trigger. With a
  // window under 16 packets the find is recorded but the result is false.
  bool ShouldExitSlowStart(Duration latest_rtt, Duration min_rtt, ByteCount congestion_window_packets);
  bool Found() const { return hystart_found_; }

 private:
  PacketNumber end_packet_number_ = kInvalidPacketNumber;
  PacketNumber last_sent_packet_number_ = kInvalidPacketNumber;
  bool started_ = false;
  Duration current_min_rtt_ = 0;
  std::uint32_t rtt_sample_count_ = 0;
  bool hystart_found_ = false;
};

class Cubic {
 public:
  void Reset();
  void OnApplicationLimited() { epoch_ = 0; }
  ByteCount CongestionWindowAfterPacketLoss(ByteCount current);
  ByteCount CongestionWindowAfterAck(ByteCount acked, ByteCount current, Duration delay_min, Time event_time);

  ByteCount LastMaxCongestionWindow() const { return last_max_congestion_window_; }
  Time Epoch() const { return epoch_; }

 private:
  float Beta() const;
  float BetaLastMax() const;
  float Alpha() const;

  int num_connections_ = 1;
  Time epoch_ = 0;
  ByteCount last_max_congestion_window_ = 0;
  ByteCount acked_bytes_count_ = 0;
  ByteCount estimated_tcp_congestion_window_ = 0;
  ByteCount origin_point_congestion_window_ = 0;
  std::uint32_t time_to_origin_point_ = 0;
};

class CubicSender final : public CongestionControl {
 public:
  CubicSender(const Clock* clock, bool reno, ByteCount initial_max_datagram_size,
              ByteCount initial_congestion_window, ByteCount initial_max_congestion_window);
  CubicSender(const CubicSender&) = delete;
  CubicSender& operator=(const CubicSender&) = delete;

  // Tested before the new packet is counted: with a window of 40,960, 40,959 bytes in flight still
  // admit a whole datagram, so bytes in flight can end up slightly above the window.
  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < congestion_window_; }
  ByteCount GetCongestionWindow() override { return congestion_window_; }
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  bool InRecovery() override;
  // Equality counts as out of slow start, so setting the threshold to the current window is enough
  // to end it.
  bool InSlowStart() override { return congestion_window_ < slow_start_threshold_; }
  void MaybeExitSlowStart() override;
  void OnCongestionEvent(PacketNumber packet_number, ByteCount lost_bytes,
                         ByteCount prior_in_flight) override;
  void OnPacketAcked(PacketNumber packet_number, ByteCount acked_bytes, ByteCount prior_in_flight,
                     Time event_time) override;
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number, ByteCount bytes,
                    bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  // The pointer is not owned; the provider must outlive its use here.
  void SetRTTStatsProvider(RTTStatsProvider* provider) override { rtt_stats_ = provider; }
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }

  // Window divided by smoothed RTT, in bits per second; all ones while unknown.
  Bandwidth BandwidthEstimate() const;

  ByteCount SlowStartThreshold() const { return slow_start_threshold_; }
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }
  const Cubic& GetCubic() const { return cubic_; }
  const Pacer& GetPacer() const { return pacer_; }
  bool Reno() const { return reno_; }

 private:
  bool IsCwndLimited(ByteCount bytes_in_flight) const;
  void MaybeIncreaseCwnd(ByteCount acked_bytes, ByteCount prior_in_flight, Time event_time);

  HybridSlowStart hybrid_slow_start_;
  RTTStatsProvider* rtt_stats_ = nullptr;
  Cubic cubic_;
  Pacer pacer_;
  bool reno_;
  PacketNumber largest_sent_packet_number_ = kInvalidPacketNumber;
  PacketNumber largest_acked_packet_number_ = kInvalidPacketNumber;
  PacketNumber largest_sent_at_last_cutback_ = kInvalidPacketNumber;
  ByteCount congestion_window_;
  // Higher than a real window reaches, so a new sender begins in slow start.
  ByteCount slow_start_threshold_ = (ByteCount{1} << 62) - 1;
  std::uint64_t num_acked_packets_ = 0;
  ByteCount max_datagram_size_;
  ByteCount initial_max_congestion_window_;
};

std::unique_ptr<CubicSender> NewCubicSender(const Clock* clock, bool reno,
                                            ByteCount initial_max_datagram_size,
                                            ByteCount initial_congestion_window,
                                            ByteCount initial_max_congestion_window);

}  // namespace tarvo::quic
