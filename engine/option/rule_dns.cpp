/*
 * Binds the conditions of a DNS rule to their JSON keys and defines the special members of its
 * logical form. Reading and writing share one Fields walk, so a key listed here works in both
 * directions. The order of the calls is the order of the keys in encoded text, which the tests
 * compare literally.
 */
#include "engine/option/rule_dns.h"

#include <nlohmann/json.hpp>

namespace corvane::option {

void RawDefaultDNSRule::Fields(FieldVisitor& v) {
  v.Field("inbound", inbound);
  v.Field("ip_version", ip_version);
  v.Field("query_type", query_type);
  v.Field("network", network);
  v.Field("auth_user", auth_user);
  v.Field("protocol", protocol);
  DomainConditionFields(v, *this);
  v.Field("geosite", geosite);
  v.Field("source_geoip", source_geoip);
  v.Field("geoip", geoip);
  v.Field("ip_cidr", ip_cidr);
  v.Field("ip_is_private", ip_is_private);
  v.Field("ip_accept_any", ip_accept_any);
  v.Field("source_ip_cidr", source_ip_cidr);
  v.Field("source_ip_is_private", source_ip_is_private);
  PortProcessConditionFields(v, *this);
  v.Field("user", user);
  v.Field("user_id", user_id);
  v.Field("outbound", outbound);
  v.Field("clash_mode", clash_mode);
  NetworkStateConditionFields(v, *this);
  v.Field("interface_address", interface_address);
  v.Field("network_interface_address", network_interface_address);
  v.Field("default_interface_address", default_interface_address);
  v.Field("rule_set", rule_set);
  v.Field("rule_set_ip_cidr_match_source", rule_set_ip_cidr_match_source);
  v.Field("rule_set_ip_cidr_accept_empty", rule_set_ip_cidr_accept_empty);
  v.Field("invert", invert);
  // The older spelling has its own member, so a document that uses it is written back with that
  // key and not folded into the newer one.
  v.Field("rule_set_ipcidr_match_source", deprecated_ruleset_ipcidr_match_source);
}

// Defaulted here because copying or destroying std::vector<DNSRule> needs DNSRule complete, which
// it is not yet where the header declares this struct.
RawLogicalDNSRule::RawLogicalDNSRule() = default;
RawLogicalDNSRule::RawLogicalDNSRule(const RawLogicalDNSRule&) = default;
RawLogicalDNSRule::RawLogicalDNSRule(RawLogicalDNSRule&&) noexcept = default;
RawLogicalDNSRule& RawLogicalDNSRule::operator=(const RawLogicalDNSRule&) = default;
RawLogicalDNSRule& RawLogicalDNSRule::operator=(RawLogicalDNSRule&&) noexcept = default;
RawLogicalDNSRule::~RawLogicalDNSRule() = default;

void RawLogicalDNSRule::Fields(FieldVisitor& v) { LogicalRuleFields(v, *this); }

}  // namespace corvane::option
