#pragma once
// The table of upstream proxies. Readers get copies. The UDP relay owns each
// association's sockets; the table shows only its relay endpoint and whether
// it is up, and an edit or delete marks it down for the relay to close.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vantrell {

enum class ProxyType : uint32_t { kHttp = 0, kSocks5 = 1 };

struct ProxyConfig {
  uint32_t id = 0;
  ProxyType type = ProxyType::kHttp;
  std::string host;  // at most 255 characters
  uint16_t port = 0;
  std::string username;
  std::string password;
  uint32_t send_domain = 0;
  uint32_t proxy_ipv4 = 0;  // network order
  // The SOCKS5 UDP association; written by the UDP relay.
  uint64_t assoc_last_attempt = 0;
  int assoc_control_socket = -1;
  int assoc_udp_socket = -1;
  uint32_t assoc_relay_ipv4 = 0;  // network order
  uint16_t assoc_relay_port = 0;  // host order
  uint32_t assoc_ready = 0;
};

inline constexpr size_t kMaxProxyConfigs = 32;
inline constexpr size_t kMaxProxyText = 255;

// The IPv4 address of a host in network order, 0 on failure. Dotted text is
// taken as it is (0.0.0.0 and parts above 255 go to the resolver).
uint32_t ResolveIpv4(const char* host);
// Four dot-separated decimal numbers of at most 255 (what follows the fourth is
// ignored), other than 0.0.0.0.
bool LiteralIpv4(const char* host, uint32_t* out);

class ProxyTable {
 public:
  using Resolver = std::function<uint32_t(const char*)>;
  explicit ProxyTable(Resolver resolver = ResolveIpv4) : resolver_(std::move(resolver)) {}
  ~ProxyTable();

  uint32_t Add(int32_t type, const char* host, uint16_t port, const char* username, const char* password,
               int32_t send_domain);
  bool Edit(uint32_t id, int32_t type, const char* host, uint16_t port, const char* username,
            const char* password, int32_t send_domain);
  bool Delete(uint32_t id);

  // The entry with this id, else the first one; none only for an empty table.
  std::optional<ProxyConfig> Find(uint32_t id) const;
  std::vector<ProxyConfig> Snapshot() const;
  bool HasUsableSocks5() const;
  // True when addr:port (network-order address, host-order port) is one of the
  // proxies, whose own connections are never redirected.
  bool IsProxyEndpoint(uint32_t addr, uint16_t port) const;
  bool IsUdpRelayEndpoint(uint32_t addr, uint16_t port) const;

  // Runs fn on the entry with exactly this id under the exclusive lock (the
  // UDP relay's association upkeep); false when there is none.
  bool Update(uint32_t id, const std::function<void(ProxyConfig&)>& fn);
  // Closes every association socket (unload).
  void CloseAssociations();
  // Counts edits and deletes, so that the UDP relay sees when to look again.
  uint64_t changes() const { return changes_.load(); }

 private:
  static void CloseAssociation(ProxyConfig& c);
  Resolver resolver_;
  mutable std::shared_mutex mu_;
  std::vector<ProxyConfig> entries_;
  uint32_t next_id_ = 1;
  std::atomic<uint64_t> changes_{0};
};

}  // namespace vantrell
