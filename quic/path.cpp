#include "quic/path.h"

#include <algorithm>

#include "quic/crypto.h"

namespace tarvo::quic {

bool PathManager::OnPeerAddress(const Endpoint& from, Time now, Duration pto) {
  if (from == remote_) return false;
  if (validating_ && from == validated_remote_) {
    // Back on the proven path (the other was a rebinding that undid
    // itself, or packets copied from elsewhere): no challenge needed.
    remote_ = from;
    validating_ = false;
    challenge_pending_ = false;
    deadline_ = kInfiniteTime;
    return false;
  }
  if (!validating_) validated_remote_ = remote_;
  remote_ = from;
  validating_ = true;
  challenge_pending_ = true;
  RandomBytes(challenge_);
  bytes_received_ = 0;
  bytes_sent_ = 0;
  // Three probe timeouts, with at least the initial RTT for the new path
  // whose delay is unknown.
  deadline_ = now + 3 * std::max<Duration>(pto, kSecond);
  return true;
}

bool PathManager::OnResponse(const std::array<uint8_t, 8>& data) {
  if (!validating_ || data != challenge_) return false;
  validating_ = false;
  challenge_pending_ = false;
  deadline_ = kInfiniteTime;
  return true;
}

bool PathManager::OnTimeout(Time now) {
  if (deadline_ > now) return false;
  // The new address never answered: go back to the last one proven.
  deadline_ = kInfiniteTime;
  if (!validating_) return false;
  validating_ = false;
  challenge_pending_ = false;
  remote_ = validated_remote_;
  return true;
}

size_t PathManager::AmplificationLimit(size_t limit) const {
  if (!validating_) return limit;
  uint64_t allowed = 3 * bytes_received_;
  allowed = allowed > bytes_sent_ ? allowed - bytes_sent_ : 0;
  if (allowed < 64) return 0;
  return std::min<size_t>(limit, size_t(allowed));
}

void PathManager::WriteFrames(PacketWriter& w) {
  if (challenge_pending_ && w.Add(PathChallengeFrame{challenge_}, {SentFrame::kPathChallenge})) {
    challenge_pending_ = false;
  }
  while (!responses_.empty() && EncodedFrameSize(PathResponseFrame{responses_.front()}) <= w.room()) {
    w.PutUntracked(PathResponseFrame{responses_.front()}, true);
    responses_.pop_front();
  }
}

std::optional<size_t> PathManager::NextMtuProbe(size_t current, size_t ceiling) {
  if (mtu_done_ || mtu_probe_size_ || validating_) return std::nullopt;
  if (mtu_hi_ == 0) {
    mtu_lo_ = current;
    mtu_hi_ = ceiling;
    if (mtu_hi_ <= mtu_lo_) {
      mtu_done_ = true;
      return std::nullopt;
    }
  }
  // The first probe tries the ceiling; after a loss the range is halved.
  return mtu_lo_ == current && mtu_hi_ == ceiling ? mtu_hi_ : (mtu_lo_ + mtu_hi_ + 1) / 2;
}

std::optional<size_t> PathManager::OnMtuProbeResult(size_t size, bool acked, size_t current) {
  if (size != mtu_probe_size_) return std::nullopt;
  mtu_probe_size_ = 0;
  std::optional<size_t> raised;
  if (acked) {
    mtu_lo_ = size;
    if (size > current) raised = size;
  } else {
    mtu_hi_ = size - 1;
  }
  if (mtu_hi_ <= mtu_lo_ + 16) mtu_done_ = true;
  return raised;
}

}  // namespace tarvo::quic
