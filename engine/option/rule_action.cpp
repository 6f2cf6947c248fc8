#include "engine/option/rule_action.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/option/types.h"

namespace corvane::option {
namespace {

class ZeroCheck : public FieldVisitor {
 public:
  explicit ZeroCheck(std::initializer_list<std::string_view> except) : except_(except) {}
  void Visit(std::string_view key, void* value, const FieldOps& ops, int) override {
    if (std::find(except_.begin(), except_.end(), key) != except_.end()) return;
    if (!ops.is_zero(value)) zero_ = false;
  }
  bool zero() const { return zero_; }

 private:
  std::initializer_list<std::string_view> except_;
  bool zero_ = true;
};

// The "action" key alone, read before the kind's record.
struct ActionFrame : Record {
  std::string action;
  void Fields(FieldVisitor& v) override { v.Field("action", action); }
};

Error EncodeWithAction(const ContextPtr& ctx, const std::string& action, const Record* record,
                       JsonValue& out) {
  ActionFrame frame;
  frame.action = action;
  return MergeObjects(ctx, {&frame, record}, out);
}

}  // namespace

bool FieldsAreZero(const Record& record, std::initializer_list<std::string_view> except) {
  ZeroCheck check(except);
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

Error RouteOptionsActionOptions::Decode(const ContextPtr& ctx, const JsonValue& value) {
  if (Error err = DecodeFieldsLenient(ctx, value, *this)) return err;
  if (FieldsAreZero(*this)) return Error::New("empty route option action");
  if (tls_fragment && tls_record_fragment) {
    return Error::New("`tls_fragment` and `tls_record_fragment` are mutually exclusive");
  }
  return {};
}

void RouteActionOptions::Fields(FieldVisitor& v) {
  v.Field("outbound", outbound);
  v.Embed(route_options);
}

Error DirectActionOptions::Decode(const ContextPtr& ctx, const JsonValue& value) {
  if (Error err = DecodeFieldsLenient(ctx, value, *this)) return err;
  if (!detour.empty()) return Error::New("detour is not available in the current context");
  return {};
}

std::vector<std::string> DirectActionOptions::Descriptions() const {
  std::vector<std::string> out;
  if (!bind_interface.empty()) out.push_back("bind_interface=" + bind_interface);
  if (inet4_bind_address && inet4_bind_address->IsValid()) {
    out.push_back("inet4_bind_address=" + inet4_bind_address->String());
  }
  if (inet6_bind_address && inet6_bind_address->IsValid()) {
    out.push_back("inet6_bind_address=" + inet6_bind_address->String());
  }
  if (routing_mark.value != 0) out.push_back(fmt::format("routing_mark=0x{:x}", routing_mark.value));
  if (reuse_addr) out.push_back("reuse_addr");
  if (connect_timeout.count() != 0) out.push_back("connect_timeout=" + FormatDuration(connect_timeout));
  if (tcp_fast_open) out.push_back("tcp_fast_open");
  if (tcp_multi_path) out.push_back("tcp_multi_path");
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
  if (method.empty()) method = kRejectMethodDefault;
  if (method != kRejectMethodDefault && method != kRejectMethodDrop && method != kRejectMethodReply) {
    return Errorf("unknown reject method: {}", method);
  }
  if (method == kRejectMethodDrop && no_drop)
    return Error::New("no_drop is not available in current context");
  return {};
}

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

void RuleAction::Fields(FieldVisitor& v) { v.Field("action", action); }

Error RuleAction::Decode(const ContextPtr& ctx, const JsonValue& value) {
  ActionFrame frame;
  if (Error err = DecodeFieldsLenient(ctx, value, frame)) return err;
  action = frame.action;
  Record* target = nullptr;
  if (action.empty() || action == kRuleActionTypeRoute) {
    action = kRuleActionTypeRoute;
    target = &route_options;
  } else if (action == kRuleActionTypeRouteOptions) {
    target = &route_options_options;
  } else if (action == kRuleActionTypeDirect) {
    target = &direct_options;
  } else if (action == kRuleActionTypeBypass) {
    target = &bypass_options;
  } else if (action == kRuleActionTypeReject) {
    target = &reject_options;
  } else if (action == kRuleActionTypeHijackDNS) {
    // No options: any key besides "action" is refused.
    return DecodeFields(ctx, value, frame);
  } else if (action == kRuleActionTypeSniff) {
    target = &sniff_options;
  } else if (action == kRuleActionTypeResolve) {
    target = &resolve_options;
  } else {
    return Errorf("unknown rule action: {}", action);
  }
  return DecodeRemainder(ctx, value, frame, *target);
}

Error RuleAction::Encode(const ContextPtr& ctx, JsonValue& out) const {
  if (action.empty()) {
    out = JsonValue::object();
    return {};
  }
  if (action == kRuleActionTypeRoute) return route_options.Encode(ctx, out);
  if (action == kRuleActionTypeHijackDNS) return EncodeWithAction(ctx, action, nullptr, out);
  const Record* record = nullptr;
  if (action == kRuleActionTypeRouteOptions) {
    record = &route_options_options;
  } else if (action == kRuleActionTypeDirect) {
    record = &direct_options;
  } else if (action == kRuleActionTypeBypass) {
    record = &bypass_options;
  } else if (action == kRuleActionTypeReject) {
    record = &reject_options;
  } else if (action == kRuleActionTypeSniff) {
    record = &sniff_options;
  } else if (action == kRuleActionTypeResolve) {
    record = &resolve_options;
  } else {
    return Errorf("unknown rule action: {}", action);
  }
  return EncodeWithAction(ctx, action, record, out);
}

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

Error DNSRuleAction::Decode(const ContextPtr& ctx, const JsonValue& value) {
  ActionFrame frame;
  if (Error err = DecodeFieldsLenient(ctx, value, frame)) return err;
  action = frame.action;
  Record* target = nullptr;
  if (action.empty() || action == kRuleActionTypeRoute) {
    action = kRuleActionTypeRoute;
    target = &route_options;
  } else if (action == kRuleActionTypeRouteOptions) {
    target = &route_options_options;
  } else if (action == kRuleActionTypeReject) {
    target = &reject_options;
  } else if (action == kRuleActionTypePredefined) {
    target = &predefined_options;
  } else {
    return Errorf("unknown DNS rule action: {}", action);
  }
  return DecodeRemainder(ctx, value, frame, *target);
}

Error DNSRuleAction::Encode(const ContextPtr& ctx, JsonValue& out) const {
  if (action.empty()) {
    out = JsonValue::object();
    return {};
  }
  if (action == kRuleActionTypeRoute) return route_options.Encode(ctx, out);
  const Record* record = nullptr;
  if (action == kRuleActionTypeRouteOptions) {
    record = &route_options_options;
  } else if (action == kRuleActionTypeReject) {
    record = &reject_options;
  } else if (action == kRuleActionTypePredefined) {
    record = &predefined_options;
  } else {
    return Errorf("unknown DNS rule action: {}", action);
  }
  return EncodeWithAction(ctx, action, record, out);
}

bool DNSRuleAction::IsEmpty() const {
  return action.empty() && FieldsAreZero(route_options) && FieldsAreZero(route_options_options) &&
         FieldsAreZero(reject_options) && FieldsAreZero(predefined_options);
}

}  // namespace corvane::option
