#pragma once
// Route rules: a default rule holds conditions and an action side by side; a
// logical rule combines sub-rules under "mode" and carries an action of its own.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/option/dial.h"
#include "engine/option/option.h"
#include "engine/option/rule_action.h"

namespace corvane::option {

inline constexpr const char* kRuleTypeDefault = "default";
inline constexpr const char* kRuleTypeLogical = "logical";

// "network_interface_address": interface type name to a list of prefixes.
using InterfaceTypeAddressMap = std::vector<std::pair<InterfaceType, std::vector<Prefix>>>;
Error DecodeValue(const ContextPtr& ctx, const JsonValue& j, InterfaceTypeAddressMap& v);
Error EncodeValue(const ContextPtr& ctx, const InterfaceTypeAddressMap& v, JsonValue& out);

// Route, DNS and headless rules differ only in the records they hold; these
// carry the decoding and encoding they have in common.

// A rule's condition keys first; every other key goes to the action, which
// refuses what it does not know.
Error DecodeConditionsAndAction(const ContextPtr& ctx, const JsonValue& value, Record& conditions,
                                Record& action);
// Dispatches on "type" (absent means "default"), storing the resolved type.
Error DecodeTypedRule(const ContextPtr& ctx, const JsonValue& value, std::string& type,
                      Record& default_options, Record& logical_options);
// The default form leaves "type" out.
Error EncodeTypedRule(const ContextPtr& ctx, const std::string& type, const Record& default_options,
                      const Record& logical_options, JsonValue& out);

// Runs of condition keys that route, DNS and headless rules all declare, kept
// in one place so their names and order stay the same in every kind.
template <typename C>
void DomainConditionFields(FieldVisitor& v, C& c) {
  v.Field("domain", c.domain);
  v.Field("domain_suffix", c.domain_suffix);
  v.Field("domain_keyword", c.domain_keyword);
  v.Field("domain_regex", c.domain_regex);
}

template <typename C>
void PortProcessConditionFields(FieldVisitor& v, C& c) {
  v.Field("source_port", c.source_port);
  v.Field("source_port_range", c.source_port_range);
  v.Field("port", c.port);
  v.Field("port_range", c.port_range);
  v.Field("process_name", c.process_name);
  v.Field("process_path", c.process_path);
  v.Field("process_path_regex", c.process_path_regex);
  v.Field("package_name", c.package_name);
}

template <typename C>
void NetworkStateConditionFields(FieldVisitor& v, C& c) {
  v.Field("network_type", c.network_type);
  v.Field("network_is_expensive", c.network_is_expensive);
  v.Field("network_is_constrained", c.network_is_constrained);
  v.Field("wifi_ssid", c.wifi_ssid);
  v.Field("wifi_bssid", c.wifi_bssid);
}

// The keys of a logical rule of any kind; sub-rules are of the same kind.
template <typename L>
void LogicalRuleFields(FieldVisitor& v, L& l) {
  v.Field("mode", l.mode, kAlways);
  v.Field("rules", l.rules);
  v.Field("invert", l.invert);
}

// A logical rule needs at least one sub-rule, each of them valid.
template <typename R>
bool LogicalRulesValid(const std::vector<R>& rules) {
  if (rules.empty()) return false;
  for (const auto& r : rules) {
    if (!r.IsValid()) return false;
  }
  return true;
}

// A default rule of a kind that has actions: its conditions and its action
// side by side.
template <typename Conditions, typename Action>
struct BasicDefaultRule : Record {
  Conditions conditions;
  Action action;

  void Fields(FieldVisitor& v) override {
    v.Embed(conditions);
    v.Embed(action);
  }
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override {
    return DecodeConditionsAndAction(ctx, value, conditions, action);
  }
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override {
    return MergeObjects(ctx, {&conditions, &action}, out);
  }
  bool IsValid() const { return !(FieldsAreZero(conditions, {"invert"}) && action.IsEmpty()); }
};

// A logical rule of a kind that has actions: the combination and its action.
template <typename Logical, typename Action>
struct BasicLogicalRule : Record {
  Logical logical;
  Action action;

  void Fields(FieldVisitor& v) override {
    v.Embed(logical);
    v.Embed(action);
  }
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override {
    return DecodeConditionsAndAction(ctx, value, logical, action);
  }
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override {
    return MergeObjects(ctx, {&logical, &action}, out);
  }
  bool IsValid() const { return LogicalRulesValid(logical.rules); }
};

// A rule of either form, chosen by "type".
template <typename Default, typename Logical>
struct BasicTypedRule : Record {
  std::string type;  // "default" or "logical" once decoded; empty counts as default
  Default default_options;
  Logical logical_options;

  void Fields(FieldVisitor& v) override { v.Field("type", type); }
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override {
    return DecodeTypedRule(ctx, value, type, default_options, logical_options);
  }
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override {
    return EncodeTypedRule(ctx, type, default_options, logical_options, out);
  }
  // False for a logical rule without sub-rules or with an invalid one.
  bool IsValid() const {
    return type == kRuleTypeLogical ? logical_options.IsValid() : default_options.IsValid();
  }
};

struct RawDefaultRule : Record {
  std::vector<std::string> inbound;
  int32_t ip_version = 0;
  std::vector<std::string> network;
  std::vector<std::string> auth_user;
  std::vector<std::string> protocol;
  std::vector<std::string> client;
  std::vector<std::string> domain;
  std::vector<std::string> domain_suffix;
  std::vector<std::string> domain_keyword;
  std::vector<std::string> domain_regex;
  std::vector<std::string> geosite;       // legacy, refused when built
  std::vector<std::string> source_geoip;  // legacy, refused when built
  std::vector<std::string> geoip;         // legacy, refused when built
  std::vector<std::string> source_ip_cidr;
  bool source_ip_is_private = false;
  std::vector<std::string> ip_cidr;
  bool ip_is_private = false;
  std::vector<uint16_t> source_port;
  std::vector<std::string> source_port_range;
  std::vector<uint16_t> port;
  std::vector<std::string> port_range;
  std::vector<std::string> process_name;
  std::vector<std::string> process_path;
  std::vector<std::string> process_path_regex;
  std::vector<std::string> package_name;
  std::vector<std::string> user;
  std::vector<int32_t> user_id;
  std::string clash_mode;
  std::vector<InterfaceType> network_type;
  bool network_is_expensive = false;
  bool network_is_constrained = false;
  std::vector<std::string> wifi_ssid;
  std::vector<std::string> wifi_bssid;
  StringMap<std::vector<Prefix>> interface_address;
  InterfaceTypeAddressMap network_interface_address;
  std::vector<Prefix> default_interface_address;
  std::vector<std::string> preferred_by;
  std::vector<std::string> rule_set;
  bool rule_set_ip_cidr_match_source = false;
  bool invert = false;
  bool deprecated_ruleset_ipcidr_match_source = false;  // older key, refused when built

  void Fields(FieldVisitor& v) override;
};

struct DefaultRule : BasicDefaultRule<RawDefaultRule, RuleAction> {};

struct Rule;

struct RawLogicalRule : Record {
  std::string mode;
  std::vector<Rule> rules;
  bool invert = false;

  RawLogicalRule();
  RawLogicalRule(const RawLogicalRule&);
  RawLogicalRule(RawLogicalRule&&) noexcept;
  RawLogicalRule& operator=(const RawLogicalRule&);
  RawLogicalRule& operator=(RawLogicalRule&&) noexcept;
  ~RawLogicalRule() override;

  void Fields(FieldVisitor& v) override;
};

struct LogicalRule : BasicLogicalRule<RawLogicalRule, RuleAction> {};

// A decoded default rule is always valid.
struct Rule : BasicTypedRule<DefaultRule, LogicalRule> {};

}  // namespace corvane::option
