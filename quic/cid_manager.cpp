/*
 * Keeps two tables of connection ids by sequence number, ours and the peer's, and two queues of
 * sequence numbers that still need a frame. Changes to the tables fill the queues, WriteFrames
 * drains them into packets, and Requeue puts a number back when its frame must go again. current_
 * and dcid_ move together: in OnNewConnectionId when the peer retires the id in use, and in Rotate
 * when we change by choice.
 */
#include "quic/cid_manager.h"

#include <algorithm>

#include "quic/address_token.h"
#include "quic/crypto.h"

namespace tarvo::quic {

// Without a key each call draws a new random token, so the result has to be kept, as Issue does in
// local_.
ResetToken CidManager::TokenFor(const ConnectionId& id) const {
  if (!reset_key_.empty()) return StatelessResetToken(reset_key_, id);
  ResetToken token{};
  RandomBytes(token);
  return token;
}

bool CidManager::IsLocal(const ConnectionId& id) const {
  bool ours = false;
  for (const auto& [seq, v] : local_) ours = ours || v.first == id;
  return ours;
}

std::vector<ConnectionId> CidManager::LocalIds() const {
  std::vector<ConnectionId> out;
  for (const auto& [seq, v] : local_) out.push_back(v.first);
  return out;
}

// Sequence numbers only go up and are not reused, which lets OnRetire tell an id never issued from
// one already gone. With one id held and three wanted, this adds two.
void CidManager::Issue(size_t want, size_t length, const IdLane& lane, const OnChange& on_change) {
  while (local_.size() < want) {
    uint64_t seq = next_local_seq_++;
    auto cid = lane.Random(length);
    local_[seq] = {cid, TokenFor(cid)};
    new_cid_queue_.push_back(seq);
    if (on_change) on_change(cid, true);
  }
}

std::optional<TransportError> CidManager::OnRetire(const RetireConnectionIdFrame& f,
                                                   const ConnectionId& packet_dcid, const OnChange& on_change,
                                                   bool& retired) {
  retired = false;
  if (f.sequence >= next_local_seq_) {
    return ProtocolViolation("retiring an id never issued", frame_type::kRetireConnectionId);
  }
  auto it = local_.find(f.sequence);
  if (it == local_.end()) return std::nullopt;
  if (it->second.first == packet_dcid) {
    // Retiring the id the packet arrived on is not allowed.
    return ProtocolViolation("retiring the id in use", frame_type::kRetireConnectionId);
  }
  // Copied because the erase destroys the entry before on_change gets the id.
  ConnectionId gone = it->second.first;
  local_.erase(it);
  if (on_change) on_change(gone, false);
  retired = true;
  return std::nullopt;
}

std::optional<TransportError> CidManager::OnNewConnectionId(const NewConnectionIdFrame& f,
                                                            uint64_t active_limit) {
  if (dcid_.empty()) return ProtocolViolation("NEW_CONNECTION_ID with a zero-length id in use", 0);
  // Ids below the peer's mark are retired without being stored: with the mark at 3, sequence 1
  // goes straight to the queue.
  if (f.sequence < peer_retire_prior_to_) {
    retire_queue_.push_back(f.sequence);
    return std::nullopt;
  }
  auto it = peer_.find(f.sequence);
  if (it != peer_.end()) {
    if (!(it->second.cid == ConnectionId(f.connection_id))) {
      return ProtocolViolation("sequence reused for another id", frame_type::kNewConnectionId);
    }
    return std::nullopt;
  }
  peer_[f.sequence] = PeerId{ConnectionId(f.connection_id), f.reset_token, true};
  if (f.retire_prior_to > peer_retire_prior_to_) {
    peer_retire_prior_to_ = f.retire_prior_to;
    for (auto i = peer_.begin(); i != peer_.end();) {
      if (i->first < peer_retire_prior_to_) {
        retire_queue_.push_back(i->first);
        i = peer_.erase(i);
      } else {
        ++i;
      }
    }
    // The map is ordered, so the first entry left has the lowest sequence. With 0, 1 and 2 held
    // and a mark of 2, 0 and 1 are queued and 2 comes into use.
    if (current_ < peer_retire_prior_to_ && !peer_.empty()) {
      current_ = peer_.begin()->first;
      dcid_ = peer_.begin()->second.cid;
    }
  }
  // Counted after the retirements, so a frame may bring a new id and make room for it at once.
  if (peer_.size() > active_limit) {
    return TransportError(TransportCode::kConnectionIdLimitError, "too many connection ids",
                          frame_type::kNewConnectionId);
  }
  return std::nullopt;
}

bool CidManager::Rotate() {
  auto next = peer_.upper_bound(current_);
  if (dcid_.empty() || next == peer_.end()) return false;
  retire_queue_.push_back(current_);
  // Erasing from a std::map leaves iterators to other entries valid, so next can still be read.
  peer_.erase(current_);
  current_ = next->first;
  dcid_ = next->second.cid;
  ++changes_;
  return true;
}

bool CidManager::IsStatelessReset(std::span<const uint8_t> d) const {
  // The minimum is the 16-byte token and 5 bytes in front of it; a set high bit marks a long
  // header, which a reset does not have.
  if (d.size() < 21 || (d[0] & 0x80)) return false;
  auto tail = d.subspan(d.size() - 16);
  for (const auto& [seq, p] : peer_) {
    if (p.has_token && std::equal(tail.begin(), tail.end(), p.token.begin())) return true;
  }
  return false;
}

void CidManager::Requeue(const SentFrame& r) {
  if (r.kind == SentFrame::kNewCid) {
    if (local_.count(r.a)) new_cid_queue_.push_back(r.a);
  } else if (r.kind == SentFrame::kRetireCid) {
    retire_queue_.push_back(r.a);
  }
}

void CidManager::WriteFrames(PacketWriter& w) {
  // A sequence whose id is still held leaves the queue only once Add has taken its frame, so a
  // refused one waits for the next call. Ids retired since they were queued are dropped.
  while (!new_cid_queue_.empty()) {
    uint64_t seq = new_cid_queue_.front();
    auto it = local_.find(seq);
    if (it == local_.end()) {
      new_cid_queue_.pop_front();
      continue;
    }
    NewConnectionIdFrame f{seq, 0, it->second.first.span(), it->second.second};
    if (!w.Add(f, {SentFrame::kNewCid, seq})) break;
    new_cid_queue_.pop_front();
  }
  while (!retire_queue_.empty() && w.Add(RetireConnectionIdFrame{retire_queue_.front()},
                                         {SentFrame::kRetireCid, retire_queue_.front()})) {
    retire_queue_.pop_front();
  }
}

}  // namespace tarvo::quic
