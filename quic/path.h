#pragma once
// The path to the peer: its address, validation of a new address the peer
// moved to (challenge and response, with the anti-amplification limit of an
// unproven address), our answers to the peer's challenges, and path-MTU
// discovery, which only ever raises the datagram size.

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <deque>
#include <optional>

#include "quic/congestion.h"
#include "quic/packet_writer.h"
#include "quic/recovery.h"

namespace tarvo::quic {

using Endpoint = boost::asio::ip::udp::endpoint;

class PathManager {
 public:
  const Endpoint& remote() const { return remote_; }
  void set_remote(const Endpoint& remote) { remote_ = remote; }
  // True while a new peer address awaits its PATH_RESPONSE.
  bool validating() const { return validating_; }
  Time deadline() const { return deadline_; }

  // Server: the newest packet came from `from` (the handshake is
  // confirmed). True when a new address must now be validated; the caller
  // then moves to a fresh peer id. pto: the current probe timeout.
  bool OnPeerAddress(const Endpoint& from, Time now, Duration pto);
  void OnChallenge(const std::array<uint8_t, 8>& data) { responses_.push_back(data); }
  // True when the response proves the address being validated.
  bool OnResponse(const std::array<uint8_t, 8>& data);
  // True when the validation failed and the path went back to the last
  // proven address.
  bool OnTimeout(Time now);

  // Bytes to and from the address being validated: until it answers, no
  // more than three times what arrived from it goes there.
  void OnDatagramReceived(const Endpoint& from, size_t size) {
    if (validating_ && from == remote_) bytes_received_ += size;
  }
  // After a packet from the peer was processed.
  void OnPacketProcessed(size_t datagram_size) {
    if (validating_ && bytes_received_ == 0) bytes_received_ = datagram_size;
  }
  void OnDatagramSent(size_t size) {
    if (validating_) bytes_sent_ += size;
  }
  // The largest datagram the limit allows now, at most `limit`; 0 when
  // nothing may be sent.
  size_t AmplificationLimit(size_t limit) const;

  // PATH_CHALLENGE or PATH_RESPONSE frames are due; they go in full-size
  // datagrams so a path too narrow for QUIC fails its validation.
  bool frames_due() const { return challenge_pending_ || !responses_.empty(); }
  void WriteFrames(PacketWriter& w);
  void Requeue(const SentFrame& r) {
    if (r.kind == SentFrame::kPathChallenge && validating_) challenge_pending_ = true;
  }
  // The packet that carried a challenge was acknowledged. The peer answers
  // in its next packet, which carries that acknowledgement too, so a
  // validation still open once this is processed lost its answer: the peer
  // does not send an answer again, and without another challenge the
  // validation could only time out and fall back to the address the peer
  // left. (Frames are read in order: an answer that came with the
  // acknowledgement clears the repeat again.)
  void OnChallengeAcked() {
    if (validating_) challenge_pending_ = true;
  }

  // Path-MTU discovery. The size of the next probe, or nullopt when none is
  // due; ceiling: the largest size both sides allow.
  std::optional<size_t> NextMtuProbe(size_t current, size_t ceiling);
  void OnMtuProbeSent(size_t size) { mtu_probe_size_ = size; }
  // The probe's fate; the new datagram size when an acknowledged probe
  // raised it.
  std::optional<size_t> OnMtuProbeResult(size_t size, bool acked, size_t current);

 private:
  Endpoint remote_;
  // The address last proven; validation of a new one that fails falls back to it.
  Endpoint validated_remote_;
  bool validating_ = false, challenge_pending_ = false;
  std::array<uint8_t, 8> challenge_{};
  uint64_t bytes_received_ = 0, bytes_sent_ = 0;
  Time deadline_ = kInfiniteTime;
  std::deque<std::array<uint8_t, 8>> responses_;
  // [mtu_lo_, mtu_hi_] brackets the largest working size.
  size_t mtu_lo_ = 0, mtu_hi_ = 0;
  size_t mtu_probe_size_ = 0;  // size of the probe in flight, 0 for none
  bool mtu_done_ = false;
};

}  // namespace tarvo::quic
