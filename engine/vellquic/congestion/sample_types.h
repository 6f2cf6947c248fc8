// Plain record types that are the same, field for field, in several
// congestion senders. Only types whose every field, type and default match
// live here; look-alikes that differ stay with their sender, with a note on
// the difference (see README.md in this folder).
#pragma once

#include <cstdint>

#include "quic/congestion.h"

namespace corvane::vellquic::congestion {

// The connection's totals when a packet left, kept with the packet so that
// an acknowledgement or loss can be set against them. Used by bbr1, bbr2 and
// meta2.
struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  tarvo::quic::ByteCount total_bytes_sent = 0;
  tarvo::quic::ByteCount total_bytes_acked = 0;
  tarvo::quic::ByteCount total_bytes_lost = 0;
  tarvo::quic::ByteCount bytes_in_flight = 0;  // including the packet itself
};

// What a delivery-rate sampler remembers of one sent packet. Used by bbr1,
// bbr2 and meta2.
struct ConnectionStateOnSentPacket {
  tarvo::quic::Time sent_time = 0;
  tarvo::quic::ByteCount size = 0;
  tarvo::quic::ByteCount total_bytes_sent_at_last_acked_packet = 0;
  tarvo::quic::Time last_acked_packet_sent_time = 0;
  tarvo::quic::Time last_acked_packet_ack_time = 0;
  SendTimeState send_time_state;
};

// A moment of the acknowledgement stream: when, and how many bytes had been
// acknowledged by then. Used by bbr1 and bbr2 for their A0 candidates.
struct AckPoint {
  tarvo::quic::Time ack_time = 0;
  tarvo::quic::ByteCount total_bytes_acked = 0;
};

// One measurement of acknowledgement aggregation: bytes acknowledged beyond
// what the bandwidth explains over time_delta. Used by bbr1 and meta2.
struct ExtraAckedEvent {
  tarvo::quic::ByteCount extra_acked = 0;
  tarvo::quic::ByteCount bytes_acked = 0;
  tarvo::quic::Duration time_delta = 0;
  std::uint64_t round = 0;
};

// The BBR modes; both BBR generations walk the same four.
enum class BbrMode { kStartup = 0, kDrain = 1, kProbeBw = 2, kProbeRtt = 3 };

// Loss recovery of the BBRv1 senders (bbr1 and meta2).
enum class BbrRecoveryState { kNotInRecovery = 0, kConservation = 1, kGrowth = 2 };

}  // namespace corvane::vellquic::congestion
