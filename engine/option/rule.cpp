/*
 * Splits one flat JSON rule object between the records that make up a rule, and joins them again
 * on encoding. A typed rule first has its "type" read, which picks the default or the logical
 * record; that record then divides the remaining keys between its conditions and its action. Each
 * stage reads its own keys leniently and passes on the rest, so an unknown key is judged by the
 * last record in the chain. Sub-rules of a logical rule are whole rules and take the same path
 * again.
 */
#include "engine/option/rule.h"

#include <nlohmann/json.hpp>

#include "engine/option/types.h"

namespace corvane::option {
namespace {

// Holds "type" alone, so that it can be read before the record for the other keys is known.
struct RuleFrame : Record {
  std::string type;
  void Fields(FieldVisitor& v) override { v.Field("type", type); }
};

}  // namespace

// Entries gather in a local list that replaces v only when all have decoded, so a failure leaves v
// as it was.
Error DecodeValue(const ContextPtr& ctx, const JsonValue& j, InterfaceTypeAddressMap& v) {
  InterfaceTypeAddressMap out;
  Error err = DecodeMapImpl(j, [&](const std::string& key, const JsonValue& e) -> Error {
    InterfaceType type{};
    // The key is wrapped as a JSON string to reuse the InterfaceType decoder, which rejects
    // unknown names.
    if (Error err = DecodeValue(ctx, JsonValue(key), type)) return err;
    out.emplace_back(type, std::vector<Prefix>{});
    return DecodeValue(ctx, e, out.back().second);
  });
  if (!err) v = std::move(out);
  return err;
}

Error EncodeValue(const ContextPtr& ctx, const InterfaceTypeAddressMap& v, JsonValue& out) {
  // EncodeMapImpl takes keys by reference, so the names need storage that outlives each callback.
  std::vector<std::string> names;
  names.reserve(v.size());
  for (const auto& [type, prefixes] : v) names.push_back(InterfaceTypeString(type));
  return EncodeMapImpl(
      v.size(), [&](std::size_t i) -> const std::string& { return names[i]; },
      [&](std::size_t i, JsonValue& e) { return EncodeValue(ctx, v[i].second, e); }, out);
}

// With {"domain": ["a.com"], "outbound": "x"}, the first pass fills domain and skips outbound; the
// second gives only outbound to the action.
Error DecodeConditionsAndAction(const ContextPtr& ctx, const JsonValue& value, Record& conditions,
                                Record& action) {
  if (Error err = DecodeFieldsLenient(ctx, value, conditions)) return err;
  return DecodeRemainder(ctx, value, conditions, action);
}

Error DecodeTypedRule(const ContextPtr& ctx, const JsonValue& value, std::string& type,
                      Record& default_options, Record& logical_options) {
  RuleFrame frame;
  if (Error err = DecodeFieldsLenient(ctx, value, frame)) return err;
  // Stored before the check, so type holds the rejected name after an unknown type error.
  type = frame.type.empty() ? kRuleTypeDefault : frame.type;
  if (type == kRuleTypeDefault) return DecodeRemainder(ctx, value, frame, default_options);
  if (type == kRuleTypeLogical) return DecodeRemainder(ctx, value, frame, logical_options);
  return Errorf("unknown rule type: {}", type);
}

Error EncodeTypedRule(const ContextPtr& ctx, const std::string& type, const Record& default_options,
                      const Record& logical_options, JsonValue& out) {
  RuleFrame frame;
  // The frame stays empty here, so a rule read with an explicit "default" is written back without
  // "type".
  if (type.empty() || type == kRuleTypeDefault) return MergeObjects(ctx, {&frame, &default_options}, out);
  if (type == kRuleTypeLogical) {
    frame.type = type;
    return MergeObjects(ctx, {&frame, &logical_options}, out);
  }
  return Errorf("unknown rule type: {}", type);
}

// BasicDefaultRule::IsValid exempts "invert" by its key text, so renaming that key here would make
// a lone invert count as a condition.
void RawDefaultRule::Fields(FieldVisitor& v) {
  v.Field("inbound", inbound);
  v.Field("ip_version", ip_version);
  v.Field("network", network);
  v.Field("auth_user", auth_user);
  v.Field("protocol", protocol);
  v.Field("client", client);
  DomainConditionFields(v, *this);
  v.Field("geosite", geosite);
  v.Field("source_geoip", source_geoip);
  v.Field("geoip", geoip);
  v.Field("source_ip_cidr", source_ip_cidr);
  v.Field("source_ip_is_private", source_ip_is_private);
  v.Field("ip_cidr", ip_cidr);
  v.Field("ip_is_private", ip_is_private);
  PortProcessConditionFields(v, *this);
  v.Field("user", user);
  v.Field("user_id", user_id);
  v.Field("clash_mode", clash_mode);
  NetworkStateConditionFields(v, *this);
  v.Field("interface_address", interface_address);
  v.Field("network_interface_address", network_interface_address);
  v.Field("default_interface_address", default_interface_address);
  v.Field("preferred_by", preferred_by);
  v.Field("rule_set", rule_set);
  v.Field("rule_set_ip_cidr_match_source", rule_set_ip_cidr_match_source);
  v.Field("invert", invert);
  v.Field("rule_set_ipcidr_match_source", deprecated_ruleset_ipcidr_match_source);
}

// Defined here because Rule is still incomplete where the header declares this struct, and these
// members need the full type to handle the rules vector.
RawLogicalRule::RawLogicalRule() = default;
RawLogicalRule::RawLogicalRule(const RawLogicalRule&) = default;
RawLogicalRule::RawLogicalRule(RawLogicalRule&&) noexcept = default;
RawLogicalRule& RawLogicalRule::operator=(const RawLogicalRule&) = default;
RawLogicalRule& RawLogicalRule::operator=(RawLogicalRule&&) noexcept = default;
RawLogicalRule::~RawLogicalRule() = default;

void RawLogicalRule::Fields(FieldVisitor& v) { LogicalRuleFields(v, *this); }

}  // namespace corvane::option
