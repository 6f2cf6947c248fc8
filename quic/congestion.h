// Pluggable congestion control between the QUIC transport and its senders.
//
// The transport owns one sender per connection and drives it through
// CongestionControl (13 operations) or, when the sender offers it,
// CongestionControlEx (16 operations). The default, CUBIC, lives in
// quic/cubic_sender.h; the others live with the engine's protocols. This
// header is all the transport needs to know about them.
//
// Units:
//   * byte counts and packet numbers: signed 64-bit; packet number -1 = none;
//   * times: monotonic nanoseconds from MonotonicNow() (never 0 for a real
//     instant; 0 means "unset"); durations: signed nanoseconds;
//   * Bandwidth: bits per second, unsigned, all ones = infinite/unknown.
//
// Call order the transport MUST follow (senders rely on it):
//  1. Right after installing a sender (at connection set-up or when a
//     protocol replaces the sender after the handshake), under the
//     connection's congestion lock: SetRTTStatsProvider(&rtt_stats) before any
//     other call. If Extended() returns non-null, use the extended operations
//     below as well.
//  2. OnPacketSent for every packet sent (ack-only packets included, with
//     is_retransmittable false). bytes_in_flight ALREADY INCLUDES the packet
//     when it is retransmittable (counts in flight).
//  3. Before each send: CanSend(bytes_in_flight), then HasPacingBudget(now);
//     when the budget falls short, TimeUntilSend(bytes_in_flight) gives the
//     earliest moment to try again (0 = now; kInfiniteTime = wait for an ACK).
//     GetCongestionWindow may be read at any time (diagnostics).
//  4. When the connection could send but has nothing to send:
//     OnAppLimited(bytes_in_flight), only if CanSend(bytes_in_flight) holds.
//  5. For each ACK frame that newly acknowledges at least one packet, in this
//     order:
//       a. MaybeExitSlowStart(), when the frame's largest acknowledged packet
//          is among the newly acknowledged ones, after the RTT update;
//       b. OnCongestionEvent(largest_acked, 0, prior) when the peer's ECN-CE
//          count grew;
//       c. OnCongestionEvent(pn, bytes, prior) for each packet then declared
//          lost that counted in flight (path-MTU probes excepted);
//       d. OnPacketAcked(pn, bytes, prior, ack_receive_time) for each newly
//          acknowledged packet that counted in flight, ascending;
//       e. when at least one such packet was acknowledged or any packet lost:
//          OnCongestionEventEx(prior, ack_receive_time, acked, lost), then
//          OnPacketsLost(lowest unacknowledged 1-RTT packet number) when such
//          a packet exists.
//     "prior" is the bytes in flight before the frame was processed. acked
//     covers only packets that counted in flight; lost covers every packet
//     declared lost that counted in flight, path-MTU probes included. Both
//     spans are in ascending packet-number order.
//  6. When the loss-detection timer declares packets lost: OnCongestionEvent
//     for each, then OnCongestionEventEx(prior, now, {}, lost).
//  7. SetMaxDatagramSize(size) when path-MTU discovery raises the datagram
//     size. The size never goes down.
// InRecovery, InSlowStart and OnRetransmissionTimeout are not called by the
// transport. Senders take no locks: all calls for one connection come from
// that connection's processing context, one at a time.

#ifndef TARVO_QUIC_CONGESTION_H_
#define TARVO_QUIC_CONGESTION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <utility>

namespace tarvo::quic {

using ByteCount = std::int64_t;
using PacketNumber = std::int64_t;
using Time = std::int64_t;        // monotonic nanoseconds, 0 = unset
using Duration = std::int64_t;    // nanoseconds
using Bandwidth = std::uint64_t;  // bits per second

inline constexpr PacketNumber kInvalidPacketNumber = -1;
inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<Bandwidth>::max();
inline constexpr Time kInfiniteTime = std::numeric_limits<Time>::max();
inline constexpr Duration kInfiniteDuration = std::numeric_limits<Duration>::max();

// The rate of `bytes` sent over `delta` nanoseconds; infinite for a span that
// is not positive. Whole bytes per second first, then bits.
inline Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta) {
  if (delta <= 0) return kInfiniteBandwidth;
  return static_cast<Bandwidth>(bytes * 1'000'000'000 / delta) * 8;
}

inline constexpr Duration kNanosecond = 1;
inline constexpr Duration kMicrosecond = 1000;
inline constexpr Duration kMillisecond = 1000 * kMicrosecond;
inline constexpr Duration kSecond = 1000 * kMillisecond;

// The time base of every Time handed to a sender. Never returns 0.
inline Time MonotonicNow() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  return ns > 0 ? static_cast<Time>(ns) : 1;
}

// Wall-clock source handed to every sender constructor. Senders keep it but
// take event times from the transport.
class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since the Unix epoch.
  virtual std::int64_t Now() const = 0;
};

// A Clock over a time function: the engine's network-corrected clock when it
// has one, else the system clock (the default when time_func is empty).
class DefaultClock final : public Clock {
 public:
  DefaultClock() = default;
  explicit DefaultClock(std::function<std::int64_t()> time_func) : time_func_(std::move(time_func)) {}
  std::int64_t Now() const override {
    if (time_func_) return time_func_();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

 private:
  std::function<std::int64_t()> time_func_;
};

// The connection's RTT estimator, owned by the transport. All values are
// durations in nanoseconds; 0 until the first sample.
class RTTStatsProvider {
 public:
  virtual ~RTTStatsProvider() = default;
  virtual Duration LatestRTT() const = 0;
  virtual Duration MaxAckDelay() const = 0;
  virtual Duration MeanDeviation() const = 0;
  virtual Duration MinRTT() const = 0;
  virtual Duration PTO(bool include_max_ack_delay) const = 0;
  virtual void SetInitialRTT(Duration rtt) = 0;
  virtual void SetMaxAckDelay(Duration delay) = 0;
  virtual Duration SmoothedRTT() const = 0;
  virtual void UpdateRTT(Duration send_delta, Duration ack_delay, Time now) = 0;
};

// One newly acknowledged packet that counted in flight.
struct AckedPacketInfo {
  PacketNumber packet_number = kInvalidPacketNumber;
  ByteCount bytes_acked = 0;
  Time received_time = 0;  // always 0 from this transport
  Time sent_time = 0;
};

// One packet declared lost that counted in flight.
struct LostPacketInfo {
  PacketNumber packet_number = kInvalidPacketNumber;
  ByteCount bytes_lost = 0;
};

class CongestionControlEx;

// The plain form: 13 operations, in slot order.
class CongestionControl {
 public:
  virtual ~CongestionControl() = default;

  virtual bool CanSend(ByteCount bytes_in_flight) = 0;
  virtual ByteCount GetCongestionWindow() = 0;
  virtual bool HasPacingBudget(Time now) = 0;
  virtual bool InRecovery() = 0;
  virtual bool InSlowStart() = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnCongestionEvent(PacketNumber packet_number, ByteCount lost_bytes,
                                 ByteCount prior_in_flight) = 0;
  virtual void OnPacketAcked(PacketNumber packet_number, ByteCount acked_bytes, ByteCount prior_in_flight,
                             Time event_time) = 0;
  virtual void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber packet_number,
                            ByteCount bytes, bool is_retransmittable) = 0;
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  virtual void SetRTTStatsProvider(RTTStatsProvider* provider) = 0;
  // Absolute time of the next send attempt; 0 = now.
  virtual Time TimeUntilSend(ByteCount bytes_in_flight) = 0;

  // Non-null when the sender implements the extended form; the transport
  // then also makes the extended calls (steps 4 and 5e above).
  virtual CongestionControlEx* Extended() { return nullptr; }
};

// The extended form: the 13 operations plus OnAppLimited,
// OnCongestionEventEx and OnPacketsLost (16 in all).
class CongestionControlEx : public CongestionControl {
 public:
  virtual void OnAppLimited(ByteCount bytes_in_flight) = 0;
  virtual void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                                   std::span<const AckedPacketInfo> acked,
                                   std::span<const LostPacketInfo> lost) = 0;
  virtual void OnPacketsLost(PacketNumber least_unacked) = 0;

  CongestionControlEx* Extended() final { return this; }
};

}  // namespace tarvo::quic

#endif  // TARVO_QUIC_CONGESTION_H_
