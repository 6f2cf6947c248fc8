#pragma once
// What happens to a flow once its rule matched. Actions are built with their
// rule and shared read-only by every flow; only the reject action's flood
// window changes.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/router.h"
#include "engine/adapter/rule.h"
#include "engine/common/duration.h"
#include "engine/dns/ldns_record.h"
#include "engine/log/logger.h"
#include "engine/option/rule_action.h"

namespace corvane::rule {

// The flow was refused by a reject action; Is() finds the reset or drop cause.
class RejectedError : public ErrorNode {
 public:
  explicit RejectedError(Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return "rejected"; }
  const ErrorNode* Cause() const override { return cause_.node(); }
  const Error& cause() const { return cause_; }

 private:
  Error cause_;
};

class BypassedError : public ErrorNode {
 public:
  explicit BypassedError(Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return "bypassed"; }
  const ErrorNode* Cause() const override { return cause_.node(); }

 private:
  Error cause_;
};

// Causes shared with the TUN layer: refuse actively, or discard silently.
const Error& ErrResetCause();
const Error& ErrDropCause();
// A bypass rule answered a packet-level inbound's pre-match: hand the flow
// back to the system untouched.
const Error& ErrBypassCause();

class RuleActionRouteOptions : public adapter::RuleAction {
 public:
  std::string Type() const override { return "route-options"; }
  std::string String() const override;
  std::vector<std::string> Descriptions() const;
  // Merges the set options into the flow record, as every matching rule
  // does in turn: later rules override field by field, flags once set stay
  // set, and the first override of address or port keeps the destination
  // from before it in RouteOriginalDestination.
  void Apply(adapter::InboundContext& metadata) const;

  Socksaddr override_address;  // unset when not configured
  uint16_t override_port = 0;
  std::optional<constant::NetworkStrategy> network_strategy;
  Duration fallback_delay{0};
  bool udp_disable_domain_unmapping = false;
  bool udp_connect = false;
  Duration udp_timeout{0};
  bool tls_fragment = false;
  Duration tls_fragment_fallback_delay{0};
  bool tls_record_fragment = false;
  // Exist for the router's network selection; never set from the options.
  std::vector<constant::InterfaceType> network_type;
  std::vector<constant::InterfaceType> fallback_network_type;
};

class RuleActionRoute : public RuleActionRouteOptions {
 public:
  std::string Type() const override { return "route"; }
  std::string String() const override;
  std::string outbound;
};

class RuleActionBypass : public RuleActionRouteOptions {
 public:
  std::string Type() const override { return "bypass"; }
  std::string String() const override;
  std::string outbound;
};

class RuleActionDirect : public adapter::RuleAction {
 public:
  std::string Type() const override { return "direct"; }
  std::string String() const override { return "direct" + description; }
  std::shared_ptr<adapter::Dialer> dialer;
  std::string description;
};

class RuleActionReject : public adapter::RuleAction {
 public:
  static constexpr size_t kFloodLimit = 50;
  static constexpr std::chrono::seconds kFloodWindow{30};

  RuleActionReject(std::string method, bool no_drop, std::shared_ptr<log::ContextLogger> logger)
      : method(std::move(method)), no_drop(no_drop), logger_(std::move(logger)) {}
  std::string Type() const override { return "reject"; }
  std::string String() const override;
  // The error the consumer reports for the rejected flow; none for "reply".
  corvane::Error Error(const ContextPtr& ctx);
  // Same, at a given time on the monotonic clock.
  corvane::Error ErrorAt(const ContextPtr& ctx, std::chrono::steady_clock::time_point now);

  const std::string method;
  const bool no_drop;

 private:
  std::shared_ptr<log::ContextLogger> logger_;
  std::mutex drop_access_;
  std::deque<std::chrono::steady_clock::time_point> drop_counter_;
};

class RuleActionHijackDNS : public adapter::RuleAction {
 public:
  std::string Type() const override { return "hijack-dns"; }
  std::string String() const override { return "hijack-dns"; }
};

class RuleActionSniff : public adapter::RuleAction {
 public:
  std::string Type() const override { return "sniff"; }
  std::string String() const override;
  // Selects the sniffers the names stand for; stops at the first unknown name.
  corvane::Error Build();

  std::vector<std::string> sniffer_names;
  // Names of the stream and packet sniffers, in order; the routing core maps
  // them to its sniffer functions.
  std::vector<std::string> stream_sniffers;
  std::vector<std::string> packet_sniffers;
  Duration timeout{0};
  // A sniffed domain name becomes the destination (same port), so the flow
  // is dialed by name.
  bool override_destination = false;
};

class RuleActionResolve : public adapter::RuleAction {
 public:
  std::string Type() const override { return "resolve"; }
  std::string String() const override;
  std::string server;
  option::DomainStrategy strategy = option::DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<Prefix> client_subnet;
};

// DNS "route-options": what the DNS router turns into the query's options.
class RuleActionDNSRouteOptions : public adapter::RuleAction {
 public:
  std::string Type() const override { return "route-options"; }
  std::string String() const override;
  // "disable-cache", "rewrite-ttl=N", "client-subnet=P", as set.
  std::vector<std::string> Descriptions() const;

  option::DomainStrategy strategy = option::DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<Prefix> client_subnet;
};

class RuleActionDNSRoute : public RuleActionDNSRouteOptions {
 public:
  std::string Type() const override { return "route"; }
  std::string String() const override;
  std::string server;
};

// A fixed answer. The DNS router puts the records into a reply carrying the
// query's ID, question and flags.
class RuleActionPredefined : public adapter::RuleAction {
 public:
  std::string Type() const override { return "predefined"; }
  std::string String() const override;

  struct Sections {
    std::vector<dns::Record> answer, ns, extra;
  };
  // The three sections for a query of `name` (fully qualified): a record
  // owned by a wildcard "*.D" answers for every name under D (not D itself)
  // as a copy owned by `name`. DNS names ignore ASCII case, so the test does.
  Sections Records(std::string_view name) const;

  int rcode = 0;
  std::vector<dns::Record> answer, ns, extra;
};

// The action of a DNS rule; none for an empty action name. Never fails on a
// decoded record.
adapter::RuleActionPtr NewDNSRuleAction(std::shared_ptr<log::ContextLogger> logger,
                                        const option::DNSRuleAction& action);

// The action of a route rule; none (and no error) for an empty action name.
Result<adapter::RuleActionPtr> NewRuleAction(const ContextPtr& ctx,
                                             std::shared_ptr<log::ContextLogger> logger,
                                             const option::RuleAction& action);

}  // namespace corvane::rule
