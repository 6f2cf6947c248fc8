#pragma once
// Everything one loaded library holds, and the decisions made from it for a
// new flow.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vantrell/core/address.h"
#include "vantrell/core/dns_snoop.h"
#include "vantrell/core/flow_table.h"
#include "vantrell/core/process_lookup.h"
#include "vantrell/core/proxy_config.h"
#include "vantrell/core/rules.h"
#include "vantrell/core/state.h"

namespace vantrell {

inline constexpr uint16_t kTcpRelayPort = 34010;
inline constexpr uint16_t kUdpRelayPort = 34011;

struct Decision {
  uint32_t action = kActionDirect;
  uint32_t proxy_config_id = 0;
  uint32_t pid = 0;
  uint32_t rule_id = 0;
  uint32_t localhost_via_proxy = 0;
  bool cacheable = false;   // UDP: a DIRECT worth remembering for 5 s
  bool unselected = false;  // the owner is none of the programs the rules select
};

// A UDP connection let through with a DIRECT mark, whose mark comes off 5 s
// later so that the port is decided again (its owner may have changed).
struct DirectMark {
  Address src, dst;
  uint16_t src_port = 0, dst_port = 0;
  uint64_t due = 0;
};

class DirectMarkQueue {
 public:
  void Push(const DirectMark& m);
  // Takes the marks due by now, oldest first.
  std::vector<DirectMark> TakeDue(uint64_t now);
  void Clear();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<DirectMark> marks_;
};

struct Core {
  explicit Core(OwnerSource owners = OwnerSource::System(), ProxyTable::Resolver resolver = ResolveIpv4)
      : proxies(std::move(resolver)), owners(std::move(owners)) {}
  Frame& frame = GetFrame();
  ProxyTable proxies;
  RuleList rules;
  FlowTable flows;
  DnsCache dns;
  DecisionCache decisions;
  ReportLog reports;
  OwnerLookup owners;
  DirectMarkQueue udp_direct_marks;
  std::atomic<long> send_failures{0};  // verdicts the kernel refused, never reset

  Decision DecideTcp(const Address& client, uint16_t client_port, const Address& dest, uint16_t dest_port);
  // The destinations a TCP PROXY decision never takes through a proxy.
  static bool TcpExempt(const Address& dest, uint32_t localhost_via_proxy);
  Decision DecideUdp(const Address& client, uint16_t client_port, const Address& dest, uint16_t dest_port);
  // Calls the connection callback (when set) unless the report is a repeat.
  void Report(bool is_udp, const Decision& d, const Address& dest, uint16_t dest_port, uint16_t client_port);
  // The route text of a report.
  std::string RouteText(bool is_udp, const Decision& d) const;
  bool LookupName(const Address& a, char* name) const { return dns.Lookup(a, name, NowMs()); }
  OwnerNeeds Needs() const;
  // Fills the decision from the rules for its owner's program; false when
  // there is nothing to match (no readable program, rules paused).
  bool MatchRules(Decision& d, bool is_udp, const Address& dest, uint16_t dest_port) const;
  // A configuration (by the rules' lookup) that can carry a flow.
  bool UsableConfig(uint32_t id, bool socks5_only) const;
};

}  // namespace vantrell
