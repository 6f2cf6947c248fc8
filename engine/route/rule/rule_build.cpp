// Route and headless rules from their option records. Items are built in a
// fixed order whatever the key order of the JSON, so rules print and start
// the same way every time.
#include "engine/adapter/service_map.h"
#include "engine/common/srs/domain_set.h"
#include "engine/common/srs/ip_set.h"
#include "engine/route/rule/action.h"
#include "engine/route/rule/build_common.h"
#include "engine/route/rule/rule.h"

namespace corvane::rule {

using Group = DefaultRule::Group;

namespace {

// An empty action name counts as route, so a rule that names neither action nor outbound is caught
// too. Other actions need no outbound.
bool NamesRouteWithoutOutbound(const option::RuleAction& action) {
  return (action.action.empty() || action.action == option::kRuleActionTypeRoute) &&
         action.route_options.outbound.empty();
}

// The value is true for "and", as LogicalRule's first constructor argument expects. An empty mode
// is an error, with no default.
Result<bool> ParseMode(const std::string& mode) {
  if (mode == "and") return true;
  if (mode == "or") return false;
  return Error::New("unknown logical mode: " + mode);
}

}  // namespace

// Picks the builder by type and checks the options before anything is built. Logical rules come
// back through here for their members, so nesting can go to any depth.
Result<std::shared_ptr<adapter::Rule>> NewRule(const ContextPtr& ctx,
                                               std::shared_ptr<log::ContextLogger> logger,
                                               const option::Rule& options, bool check_outbound) {
  // A rule without a type is read as a default rule.
  if (options.type.empty() || options.type == option::kRuleTypeDefault) {
    if (!options.default_options.IsValid()) return Error::New("missing conditions");
    if (check_outbound && NamesRouteWithoutOutbound(options.default_options.action)) {
      return Error::New("missing outbound field");
    }
    auto r = NewDefaultRule(ctx, std::move(logger), options.default_options);
    if (!r) return r.error();
    return std::shared_ptr<adapter::Rule>(std::move(*r));
  }
  if (options.type == option::kRuleTypeLogical) {
    if (!options.logical_options.IsValid()) return Error::New("missing conditions");
    // This looks at the logical rule's own action; its members are built with the check off.
    if (check_outbound && NamesRouteWithoutOutbound(options.logical_options.action)) {
      return Error::New("missing outbound field");
    }
    auto r = NewLogicalRule(ctx, std::move(logger), options.logical_options);
    if (!r) return r.error();
    return std::shared_ptr<adapter::Rule>(std::move(*r));
  }
  return Error::New("unknown rule type: " + options.type);
}

// Adds one item for each condition that is set, and returns at the first error, which discards the
// partly built rule. The order of the blocks is the order of the items, so moving a block changes
// how rules print and start.
Result<std::shared_ptr<DefaultRule>> NewDefaultRule(const ContextPtr& ctx,
                                                    std::shared_ptr<log::ContextLogger> logger,
                                                    const option::DefaultRule& options) {
  // The action is built before the conditions, so when both are bad the action's error is the one
  // reported.
  auto action = NewRuleAction(ctx, logger, options.action);
  if (!action) return Wrap(action.error(), "action");
  const auto& o = options.conditions;
  auto rule = std::make_shared<DefaultRule>(o.invert, std::move(*action));
  auto router = adapter::LookupService<adapter::Router>(ctx);
  auto nm = adapter::LookupService<adapter::NetworkManager>(ctx);
  DefaultRule& r = *rule;

  if (!o.inbound.empty()) r.Add(Group::kGeneral, NewInboundRule(o.inbound));
  // Zero means the condition is not set. 4 passes false to the item and 6 passes true; a value
  // such as 5 is refused.
  if (o.ip_version > 0) {
    if (o.ip_version != 4 && o.ip_version != 6) return Errorf("invalid ip version: {}", o.ip_version);
    r.Add(Group::kGeneral, NewIPVersionItem(o.ip_version == 6));
  }
  if (!o.network.empty()) r.Add(Group::kGeneral, NewNetworkItem(o.network));
  if (!o.auth_user.empty()) r.Add(Group::kGeneral, NewAuthUserItem(o.auth_user));
  if (!o.protocol.empty()) r.Add(Group::kGeneral, NewProtocolItem(o.protocol));
  if (!o.client.empty()) r.Add(Group::kGeneral, NewClientItem(o.client));
  // Exact names and suffixes go into one item, built when either list has entries.
  if (!o.domain.empty() || !o.domain_suffix.empty()) {
    if (Error e = r.AddBuilt(Group::kDestinationAddress, NewDomainItem(o.domain, o.domain_suffix))) return e;
  }
  if (!o.domain_keyword.empty()) r.Add(Group::kDestinationAddress, NewDomainKeywordItem(o.domain_keyword));
  if (!o.domain_regex.empty()) {
    if (Error e = r.AddBuilt(Group::kDestinationAddress, NewDomainRegexItem(o.domain_regex))) return e;
  }
  // A rule still using this key is refused, so it cannot load with the condition silently missing.
  if (!o.geosite.empty())
    return Error::New("geosite database is deprecated in Corvane 1.8.0 and removed in Corvane 1.12.0");
  if (!o.source_geoip.empty() || !o.geoip.empty()) {
    return Error::New("geoip database is deprecated in Corvane 1.8.0 and removed in Corvane 1.12.0");
  }
  if (!o.source_ip_cidr.empty()) {
    // The first argument selects the side: true tests the source address, false the destination.
    // The same holds for the private-address items below.
    if (Error e = r.AddBuilt(Group::kSourceAddress, NewIPCIDRItem(true, o.source_ip_cidr), "source_ip_cidr"))
      return e;
  }
  if (o.source_ip_is_private) r.Add(Group::kSourceAddress, NewIPIsPrivateItem(true));
  if (!o.ip_cidr.empty()) {
    if (Error e = r.AddBuilt(Group::kDestinationIPCIDR, NewIPCIDRItem(false, o.ip_cidr), "ipcidr")) return e;
  }
  // Shares the group with ip_cidr, apart from the domain items, so HasDestinationIPCIDRItems()
  // also reports a rule that has just this condition.
  if (o.ip_is_private) r.Add(Group::kDestinationIPCIDR, NewIPIsPrivateItem(false));
  // Also called for headless rules with their own option record, so a change to the helper affects
  // both kinds.
  if (Error e = AddPortAndProcessItems(r, o)) return e;
  if (!o.user.empty()) r.Add(Group::kGeneral, NewUserItem(o.user));
  if (!o.user_id.empty()) r.Add(Group::kGeneral, NewUserIDItem(o.user_id));
  AddModeAndNetworkItems(r, o, ctx, nm);
  if (!o.preferred_by.empty()) r.Add(Group::kGeneral, NewPreferredByItem(ctx, o.preferred_by));
  if (!o.rule_set.empty()) {
    // The old key is refused just when the rule names rule-sets; without them it has no effect
    // here.
    if (o.deprecated_ruleset_ipcidr_match_source) {
      return Error::New(
          "rule_set_ipcidr_match_source is deprecated in Corvane 1.10.0 and removed in Corvane 1.11.0");
    }
    // Goes through its own setter because DefaultRule keeps a typed pointer to this item, which
    // rule_set_item() hands out.
    r.SetRuleSetItem(
        std::make_unique<RuleSetItem>(router, o.rule_set, o.rule_set_ip_cidr_match_source, false));
  }
  return rule;
}

// Builds the action, then the mode, then the members in their configured order; the first failure
// ends the build.
Result<std::shared_ptr<LogicalRule>> NewLogicalRule(const ContextPtr& ctx,
                                                    std::shared_ptr<log::ContextLogger> logger,
                                                    const option::LogicalRule& options) {
  auto action = NewRuleAction(ctx, logger, options.action);
  if (!action) return Wrap(action.error(), "action");
  auto mode = ParseMode(options.logical.mode);
  if (!mode) return mode.error();
  auto rule = std::make_shared<LogicalRule>(*mode, options.logical.invert, std::move(*action));
  for (size_t i = 0; i < options.logical.rules.size(); ++i) {
    // The outbound check is off for members, so one that just lists conditions is accepted. The
    // logger is copied, not moved, because the next member needs it as well.
    auto member = NewRule(ctx, logger, options.logical.rules[i], false);
    // The index counts from 0, and each level of nesting adds its own, so an error deep inside a
    // rule can be traced to its place.
    if (!member) return Wrapf(member.error(), "sub rule[{}]", i);
    rule->AddMember(std::move(*member));
  }
  return rule;
}

// Follows the same dispatch as NewRule, but these rules have no action, so there is no outbound to
// check.
Result<std::shared_ptr<adapter::Rule>> NewHeadlessRule(const ContextPtr& ctx,
                                                       const option::HeadlessRule& options) {
  if (options.type.empty() || options.type == option::kRuleTypeDefault) {
    if (!options.default_options.IsValid()) return Error::New("missing conditions");
    auto r = NewDefaultHeadlessRule(ctx, options.default_options);
    if (!r) return r.error();
    return std::shared_ptr<adapter::Rule>(std::move(*r));
  }
  if (options.type == option::kRuleTypeLogical) {
    if (!options.logical_options.IsValid()) return Error::New("missing conditions");
    const auto& l = options.logical_options;
    // The fields are passed one by one because the builder takes mode, members and invert, not an
    // option record.
    auto r = NewLogicalHeadlessRule(ctx, l.mode, l.rules, l.invert);
    if (!r) return r.error();
    return std::shared_ptr<adapter::Rule>(std::move(*r));
  }
  return Error::New("unknown rule type: " + options.type);
}

Result<std::shared_ptr<DefaultRule>> NewDefaultHeadlessRule(const ContextPtr& ctx,
                                                            const option::DefaultHeadlessRule& o) {
  auto nm = adapter::LookupService<adapter::NetworkManager>(ctx);
  // The action is null, so Action() on a headless rule returns null and callers must not rely on
  // one.
  auto rule = std::make_shared<DefaultRule>(o.invert, nullptr);
  DefaultRule& r = *rule;
  if (!o.query_type.empty()) r.Add(Group::kGeneral, NewQueryTypeItem(o.query_type));
  if (!o.network.empty()) r.Add(Group::kGeneral, NewNetworkItem(o.network));
  if (!o.domain.empty() || !o.domain_suffix.empty()) {
    if (Error e = r.AddBuilt(Group::kDestinationAddress, NewDomainItem(o.domain, o.domain_suffix))) return e;
  } else if (o.domain_matcher) {
    // A ready-made matcher is used just when neither list is given; written entries take
    // precedence and the two are not merged. The cast is unchecked, so the field must hold an
    // srs::DomainMatcher.
    r.Add(Group::kDestinationAddress,
          NewRawDomainItem(std::static_pointer_cast<const srs::DomainMatcher>(o.domain_matcher)));
  }
  if (!o.domain_keyword.empty()) r.Add(Group::kDestinationAddress, NewDomainKeywordItem(o.domain_keyword));
  if (!o.domain_regex.empty()) {
    if (Error e =
            r.AddBuilt(Group::kDestinationAddress, NewDomainRegexItem(o.domain_regex), "domain_regex")) {
      return e;
    }
  }
  if (!o.source_ip_cidr.empty()) {
    if (Error e = r.AddBuilt(Group::kSourceAddress, NewIPCIDRItem(true, o.source_ip_cidr), "source_ip_cidr"))
      return e;
  } else if (o.source_ip_set) {
    // As with domains, the prebuilt set stands in for an empty list and must really be an
    // srs::IPSet.
    r.Add(Group::kSourceAddress,
          NewRawIPCIDRItem(true, std::static_pointer_cast<const srs::IPSet>(o.source_ip_set)));
  }
  if (!o.ip_cidr.empty()) {
    if (Error e = r.AddBuilt(Group::kDestinationIPCIDR, NewIPCIDRItem(false, o.ip_cidr), "ipcidr")) return e;
  } else if (o.ip_set) {
    r.Add(Group::kDestinationIPCIDR,
          NewRawIPCIDRItem(false, std::static_pointer_cast<const srs::IPSet>(o.ip_set)));
  }
  if (Error e = AddPortAndProcessItems(r, o)) return e;
  // Conditions on the machine's network need its network manager; without
  // one they do not restrict the rule.
  if (nm) {
    if (!o.network_type.empty()) r.Add(Group::kGeneral, NewNetworkTypeItem(nm, o.network_type));
    // A false flag adds no item: it means "do not care", not "must not be expensive". The
    // constrained flag works the same way.
    if (o.network_is_expensive) r.Add(Group::kGeneral, NewNetworkIsExpensiveItem(nm));
    if (o.network_is_constrained) r.Add(Group::kGeneral, NewNetworkIsConstrainedItem(nm));
    if (!o.wifi_ssid.empty()) r.Add(Group::kGeneral, NewWIFISSIDItem(nm, o.wifi_ssid));
    // The item normalises these entries before comparing, so they can be passed on as written.
    if (!o.wifi_bssid.empty()) r.Add(Group::kGeneral, NewWIFIBSSIDItem(nm, o.wifi_bssid));
    if (!o.network_interface_address.empty()) {
      r.Add(Group::kGeneral, NewNetworkInterfaceAddressItem(nm, o.network_interface_address));
    }
    if (!o.default_interface_address.empty()) {
      r.Add(Group::kGeneral, NewDefaultInterfaceAddressItem(nm, o.default_interface_address));
    }
  }
  if (!o.adguard_domain.empty()) {
    // Independent of the domain conditions above: a rule can carry both, each as its own item in
    // the destination address group.
    r.Add(Group::kDestinationAddress, NewAdGuardDomainItem(o.adguard_domain));
  } else if (o.adguard_domain_matcher) {
    r.Add(Group::kDestinationAddress,
          NewRawAdGuardDomainItem(
              std::static_pointer_cast<const srs::AdGuardMatcher>(o.adguard_domain_matcher)));
  }
  return rule;
}

// Counterpart of NewLogicalRule without action or logger. Members go through NewHeadlessRule, so
// they can be logical themselves, and each has its options checked there.
Result<std::shared_ptr<LogicalRule>> NewLogicalHeadlessRule(const ContextPtr& ctx, const std::string& mode,
                                                            const std::vector<option::HeadlessRule>& members,
                                                            bool invert) {
  auto and_mode = ParseMode(mode);
  // An unknown mode is reported before any member is built.
  if (!and_mode) return and_mode.error();
  auto rule = std::make_shared<LogicalRule>(*and_mode, invert, nullptr);
  for (size_t i = 0; i < members.size(); ++i) {
    auto member = NewHeadlessRule(ctx, members[i]);
    // One bad member fails the whole rule; leaving it out would change what "and" or "or" yields.
    if (!member) return Wrapf(member.error(), "sub rule[{}]", i);
    rule->AddMember(std::move(*member));
  }
  return rule;
}

}  // namespace corvane::rule
