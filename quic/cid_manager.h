#pragma once
// The connection ids of one connection: those we issue (with their
// stateless reset tokens) and those the peer issued, which one is in use,
// and the NEW_CONNECTION_ID and RETIRE_CONNECTION_ID frames that keep both
// sides in step.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "quic/errors.h"
#include "quic/frame.h"
#include "quic/packet.h"
#include "quic/recovery.h"
#include "quic/packet_writer.h"

namespace tarvo::quic {

using ResetToken = std::array<uint8_t, 16>;

class CidManager {
 public:
  using OnChange = std::function<void(const ConnectionId&, bool added)>;

  // reset_key: key of the stateless reset tokens; empty: random tokens.
  explicit CidManager(std::vector<uint8_t> reset_key) : reset_key_(std::move(reset_key)) {}

  // The token that resets a connection known by id.
  ResetToken TokenFor(const ConnectionId& id) const;

  // Ours. The first id (sequence 0) comes with the connection.
  void AddFirstLocal(const ConnectionId& id, const ResetToken& token) { local_[0] = {id, token}; }
  bool IsLocal(const ConnectionId& id) const;
  std::vector<ConnectionId> LocalIds() const;
  // Issues new ids of the given length until `want` are active.
  void Issue(size_t want, size_t length, const IdLane& lane, const OnChange& on_change);
  // The peer retires one of ours; packet_dcid is the id the frame came on.
  // True when an id was retired (a replacement may be due).
  std::optional<TransportError> OnRetire(const RetireConnectionIdFrame& f, const ConnectionId& packet_dcid,
                                         const OnChange& on_change, bool& retired);

  // The peer's. The first one is what the handshake settles on (it changes
  // with a Retry and with the server's first Initial).
  void SetFirstPeer(const ConnectionId& id) {
    peer_[0] = PeerId{id, {}, false};
    if (current_ == 0) dcid_ = id;
  }
  void SetFirstPeerToken(const ResetToken& token) {
    peer_[0].token = token;
    peer_[0].has_token = true;
  }
  // The peer id our packets carry.
  const ConnectionId& peer_id() const { return dcid_; }
  // active_limit: how many of the peer's ids we take at once.
  std::optional<TransportError> OnNewConnectionId(const NewConnectionIdFrame& f, uint64_t active_limit);
  // Moves to the next unused peer id and retires the current one; false
  // when the peer issued no spare.
  bool Rotate();
  // Whether a datagram that fits no packet ends with one of the peer's tokens.
  bool IsStatelessReset(std::span<const uint8_t> datagram) const;

  void Requeue(const SentFrame& r);
  void WriteFrames(PacketWriter& w);

  uint64_t changes() const { return changes_; }

 private:
  struct PeerId {
    ConnectionId cid;
    ResetToken token{};
    bool has_token = false;
  };

  std::vector<uint8_t> reset_key_;
  std::map<uint64_t, std::pair<ConnectionId, ResetToken>> local_;
  uint64_t next_local_seq_ = 1;
  std::deque<uint64_t> new_cid_queue_;
  std::map<uint64_t, PeerId> peer_;
  uint64_t peer_retire_prior_to_ = 0;
  uint64_t current_ = 0;
  ConnectionId dcid_;
  std::deque<uint64_t> retire_queue_;
  uint64_t changes_ = 0;
};

}  // namespace tarvo::quic
