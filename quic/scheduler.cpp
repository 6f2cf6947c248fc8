/*
 * Fills a packet from its sources in a fixed order, and keeps a bounded datagram queue that reuses
 * the buffers of earlier datagrams.
 */
#include "quic/scheduler.h"

namespace tarvo::quic {

void DatagramQueue::Push(std::span<const uint8_t> payload) {
  if (queue_.size() >= capacity_) Pop();
  if (spare_.empty()) {
    queue_.emplace_back(payload.begin(), payload.end());
    return;
  }
  queue_.push_back(std::move(spare_.back()));
  spare_.pop_back();
  queue_.back().assign(payload.begin(), payload.end());
}

void DatagramQueue::Pop() {
  if (spare_.size() < kSpare) spare_.push_back(std::move(queue_.front()));
  queue_.pop_front();
}

void DatagramQueue::WriteFrames(PacketWriter& w) {
  while (!queue_.empty()) {
    DatagramFrame d{queue_.front(), true};
    if (EncodedFrameSize(d) > w.room()) {
      // Fits no packet at all (the path shrank): drop it.
      if (w.empty()) Pop();
      // In a packet that already holds frames, the datagram stays at the front and holds back
      // smaller ones behind it.
      break;
    }
    w.PutUntracked(d, true);
    Pop();
  }
}

void ScheduleAppFrames(const FrameSources& s, bool one_rtt, PacketWriter& w) {
  // Add comes last in the condition, so the flag clears only once the frame is in the packet.
  if (one_rtt && *s.handshake_done_pending && w.Add(HandshakeDoneFrame{}, {SentFrame::kHandshakeDone})) {
    *s.handshake_done_pending = false;
  }
  s.streams->WriteLimits(w);
  if (one_rtt) {
    s.cids->WriteFrames(w);
    s.path->WriteFrames(w);
  }
  s.streams->WriteStreamControl(w);
  s.datagrams->WriteFrames(w);
  s.streams->WriteData(w);
}

}  // namespace tarvo::quic
