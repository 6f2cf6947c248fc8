/*
 * Decides what happens to a new TCP or UDP flow and reports the outcome. Both deciders look up the
 * owning process, let MatchRules fill the Decision from that program's rules, and fall back to
 * DIRECT when the chosen proxy configuration cannot carry the flow. The UDP side also applies
 * destination exemptions and says whether the result may be remembered; the TCP side leaves
 * exemptions to TcpExempt. The queue of UDP marks stands apart, under its own mutex.
 */
#include <sched.h>

#include <chrono>
#include <cstdio>

#include "vantrell/core/core.h"

namespace vantrell {
namespace {

bool InLoopback4(const Address& a) { return a.bytes[0] == 127; }

bool IsV6Loopback(const Address& a) {
  static const uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t kMapped127[13] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127};
  return std::memcmp(a.bytes, kLoop, 16) == 0 || std::memcmp(a.bytes, kMapped127, 13) == 0;
}

// A nonzero lvp lifts the loopback test alone; link-local 169.254.x.x, a final byte of 255 and
// multicast stay excluded. The mask keeps the top four bits: 239 & 0xf0 is 224 and matches, 240
// does not.
bool NeverProxied4(const Address& d, uint32_t lvp) {
  return (InLoopback4(d) && lvp == 0) || (d.bytes[0] == 169 && d.bytes[1] == 254) || d.bytes[3] == 255 ||
         (d.bytes[0] & 0xf0) == 224;
}

void SpinMicros(int us) {
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Marks beyond this wait no more; their connections stay direct.
constexpr size_t kDirectMarkLimit = 65536;

}  // namespace

void DirectMarkQueue::Push(const DirectMark& m) {
  std::lock_guard lock(mu_);
  if (marks_.size() >= kDirectMarkLimit) marks_.pop_front();
  marks_.push_back(m);
}

// Stops at the first mark not yet due, so marks must be pushed in order of due time: at now 8000,
// a front mark due at 9000 holds back one behind it due at 7000.
std::vector<DirectMark> DirectMarkQueue::TakeDue(uint64_t now) {
  std::lock_guard lock(mu_);
  std::vector<DirectMark> due;
  while (!marks_.empty() && marks_.front().due <= now) {
    due.push_back(marks_.front());
    marks_.pop_front();
  }
  return due;
}

void DirectMarkQueue::Clear() {
  std::lock_guard lock(mu_);
  marks_.clear();
}

size_t DirectMarkQueue::size() const {
  std::lock_guard lock(mu_);
  return marks_.size();
}

bool Core::TcpExempt(const Address& dest, uint32_t lvp) {
  return dest.v6 ? lvp == 0 && IsV6Loopback(dest) : NeverProxied4(dest, lvp);
}

OwnerNeeds Core::Needs() const {
  OwnerNeeds n;
  // Captures this, so the OwnerNeeds must not outlive the Core.
  n.selects = [this](const std::string& image) { return rules.SelectsProcess(image); };
  n.every_owner = frame.connection_callback.load() != nullptr || rules.SelectsEveryProcess();
  n.rules_generation = rules.generation();
  return n;
}

Decision Core::DecideTcp(const Address& client, uint16_t client_port, const Address& dest,
                         uint16_t dest_port) {
  Decision d;
  const OwnerNeeds needs = Needs();
  OwnerResult owner = owners.Find(false, client, client_port, dest, dest_port, NowMs(), needs);
  // A flow with no owner found gets up to three more lookups, each after at least 500 µs of
  // spinning, so the caller can be held for over 1.5 ms. An unselected answer is final and ends
  // the wait.
  for (int i = 0; owner.pid == 0 && !owner.unselected && i < 3; ++i) {
    sched_yield();
    SpinMicros(500);
    owner = owners.Find(false, client, client_port, dest, dest_port, NowMs(), needs);
  }
  d.pid = owner.pid;
  d.unselected = owner.unselected;
  // Each early return leaves the default DIRECT with rule_id 0, but a pid that was found stays set
  // for Report.
  if (d.pid == 0 || d.pid == frame.own_pid || !MatchRules(d, false, dest, dest_port)) return d;
  if (d.action == kActionProxy && !UsableConfig(d.proxy_config_id, false)) d.action = kActionDirect;
  return d;
}

// Needs d.pid set beforehand; on false d is left untouched.
bool Core::MatchRules(Decision& d, bool is_udp, const Address& dest, uint16_t dest_port) const {
  auto path = owners.ImagePath(d.pid);
  if (!path || frame.rules_active.load() == 0) return false;
  RuleVerdict v = rules.Match(*path, dest, dest_port, is_udp,
                              [this](const Address& a, char* name) { return LookupName(a, name); });
  d.action = v.action;
  d.proxy_config_id = v.proxy_config_id;
  d.rule_id = v.rule_id;
  d.localhost_via_proxy = v.localhost_via_proxy;
  return true;
}

bool Core::UsableConfig(uint32_t id, bool socks5_only) const {
  auto c = proxies.Find(id);
  return c && !c->host.empty() && c->port != 0 && (!socks5_only || c->type == ProxyType::kSocks5);
}

Decision Core::DecideUdp(const Address& client, uint16_t client_port, const Address& dest,
                         uint16_t dest_port) {
  Decision d;
  OwnerResult owner = owners.Find(true, client, client_port, dest, dest_port, NowMs(), Needs());
  d.pid = owner.pid;
  if (owner.unselected) {
    d.unselected = d.cacheable = true;
    return d;
  }
  if (d.pid == 0) return d;  // DIRECT, not remembered
  // Set before the early return, so flows of own_pid and those with nothing to match count as
  // cacheable; the branches below clear it.
  d.cacheable = true;
  if (d.pid == frame.own_pid || !MatchRules(d, true, dest, dest_port)) return d;
  if (d.action == kActionBlock) {
    d.cacheable = false;
  } else if (d.action == kActionProxy) {
    // UDP needs a SOCKS5 configuration. A rule naming an HTTP one gives a DIRECT that stays
    // cacheable, while an exempt destination under a usable one, such as DHCP port 67, gives a
    // DIRECT that is not.
    if (!UsableConfig(d.proxy_config_id, true)) {
      d.action = kActionDirect;
    } else {
      bool exempt =
          dest.v6 ? (d.localhost_via_proxy == 0 && IsV6Loopback(dest)) || dest_port == 546 || dest_port == 547
                  : NeverProxied4(dest, d.localhost_via_proxy) || dest_port == 67 || dest_port == 68;
      if (exempt) d.action = kActionDirect;
      d.cacheable = false;
    }
  } else if (d.action != kActionDirect) {
    d.cacheable = false;
  }
  return d;
}

std::string Core::RouteText(bool is_udp, const Decision& d) const {
  const char* suffix = is_udp ? " (UDP)" : "";
  // Longer text is cut to 127 characters, so a long host name can cost the port and the suffix.
  char route[128];
  switch (d.action) {
    case kActionDirect:
      std::snprintf(route, sizeof(route), "Direct%s", suffix);
      break;
    case kActionBlock:
      std::snprintf(route, sizeof(route), "Blocked%s", suffix);
      break;
    case kActionProxy: {
      auto c = proxies.Find(d.proxy_config_id);
      if (c) {
        std::snprintf(route, sizeof(route), "Proxy %s://%s:%d%s",
                      c->type == ProxyType::kSocks5 ? "SOCKS5" : "HTTP", c->host.c_str(), c->port, suffix);
      } else {
        std::snprintf(route, sizeof(route), "Proxy%s", suffix);
      }
      break;
    }
    default:  // the packet passes as it is
      std::snprintf(route, sizeof(route), "Direct%s", suffix);
      break;
  }
  return route;
}

void Core::Report(bool is_udp, const Decision& d, const Address& dest, uint16_t dest_port,
                  uint16_t client_port) {
  ConnectionCallback cb = frame.connection_callback.load();
  if (cb == nullptr || d.pid == 0) return;
  auto path = owners.ImagePath(d.pid);
  if (!path) return;
  const bool every = frame.log_every_connection.load() != 0;
  const uint32_t key = dest.ReportKey();
  if (!reports.ShouldReport(every, d.pid, key, dest_port, client_port, is_udp, d.action, NowMs())) return;
  std::string process = ProcessNameOf(*path);
  std::string dest_text = dest.Text();
  std::string route = RouteText(is_udp, d);
  // The strings die when this function returns, so a callback that keeps them must copy.
  cb(process.c_str(), d.pid, dest_text.c_str(), dest_port, route.c_str());
  if (frame.traffic_logging.load() != 0) reports.Record(every, d.pid, key, dest_port, d.action);
}

}  // namespace vantrell
