/*
 * Decides what happens to a connection by testing its process path, destination, port and protocol
 * against an ordered list of rules. The matchers at the top are pure functions that split a rule's
 * text into tokens and accept as soon as one token fits, and RuleList::Match combines them per
 * rule. The list is guarded by mu_: changes take it exclusively, while matching and queries share
 * it. Add, SetEnabled, Delete and Edit release the lock before calling RefreshFlags, which takes
 * it again to recompute the cached flags.
 */
#include "vantrell/core/rules.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "vantrell/core/state.h"

namespace vantrell {
namespace {

// Only the 26 ASCII capitals change ('A' 65 becomes 'a' 97), so matching doesn't depend on the
// locale and bytes above 127 must be identical.
char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Calls test on each token of list split at any of seps, leading blanks
// skipped; accepts at the first token the test accepts. Null, empty and "*"
// accept everything.
template <typename Test>
bool MatchListTokens(const char* list, std::string_view seps, Test test) {
  if (!IsSpecific(list)) return true;
  std::string_view all(list, strnlen(list, 65535));
  size_t start = 0;
  // The <= gives a trailing separator its empty last token: for "80;" start reaches 3, equal to
  // the size, and one more round runs. Setting start to end + 1 then passes the size and ends the
  // loop.
  while (start <= all.size()) {
    size_t end = all.find_first_of(seps, start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view tok = all.substr(start, end - start);
    while (!tok.empty() && IsBlank(tok.front())) tok.remove_prefix(1);
    if (test(tok)) return true;
    start = end + 1;
  }
  return false;
}

// Whether test accepts a token of list split at ',' and ';', each trimmed of
// blanks at both ends.
template <typename Test>
bool AnyTrimmedToken(std::string_view all, Test test) {
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find_first_of(",;", start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view tok = all.substr(start, end - start);
    start = end + 1;
    while (!tok.empty() && IsBlank(tok.front())) tok.remove_prefix(1);
    while (!tok.empty() && IsBlank(tok.back())) tok.remove_suffix(1);
    if (test(tok)) return true;
  }
  return false;
}

// The leading decimal digits of s (0 when there are none), saturating.
uint32_t LeadingNumber(std::string_view s, bool* any = nullptr) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    // Clamping at each digit keeps v * 10 + 9 well inside 64 bits, so a very long number stays at
    // the maximum instead of wrapping to a small one that might match.
    if (v > 0xffffffffu) v = 0xffffffffu;
  }
  // Lets a caller tell a real "0" from text with no digits, as both return 0.
  if (any) *any = i > 0;
  return static_cast<uint32_t>(v);
}

// Accepts "*", a single port or a range with both ends included: "8000-8080" takes 8000 and 8080.
// A missing lower end reads as 0, so "-1023" covers 0 to 1023.
bool PortTokenAccepts(std::string_view tok, uint16_t port) {
  if (tok == "*") return true;
  size_t dash = tok.find('-');
  if (dash != std::string_view::npos) {
    uint32_t lo = LeadingNumber(tok.substr(0, dash));
    uint32_t hi = LeadingNumber(tok.substr(dash + 1));
    return port >= lo && port <= hi;
  }
  // Compared at 32 bits, so "65616" doesn't wrap round to port 80.
  return LeadingNumber(tok) == port;
}

// Exactly "a.b.c.d" from the start of s, each part decimal; the rest of s is
// returned through rest. Octets above 255 fail.
bool ReadQuad(std::string_view s, uint32_t* host_order, std::string_view* rest) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    uint32_t octet = 0;
    // Stopping at four digits bounds octet at 9999, so it can't overflow before the check against
    // 255.
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 4) {
      octet = octet * 10 + static_cast<uint32_t>(s[n] - '0');
      ++n;
    }
    if (n == 0 || octet > 255) return false;
    s.remove_prefix(n);
    // The first part ends up in the top byte: parts 1, 2, 3, 4 give 0x01020304, the same layout
    // HostOrder produces.
    v = (v << 8) | octet;
  }
  *host_order = v;
  *rest = s;
  return true;
}

// Puts the first address byte highest, so that plain integer comparison orders addresses and masks
// cut from the left.
uint32_t HostOrder(const uint8_t a[4]) {
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
}

// inet_pton needs a terminated string and a string_view has no terminator, hence the copy. Text of
// 128 characters or more is refused, which leaves room for the final zero.
bool ParseIpv6(std::string_view text, uint8_t out[16]) {
  char buf[128];
  if (text.size() >= sizeof(buf)) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return inet_pton(AF_INET6, buf, out) == 1;
}

std::string_view FileName(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// A token containing a slash of either kind is compared with the whole path, any other with the
// file name alone, so "curl*" fits curl in whatever directory it lives. Case is ignored with or
// without wildcards.
bool ProcessTokenAccepts(std::string_view tok, std::string_view image_path) {
  if (tok == "*") return true;
  std::string_view subject =
      tok.find_first_of("\\/") != std::string_view::npos ? image_path : FileName(image_path);
  if (tok.find('*') != std::string_view::npos) return WildcardMatch(tok, subject);
  return EqualNoCase(tok, subject);
}

// Stores "no restriction" as "*", the spelling IsFallback compares hosts and ports with.
std::string ListOrStar(const char* s) { return s == nullptr || *s == '\0' ? "*" : s; }

}  // namespace

// Tells whether a list restricts anything. Only a list that is exactly "*" counts as open; "*;80"
// is specific, though its first token then accepts everything.
bool IsSpecific(const char* list) { return list != nullptr && *list != '\0' && std::strcmp(list, "*") != 0; }

// Matches without recursion by remembering the latest star and where its text began. For "a*bc"
// against "abbc", the star first takes nothing, 'c' fails on the second 'b', the star then takes
// one 'b' and the rest fits. Earlier stars need no revisiting, because the latest one can absorb
// whatever they could.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && FoldAscii(pattern[p]) == FoldAscii(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text is used up here, so anything left in the pattern besides stars means failure: "ab*c"
  // doesn't match "ab".
  return p == pattern.size();
}

bool MatchPorts(const char* list, uint16_t port) {
  return MatchListTokens(list, ",;", [&](std::string_view tok) { return PortTokenAccepts(tok, port); });
}

// Tries a prefix ("/24"), then a range with '-', then four dotted parts where a part may be "*". A
// malformed token returns false, and MatchListTokens moves on to the next one.
bool MatchIpv4Host(std::string_view tok, const uint8_t addr[4]) {
  if (tok == "*") return true;
  const uint32_t a = HostOrder(addr);
  if (size_t slash = tok.find('/'); slash != std::string_view::npos) {
    uint32_t net;
    std::string_view rest;
    if (!ReadQuad(tok, &net, &rest) || rest.empty() || rest.front() != '/') return false;
    rest.remove_prefix(1);
    bool any = false;
    uint32_t bits = LeadingNumber(rest, &any);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // The prefix length must be digits to the end of the token and at most 32, so "/24x" and "/33"
    // match nothing.
    if (!any || digits != rest.size() || bits > 32) return false;
    if (bits == 0) return true;
    // For 20 bits, 0xffffffff >> 20 is 0x00000fff, inverted to 0xfffff000. The 32-bit case is
    // separate because shifting a 32-bit value by 32 is undefined.
    uint32_t mask = bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
    return (net & mask) == (a & mask);
  }
  if (size_t dash = tok.find('-'); dash != std::string_view::npos) {
    if (dash >= 64) return false;
    uint32_t lo, hi;
    std::string_view rest;
    if (!ReadQuad(tok.substr(0, dash), &lo, &rest) || !ReadQuad(tok.substr(dash + 1), &hi, &rest)) {
      return false;
    }
    return lo <= a && a <= hi;
  }
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    if (start > tok.size()) return false;  // fewer than four parts
    size_t end = tok.find('.', start);
    if (end == std::string_view::npos) end = tok.size();
    std::string_view part = tok.substr(start, std::min<size_t>(end - start, 15));
    if (part != "*") {
      bool any = false;
      uint32_t v = LeadingNumber(part, &any);
      // Without the any check, a part with no digits would read as 0 and match a zero byte.
      if (!any || v != addr[i]) return false;
    }
    // After the last part this lands one past the size, which the check at the top of the loop
    // relies on: "10.0" has size 4 and start becomes 5.
    start = end + 1;
  }
  return true;
}

bool MatchIpv6Host(std::string_view tok, const uint8_t addr[16]) {
  if (tok == "*") return true;
  // A token without a colon can't be IPv6, so IPv4 entries in a mixed list are passed over here.
  if (tok.find(':') == std::string_view::npos || tok.size() >= 128) return false;
  if (size_t slash = tok.find('/'); slash != std::string_view::npos) {
    bool any = false;
    uint32_t bits = LeadingNumber(tok.substr(slash + 1), &any);
    uint8_t net[16];
    if (!any || bits > 128 || !ParseIpv6(tok.substr(0, slash), net)) return false;
    size_t whole = bits / 8;
    // Whole bytes are compared first, then the leftover bits: 33 bits means 4 bytes and mask 0x80
    // on the fifth.
    if (std::memcmp(net, addr, whole) != 0) return false;
    // Also keeps a 128-bit prefix from reading net[16], one past the array.
    if (bits % 8 == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits % 8));
    return (net[whole] & mask) == (addr[whole] & mask);
  }
  if (size_t dash = tok.find('-'); dash != std::string_view::npos) {
    uint8_t lo[16], hi[16];
    if (!ParseIpv6(tok.substr(0, dash), lo) || !ParseIpv6(tok.substr(dash + 1), hi)) return false;
    // Both arrays hold the most significant byte first, so memcmp gives numeric order. Both ends
    // are included.
    return std::memcmp(lo, addr, 16) <= 0 && std::memcmp(addr, hi, 16) <= 0;
  }
  uint8_t exact[16];
  return ParseIpv6(tok, exact) && std::memcmp(exact, addr, 16) == 0;
}

bool MatchProcess(const char* list, std::string_view image_path) {
  if (!IsSpecific(list)) return true;
  return AnyTrimmedToken(list, [&](std::string_view tok) {
    // Quotes come off after the list has been split, so a ',' or ';' inside them still ends the
    // token. With no closing quote, the rest of the token is used.
    if (tok.size() >= 2 && tok.front() == '"') {
      tok.remove_prefix(1);
      tok = tok.substr(0, tok.find('"'));
    }
    return ProcessTokenAccepts(tok, image_path);
  });
}

bool MatchDomain(const char* list, const char* name) {
  if (!IsSpecific(list)) return true;
  // A restricted list can't be satisfied by a destination whose name is unknown.
  if (name == nullptr || *name == '\0') return false;
  std::string_view n(name);
  return AnyTrimmedToken(list, [&](std::string_view tok) {
    if (tok.empty()) return false;
    if (tok == "*") return true;
    // Lets "*.foo.test" accept the bare "foo.test" too, which WildcardMatch would reject for lack
    // of the dot.
    if (tok.size() > 2 && tok.substr(0, 2) == "*." && EqualNoCase(tok.substr(2), n)) return true;
    return tok.find('*') != std::string_view::npos ? WildcardMatch(tok, n) : EqualNoCase(tok, n);
  });
}

// Returns the new rule's id, or 0 when the process pattern is null, empty or longer than
// kMaxProcessPattern. The other methods treat id 0 as no rule.
uint32_t RuleList::Add(const char* process_name, const char* target_hosts, const char* target_ports,
                       const char* domains, int32_t protocol, int32_t action, uint32_t proxy_config_id,
                       int32_t localhost_via_proxy) {
  if (process_name == nullptr || *process_name == '\0' ||
      strnlen(process_name, kMaxProcessPattern + 1) > kMaxProcessPattern) {
    return 0;
  }
  Rule r;
  r.process_name = process_name;
  r.target_hosts = ListOrStar(target_hosts);
  r.target_ports = ListOrStar(target_ports);
  r.domains = ListOrStar(domains);
  r.protocol = static_cast<uint32_t>(protocol);
  r.action = static_cast<uint32_t>(action);
  r.proxy_config_id = proxy_config_id;
  r.localhost_via_proxy = static_cast<uint32_t>(localhost_via_proxy);
  {
    std::unique_lock lock(mu_);
    r.id = next_id_++;
    // New rules go last. The list holds a copy, so r.id can still be logged after the lock is
    // released, even if another thread has already deleted the stored rule.
    rules_.push_back(r);
  }
  // Must stay outside the locked block, since RefreshFlags locks mu_ itself.
  RefreshFlags();
  LogMessage("Added rule ID: %u for process '%s' (Protocol: %d, Action: %d, ProxyConfigId: %u, Domains: %s)",
             r.id, process_name, protocol, action, proxy_config_id, domains != nullptr ? domains : "*");
  return r.id;
}

// The caller must hold mu_ and keep it while using the iterator. Returns rules_.end() for an
// unknown id.
std::list<RuleList::Rule>::iterator RuleList::FindLocked(uint32_t id) {
  auto it = rules_.begin();
  while (it != rules_.end() && it->id != id) ++it;
  return it;
}

bool RuleList::SetEnabled(uint32_t id, bool enabled) {
  if (id == 0) return false;
  {
    std::unique_lock lock(mu_);
    auto it = FindLocked(id);
    if (it == rules_.end()) return false;
    it->enabled = enabled ? 1 : 0;
  }
  RefreshFlags();
  if (enabled) {
    LogMessage("Enabled rule ID: %u", id);
  } else {
    LogMessage("Disabled rule ID: %u", id);
  }
  return true;
}

bool RuleList::Delete(uint32_t id) {
  if (id == 0) return false;
  {
    std::unique_lock lock(mu_);
    auto it = FindLocked(id);
    if (it == rules_.end()) return false;
    rules_.erase(it);
  }
  RefreshFlags();
  LogMessage("Deleted rule ID: %u", id);
  return true;
}

// Replaces a rule's contents but keeps its id, position and enabled state. Hosts and ports must be
// non-null and are stored as given; null or empty domains become "*". Arguments are checked before
// the lock is taken, so a refused call changes nothing.
bool RuleList::Edit(uint32_t id, const char* process_name, const char* target_hosts, const char* target_ports,
                    const char* domains, int32_t protocol, int32_t action, uint32_t proxy_config_id,
                    int32_t localhost_via_proxy) {
  if (id == 0 || process_name == nullptr || target_hosts == nullptr || target_ports == nullptr ||
      strnlen(process_name, kMaxProcessPattern + 1) > kMaxProcessPattern) {
    return false;
  }
  std::string stored_domains = ListOrStar(domains);
  {
    std::unique_lock lock(mu_);
    auto it = FindLocked(id);
    if (it == rules_.end()) return false;
    it->process_name = process_name;
    it->target_hosts = target_hosts;
    it->target_ports = target_ports;
    it->domains = stored_domains;
    it->protocol = static_cast<uint32_t>(protocol);
    it->action = static_cast<uint32_t>(action);
    it->proxy_config_id = proxy_config_id;
    it->localhost_via_proxy = static_cast<uint32_t>(localhost_via_proxy);
  }
  RefreshFlags();
  LogMessage("Updated rule ID: %u (ProxyConfigId: %u, Domains: %s)", id, proxy_config_id,
             stored_domains.c_str());
  return true;
}

// Counts from 1, disabled rules included; 0 means the id isn't in the list.
uint32_t RuleList::Position(uint32_t id) const {
  if (id == 0) return 0;
  std::shared_lock lock(mu_);
  uint32_t pos = 1;
  for (const auto& r : rules_) {
    if (r.id == id) return pos;
    ++pos;
  }
  return 0;
}

// The position is counted from 1 after the rule has been taken out. Moving A to 3 in A B C D
// leaves B C D, steps twice to D and inserts before it, giving B C A D. A position beyond the end
// puts the rule last.
bool RuleList::Move(uint32_t id, uint32_t position) {
  if (id == 0 || position == 0) return false;
  {
    std::unique_lock lock(mu_);
    auto it = FindLocked(id);
    if (it == rules_.end()) return false;
    std::list<Rule> moved;
    moved.splice(moved.begin(), rules_, it);
    auto at = rules_.begin();
    for (uint32_t i = 1; i < position && at != rules_.end(); ++i) ++at;
    rules_.splice(at, moved);
  }
  // Order doesn't affect the cached flags, so only the generation is raised and RefreshFlags isn't
  // needed.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  LogMessage("Moved rule ID %u to position %u", id, position);
  return true;
}

// Recognises a rule open to every process, host, port and domain. Protocol isn't looked at, as
// Match has already filtered on it.
bool RuleList::IsFallback(const Rule& r) {
  return (r.process_name == "*" || r.process_name == "ANY") && r.target_hosts == "*" &&
         r.target_ports == "*" && !IsSpecific(r.domains.c_str());
}

// Hosts and domains are alternatives: with both given, either one is enough. With only domains
// given the name must match, and with neither every destination passes.
bool RuleList::DestinationMatches(const Rule& r, const Address& dest, const char* name) {
  const bool domains_specific = IsSpecific(r.domains.c_str());
  auto by_name = [&] {
    // The domains_specific test matters because MatchDomain accepts everything for "*", which
    // would let a rule restricted by host match any named destination.
    return domains_specific && name != nullptr && *name != '\0' && MatchDomain(r.domains.c_str(), name);
  };
  if (IsSpecific(r.target_hosts.c_str())) {
    // Hosts are split at ';' only, whereas ports are split at ',' as well.
    bool hit = MatchListTokens(r.target_hosts.c_str(), ";", [&](std::string_view tok) {
      return dest.v6 ? MatchIpv6Host(tok, dest.bytes) : MatchIpv4Host(tok, dest.bytes);
    });
    return hit || by_name();
  }
  return !domains_specific || by_name();
}

RuleVerdict RuleList::Match(std::string_view image_path, const Address& dest, uint16_t port, bool is_udp,
                            const NameLookup& lookup) const {
  char name_buf[256] = {};
  const char* name = nullptr;
  // The lookup runs before mu_ is taken, so a slow callback doesn't hold up changes to the list.
  // name points into name_buf, which lasts for the whole call.
  if (domain_rules_present() && lookup && lookup(dest, name_buf)) name = name_buf;

  std::shared_lock lock(mu_);
  const Rule* fallback = nullptr;
  const Rule* decided = nullptr;
  // The first enabled rule that fits wins, so list order is priority, except for fallback rules.
  for (const auto& r : rules_) {
    if (!r.enabled) continue;
    // Protocol 0 leaves out UDP and 1 leaves out everything else; other values apply to both.
    if ((r.protocol == 0 && is_udp) || (r.protocol == 1 && !is_udp)) continue;
    if (r.process_name != "*" && r.process_name != "ANY") {
      if (MatchProcess(r.process_name.c_str(), image_path) && DestinationMatches(r, dest, name) &&
          MatchPorts(r.target_ports.c_str(), port)) {
        decided = &r;
        break;
      }
    } else if (IsFallback(r)) {
      // A catch-all is only remembered, so a narrower rule further down still wins. Among several,
      // the first is kept.
      if (fallback == nullptr) fallback = &r;
    } else if (DestinationMatches(r, dest, name) && MatchPorts(r.target_ports.c_str(), port)) {
      decided = &r;
      break;
    }
  }
  if (decided == nullptr) decided = fallback;
  if (decided == nullptr) return RuleVerdict{};
  // The values are copied out while the lock is held, because decided points into the list.
  return RuleVerdict{decided->action, decided->proxy_config_id, decided->id, decided->localhost_via_proxy};
}

// Call after a change that may affect which rules are enabled or name domains, with mu_ not held.
// Returns true only when domain rules go from absent to present.
bool RuleList::RefreshFlags() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  bool any = false, domains = false;
  {
    std::shared_lock lock(mu_);
    for (const auto& r : rules_) {
      if (!r.enabled) continue;
      any = true;
      if (IsSpecific(r.domains.c_str())) domains = true;
    }
  }
  any_enabled_.store(any, std::memory_order_relaxed);
  // exchange returns the previous flag, so the callback fires on false to true but not while
  // domain rules merely remain. It runs with the shared lock released.
  bool was = domains_present_.exchange(domains, std::memory_order_relaxed);
  if (domains && !was && domains_appeared_) domains_appeared_();
  return domains && !was;
}

// "ANY" is special only as the whole text; MatchProcess would take it for a file name. Two probes
// are needed because "a.exe;" has an empty last token that accepts the empty name but not "\x01".
bool MatchesEveryProcess(const char* list) {
  if (list == nullptr || *list == '\0' || std::strcmp(list, "ANY") == 0) return true;
  // A list that takes both an empty name and a made-up one takes every name.
  return MatchProcess(list, "") && MatchProcess(list, "\x01");
}

// Looks at the process pattern alone, so true doesn't mean that a given connection will match.
bool RuleList::SelectsProcess(const std::string& image_path) const {
  std::shared_lock lock(mu_);
  for (const auto& r : rules_) {
    if (!r.enabled) continue;
    if (r.process_name == "*" || r.process_name == "ANY" ||
        MatchProcess(r.process_name.c_str(), image_path)) {
      return true;
    }
  }
  return false;
}

// One enabled rule must cover every process by itself; patterns of several rules aren't combined.
bool RuleList::SelectsEveryProcess() const {
  std::shared_lock lock(mu_);
  for (const auto& r : rules_) {
    if (r.enabled && MatchesEveryProcess(r.process_name.c_str())) return true;
  }
  return false;
}

// An enabled proxy rule with proxy_config_id 0 counts as using every configuration.
bool RuleList::ConfigInUse(uint32_t config_id) const {
  std::shared_lock lock(mu_);
  for (const auto& r : rules_) {
    if (r.enabled && r.action == kActionProxy && (r.proxy_config_id == config_id || r.proxy_config_id == 0)) {
      return true;
    }
  }
  return false;
}

// fn runs in list order, disabled rules included, with mu_ held shared. It must not call a method
// that changes the list, such as Add, which would wait for this lock forever.
void RuleList::ForEach(const std::function<void(const std::string&, uint32_t)>& fn) const {
  std::shared_lock lock(mu_);
  for (const auto& r : rules_) fn(r.process_name, r.action);
}

void RuleList::Clear() {
  std::unique_lock lock(mu_);
  rules_.clear();
}

}  // namespace vantrell
