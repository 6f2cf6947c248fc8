#pragma once
// What the Shadowsocks manager API drives: an inbound whose users it sets,
// which reports every flow it accepts to a tracker the manager installs.

#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"

namespace corvane::adapter {

// Told of every flow an inbound accepted; the inbound carries on with the
// connection returned.
class SSMTracker {
 public:
  virtual ~SSMTracker() = default;
  virtual StreamPtr TrackConnection(StreamPtr conn, const InboundContext& metadata) = 0;
  virtual PacketConnPtr TrackPacketConnection(PacketConnPtr conn, const InboundContext& metadata) = 0;
};

class ManagedSSMServer : public virtual Inbound {
 public:
  // Used for every later flow.
  virtual void SetTracker(std::shared_ptr<SSMTracker> tracker) = 0;
  // The whole user list, names and keys by position; on failure the users
  // stay as they were.
  virtual Error UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& keys) = 0;
};

}  // namespace corvane::adapter
