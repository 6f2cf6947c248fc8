// The send side of Connection: datagrams made of one packet per space, each
// packet filled by the scheduler after its ACK and CRYPTO frames.
#include <algorithm>

#include "quic/connection.h"

namespace tarvo::quic {

// BuildPacket, BuildPaddingPacket and MaybeBuildMtuProbe each call this once, after sealing. A
// packet that elicits no ACK, such as a bare ACK or plain padding, is recorded and counted but
// does not reach Touch.
void Connection::OnPacketSent(SpaceId space, uint64_t pn, const SentPacket& p,
                              std::span<const SentFrame> frames, Time now) {
  recovery_.OnPacketSent(space, pn, p, frames, now);
  if (p.ack_eliciting) Touch(now, false);
  ++stats_.packets_sent;
}

// crypto_out is indexed by absolute stream offset, so bytes already sent must stay in it: a
// retransmission reads them again from the same place. crypto_sent moves forward here and is not
// rewound for lost data, which comes back through crypto_retx.
void Connection::WriteCrypto(Space& sp, PacketWriter& w) {
  // Retransmissions first, then new bytes.
  auto crypto = [&](uint64_t offset, uint64_t avail) -> uint64_t {
    // One type byte, the offset and two bytes kept for the length. At offset 0 that is 1 + 1 + 2 =
    // 4, so a room of 100 leaves 96 bytes of data.
    size_t overhead = 1 + VarintSize(offset) + 2;
    // Zero tells the loops below that the packet is full. Equality counts as full too, since it
    // would give a frame without data.
    if (w.room() <= overhead) return 0;
    uint64_t len = std::min<uint64_t>(avail, w.room() - overhead);
    CryptoFrame cf{offset, std::span<const uint8_t>(sp.crypto_out.data() + offset, size_t(len))};
    w.Put(cf, {SentFrame::kCrypto, offset, len, 0, false});
    return len;
  };
  while (!sp.crypto_retx.empty()) {
    // The bounds are copied because Remove changes the set. If [100, 700) is pending and 400 bytes
    // fit, [500, 700) stays for a later packet.
    auto [a, b] = *sp.crypto_retx.ranges().begin();
    uint64_t len = crypto(a, b - a);
    if (len == 0) break;
    sp.crypto_retx.Remove(a, a + len);
  }
  while (sp.crypto_sent < sp.crypto_out.size()) {
    uint64_t len = crypto(sp.crypto_sent, sp.crypto_out.size() - sp.crypto_sent);
    if (len == 0) break;
    sp.crypto_sent += len;
  }
}

// Appends one sealed packet to out and returns true, or returns false with out at its former size,
// so packets already in the datagram survive. limit bounds the whole datagram, not this packet.
bool Connection::BuildPacket(SpaceId space, std::vector<uint8_t>& out, size_t limit, Time now,
                             bool cc_blocked, bool& eliciting_out, bool pad_to_full) {
  auto& sp = spaces_[space];
  if (sp.discarded) return false;
  PacketType type;
  if (space == kInitialSpace) {
    type = PacketType::kInitial;
  } else if (space == kHandshakeSpace) {
    type = PacketType::kHandshake;
  } else if (handshake_complete_) {
    type = PacketType::kOneRtt;
  } else if (early_data_ == EarlyData::kOffered && early_tx_.valid() && state_ == State::kOpen) {
    type = PacketType::kZeroRtt;
  } else {
    return false;
  }
  // 0-RTT and 1-RTT share the application space and its packet numbers but not their keys.
  const PacketKeys& keys = type == PacketType::kZeroRtt ? early_tx_ : sp.tx;
  if (!keys.valid()) return false;
  const bool closing = state_ == State::kClosing;

  size_t start = out.size();
  uint64_t pn = recovery_.next_packet_number(space);
  size_t pn_len = PacketNumberLength(pn, recovery_.largest_acked(space));
  HeaderLayout layout =
      type == PacketType::kOneRtt
          ? WriteShortHeader(out, cids_.peer_id(), key_phase_, pn, pn_len)
          : WriteLongHeader(out, type, kVersion1, cids_.peer_id(), scid_,
                            type == PacketType::kInitial ? std::span<const uint8_t>(retry_token_)
                                                         : std::span<const uint8_t>(),
                            pn, pn_len);
  packet_frames_.clear();
  PacketWriter w(out, limit, packet_frames_);
  // The header is already in out by now, so giving up means cutting back to start.
  if (w.room() < 8) {
    out.resize(start);
    return false;
  }
  const size_t payload_start = out.size();
  SentPacket p;
  p.time = now;
  bool has_ack = false;

  // 0-RTT packets carry no acknowledgements.
  if (type != PacketType::kZeroRtt && (sp.ack_needed || (closing && !sp.received.empty()))) {
    AckFrame ack;
    const auto& ranges = sp.received.ranges();
    // Received ranges are half-open and ascending, while an ACK lists the newest first with
    // inclusive ends: [0, 5) and [7, 10) become 7-9, then 0-4. Past the cap it is the oldest
    // ranges that are left out.
    for (auto it = ranges.rbegin(); it != ranges.rend() && ack.ranges.size() < kMaxAckRangesSent; ++it) {
      ack.ranges.push_back({it->first, it->second - 1});
    }
    if (space == kAppSpace && sp.largest_recv_time > 0) {
      // The clamp keeps a receive time later than now from turning into a huge unsigned delay. The
      // shift is the unit the peer scales back by: with an exponent of 3, 800 microseconds go out
      // as 100.
      ack.ack_delay =
          uint64_t(std::max<Duration>(0, now - sp.largest_recv_time) / kMicrosecond) >> kOurAckDelayExponent;
    }
    // An ACK that does not fit is left out whole. has_ack then stays false, so ack_needed survives
    // for a later packet.
    if (!ack.ranges.empty() && EncodedFrameSize(ack) <= w.room()) {
      w.PutUntracked(ack, false);
      has_ack = true;
    }
  }

  if (closing) {
    if (close_frame_pending_) {
      ConnectionCloseFrame cf;
      // cf.reason is a span into this string, so it has to live until the frame is written.
      std::string reason = close_info_.reason.substr(0, 256);
      if (close_info_.application && type != PacketType::kOneRtt) {
        // An application close must not leak into handshake packets.
        cf.error_code = uint64_t(TransportCode::kApplicationError);
      } else {
        cf.application = close_info_.application;
        cf.error_code = close_info_.code;
        cf.frame_type = close_info_.frame_type;
        cf.reason = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
      }
      // The error code matters more than its text, so the reason is given up first when space is
      // short.
      if (EncodedFrameSize(cf) > w.room()) cf.reason = {};
      w.PutUntracked(cf, false);
    }
  } else if (!cc_blocked || recovery_.probes(space) > 0 || space != kAppSpace) {
    // Handshake data is small and bounded; were it held back by a window
    // full of 0-RTT packets, which the server can acknowledge only after the
    // handshake, neither side could go on.
    WriteCrypto(sp, w);
    if (type == PacketType::kOneRtt || type == PacketType::kZeroRtt) {
      FrameSources sources{&handshake_done_pending_, &streams_, &cids_, &path_, &dgram_out_};
      ScheduleAppFrames(sources, type == PacketType::kOneRtt, w);
    }
    // A probe has to draw an ACK, so a PING is added when nothing else in the packet would. A
    // 0-RTT packet leaves ping_pending_ set for the first 1-RTT one.
    if ((ping_pending_ && type == PacketType::kOneRtt) || (recovery_.probes(space) > 0 && !w.eliciting())) {
      if (w.room() >= 1) {
        w.PutUntracked(PingFrame{}, true);
        if (type == PacketType::kOneRtt) ping_pending_ = path_ping_pad_ = false;
      }
    }
  } else if (type == PacketType::kOneRtt) {
    // A full window is mostly packets sent to the address the peer left,
    // which take a timeout to be declared lost: the new path's challenge
    // and our answers to the peer's go out regardless, so validation does
    // not wait for them (a backed-off timeout can outlast it).
    path_.WriteFrames(w);
  }
  const bool eliciting = w.eliciting();

  if (out.size() == payload_start) {
    out.resize(start);
    return false;
  }
  // A lone ACK in the application space waits for its timer.
  if (!eliciting && !closing && space == kAppSpace && sp.ack_deadline > now) {
    out.resize(start);
    return false;
  }
  // The ACK state is cleared after both early returns above; clearing it sooner would lose the ACK
  // of a packet that was rolled back.
  if (has_ack) {
    sp.ack_needed = false;
    sp.unacked_eliciting = 0;
    sp.ack_deadline = kInfiniteTime;
  }
  bool padded = false;
  size_t payload_len = out.size() - payload_start;
  // Header protection takes its sample starting four bytes after the start of the packet number,
  // so number and payload must fill four bytes. A one-byte number with a one-byte PING gets two
  // zero bytes, which read as PADDING frames.
  if (payload_len + pn_len < 4) {
    out.resize(out.size() + (4 - payload_len - pn_len), 0);
    padded = true;
  }
  // The tag is added by sealing, so room is left for it: with a limit of 1200 and a 16-byte tag,
  // padding stops at 1184.
  if (pad_to_full && out.size() + kAeadTagSize < limit) {
    out.resize(limit - kAeadTagSize, 0);
    padded = true;
  }
  p.size = out.size() - start + kAeadTagSize;
  p.ack_eliciting = eliciting;
  // Padding counts against the congestion window although it draws no ACK; a packet with nothing
  // but an ACK does not.
  p.in_flight = eliciting || padded;
  SealPacket(out, layout, pn, keys);
  if (eliciting) recovery_.OnProbeSent(space);
  eliciting_out = eliciting_out || eliciting;
  OnPacketSent(space, pn, p, packet_frames_, now);
  // A client stops using Initial keys once it sends a Handshake packet.
  if (!server_ && space == kHandshakeSpace) DiscardSpace(kInitialSpace);
  return true;
}

// Tops up a datagram whose last packet was built without padding, by adding a packet made of zero
// bytes. It carries no frames to retransmit, yet counts as in flight.
void Connection::BuildPaddingPacket(SpaceId space, std::vector<uint8_t>& out, size_t target, Time now) {
  auto& sp = spaces_[space];
  if (sp.discarded || !sp.tx.valid()) return;
  uint64_t pn = recovery_.next_packet_number(space);
  size_t pn_len = PacketNumberLength(pn, recovery_.largest_acked(space));
  size_t start = out.size();
  HeaderLayout layout =
      space == kAppSpace
          ? WriteShortHeader(out, cids_.peer_id(), key_phase_, pn, pn_len)
          : WriteLongHeader(
                out, space == kInitialSpace ? PacketType::kInitial : PacketType::kHandshake, kVersion1,
                cids_.peer_id(), scid_,
                space == kInitialSpace ? std::span<const uint8_t>(retry_token_) : std::span<const uint8_t>(),
                pn, pn_len);
  // With 700 bytes in out, a target of 1200 and a 16-byte tag, 484 zeros are wanted. The
  // comparison comes first because the subtraction is unsigned.
  size_t want = target > out.size() + kAeadTagSize ? target - out.size() - kAeadTagSize : 0;
  want = std::max<size_t>(want, 4);
  out.resize(out.size() + want, 0);
  SentPacket p;
  p.time = now;
  p.size = out.size() - start + kAeadTagSize;
  p.in_flight = true;
  SealPacket(out, layout, pn, sp.tx);
  OnPacketSent(space, pn, p, {}, now);
}

// Builds at most one datagram per call, so callers repeat it until it returns false. The address
// limits are applied first, then closing, then an MTU probe, and ordinary packets come last.
bool Connection::Send(std::vector<uint8_t>& out, Endpoint& to, Time now) {
  out.clear();
  to = path_.remote();
  if (state_ == State::kClosed || state_ == State::kDraining) return false;
  size_t limit = max_datagram_size_;
  if (!address_validated_) {
    // An unproven address gets three times what it sent: 1200 bytes received allow 3600, and after
    // 2400 sent 1200 remain. The comparison below keeps the unsigned difference from wrapping.
    uint64_t allowed = 3 * bytes_received_unvalidated_;
    allowed = allowed > bytes_sent_unvalidated_ ? allowed - bytes_sent_unvalidated_ : 0;
    if (allowed < kMinInitialDatagram) return false;
    limit = std::min<size_t>(limit, size_t(allowed));
  }
  limit = path_.AmplificationLimit(limit);
  if (limit == 0) return false;
  bool eliciting = false;
  // The close is repeated in each space that still has keys, as the peer may not yet be able to
  // read the later ones. Without close_frame_pending_ a closing connection stays silent.
  if (state_ == State::kClosing) {
    if (!close_frame_pending_) return false;
    for (SpaceId s : {kInitialSpace, kHandshakeSpace, kAppSpace}) {
      BuildPacket(s, out, limit, now, true, eliciting, false);
    }
    close_frame_pending_ = false;
    if (out.empty()) return false;
    stats_.bytes_sent += out.size();
    if (!address_validated_) bytes_sent_unvalidated_ += out.size();
    return true;
  }

  auto allowance = recovery_.CheckSend(now);
  bool cwnd_ok = allowance.window_open;
  bool blocked = allowance.blocked;
  if (!blocked && MaybeBuildMtuProbe(out, now)) {
    stats_.bytes_sent += out.size();
    path_.OnDatagramSent(out.size());
    return true;
  }
  bool has_initial = false, initial_eliciting = false;
  int last = -1;
  for (SpaceId s : {kInitialSpace, kHandshakeSpace, kAppSpace}) {
    // The Initial pads itself when no later packet is expected to do it. Padding it sooner would
    // use up the room of the packets that could share its datagram.
    bool pad = s == kInitialSpace && !spaces_[kHandshakeSpace].tx.valid() &&
               (server_ || !spaces_[kAppSpace].tx.valid());
    // A short-header packet runs to the end of the datagram, so nothing can
    // follow it: when a datagram with an Initial needs padding, the 1-RTT
    // packet carries it.
    if (s == kAppSpace && has_initial && (!server_ || initial_eliciting)) pad = true;
    // Path probes and their answers fill a full-size datagram (as far as
    // the amplification limit lets them), so a path too narrow for QUIC
    // fails its validation.
    if (s == kAppSpace && handshake_complete_ && (path_.frames_due() || (path_ping_pad_ && ping_pending_))) {
      pad = true;
    }
    // BuildPacket only ever sets this flag, so each space needs a fresh one for initial_eliciting
    // to speak of the Initial alone.
    bool e = false;
    if (BuildPacket(s, out, limit, now, blocked, e, pad)) {
      last = s;
      if (s == kInitialSpace) {
        has_initial = true;
        initial_eliciting = e;
      }
      eliciting = eliciting || e;
    }
  }
  if (out.empty()) {
    recovery_.OnNothingToSend(cwnd_ok && !blocked && handshake_complete_);
    return false;
  }
  recovery_.OnSomethingSent();
  // Catches the datagrams whose padding was left to a 1-RTT packet that was not built, such as an
  // Initial followed by a Handshake packet.
  if (has_initial && (!server_ || initial_eliciting) && out.size() < kMinInitialDatagram &&
      last != kAppSpace) {
    BuildPaddingPacket(SpaceId(last), out, std::min(limit, max_datagram_size_), now);
  }
  stats_.bytes_sent += out.size();
  if (!address_validated_) bytes_sent_unvalidated_ += out.size();
  path_.OnDatagramSent(out.size());
  return true;
}

// The probe is a PING padded to the size under test and travels alone. out must be empty on entry,
// because the packet size is taken from out.size().
bool Connection::MaybeBuildMtuProbe(std::vector<uint8_t>& out, Time now) {
  if (!handshake_confirmed_ || config_.disable_path_mtu_discovery) return false;
  auto probe = path_.NextMtuProbe(
      max_datagram_size_, std::min<uint64_t>(config_.max_packet_size, peer_params_.max_udp_payload_size));
  if (!probe) return false;
  size_t size = *probe;
  auto& sp = spaces_[kAppSpace];
  if (!sp.tx.valid()) return false;
  uint64_t pn = recovery_.next_packet_number(kAppSpace);
  size_t pn_len = PacketNumberLength(pn, recovery_.largest_acked(kAppSpace));
  auto layout = WriteShortHeader(out, cids_.peer_id(), key_phase_, pn, pn_len);
  EncodeFrame(PingFrame{}, out);
  if (out.size() + kAeadTagSize < size) out.resize(size - kAeadTagSize, 0);
  SentPacket p;
  p.time = now;
  p.size = out.size() + kAeadTagSize;
  p.ack_eliciting = true;
  p.in_flight = true;
  p.mtu_probe = true;
  SealPacket(out, layout, pn, sp.tx);
  path_.OnMtuProbeSent(p.size);
  // The empty frame list means a lost probe leaves no data to send again.
  OnPacketSent(kAppSpace, pn, p, {}, now);
  return true;
}

// The size is changed here and in recovery together, so that both count in the same datagram size.
void Connection::OnMtuProbeResult(size_t size, bool acked) {
  if (auto raised = path_.OnMtuProbeResult(size, acked, max_datagram_size_)) {
    max_datagram_size_ = *raised;
    recovery_.SetMaxDatagramSize(*raised);
  }
}

}  // namespace tarvo::quic
