#pragma once
// Traffic of one managed Shadowsocks inbound: bytes, datagrams and flows, in
// total and per user. Uplink is what the inbound reads from its client.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/ssm.h"

namespace corvane::ssmapi {

using Counter = std::shared_ptr<std::atomic<int64_t>>;

// One user as the API shows it.
struct UserObject {
  std::string UserName;
  std::string Password;  // the uPSK; left out of the JSON when empty
  int64_t DownlinkBytes = 0;
  int64_t UplinkBytes = 0;
  int64_t DownlinkPackets = 0;
  int64_t UplinkPackets = 0;
  int64_t TCPSessions = 0;
  int64_t UDPSessions = 0;
};

class TrafficManager final : public adapter::SSMTracker, public std::enable_shared_from_this<TrafficManager> {
 public:
  enum Kind { kUplink, kDownlink, kUplinkPackets, kDownlinkPackets, kTCPSessions, kUDPSessions, kKinds };
  using Table = std::map<std::string, Counter>;

  adapter::StreamPtr TrackConnection(adapter::StreamPtr conn,
                                     const adapter::InboundContext& metadata) override;
  adapter::PacketConnPtr TrackPacketConnection(adapter::PacketConnPtr conn,
                                               const adapter::InboundContext& metadata) override;

  // Keeps the counters of the listed users only.
  void UpdateUsers(const std::vector<std::string>& names);
  void ReadUser(UserObject& user);
  void ReadUsers(std::vector<UserObject>& users, bool clear);
  // Uplink and downlink bytes, uplink and downlink datagrams, TCP and UDP flows.
  std::array<int64_t, kKinds> ReadGlobal(bool clear);

  // For the cache file: the per-user tables copied, and both restored.
  std::array<std::map<std::string, int64_t>, kKinds> SnapshotUsers();
  void Restore(const std::array<int64_t, kKinds>& global,
               const std::array<std::map<std::string, int64_t>, kKinds>& users);

  std::atomic<int64_t>& global(Kind k) { return global_[k]; }

 private:
  std::array<Counter, kKinds> CountersOf(const std::string& user);

  std::array<std::atomic<int64_t>, kKinds> global_{};
  std::mutex user_access_;
  std::array<Table, kKinds> users_;
};

}  // namespace corvane::ssmapi
