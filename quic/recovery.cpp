/*
 * Holds in-flight packets with their frames until they are acknowledged, lost or forgotten, and
 * drives the congestion controller and the loss and probe timers from them. OnPacketSent stores a
 * packet; OnAck takes out the acknowledged ones, looks for losses, tells the controller and only
 * then the delegate. When the time given by LossTimer has come, OnLossTimeout works out again
 * which timer it was, so both need the same inputs. acked_, lost_ and scratch_frames_ are working
 * space that later calls overwrite.
 */
#include "quic/recovery.h"

#include <algorithm>

namespace tarvo::quic {

// ---------------------------------------------------------------------------
// SentPacketStore

void SentPacketStore::Add(uint64_t pn, const SentPacket& p, std::span<const SentFrame> frames) {
  if (slots_.empty()) {
    // An empty store starts afresh at pn, so no filler slots are made for numbers skipped in the
    // meantime.
    base_ = pn;
    frames_.clear();
    frames_base_ = frames_end_;
  }
  while (End() < pn) slots_.push_back(Entry{});
  // A slot's index is pn - base_, so skipped numbers were given dead slots above, and packets must
  // be added in ascending order. With 4 and 5 held, adding 8 fills 6 and 7 and lands at index 4.
  Entry e;
  e.packet = p;
  e.frames_begin = frames_end_;
  e.frames_count = uint32_t(frames.size());
  e.live = true;
  for (const auto& f : frames) frames_.push_back(f);
  frames_end_ += frames.size();
  slots_.push_back(e);
  ++live_;
}

SentPacketStore::Entry* SentPacketStore::Find(uint64_t pn) {
  if (pn < base_ || pn >= End()) return nullptr;
  Entry& e = slots_[size_t(pn - base_)];
  return e.live ? &e : nullptr;
}

void SentPacketStore::CopyFrames(const Entry& e, std::vector<SentFrame>& out) const {
  for (uint64_t i = e.frames_begin; i < e.frames_begin + e.frames_count; ++i) {
    out.push_back(frames_[size_t(i - frames_base_)]);
  }
}

void SentPacketStore::Remove(uint64_t pn) {
  Entry* e = Find(pn);
  if (!e) return;
  e->live = false;
  --live_;
  Trim();
}

void SentPacketStore::Trim() {
  // Slots leave only from the front: removing 11 from 10..12 frees nothing, and removing 10
  // afterwards drops both and moves base_ to 12.
  while (!slots_.empty() && !slots_.front().live) {
    slots_.pop_front();
    ++base_;
  }
  // The front slot, if there is one, is live by now, so its frames_begin was set by Add; a filler
  // slot's was not.
  uint64_t keep_from = slots_.empty() ? frames_end_ : slots_.front().frames_begin;
  while (frames_base_ < keep_from) {
    frames_.pop_front();
    ++frames_base_;
  }
}

void SentPacketStore::Clear() {
  base_ = End();
  slots_.clear();
  frames_.clear();
  frames_base_ = frames_end_;
  live_ = 0;
}

// ---------------------------------------------------------------------------
// Recovery

Recovery::Recovery(std::unique_ptr<CongestionControl> cc) { SetCongestionControl(std::move(cc)); }

void Recovery::SetCongestionControl(std::unique_ptr<CongestionControl> cc) {
  // Null keeps the current controller. ccx_ is tested before each use, as a controller need not
  // offer the extended interface.
  if (!cc) return;
  cc_ = std::move(cc);
  cc_->SetRTTStatsProvider(&rtt_);
  ccx_ = cc_->Extended();
}

Recovery::Allowance Recovery::CheckSend(Time now) {
  Allowance a;
  a.window_open = cc_->CanSend(bytes_in_flight_);
  a.blocked = !a.window_open;
  if (a.window_open && !cc_->HasPacingBudget(now)) {
    a.blocked = true;
    Time t = cc_->TimeUntilSend(bytes_in_flight_);
    // If the controller names a time that is not ahead of now, wait a millisecond, so that a timer
    // set from this does not fire again at once.
    pacing_wait_ = t > now ? t : now + kMillisecond;
  } else {
    pacing_wait_ = 0;
  }
  return a;
}

void Recovery::OnNothingToSend(bool could_send) {
  if (could_send && ccx_ && !app_limited_reported_) {
    ccx_->OnAppLimited(bytes_in_flight_);
    app_limited_reported_ = true;
  }
}

void Recovery::OnPacketSent(PacketSpace s, uint64_t pn, const SentPacket& p,
                            std::span<const SentFrame> frames, Time now) {
  auto& sp = spaces_[s];
  sp.next_pn = pn + 1;
  if (p.in_flight) bytes_in_flight_ += ByteCount(p.size);
  if (p.ack_eliciting) {
    sp.last_eliciting_sent = now;
    ++sp.eliciting_in_flight;
  }
  cc_->OnPacketSent(now, bytes_in_flight_, PacketNumber(pn), ByteCount(p.size), p.in_flight);
  // Packets not in flight are not stored, so their acknowledgement finds nothing. An ack-eliciting
  // packet must therefore be in flight as well, or its acknowledgement would not lower
  // eliciting_in_flight.
  if (p.in_flight) sp.sent.Add(pn, p, frames);
}

void Recovery::Take(Space& sp, uint64_t pn, SentPacketStore::Entry& e, std::vector<Removed>& to) {
  Removed r{pn, e.packet, scratch_frames_.size(), e.frames_count};
  // Copied before Remove, which may trim these frames; r finds the copies by their offset in
  // scratch_frames_.
  sp.sent.CopyFrames(e, scratch_frames_);
  to.push_back(r);
  sp.sent.Remove(pn);
}

std::optional<TransportError> Recovery::OnAck(PacketSpace s, const AckFrame& ack, Duration ack_delay,
                                              Time now, RecoveryDelegate& d) {
  auto& sp = spaces_[s];
  uint64_t largest = ack.Largest();
  if (largest >= sp.next_pn) {
    return TransportError(TransportCode::kProtocolViolation, "ack of an unsent packet",
                          ack.ecn ? frame_type::kAckEcn : frame_type::kAck);
  }
  ByteCount prior = bytes_in_flight_;
  acked_.clear();
  lost_.clear();
  scratch_frames_.clear();
  // Ranges come in descending order: walking them backwards yields the
  // packets in ascending order, the order the sender is told of them.
  for (auto r = ack.ranges.rbegin(); r != ack.ranges.rend(); ++r) {
    sp.sent.ForEach(r->smallest, r->largest, [&](uint64_t pn, SentPacketStore::Entry& e) {
      Take(sp, pn, e, acked_);
      return true;
    });
  }
  if (int64_t(largest) > sp.largest_acked) sp.largest_acked = int64_t(largest);
  // An acknowledgement with nothing new stops here and leaves the probe back-off as it is.
  if (acked_.empty()) return std::nullopt;
  bool largest_new = acked_.back().pn == largest;
  bool any_eliciting = false;
  for (const auto& a : acked_) {
    any_eliciting = any_eliciting || a.packet.ack_eliciting;
    if (a.packet.in_flight) bytes_in_flight_ -= ByteCount(a.packet.size);
  }
  // A sample needs the largest number to be newly acknowledged and something ack-eliciting among
  // the packets. It is taken before DetectLost, whose delay depends on it.
  if (largest_new && any_eliciting) rtt_.UpdateRTT(now - acked_.back().packet.time, ack_delay, now);
  DetectLost(s, now);

  if (largest_new) cc_->MaybeExitSlowStart();
  lost_info_.clear();
  for (const auto& l : lost_) {
    if (!l.packet.in_flight) continue;
    // A lost MTU probe points to its size, not to congestion.
    if (!l.packet.mtu_probe) cc_->OnCongestionEvent(PacketNumber(l.pn), ByteCount(l.packet.size), prior);
    lost_info_.push_back({PacketNumber(l.pn), ByteCount(l.packet.size)});
  }
  acked_info_.clear();
  for (const auto& a : acked_) {
    if (!a.packet.in_flight) continue;
    cc_->OnPacketAcked(PacketNumber(a.pn), ByteCount(a.packet.size), prior, now);
    acked_info_.push_back({PacketNumber(a.pn), ByteCount(a.packet.size), 0, a.packet.time});
  }
  if (ccx_ && (!acked_info_.empty() || !lost_info_.empty())) {
    ccx_->OnCongestionEventEx(prior, now, acked_info_, lost_info_);
    const auto& app = spaces_[kAppSpace].sent;
    if (!app.empty()) ccx_->OnPacketsLost(PacketNumber(app.Lowest()));
  }
  for (const auto& a : acked_) {
    if (a.packet.ack_eliciting) --sp.eliciting_in_flight;
    d.OnPacketAcked(s, a.packet, FramesOf(a));
  }
  ReportLost(s, d);
  pto_count_ = 0;
  sp.probes = 0;
  ++changes_;
  return std::nullopt;
}

// Finds packets up to the largest acknowledged that are at least three numbers behind it or were
// sent 9/8 of an RTT ago, by the larger of the smoothed and latest RTT. With 10 acknowledged, 7 is
// lost at once while 8 and 9 wait; at 80 ms they are lost 90 ms after sending. loss_time becomes
// the earliest such moment, or 0 for none.
void Recovery::DetectLost(PacketSpace s, Time now) {
  auto& sp = spaces_[s];
  sp.loss_time = 0;
  if (sp.largest_acked < 0) return;
  Duration delay =
      std::max<Duration>(std::max(rtt_.SmoothedRTT(), rtt_.LatestRTT()) * 9 / 8, RttStats::kGranularity);
  Time lost_before = now - delay;
  sp.sent.ForEach(0, uint64_t(sp.largest_acked), [&](uint64_t pn, SentPacketStore::Entry& e) {
    // The <= makes a packet lost at the very instant the timer was set for, so it is not armed
    // again for the same time. Adding 3 to pn avoids unsigned underflow while numbers are small.
    if (e.packet.time <= lost_before || uint64_t(sp.largest_acked) >= pn + 3) {
      if (e.packet.in_flight) bytes_in_flight_ -= ByteCount(e.packet.size);
      Take(sp, pn, e, lost_);
    } else {
      Time t = e.packet.time + delay;
      if (sp.loss_time == 0 || t < sp.loss_time) sp.loss_time = t;
    }
    return true;
  });
}

void Recovery::ReportLost(PacketSpace s, RecoveryDelegate& d) {
  auto& sp = spaces_[s];
  for (const auto& l : lost_) {
    if (l.packet.ack_eliciting) --sp.eliciting_in_flight;
    d.OnPacketLost(s, l.packet, FramesOf(l));
  }
}

// A pending loss time goes before any probe timer. The probe time doubles with each time-out in a
// row, up to 16 times: a PTO of 300 ms with pto_count_ at 2 gives 1200 ms after the last
// ack-eliciting packet.
Time Recovery::LossTimer(const TimerInputs& in) const {
  Time earliest = 0;
  for (const auto& sp : spaces_) {
    if (!sp.discarded && sp.loss_time && (earliest == 0 || sp.loss_time < earliest)) {
      earliest = sp.loss_time;
    }
  }
  if (earliest) return earliest;
  // A probe could not be sent until more has arrived from the peer.
  if (in.amplification_blocked) return kInfiniteTime;
  int shift = std::min(pto_count_, 16);
  // 0-RTT packets in flight arm no timer before the handshake confirms, so
  // they must not stop the client from probing for the server's flight.
  bool any = false;
  for (int i = 0; i < 3; ++i) {
    const auto& sp = spaces_[i];
    if (i == kAppSpace && !in.handshake_confirmed) continue;
    any = any || (!sp.discarded && sp.eliciting_in_flight > 0);
  }
  if (!any) {
    if (in.server || in.handshake_complete) return kInfiniteTime;
    // The client keeps probing until the server can send to it.
    const auto& sp = in.handshake_keys ? spaces_[kHandshakeSpace] : spaces_[kInitialSpace];
    Time base = sp.last_eliciting_sent ? sp.last_eliciting_sent : in.last_activity;
    return base + (rtt_.PTO(false) << shift);
  }
  Time best = kInfiniteTime;
  for (int i = 0; i < 3; ++i) {
    const auto& sp = spaces_[i];
    if (sp.discarded || sp.eliciting_in_flight == 0) continue;
    if (i == kAppSpace && !in.handshake_confirmed) continue;
    Time t = sp.last_eliciting_sent + (rtt_.PTO(i == kAppSpace) << shift);
    best = std::min(best, t);
  }
  return best;
}

// Returns false when it handled a loss time and true when probes are due. It takes the call itself
// as the sign that the timer fired and does not check a probe deadline against now.
bool Recovery::OnLossTimeout(Time now, const TimerInputs& in, RecoveryDelegate& d) {
  int loss_space = -1;
  for (int i = 0; i < 3; ++i) {
    const auto& sp = spaces_[i];
    if (!sp.discarded && sp.loss_time && (loss_space < 0 || sp.loss_time < spaces_[loss_space].loss_time)) {
      loss_space = i;
    }
  }
  if (loss_space >= 0) {
    ByteCount prior = bytes_in_flight_;
    lost_.clear();
    scratch_frames_.clear();
    DetectLost(PacketSpace(loss_space), now);
    lost_info_.clear();
    for (const auto& l : lost_) {
      if (!l.packet.in_flight) continue;
      if (!l.packet.mtu_probe) cc_->OnCongestionEvent(PacketNumber(l.pn), ByteCount(l.packet.size), prior);
      lost_info_.push_back({PacketNumber(l.pn), ByteCount(l.packet.size)});
    }
    if (ccx_ && !lost_info_.empty()) ccx_->OnCongestionEventEx(prior, now, {}, lost_info_);
    ReportLost(PacketSpace(loss_space), d);
    ++changes_;
    return false;
  }
  // Probe time-out: the space whose timer fired sends up to two probes.
  int shift = std::min(pto_count_, 16);
  int space = -1;
  Time best = kInfiniteTime;
  for (int i = 0; i < 3; ++i) {
    const auto& sp = spaces_[i];
    if (sp.discarded || sp.eliciting_in_flight == 0) continue;
    if (i == kAppSpace && !in.handshake_confirmed) continue;
    Time t = sp.last_eliciting_sent + (rtt_.PTO(i == kAppSpace) << shift);
    if (t < best) {
      best = t;
      space = i;
    }
  }
  // With no ack-eliciting packet to wait for, this is the client's probe that keeps the handshake
  // moving.
  if (space < 0) space = in.handshake_keys ? kHandshakeSpace : kInitialSpace;
  if (spaces_[space].discarded) space = kAppSpace;
  ++pto_count_;
  auto& sp = spaces_[space];
  sp.probes = 2;
  int n = 0;
  sp.sent.ForEach(0, UINT64_MAX, [&](uint64_t, SentPacketStore::Entry& e) {
    if (!e.packet.ack_eliciting) return true;
    scratch_frames_.clear();
    sp.sent.CopyFrames(e, scratch_frames_);
    // The packets stay in the store, so a late acknowledgement still counts. scratch_frames_ is
    // cleared for the next one, so the delegate must take the frames during the call.
    d.Requeue(PacketSpace(space), scratch_frames_);
    return ++n < 2;
  });
  ++changes_;
  return true;
}

void Recovery::Discard(PacketSpace s) {
  auto& sp = spaces_[s];
  sp.discarded = true;
  // The delegate is not told: frames of a discarded space are dropped, not sent again.
  ForgetSent(s);
  sp.eliciting_in_flight = 0;
  sp.loss_time = 0;
  sp.probes = 0;
  pto_count_ = 0;
}

void Recovery::ForgetSent(PacketSpace s) {
  auto& sp = spaces_[s];
  sp.sent.ForEach(0, UINT64_MAX, [&](uint64_t, SentPacketStore::Entry& e) {
    if (e.packet.in_flight) bytes_in_flight_ -= ByteCount(e.packet.size);
    return true;
  });
  sp.sent.Clear();
}

// Hands the frames of every stored application packet back for sending without reporting a loss to
// the controller. next_pn is left alone, so packet numbers are not used twice.
void Recovery::ForgetRejectedEarlyData(RecoveryDelegate& d) {
  auto& sp = spaces_[kAppSpace];
  sp.sent.ForEach(0, UINT64_MAX, [&](uint64_t, SentPacketStore::Entry& e) {
    if (e.packet.in_flight) bytes_in_flight_ -= ByteCount(e.packet.size);
    scratch_frames_.clear();
    sp.sent.CopyFrames(e, scratch_frames_);
    d.Requeue(kAppSpace, scratch_frames_);
    return true;
  });
  sp.sent.Clear();
  sp.eliciting_in_flight = 0;
  sp.loss_time = 0;
  sp.probes = 0;
}

}  // namespace tarvo::quic
