#pragma once
// The ordered rule list and the pattern tests a new flow is matched with.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "vantrell/core/address.h"

namespace vantrell {

enum Action : uint32_t { kActionProxy = 0, kActionDirect = 1, kActionBlock = 2 };

struct RuleVerdict {
  uint32_t action = kActionDirect;
  uint32_t proxy_config_id = 0;
  uint32_t rule_id = 0;
  uint32_t localhost_via_proxy = 0;
};

// Pattern tests (each accepts or rejects; a token that does not parse rejects).
bool WildcardMatch(std::string_view pattern, std::string_view text);
bool MatchPorts(const char* list, uint16_t port);
bool MatchIpv4Host(std::string_view token, const uint8_t addr[4]);
bool MatchIpv6Host(std::string_view token, const uint8_t addr[16]);
bool MatchProcess(const char* list, std::string_view image_path);
bool MatchDomain(const char* list, const char* name);
// A list is specific when it is neither null, empty nor exactly "*".
bool IsSpecific(const char* list);
// True when a process list matches every program ("*", "ANY", empty, or a "*" token).
bool MatchesEveryProcess(const char* list);

inline constexpr size_t kMaxProcessPattern = 24575;

// Looks up the snooped name of a destination into a 256-byte buffer.
using NameLookup = std::function<bool(const Address&, char* name)>;

class RuleList {
 public:
  uint32_t Add(const char* process_name, const char* target_hosts, const char* target_ports,
               const char* domains, int32_t protocol, int32_t action, uint32_t proxy_config_id,
               int32_t localhost_via_proxy);
  bool SetEnabled(uint32_t id, bool enabled);
  bool Delete(uint32_t id);
  bool Edit(uint32_t id, const char* process_name, const char* target_hosts, const char* target_ports,
            const char* domains, int32_t protocol, int32_t action, uint32_t proxy_config_id,
            int32_t localhost_via_proxy);
  uint32_t Position(uint32_t id) const;
  bool Move(uint32_t id, uint32_t position);

  RuleVerdict Match(std::string_view image_path, const Address& dest, uint16_t port, bool is_udp,
                    const NameLookup& lookup) const;

  // Recomputes the derived flags; true when domain rules appeared with it, and
  // then the hook runs (the resolver cache is flushed while running).
  bool RefreshFlags();
  void SetDomainRulesAppearedHook(std::function<void()> hook) { domains_appeared_ = std::move(hook); }
  bool any_rule_enabled() const { return any_enabled_.load(std::memory_order_relaxed); }
  bool domain_rules_present() const { return domains_present_.load(std::memory_order_relaxed); }

  // Whether a rule may select this program at all, and whether one selects
  // every program; the generation changes with every change of the list.
  bool SelectsProcess(const std::string& image_path) const;
  bool SelectsEveryProcess() const;
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // True when an enabled PROXY rule names this configuration or configuration 0.
  bool ConfigInUse(uint32_t config_id) const;
  // (process pattern, action) of every rule in order, for the start-up lines.
  void ForEach(const std::function<void(const std::string& process, uint32_t action)>& fn) const;
  void Clear();

 private:
  struct Rule {
    uint32_t id = 0;
    std::string process_name, target_hosts, target_ports, domains;
    uint32_t protocol = 2, action = kActionDirect, proxy_config_id = 0, localhost_via_proxy = 0;
    uint32_t enabled = 1;
  };
  std::list<Rule>::iterator FindLocked(uint32_t id);
  static bool IsFallback(const Rule& r);
  static bool DestinationMatches(const Rule& r, const Address& dest, const char* name);

  mutable std::shared_mutex mu_;
  std::list<Rule> rules_;
  uint32_t next_id_ = 1;
  std::atomic<bool> any_enabled_{false};
  std::atomic<bool> domains_present_{false};
  std::atomic<uint64_t> generation_{0};
  std::function<void()> domains_appeared_;
};

}  // namespace vantrell
