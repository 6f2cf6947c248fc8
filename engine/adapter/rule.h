#pragma once
// What the router, the DNS router and rule-sets see of rules. Matching reads
// the flow record and keeps its own small set of flags beside it, so nested
// rules and rule-sets never copy the record.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/inbound_context.h"
#include "engine/adapter/saved_records.h"
#include "engine/common/context.h"
#include "engine/common/error.h"

namespace corvane::httpclient {
class StartContext;
}
namespace corvane::srs {
class IPSet;
}

namespace corvane::adapter {

// The rule-matching flags of one evaluation. Top-level callers start from the
// record's own flags (after ResetRuleCache); nested rules get fresh copies.
struct RuleMatchFlags {
  bool ip_cidr_match_source = false;
  bool ip_cidr_accept_empty = false;
  bool did_match = false;
  bool ignore_destination_ip_cidr_match = false;

  static RuleMatchFlags From(const InboundContext& metadata) {
    return {metadata.ip_cidr_match_source, metadata.ip_cidr_accept_empty, metadata.did_match,
            metadata.ignore_destination_ip_cidr_match};
  }
};

// A rule without an action: members of logical rules and the rules of a set.
class HeadlessRule {
 public:
  virtual ~HeadlessRule() = default;
  virtual bool Match(const InboundContext& metadata, RuleMatchFlags& flags) const = 0;
  virtual std::string String() const = 0;
  // The set of match states (bit s = state s) the rule yields when the rule
  // that holds it has already earned the condition groups in base.
  virtual uint16_t MatchStatesWithBase(const InboundContext& metadata, RuleMatchFlags& flags,
                                       uint8_t base) const {
    return Match(metadata, flags) ? uint16_t(1u << base) : uint16_t(0);
  }
};

class RuleAction {
 public:
  virtual ~RuleAction() = default;
  virtual std::string Type() const = 0;
  virtual std::string String() const = 0;
};
using RuleActionPtr = std::shared_ptr<RuleAction>;

class Rule : public HeadlessRule {
 public:
  virtual std::string Type() const = 0;
  virtual RuleActionPtr Action() const = 0;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
};

// Convenience for callers holding a mutable record: matches with the record's
// flags and keeps what the rule wrote to them.
inline bool MatchRule(const HeadlessRule& rule, InboundContext& metadata) {
  RuleMatchFlags flags = RuleMatchFlags::From(metadata);
  bool matched = rule.Match(metadata, flags);
  metadata.did_match = flags.did_match;
  return matched;
}

// A rule of the DNS section. A query is matched before it has an answer, its
// destination IP-CIDR conditions set aside, and again against the answer's
// addresses when the rule has such conditions.
class DNSRule {
 public:
  virtual ~DNSRule() = default;
  virtual std::string Type() const = 0;
  virtual std::string String() const = 0;
  virtual RuleActionPtr Action() const = 0;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
  // Leaves metadata's IgnoreDestinationIPCIDRMatch cleared, whatever it was,
  // and keeps what the rule wrote to DidMatch.
  virtual bool Match(InboundContext& metadata) const = 0;
  // Every condition evaluated, the destination IP-CIDR ones against
  // `addresses` (an answer's) in place of the query's destination.
  virtual bool MatchAddressLimit(const InboundContext& metadata,
                                 const std::vector<IPAddr>& addresses) const = 0;
  // Whether the rule has conditions only an answer can satisfy.
  virtual bool WithAddressLimit() const = 0;
};

struct RuleSetMetadata {
  bool contains_process_rule = false;
  bool contains_wifi_rule = false;
  bool contains_ip_cidr_rule = false;
};

// A named list of headless rules shared by every rule that names it.
class RuleSet : public HeadlessRule {
 public:
  using UpdateCallback = std::function<void(RuleSet&)>;
  using CallbackHandle = std::shared_ptr<const UpdateCallback>;

  virtual std::string Name() const = 0;
  virtual RuleSetMetadata Metadata() const = 0;
  virtual void IncRef() = 0;
  virtual void DecRef() = 0;

  // The start stage: a remote set restores its cached copy or downloads,
  // through http (the start stage's shared clients) when given.
  virtual boost::asio::awaitable<Error> StartContext(ContextPtr ctx,
                                                     std::shared_ptr<httpclient::StartContext> http);
  virtual Error PostStart() { return {}; }
  // End of start: a set nobody holds drops its rules.
  virtual void Cleanup() {}
  virtual Error Close() { return {}; }
  // The destination IP sets of the current rules, in order.
  virtual std::vector<std::shared_ptr<const srs::IPSet>> ExtractIPSet() const { return {}; }
  // Called, in registration order and outside any lock, each time new rules are installed.
  virtual CallbackHandle RegisterCallback(UpdateCallback callback) {
    return std::make_shared<const UpdateCallback>(std::move(callback));
  }
  virtual void UnregisterCallback(const CallbackHandle&) {}
};

// Offered by a cache file that keeps remote rule-sets: the last downloaded
// copy of each, by tag.
class RuleSetCache {
 public:
  virtual ~RuleSetCache() = default;
  virtual std::optional<SavedBinary> LoadRuleSet(const std::string& tag) = 0;
  virtual Error SaveRuleSet(const std::string& tag, const SavedBinary& saved) = 0;
};

inline boost::asio::awaitable<Error> RuleSet::StartContext(ContextPtr,
                                                           std::shared_ptr<httpclient::StartContext>) {
  co_return Error();
}

}  // namespace corvane::adapter
