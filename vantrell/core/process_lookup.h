#pragma once
// Which process owns the local end of a new flow, and what it runs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/process_owner.h"
#include "vantrell/core/address.h"

namespace vantrell {

inline constexpr uint64_t kPidCacheLifetimeMs = 30000;

// Where owners come from; the system's tables by default, a fixture in tests.
struct OwnerSource {
  std::function<tarvo::Result<std::vector<tarvo::platform::SocketRow>>(tarvo::platform::SocketProtocol, bool ipv6)>
      table;
  std::function<std::optional<uint32_t>(uint64_t inode)> inode_owner;
  std::function<std::optional<std::string>(uint32_t pid)> image_path;
  static OwnerSource System();
};

class OwnerLookup {
 public:
  explicit OwnerLookup(OwnerSource source = OwnerSource::System()) : source_(std::move(source)) {}

  uint32_t TcpOwner(const Address& local, uint16_t port, uint64_t now);
  // The exact row first; a socket bound to the wildcard address after that.
  uint32_t UdpOwner(const Address& local, uint16_t port, uint64_t now);
  std::optional<std::string> ImagePath(uint32_t pid) const;

  // The cache holds IPv4 owners for 30 s from their last store.
  uint32_t CacheGet(uint32_t addr, uint16_t port, bool udp, uint64_t now) const;
  void CachePut(uint32_t addr, uint16_t port, uint32_t pid, bool udp, uint64_t now);
  void CacheForget(uint32_t addr, uint16_t port, bool udp);
  void CachePurge(uint64_t now, uint64_t max_age);
  void CacheClear();

  void ResetCounters() { table_scans_ = 0; event_hits_ = 0; }
  long table_scans() const { return table_scans_.load(); }
  long event_hits() const { return event_hits_.load(); }

 private:
  uint32_t Scan(tarvo::platform::SocketProtocol proto, const Address& local, uint16_t port, bool wildcard_too);
  static uint64_t CacheKey(uint32_t addr, uint16_t port, bool udp) {
    return static_cast<uint64_t>(addr) << 24 | static_cast<uint64_t>(port) << 1 | (udp ? 1 : 0);
  }
  struct Cached {
    uint32_t pid;
    uint64_t time;
  };
  OwnerSource source_;
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, Cached> cache_;
  std::atomic<long> table_scans_{0};
  std::atomic<long> event_hits_{0};
};

// The name a process is shown by: the part of its path after the last '\' or '/'.
std::string ProcessNameOf(const std::string& image_path);

}  // namespace vantrell
