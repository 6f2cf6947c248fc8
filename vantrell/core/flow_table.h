#pragma once
// Proxied flows keyed by the application's client port, transport and family,
// with a second index by captured destination for the answers the UDP relay
// must route back. The relays find where a connection was going here.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "vantrell/core/address.h"

namespace vantrell {

inline constexpr uint64_t kUdpRepointWindowMs = 20000;
inline constexpr uint64_t kFlowIdleLimitMs = 1800000;

enum FinSide : uint8_t { kFinClient = 1, kFinRelay = 2 };

struct FlowKey {
  uint16_t client_port = 0;
  bool is_udp = false;
  bool is_ipv6 = false;
  uint32_t Packed() const { return client_port | (is_udp ? 1u << 16 : 0) | (is_ipv6 ? 1u << 17 : 0); }
};

// What a lookup hands out: a copy of the entry's fields.
struct FlowView {
  FlowKey key;
  Address client;
  Address dest;
  uint16_t dest_port = 0;
  uint32_t proxy_config_id = 0;
  uint32_t pid = 0;
  uint32_t rule_id = 0;
  uint64_t last_activity = 0;
  uint64_t bytes_up = 0;
  uint64_t bytes_down = 0;
};

class FlowTable {
 public:
  void Add(const FlowKey& key, const Address& client, const Address& dest, uint16_t dest_port,
           uint32_t proxy_config_id, uint32_t pid, uint32_t rule_id, uint64_t now);
  bool TcpFlowExists(uint16_t port, bool ipv6) const;
  void RemoveTcpFlow(uint16_t port, bool ipv6);
  // Removes the port's flow only while it still goes to this destination (a
  // new connection may have taken the port since).
  void RemoveTcpFlowTo(uint16_t port, bool ipv6, const Address& dest, uint16_t dest_port);
  void MarkTcpFin(uint16_t port, bool ipv6, FinSide side);
  // An opening SYN on the port: its previous flow, if any, is gone.
  void ForgetTcpPort(uint16_t port, bool ipv6, uint16_t relay_port);
  // True when the UDP port's flow carries this datagram (re-pointed to a new
  // destination within the window); a stale flow is removed.
  bool TrackUdpFlow(uint16_t port, bool ipv6, const Address& dest, uint16_t dest_port, uint64_t now);
  // A datagram of this client that reached the UDP relay: its flow,
  // re-pointed to dest and refreshed with bytes_up added, or none when the
  // port has no flow of this client or its flow fell silent for longer than
  // the window (then it is removed, to be decided anew).
  std::optional<FlowView> CarryUdpDatagram(uint16_t port, bool ipv6, const Address& client,
                                           const Address& dest, uint16_t dest_port, uint64_t now,
                                           uint64_t bytes_up);
  // UDP flows silent for longer than the window, each handed out once per
  // silence: their next datagram is to be decided anew.
  std::vector<FlowView> NewlySilentUdpFlows(uint64_t now);
  std::optional<FlowView> FindTcpFlow(uint16_t port, bool ipv6, uint64_t now);
  // Refreshes the flow and adds bytes_up to it.
  std::optional<FlowView> FindUdpFlow(uint16_t port, bool ipv6, uint64_t now, uint64_t bytes_up = 0);
  // The most recently active UDP flow to this destination; refreshes it and
  // adds bytes_down.
  std::optional<FlowView> FindUdpFlowByDestination(const Address& dest, uint16_t dest_port, uint64_t now,
                                                   uint64_t bytes_down = 0);
  void Purge(uint64_t now);
  void Clear();
  // UDP flows active within max_age, in chain order: by client port modulo
  // 4,096, and within a chain newest first, as the chains hold them.
  void ForEachUdp(uint64_t now, uint64_t max_age, const std::function<bool(const FlowView&)>& fn) const;
  size_t size() const;

 private:
  struct Entry {
    FlowKey key;
    Address client, dest;
    uint16_t dest_port = 0;
    uint32_t proxy_config_id = 0, pid = 0, rule_id = 0;
    uint8_t fin_seen = 0;
    uint64_t created = 0;  // when it joined its chain (a reused entry keeps its place)
    std::atomic<uint64_t> last_activity{0};
    std::atomic<uint64_t> silence_noted{0};  // the last_activity whose silence was handed out
    std::atomic<uint64_t> bytes_up{0}, bytes_down{0};
    std::list<Entry*>::iterator index_pos;
    uint32_t index_bucket = 0;
    bool indexed = false;
    FlowView View() const;
  };
  static uint32_t DestBucket(const Address& dest, uint16_t port);
  void Index(Entry* e);
  void Unindex(Entry* e);
  Entry* FindLocked(const FlowKey& key) const;
  void RemoveLocked(const FlowKey& key);

  mutable std::shared_mutex mu_;
  uint64_t created_ = 0;  // under mu_
  std::unordered_map<uint32_t, std::unique_ptr<Entry>> entries_;
  std::unordered_map<uint32_t, std::list<Entry*>> dest_index_;
};

// The short-lived memory of UDP DIRECT decisions (5 s).
class DecisionCache {
 public:
  bool Cached(const Address& dest, uint16_t client_port, uint16_t dest_port, uint32_t now32) const;
  void Store(const Address& dest, uint16_t client_port, uint16_t dest_port, uint32_t now32);
  void Clear();

 private:
  struct Slot {
    Address addr;
    uint16_t client_port = 0, dest_port = 0;
    uint32_t expiry = 0;
  };
  static size_t SlotOf(const Address& dest, uint16_t dest_port);
  Slot slots_[4096];
};

// The reported connections and the de-duplication of reports.
class ReportLog {
 public:
  // log_every: the host's "log every connection" flag.
  bool ShouldReport(bool log_every, uint32_t pid, uint32_t key, uint16_t dest_port, uint16_t client_port,
                    bool is_udp, uint32_t action, uint64_t now);
  void Record(bool log_every, uint32_t pid, uint32_t key, uint16_t dest_port, uint32_t action);
  void Clear();
  size_t size() const;

 private:
  struct Logged {
    uint32_t pid, key;
    uint16_t dest_port;
    uint32_t action;
  };
  struct UdpSlot {
    bool used = false;
    uint32_t pid = 0, key = 0;
    uint16_t client_port = 0, dest_port = 0;
    uint8_t action = 0;
    uint64_t last = 0;
  };
  mutable std::shared_mutex mu_;
  std::list<Logged> log_;  // newest first, at most 100
  UdpSlot udp_[512];
};

}  // namespace vantrell
