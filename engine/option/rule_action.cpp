/*
 * Decodes, encodes and tests for emptiness the action half of route and DNS rules. Both kinds of
 * action share DecodeAction and EncodeAction, which look the action name up in a table pairing
 * each name with the member record that holds its options. Decoding reads "action" first, then
 * hands the other keys to the chosen record, whose own Decode may add checks. FieldsAreZero walks
 * a record's Fields with a visitor, and serves both those checks and IsEmpty.
 */
#include "engine/option/rule_action.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "engine/option/types.h"

namespace corvane::option {
namespace {

// Visits every declared field and clears zero_ at the first one that is set; nothing sets it back,
// so one instance serves one check. The flags argument is ignored.
class ZeroCheck : public FieldVisitor {
 public:
  explicit ZeroCheck(std::initializer_list<std::string_view> except) : except_(except) {}
  void Visit(std::string_view key, void* value, const FieldOps& ops, int) override {
    if (std::find(except_.begin(), except_.end(), key) != except_.end()) return;
    if (!ops.is_zero(value)) zero_ = false;
  }
  bool zero() const { return zero_; }

 private:
  // Refers to the caller's array without copying it, so the visitor must not outlive the call that
  // supplied the list.
  std::initializer_list<std::string_view> except_;
  bool zero_ = true;
};

// The "action" key alone, read before the kind's record.
struct ActionFrame : Record {
  std::string action;
  void Fields(FieldVisitor& v) override { v.Field("action", action); }
};

// The frame comes first in the merge, ahead of the record's keys. record is null for a kind
// without options and is passed on as it is.
Error EncodeWithAction(const ContextPtr& ctx, const std::string& action, const Record* record,
                       JsonValue& out) {
  ActionFrame frame;
  frame.action = action;
  return MergeObjects(ctx, {&frame, record}, out);
}

// One kind of action: its name and the record of its options; a kind without
// options has no record and refuses every key besides "action".
template <typename Ptr>
struct ActionKind {
  std::string_view name;
  Ptr record;
};

// Route and DNS actions differ only in their kinds. An absent "action" means
// "route", which is also encoded without the key.
template <std::size_t N>
Error DecodeAction(const ContextPtr& ctx, const JsonValue& value, std::string_view what,
                   const std::array<ActionKind<Record*>, N>& kinds, std::string& action) {
  ActionFrame frame;
  if (Error err = DecodeFieldsLenient(ctx, value, frame)) return err;
  // Once decoding gets this far action is never empty, which is what makes IsEmpty false for any
  // decoded action, even one read from an object with no action keys.
  action = frame.action.empty() ? kRuleActionTypeRoute : frame.action;
  for (const auto& kind : kinds) {
    if (kind.name != action) continue;
    // The first pass ignored other keys; this strict second pass over the same frame is what
    // reports them.
    if (kind.record == nullptr) return DecodeFields(ctx, value, frame);
    // The frame goes along so that "action" itself is not offered to the record as an unknown key.
    return DecodeRemainder(ctx, value, frame, *kind.record);
  }
  return Errorf("unknown {}: {}", what, action);
}

template <std::size_t N>
Error EncodeAction(const ContextPtr& ctx, const std::string& action, std::string_view what,
                   const std::array<ActionKind<const Record*>, N>& kinds, JsonValue& out) {
  // An action that was never set adds no keys to the rule it is merged into, instead of failing as
  // an unknown name.
  if (action.empty()) {
    out = JsonValue::object();
    return {};
  }
  for (const auto& kind : kinds) {
    if (kind.name != action) continue;
    // The record is used without a null test, so "route" must have one in every table.
    if (action == kRuleActionTypeRoute) return kind.record->Encode(ctx, out);
    return EncodeWithAction(ctx, action, kind.record, out);
  }
  return Errorf("unknown {}: {}", what, action);
}

}  // namespace

bool FieldsAreZero(const Record& record, std::initializer_list<std::string_view> except) {
  ZeroCheck check(except);
  // Fields is not const because decoding visitors write through it; ZeroCheck only reads, so the
  // record stays unchanged.
  const_cast<Record&>(record).Fields(check);
  return check.zero();
}

void RawRouteOptionsActionOptions::Fields(FieldVisitor& v) {
  v.Field("override_address", override_address);
  v.Field("override_port", override_port);
  v.Field("network_strategy", network_strategy);
  v.Field("fallback_delay", fallback_delay);
  v.Field("udp_disable_domain_unmapping", udp_disable_domain_unmapping);
  v.Field("udp_connect", udp_connect);
  v.Field("udp_timeout", udp_timeout);
  v.Field("tls_fragment", tls_fragment);
  v.Field("tls_fragment_fallback_delay", tls_fragment_fallback_delay);
  v.Field("tls_record_fragment", tls_record_fragment);
}

// Emptiness is judged by values, not by the keys present: {"tls_fragment": false} fails just like
// {}. The checks run after decoding, so the members are already filled when an error returns.
Error RouteOptionsActionOptions::Decode(const ContextPtr& ctx, const JsonValue& value) {
  if (Error err = DecodeFieldsLenient(ctx, value, *this)) return err;
  if (FieldsAreZero(*this)) return Error::New("empty route option action");
  if (tls_fragment && tls_record_fragment) {
    return Error::New("`tls_fragment` and `tls_record_fragment` are mutually exclusive");
  }
  return {};
}

// Embeds the raw record, not RouteOptionsActionOptions, so a route with no options at all is
// accepted.
void RouteActionOptions::Fields(FieldVisitor& v) {
  v.Field("outbound", outbound);
  v.Embed(route_options);
}

Error DirectActionOptions::Decode(const ContextPtr& ctx, const JsonValue& value) {
  if (Error err = DecodeFieldsLenient(ctx, value, *this)) return err;
  // Tested after decoding, so an explicit empty detour passes.
  if (!detour.empty()) return Error::New("detour is not available in the current context");
  return {};
}

// Options at their unset value are left out, so an untouched record gives an empty list. The order
// is fixed by the code, not by the configuration.
std::vector<std::string> DirectActionOptions::Descriptions() const {
  std::vector<std::string> out;
  if (!bind_interface.empty()) out.push_back("bind_interface=" + bind_interface);
  if (inet4_bind_address && inet4_bind_address->IsValid()) {
    out.push_back("inet4_bind_address=" + inet4_bind_address->String());
  }
  if (inet6_bind_address && inet6_bind_address->IsValid()) {
    out.push_back("inet6_bind_address=" + inet6_bind_address->String());
  }
  // Written in hexadecimal: a mark of 255 gives "routing_mark=0xff".
  if (routing_mark.value != 0) out.push_back(fmt::format("routing_mark=0x{:x}", routing_mark.value));
  if (reuse_addr) out.push_back("reuse_addr");
  if (connect_timeout.count() != 0) out.push_back("connect_timeout=" + FormatDuration(connect_timeout));
  if (tcp_fast_open) out.push_back("tcp_fast_open");
  if (tcp_multi_path) out.push_back("tcp_multi_path");
  // An optional, so an explicit false is shown too, unlike the plain flags around it, which appear
  // only when true.
  if (udp_fragment) out.push_back(std::string("udp_fragment=") + (*udp_fragment ? "true" : "false"));
  if (domain_strategy != DomainStrategy::kAsIs) {
    out.push_back("domain_strategy=" + DomainStrategyString(domain_strategy));
  }
  if (fallback_delay.count() != 0) out.push_back("fallback_delay=" + FormatDuration(fallback_delay));
  return out;
}

void RejectActionOptions::Fields(FieldVisitor& v) {
  v.Field("method", method);
  v.Field("no_drop", no_drop);
}

Error RejectActionOptions::Decode(const ContextPtr& ctx, const JsonValue& value) {
  if (Error err = DecodeFieldsLenient(ctx, value, *this)) return err;
  // Filled in before the checks, so {"no_drop": true} becomes method "default" and passes, while
  // {"method": "drop", "no_drop": true} is refused.
  if (method.empty()) method = kRejectMethodDefault;
  if (method != kRejectMethodDefault && method != kRejectMethodDrop && method != kRejectMethodReply) {
    return Errorf("unknown reject method: {}", method);
  }
  if (method == kRejectMethodDrop && no_drop)
    return Error::New("no_drop is not available in current context");
  return {};
}

// Undoes the default that Decode filled in. It works on a copy because the method is const, and
// calls EncodeFields since the copy's own Encode would recurse without end.
Error RejectActionOptions::Encode(const ContextPtr& ctx, JsonValue& out) const {
  RejectActionOptions copy = *this;
  if (copy.method == kRejectMethodDefault) copy.method.clear();
  return EncodeFields(ctx, copy, out);
}

void RouteActionSniff::Fields(FieldVisitor& v) {
  v.Field("sniffer", sniffer);
  v.Field("timeout", timeout);
}

void RouteActionResolve::Fields(FieldVisitor& v) {
  v.Field("server", server);
  v.Field("strategy", strategy);
  v.Field("disable_cache", disable_cache);
  v.Field("rewrite_ttl", rewrite_ttl);
  v.Field("client_subnet", client_subnet);
}

// Declares only the name; the option records are reached through the table in Decode and Encode.
void RuleAction::Fields(FieldVisitor& v) { v.Field("action", action); }

namespace {

// One table for both directions: a const action yields const records for encoding, a mutable one
// yields records to decode into. The pointers lead into a, so the table must not outlive it.
template <typename Self>
auto RuleActionKinds(Self& a) {
  using Ptr = std::conditional_t<std::is_const_v<Self>, const Record*, Record*>;
  // The count must match the entries: a surplus slot would have an empty name and a null record.
  return std::array<ActionKind<Ptr>, 8>{{
      {kRuleActionTypeRoute, &a.route_options},
      {kRuleActionTypeRouteOptions, &a.route_options_options},
      {kRuleActionTypeDirect, &a.direct_options},
      {kRuleActionTypeBypass, &a.bypass_options},
      {kRuleActionTypeReject, &a.reject_options},
      {kRuleActionTypeHijackDNS, nullptr},
      {kRuleActionTypeSniff, &a.sniff_options},
      {kRuleActionTypeResolve, &a.resolve_options},
  }};
}

}  // namespace

Error RuleAction::Decode(const ContextPtr& ctx, const JsonValue& value) {
  return DecodeAction(ctx, value, "rule action", RuleActionKinds(*this), action);
}

Error RuleAction::Encode(const ContextPtr& ctx, JsonValue& out) const {
  return EncodeAction(ctx, action, "rule action", RuleActionKinds(*this), out);
}

// BasicDefaultRule::IsValid relies on this to tell a rule that was never filled in from one
// without conditions. A new action record must be added here as well as to the table.
// udp_fragment_default is tested apart from the direct record's fields.
bool RuleAction::IsEmpty() const {
  return action.empty() && FieldsAreZero(route_options) && FieldsAreZero(route_options_options) &&
         FieldsAreZero(direct_options) && !direct_options.udp_fragment_default &&
         FieldsAreZero(bypass_options) && FieldsAreZero(reject_options) && FieldsAreZero(sniff_options) &&
         FieldsAreZero(resolve_options);
}

void DNSRouteOptionsFields::Fields(FieldVisitor& v) {
  v.Field("strategy", strategy);
  v.Field("disable_cache", disable_cache);
  v.Field("rewrite_ttl", rewrite_ttl);
  v.Field("client_subnet", client_subnet);
}

void DNSRouteActionOptions::Fields(FieldVisitor& v) {
  v.Field("server", server);
  v.Embed(options);
}

// As with the route form, {"disable_cache": false} counts as empty and is refused.
Error DNSRouteOptionsActionOptions::Decode(const ContextPtr& ctx, const JsonValue& value) {
  if (Error err = DecodeFieldsLenient(ctx, value, *this)) return err;
  if (FieldsAreZero(*this)) return Error::New("empty DNS route option action");
  return {};
}

void DNSRouteActionPredefined::Fields(FieldVisitor& v) {
  v.Field("rcode", rcode);
  v.Field("answer", answer);
  v.Field("ns", ns);
  v.Field("extra", extra);
}

void DNSRuleAction::Fields(FieldVisitor& v) { v.Field("action", action); }

namespace {

// A shorter set than for route rules, so "sniff" here ends in "unknown DNS rule action: sniff".
// Every kind has a record, so the strict branch for kinds without options is not taken.
template <typename Self>
auto DNSRuleActionKinds(Self& a) {
  using Ptr = std::conditional_t<std::is_const_v<Self>, const Record*, Record*>;
  return std::array<ActionKind<Ptr>, 4>{{
      {kRuleActionTypeRoute, &a.route_options},
      {kRuleActionTypeRouteOptions, &a.route_options_options},
      {kRuleActionTypeReject, &a.reject_options},
      {kRuleActionTypePredefined, &a.predefined_options},
  }};
}

}  // namespace

Error DNSRuleAction::Decode(const ContextPtr& ctx, const JsonValue& value) {
  return DecodeAction(ctx, value, "DNS rule action", DNSRuleActionKinds(*this), action);
}

Error DNSRuleAction::Encode(const ContextPtr& ctx, JsonValue& out) const {
  return EncodeAction(ctx, action, "DNS rule action", DNSRuleActionKinds(*this), out);
}

// Every record in the table above is covered; keep the two in step.
bool DNSRuleAction::IsEmpty() const {
  return action.empty() && FieldsAreZero(route_options) && FieldsAreZero(route_options_options) &&
         FieldsAreZero(reject_options) && FieldsAreZero(predefined_options);
}

}  // namespace corvane::option
