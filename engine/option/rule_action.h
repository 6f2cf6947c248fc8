#pragma once
// Actions of route rules and DNS rules. A rule's action keys stand beside its
// conditions; "action" names the kind and only that kind's record is filled.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/option/dial.h"
#include "engine/option/dns_record.h"
#include "engine/option/option.h"

namespace corvane::option {

// Route-option keys shared by "route", "bypass" and "route-options".
struct RawRouteOptionsActionOptions : Record {
  std::string override_address;
  uint16_t override_port = 0;
  std::optional<NetworkStrategy> network_strategy;
  uint32_t fallback_delay = 0;
  bool udp_disable_domain_unmapping = false;
  bool udp_connect = false;
  Duration udp_timeout{};
  bool tls_fragment = false;
  Duration tls_fragment_fallback_delay{};
  bool tls_record_fragment = false;

  void Fields(FieldVisitor& v) override;
};

// "route-options": unknown keys ignored; must set something.
struct RouteOptionsActionOptions : RawRouteOptionsActionOptions {
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
};

// "route" and "bypass".
struct RouteActionOptions : Record {
  std::string outbound;
  RawRouteOptionsActionOptions route_options;

  void Fields(FieldVisitor& v) override;
};

// "direct": the dial options, unknown keys ignored, no detour.
struct DirectActionOptions : DialerOptions {
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  // The set options as "key=value" texts for display.
  std::vector<std::string> Descriptions() const;
};

// "reject" of route and DNS rules: unknown keys ignored.
struct RejectActionOptions : Record {
  std::string method;  // "default", "drop" or "reply"
  bool no_drop = false;

  void Fields(FieldVisitor& v) override;
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;
};

struct RouteActionSniff : Record {
  std::vector<std::string> sniffer;
  Duration timeout{};

  void Fields(FieldVisitor& v) override;
};

struct RouteActionResolve : Record {
  std::string server;
  DomainStrategy strategy = DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<Prefix> client_subnet;

  void Fields(FieldVisitor& v) override;
};

inline constexpr const char* kRuleActionTypeRoute = "route";
inline constexpr const char* kRuleActionTypeRouteOptions = "route-options";
inline constexpr const char* kRuleActionTypeDirect = "direct";
inline constexpr const char* kRuleActionTypeBypass = "bypass";
inline constexpr const char* kRuleActionTypeReject = "reject";
inline constexpr const char* kRuleActionTypeHijackDNS = "hijack-dns";
inline constexpr const char* kRuleActionTypeSniff = "sniff";
inline constexpr const char* kRuleActionTypeResolve = "resolve";
inline constexpr const char* kRuleActionTypePredefined = "predefined";

inline constexpr const char* kRejectMethodDefault = "default";
inline constexpr const char* kRejectMethodDrop = "drop";
inline constexpr const char* kRejectMethodReply = "reply";

struct RuleAction : Record {
  std::string action;
  RouteActionOptions route_options;
  RouteOptionsActionOptions route_options_options;
  DirectActionOptions direct_options;
  RouteActionOptions bypass_options;
  RejectActionOptions reject_options;
  RouteActionSniff sniff_options;
  RouteActionResolve resolve_options;

  void Fields(FieldVisitor& v) override;
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;
  // True when no action is named and every action record is empty.
  bool IsEmpty() const;
};

// --- DNS rule actions ---------------------------------------------------------

struct DNSRouteOptionsFields : Record {
  DomainStrategy strategy = DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<Prefix> client_subnet;

  void Fields(FieldVisitor& v) override;
};

// DNS "route".
struct DNSRouteActionOptions : Record {
  std::string server;
  DNSRouteOptionsFields options;

  void Fields(FieldVisitor& v) override;
};

// DNS "route-options": unknown keys ignored; must set something.
struct DNSRouteOptionsActionOptions : DNSRouteOptionsFields {
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
};

// DNS "predefined": a fixed answer.
struct DNSRouteActionPredefined : Record {
  std::optional<DNSRCode> rcode;
  std::vector<DNSRecordOptions> answer;
  std::vector<DNSRecordOptions> ns;
  std::vector<DNSRecordOptions> extra;

  void Fields(FieldVisitor& v) override;
};

struct DNSRuleAction : Record {
  std::string action;
  DNSRouteActionOptions route_options;
  DNSRouteOptionsActionOptions route_options_options;
  RejectActionOptions reject_options;
  DNSRouteActionPredefined predefined_options;

  void Fields(FieldVisitor& v) override;
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;
  bool IsEmpty() const;
};

// True when every declared field of the record is empty; keys in `except`
// are not looked at.
bool FieldsAreZero(const Record& record, std::initializer_list<std::string_view> except = {});

}  // namespace corvane::option
