// DNS rules and their actions. A DNS rule is the shared default or logical
// core with the two-pass match the DNS router needs: before the answer (its
// destination IP-CIDR conditions set aside) and against the answer.
#include "base/strings.h"
#include "engine/adapter/service_map.h"
#include "engine/route/rule/action.h"
#include "engine/route/rule/build_common.h"
#include "engine/route/rule/rule.h"

namespace corvane::rule {

using Group = DefaultRule::Group;

namespace {

// Serves both the route and the route-options action, since a RuleActionDNSRoute can be passed as
// the RuleActionDNSRouteOptions it extends. A new option has to be copied here to reach either
// kind.
void FillDNSRouteOptions(RuleActionDNSRouteOptions& out, const option::DNSRouteOptionsFields& in) {
  out.strategy = in.strategy;
  out.disable_cache = in.disable_cache;
  out.rewrite_ttl = in.rewrite_ttl;
  out.client_subnet = in.client_subnet;
}

std::vector<dns::Record> RecordsOf(const std::vector<option::DNSRecordOptions>& in) {
  std::vector<dns::Record> out;
  out.reserve(in.size());
  for (const auto& r : in) out.push_back(r.record);
  return out;
}

// An empty action name reads as route here, so a rule holding just a domain is refused for its
// missing server, while a reject rule is not.
bool NamesRouteWithoutServer(const option::DNSRuleAction& action) {
  return (action.action.empty() || action.action == option::kRuleActionTypeRoute) &&
         action.route_options.server.empty();
}

// Declared ahead because logical rules recurse: this function calls NewLogicalDNSRuleCore, which
// calls back here for each member.
Result<std::shared_ptr<adapter::Rule>> NewDNSRuleCore(const ContextPtr& ctx,
                                                      std::shared_ptr<log::ContextLogger> logger,
                                                      const option::DNSRule& options, bool check_server);

// Adds an item for each condition that is set; the group passed to Add settles which conditions it
// is weighed with. The first item that fails to build ends the work, so with several bad fields
// the error names the earliest one in this order.
Result<std::shared_ptr<DefaultRule>> NewDefaultDNSRuleCore(const ContextPtr& ctx,
                                                           std::shared_ptr<log::ContextLogger> logger,
                                                           const option::DefaultDNSRule& options) {
  const auto& o = options.conditions;
  auto rule = std::make_shared<DefaultRule>(o.invert, NewDNSRuleAction(logger, options.action));
  DefaultRule& r = *rule;
  if (!o.inbound.empty()) r.Add(Group::kGeneral, NewInboundRule(o.inbound));
  auto router = adapter::LookupService<adapter::Router>(ctx);
  auto nm = adapter::LookupService<adapter::NetworkManager>(ctx);
  // Zero and negative values mean no condition, so -1 builds a rule without this item while 5 is
  // refused.
  if (o.ip_version > 0) {
    if (o.ip_version != 4 && o.ip_version != 6) return Errorf("invalid ip version: {}", o.ip_version);
    r.Add(Group::kGeneral, NewIPVersionItem(o.ip_version == 6));
  }
  if (!o.query_type.empty()) r.Add(Group::kGeneral, NewQueryTypeItem(o.query_type));
  if (!o.network.empty()) r.Add(Group::kGeneral, NewNetworkItem(o.network));
  if (!o.auth_user.empty()) r.Add(Group::kGeneral, NewAuthUserItem(o.auth_user));
  if (!o.protocol.empty()) r.Add(Group::kGeneral, NewProtocolItem(o.protocol));
  if (!o.domain.empty() || !o.domain_suffix.empty()) {
    if (Error e = r.AddBuilt(Group::kDestinationAddress, NewDomainItem(o.domain, o.domain_suffix))) return e;
  }
  if (!o.domain_keyword.empty()) r.Add(Group::kDestinationAddress, NewDomainKeywordItem(o.domain_keyword));
  if (!o.domain_regex.empty()) {
    if (Error e =
            r.AddBuilt(Group::kDestinationAddress, NewDomainRegexItem(o.domain_regex), "domain_regex")) {
      return e;
    }
  }
  // The geosite and geoip checks refuse the whole rule, even when a valid domain stands beside
  // them.
  if (!o.geosite.empty()) {
    return Error::New("geosite database is deprecated in Corvane 1.8.0 and removed in Corvane 1.12.0");
  }
  if (!o.source_geoip.empty() || !o.geoip.empty()) {
    return Error::New("geoip database is deprecated in Corvane 1.8.0 and removed in Corvane 1.12.0");
  }
  if (!o.source_ip_cidr.empty()) {
    // The first argument picks the source address over the destination, and the field name leads
    // the error text, as in "source_ip_cidr: ...".
    if (Error e = r.AddBuilt(Group::kSourceAddress, NewIPCIDRItem(true, o.source_ip_cidr), "source_ip_cidr"))
      return e;
  }
  if (!o.ip_cidr.empty()) {
    // This is the group that Match sets aside before the answer and HasAddressLimit looks for. A
    // condition on the answer's addresses belongs here, not in kDestinationAddress with the
    // domains.
    if (Error e = r.AddBuilt(Group::kDestinationIPCIDR, NewIPCIDRItem(false, o.ip_cidr), "ip_cidr")) return e;
  }
  if (o.source_ip_is_private) r.Add(Group::kSourceAddress, NewIPIsPrivateItem(true));
  if (o.ip_is_private) r.Add(Group::kDestinationIPCIDR, NewIPIsPrivateItem(false));
  // Passes on an answer with any address in it and fails on an empty one.
  if (o.ip_accept_any) r.Add(Group::kDestinationIPCIDR, NewIPAcceptAnyItem());
  if (Error e = AddPortAndProcessItems(r, o)) return e;
  if (!o.user.empty()) r.Add(Group::kGeneral, NewUserItem(o.user));
  if (!o.user_id.empty()) r.Add(Group::kGeneral, NewUserIDItem(o.user_id));
  if (!o.outbound.empty()) r.Add(Group::kGeneral, NewOutboundRule(ctx, o.outbound));
  AddModeAndNetworkItems(r, o, ctx, nm);
  if (!o.rule_set.empty()) {
    // Looked at only together with rule_set; the old flag on its own is ignored and the rule
    // builds.
    if (o.deprecated_ruleset_ipcidr_match_source) {
      return Error::New(
          "rule_set_ipcidr_match_source is deprecated in Corvane 1.10.0 and removed in Corvane 1.11.0");
    }
    // The item gets the tags and the router but no sets until the rule starts, so nothing about
    // the sets' content can be checked here.
    r.SetRuleSetItem(std::make_unique<RuleSetItem>(router, o.rule_set, o.rule_set_ip_cidr_match_source,
                                                   o.rule_set_ip_cidr_accept_empty));
  }
  return rule;
}

Result<std::shared_ptr<LogicalRule>> NewLogicalDNSRuleCore(const ContextPtr& ctx,
                                                           std::shared_ptr<log::ContextLogger> logger,
                                                           const option::LogicalDNSRule& options) {
  const auto& l = options.logical;
  bool and_mode = l.mode == "and";
  // The mode is compared exactly, so "AND" is refused rather than read as "and".
  if (!and_mode && l.mode != "or") return Error::New("unknown logical mode: " + l.mode);
  auto rule = std::make_shared<LogicalRule>(and_mode, l.invert, NewDNSRuleAction(logger, options.action));
  for (size_t i = 0; i < l.rules.size(); ++i) {
    // The check is off for members because they may go without a server; it applies to the
    // outermost action. A bad second member reads "sub rule[1]: invalid ip version: 7", and deeper
    // nesting adds a prefix per level.
    auto member = NewDNSRuleCore(ctx, logger, l.rules[i], false);
    if (!member) return Wrapf(member.error(), "sub rule[{}]", i);
    rule->AddMember(std::move(*member));
  }
  return rule;
}

// Conditions are checked before the server, so a rule lacking both reports the missing conditions.
// An empty type counts as default.
Result<std::shared_ptr<adapter::Rule>> NewDNSRuleCore(const ContextPtr& ctx,
                                                      std::shared_ptr<log::ContextLogger> logger,
                                                      const option::DNSRule& options, bool check_server) {
  if (options.type.empty() || options.type == option::kRuleTypeDefault) {
    if (!options.default_options.IsValid()) return Error::New("missing conditions");
    if (check_server && NamesRouteWithoutServer(options.default_options.action)) {
      return Error::New("missing server field");
    }
    auto r = NewDefaultDNSRuleCore(ctx, std::move(logger), options.default_options);
    if (!r) return r.error();
    return std::shared_ptr<adapter::Rule>(std::move(*r));
  }
  if (options.type == option::kRuleTypeLogical) {
    if (!options.logical_options.IsValid()) return Error::New("missing conditions");
    if (check_server && NamesRouteWithoutServer(options.logical_options.action)) {
      return Error::New("missing server field");
    }
    auto r = NewLogicalDNSRuleCore(ctx, std::move(logger), options.logical_options);
    if (!r) return r.error();
    return std::shared_ptr<adapter::Rule>(std::move(*r));
  }
  return Error::New("unknown rule type: " + options.type);
}

// One destination IP-CIDR condition anywhere in the tree is enough, whatever the mode or
// inversion. An "and" of a domain suffix and ip_is_private has a limit; an "or" of two domains has
// none.
bool HasAddressLimit(const adapter::Rule& rule) {
  if (const auto* d = dynamic_cast<const DefaultRule*>(&rule)) {
    if (d->HasDestinationIPCIDRItems()) return true;
    // Before start the rule-set item holds no sets and counts as none.
    return d->rule_set_item() && d->rule_set_item()->ContainsDestinationIPCIDRRule();
  }
  if (const auto* l = dynamic_cast<const LogicalRule*>(&rule)) {
    for (const auto& member : l->members()) {
      if (HasAddressLimit(*member)) return true;
    }
  }
  return false;
}

// Puts the two DNS passes on top of a default or logical core and forwards the rest to it. The
// router asks Match first, and MatchAddressLimit once it has addresses, if WithAddressLimit says
// they matter.
class DNSRuleImpl final : public adapter::DNSRule {
 public:
  explicit DNSRuleImpl(std::shared_ptr<adapter::Rule> core) : core_(std::move(core)) {}
  std::string Type() const override { return core_->Type(); }
  std::string String() const override { return core_->String(); }
  adapter::RuleActionPtr Action() const override { return core_->Action(); }
  Error Start() override { return core_->Start(); }
  Error Close() override { return core_->Close(); }

  bool Match(InboundContext& metadata) const override {
    RuleMatchFlags flags = RuleMatchFlags::From(metadata);
    flags.ignore_destination_ip_cidr_match = true;
    bool matched = core_->MatchStatesWithBase(metadata, flags, 0) != 0;
    // The core worked on the local flags, so the caller learns of did_match only through this
    // copy.
    metadata.did_match = flags.did_match;
    // Cleared whatever it held on entry and whether or not the rule matched, so later evaluations
    // of the same context do test IP-CIDR conditions.
    metadata.ignore_destination_ip_cidr_match = false;
    return matched;
  }

  bool MatchAddressLimit(const InboundContext& metadata,
                         const std::vector<IPAddr>& addresses) const override {
    InboundContext answer = metadata;
    answer.destination_addresses = addresses;
    // Cleared so that an address already in the destination cannot decide the match in place of
    // the answer's addresses.
    answer.destination.addr = IPAddr();
    RuleMatchFlags flags = RuleMatchFlags::From(answer);
    return core_->MatchStatesWithBase(answer, flags, 0) != 0;
  }

  // Walks the core at each call instead of keeping the result, because a rule-set can turn it from
  // false to true at Start.
  bool WithAddressLimit() const override { return HasAddressLimit(*core_); }

 private:
  std::shared_ptr<adapter::Rule> core_;
};

}  // namespace

// Tests whether an option is set, not its value, so a TTL of 0 still prints as rewrite-ttl=0. The
// strategy is not part of the text.
std::vector<std::string> RuleActionDNSRouteOptions::Descriptions() const {
  std::vector<std::string> d;
  if (disable_cache) d.push_back("disable-cache");
  if (rewrite_ttl) d.push_back("rewrite-ttl=" + std::to_string(*rewrite_ttl));
  if (client_subnet) d.push_back("client-subnet=" + client_subnet->String());
  return d;
}

std::string RuleActionDNSRouteOptions::String() const {
  return "route-options(" + tarvo::Join(Descriptions(), ",") + ")";
}

std::string RuleActionDNSRoute::String() const {
  std::vector<std::string> parts{server};
  for (auto& d : Descriptions()) parts.push_back(std::move(d));
  return "route(" + tarvo::Join(parts, ",") + ")";
}

// The rcode comes first, then the records of the three sections in a row with nothing to mark
// where one ends.
std::string RuleActionPredefined::String() const {
  std::vector<std::string> parts{dns::RcodeName(rcode)};
  for (const auto* list : {&answer, &ns, &extra}) {
    for (const auto& r : *list) parts.push_back(r.Text());
  }
  return "predefined(" + tarvo::Join(parts, ",") + ")";
}

// Returns copies of the sections in which wildcard owners that cover the name are replaced by it.
// For eu.game.test. a record owned by *.game.test. comes back owned by eu.game.test.; the action's
// own records are left alone, so it can serve any number of queries.
RuleActionPredefined::Sections RuleActionPredefined::Records(std::string_view name) const {
  std::string fqdn(name);
  // Owners end in a dot, so the name needs one too or the suffix comparison below would fail.
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
  auto rename = [&](const std::vector<dns::Record>& in) {
    std::vector<dns::Record> out;
    out.reserve(in.size());
    for (const auto& r : in) {
      std::string owner = r.Owner();
      if (owner.empty() || owner[0] != '*') {
        out.push_back(r);
        continue;
      }
      // Drops the star but keeps the dot, which makes the comparison stop at a label boundary:
      // ".game.test." is not a tail of "xgame.test.".
      std::string_view domain = std::string_view(owner).substr(1);
      // The size test has to come first, as the subtraction would wrap for a shorter name. It is
      // strict, so at least one character must stand before the dot and game.test. itself is not
      // covered.
      bool under = fqdn.size() > domain.size() &&
                   tarvo::EqualFold(std::string_view(fqdn).substr(fqdn.size() - domain.size()), domain);
      if (!under) {
        out.push_back(r);
        continue;
      }
      // The record's own text with the query's name as its owner.
      std::string text = r.Text();
      // Cutting at the first tab drops the old owner and keeps the tab, TTL, class, type and data.
      // The query's own letter case survives in the new owner.
      size_t tab = text.find('\t');
      auto copy = dns::Record::FromText(fqdn + text.substr(tab));
      // If the new text does not parse, the record goes out with its wildcard owner rather than
      // being lost.
      out.push_back(copy ? std::move(*copy) : r);
    }
    return out;
  };
  return {rename(answer), rename(ns), rename(extra)};
}

// Names are compared exactly, and one that is none of the four kinds, the empty name included,
// gives a null action.
adapter::RuleActionPtr NewDNSRuleAction(std::shared_ptr<log::ContextLogger> logger,
                                        const option::DNSRuleAction& action) {
  const std::string& name = action.action;
  if (name == option::kRuleActionTypeRoute) {
    auto a = std::make_shared<RuleActionDNSRoute>();
    a->server = action.route_options.server;
    FillDNSRouteOptions(*a, action.route_options.options);
    return a;
  }
  if (name == option::kRuleActionTypeRouteOptions) {
    auto a = std::make_shared<RuleActionDNSRouteOptions>();
    FillDNSRouteOptions(*a, action.route_options_options);
    return a;
  }
  if (name == option::kRuleActionTypeReject) {
    return std::make_shared<RuleActionReject>(
        action.reject_options.method.empty() ? option::kRejectMethodDefault : action.reject_options.method,
        action.reject_options.no_drop, std::move(logger));
  }
  if (name == option::kRuleActionTypePredefined) {
    auto a = std::make_shared<RuleActionPredefined>();
    const auto& p = action.predefined_options;
    // Without an rcode the reply code is 0, which prints as NOERROR.
    a->rcode = p.rcode ? p.rcode->value : 0;
    a->answer = RecordsOf(p.answer);
    a->ns = RecordsOf(p.ns);
    a->extra = RecordsOf(p.extra);
    return a;
  }
  return nullptr;
}

// Returns the rule built but not started; rule-sets take part only after its Start. With
// check_server false a route action may lack a server.
Result<std::shared_ptr<adapter::DNSRule>> NewDNSRule(const ContextPtr& ctx,
                                                     std::shared_ptr<log::ContextLogger> logger,
                                                     const option::DNSRule& options, bool check_server) {
  auto core = NewDNSRuleCore(ctx, std::move(logger), options, check_server);
  if (!core) return core.error();
  return std::shared_ptr<adapter::DNSRule>(std::make_shared<DNSRuleImpl>(std::move(*core)));
}

}  // namespace corvane::rule
