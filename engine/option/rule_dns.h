/*
 * Models a DNS rule as a tagged pair: a plain form that joins one condition record to an action,
 * and a logical form that combines nested DNS rules under a mode. A DNSRule stores both forms side
 * by side, and its type string selects the one in force. The logical form contains DNSRule values,
 * so the types are mutually recursive, which fixes their order here.
 */
#pragma once
// DNS rules: the same two forms as route rules, with the DNS conditions and
// the DNS actions.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/option/rule.h"
#include "engine/option/types.h"

namespace corvane::option {

struct RawDefaultDNSRule : Record {
  // A lone JSON value is accepted for a list, and a list of one is written back as a lone value:
  // "inbound":"in" decodes to one element.
  std::vector<std::string> inbound;
  int32_t ip_version = 0;
  // Held as types, not text: 28 is written back as "AAAA", while 65280 stays a number.
  std::vector<DNSQueryType> query_type;
  std::vector<std::string> network;
  std::vector<std::string> auth_user;
  std::vector<std::string> protocol;
  std::vector<std::string> domain;
  std::vector<std::string> domain_suffix;
  std::vector<std::string> domain_keyword;
  std::vector<std::string> domain_regex;
  std::vector<std::string> geosite;       // legacy, refused when built
  std::vector<std::string> source_geoip;  // legacy, refused when built
  std::vector<std::string> geoip;         // legacy, refused when built
  std::vector<std::string> ip_cidr;
  bool ip_is_private = false;
  bool ip_accept_any = false;
  std::vector<std::string> source_ip_cidr;
  bool source_ip_is_private = false;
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
  std::vector<std::string> outbound;
  std::string clash_mode;
  std::vector<InterfaceType> network_type;
  bool network_is_expensive = false;
  bool network_is_constrained = false;
  std::vector<std::string> wifi_ssid;
  std::vector<std::string> wifi_bssid;
  StringMap<std::vector<Prefix>> interface_address;
  InterfaceTypeAddressMap network_interface_address;
  std::vector<Prefix> default_interface_address;
  std::vector<std::string> rule_set;
  bool rule_set_ip_cidr_match_source = false;
  bool rule_set_ip_cidr_accept_empty = false;
  bool invert = false;
  bool deprecated_ruleset_ipcidr_match_source = false;  // older key, refused when built

  void Fields(FieldVisitor& v) override;
};

struct DefaultDNSRule : BasicDefaultRule<RawDefaultDNSRule, DNSRuleAction> {};

// Declared ahead so that the logical form can hold a vector of a type that is completed only
// further down.
struct DNSRule;

struct RawLogicalDNSRule : Record {
  std::string mode;
  std::vector<DNSRule> rules;
  bool invert = false;

  // The declared destructor would suppress the implicit moves, so all the special members are
  // spelled out and defined where DNSRule is complete.
  RawLogicalDNSRule();
  RawLogicalDNSRule(const RawLogicalDNSRule&);
  RawLogicalDNSRule(RawLogicalDNSRule&&) noexcept;
  RawLogicalDNSRule& operator=(const RawLogicalDNSRule&);
  RawLogicalDNSRule& operator=(RawLogicalDNSRule&&) noexcept;
  ~RawLogicalDNSRule() override;

  void Fields(FieldVisitor& v) override;
};

struct LogicalDNSRule : BasicLogicalRule<RawLogicalDNSRule, DNSRuleAction> {};

struct DNSRule : BasicTypedRule<DefaultDNSRule, LogicalDNSRule> {
  // The action of whichever form the rule has.
  DNSRuleAction& Action() {
    // Any type other than logical, an empty one included, yields the default form's action.
    return type == kRuleTypeLogical ? logical_options.action : default_options.action;
  }
  const DNSRuleAction& Action() const {
    return type == kRuleTypeLogical ? logical_options.action : default_options.action;
  }
};

}  // namespace corvane::option
