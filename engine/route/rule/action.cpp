/*
 * Builds rule actions from decoded options and implements how they act on a flow. NewRuleAction
 * picks a class by name; route, route-options and bypass take their shared fields from
 * FillRouteOptions, and Apply later merges those into a flow's record, skipping fields left at
 * their unset value. A reject action instead yields an error whose cause tells reset from drop,
 * and counts recent rejections under a mutex. The String methods render the configured fields as
 * text.
 */
#include "engine/route/rule/action.h"

#include "base/strings.h"
#include "engine/common/dialer/dialer.h"
#include "engine/common/tun/drop.h"
#include "engine/option/types.h"

namespace corvane::rule {

// Built once, on first use, even when threads race for it; later calls return the same object.
const Error& ErrResetCause() {
  static const Error e = Error::New("connection reset");
  return e;
}
const Error& ErrDropCause() { return tun::ErrDrop(); }
const Error& ErrBypassCause() {
  static const Error e = Error::New("connection bypassed");
  return e;
}

namespace {

Error Rejected(Error cause) { return Error(std::make_shared<RejectedError>(std::move(cause))); }

void FillRouteOptions(RuleActionRouteOptions& out, const option::RawRouteOptionsActionOptions& in,
                      bool udp_timeout) {
  std::string address = in.override_address;
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    // "[::1]" becomes "::1", since the brackets are not part of the address to parse.
    address = address.substr(1, address.size() - 2);
  }
  if (!address.empty()) {
    // Text that does not parse as an IP is taken as a domain name. The port stays 0 in both cases
    // because override_port travels on its own.
    if (auto ip = IPAddr::Parse(address)) {
      out.override_address = Socksaddr(*ip, 0);
    } else {
      out.override_address = Socksaddr::FromFqdn(address, 0);
    }
  }
  out.override_port = in.override_port;
  // Converted by number, so both enums must number their strategies alike; Descriptions casts back
  // the same way.
  if (in.network_strategy) out.network_strategy = constant::NetworkStrategy(uint8_t(*in.network_strategy));
  // Taken as a count of nanoseconds, exactly as configured.
  out.fallback_delay = Duration(in.fallback_delay);
  out.udp_disable_domain_unmapping = in.udp_disable_domain_unmapping;
  out.udp_connect = in.udp_connect;
  // Bypass passes false; the timeout then stays 0 and Apply leaves the flow's value alone.
  if (udp_timeout) out.udp_timeout = Duration(in.udp_timeout);
  out.tls_fragment = in.tls_fragment;
  out.tls_fragment_fallback_delay = Duration(in.tls_fragment_fallback_delay);
  out.tls_record_fragment = in.tls_record_fragment;
}

}  // namespace

// Port 0 and durations of 0 or less count as not set and are left out.
std::vector<std::string> RuleActionRouteOptions::Descriptions() const {
  std::vector<std::string> d;
  if (override_address.IsValid()) d.push_back("override-address=" + override_address.AddrString());
  if (override_port != 0) d.push_back("override-port=" + std::to_string(override_port));
  if (network_strategy) {
    d.push_back("network-strategy=" +
                option::NetworkStrategyString(option::NetworkStrategy(uint8_t(*network_strategy))));
  }
  if (fallback_delay > Duration(0)) d.push_back("fallback-delay=" + FormatDuration(fallback_delay));
  if (udp_disable_domain_unmapping) d.push_back("udp-disable-domain-unmapping");
  if (udp_connect) d.push_back("udp-connect");
  if (udp_timeout > Duration(0)) d.push_back("udp-timeout");
  if (tls_fragment) d.push_back("tls-fragment");
  if (tls_fragment_fallback_delay > Duration(0)) {
    d.push_back("tls-fragment-fallback-delay=" + FormatDuration(tls_fragment_fallback_delay));
  }
  if (tls_record_fragment) d.push_back("tls-record-fragment");
  return d;
}

void RuleActionRouteOptions::Apply(adapter::InboundContext& m) const {
  const bool address = override_address.IsValid();
  // Must run before the destination is changed below. If one rule overrides the address and a
  // later one the port, the second finds the field valid and keeps the first original.
  if ((address || override_port != 0) && !m.route_original_destination.IsValid()) {
    m.route_original_destination = m.destination;
  }
  if (address) {
    // The port is left alone here. Both addr and fqdn are copied, so a replaced name does not
    // linger beside a new address, and the address list of the old destination is dropped.
    m.destination.addr = override_address.addr;
    m.destination.fqdn = override_address.fqdn;
    m.destination_addresses.clear();
  }
  if (override_port != 0) m.destination.port = override_port;
  if (network_strategy) m.network_strategy = network_strategy;
  if (!network_type.empty()) m.network_type = network_type;
  if (!fallback_network_type.empty()) m.fallback_network_type = fallback_network_type;
  if (fallback_delay.count() != 0) m.fallback_delay = fallback_delay;
  if (udp_timeout.count() > 0) m.udp_timeout = udp_timeout;
  if (udp_disable_domain_unmapping) m.udp_disable_domain_unmapping = true;
  if (udp_connect) m.udp_connect = true;
  if (tls_record_fragment) m.tls_record_fragment = true;
  if (tls_fragment) {
    m.tls_fragment = true;
    // The delay goes with the flag: without tls_fragment it has no effect, and with it even a zero
    // delay replaces an earlier one.
    m.tls_fragment_fallback_delay = tls_fragment_fallback_delay;
  }
}

std::string RuleActionRouteOptions::String() const {
  return "route-options(" + tarvo::Join(Descriptions(), ",") + ")";
}

std::string RuleActionRoute::String() const {
  std::vector<std::string> parts{outbound};
  for (auto& d : Descriptions()) parts.push_back(std::move(d));
  return "route(" + tarvo::Join(parts, ",") + ")";
}

std::string RuleActionBypass::String() const {
  // Without an outbound the options are left out of the text too.
  if (outbound.empty()) return "bypass()";
  std::vector<std::string> parts{outbound};
  for (auto& d : Descriptions()) parts.push_back(std::move(d));
  return "bypass(" + tarvo::Join(parts, ",") + ")";
}

std::string RuleActionReject::String() const {
  return method == option::kRejectMethodDefault ? "reject" : "reject(" + method + ")";
}

// The steady clock keeps wall-clock changes from stretching or emptying the flood window.
corvane::Error RuleActionReject::Error(const ContextPtr& ctx) {
  return ErrorAt(ctx, std::chrono::steady_clock::now());
}

corvane::Error RuleActionReject::ErrorAt(const ContextPtr& ctx, std::chrono::steady_clock::time_point now) {
  if (method == option::kRejectMethodReply) return {};
  if (method == option::kRejectMethodDrop) return Rejected(ErrDropCause());
  if (method != option::kRejectMethodDefault) return corvane::Error::New("unknown reject method: " + method);
  // Returns before the lock, so these rejections are neither counted nor dropped for flooding.
  if (no_drop) return Rejected(ErrResetCause());
  // Flows share this action, so pruning, adding and counting must happen as one step.
  std::lock_guard lock(drop_access_);
  while (!drop_counter_.empty() && now - drop_counter_.front() > kFloodWindow) drop_counter_.pop_front();
  drop_counter_.push_back(now);
  // The count includes this rejection, so the 50th within 30 seconds still resets and the 51st is
  // dropped. Dropped flows are counted too, so the drops go on until enough entries age out.
  if (drop_counter_.size() > kFloodLimit) {
    if (ctx && logger_) logger_->DebugContext(ctx, "dropped due to flooding");
    return Rejected(ErrDropCause());
  }
  return Rejected(ErrResetCause());
}

std::string RuleActionSniff::String() const {
  std::vector<std::string> parts = sniffer_names;
  if (timeout > Duration(0)) parts.push_back(FormatDuration(timeout));
  if (parts.empty()) return "sniff";
  return "sniff(" + tarvo::Join(parts, ",") + ")";
}

// Appends to the sniffer lists without clearing them, so it should run once, after sniffer_names
// is set. The order of names carries over: "quic", "dns" gives the packet list QUICClientHello,
// DomainNameQuery and the stream list StreamDomainNameQuery.
corvane::Error RuleActionSniff::Build() {
  struct Row {
    const char* name;
    std::vector<const char*> stream, packet;
  };
  static const std::vector<Row> kTable = {
      {"http", {"HTTPHost"}, {}},
      {"tls", {"TLSClientHello"}, {}},
      {"quic", {}, {"QUICClientHello"}},
      {"stun", {}, {"STUNMessage"}},
      {"dns", {"StreamDomainNameQuery"}, {"DomainNameQuery"}},
      {"bittorrent", {"BitTorrent"}, {"UTP", "UDPTracker"}},
      {"dtls", {}, {"DTLSRecord"}},
      {"ssh", {"SSH"}, {}},
      {"rdp", {"RDP"}, {}},
      {"ntp", {}, {"NTP"}},
  };
  for (const auto& name : sniffer_names) {
    auto it = std::find_if(kTable.begin(), kTable.end(), [&](const Row& r) { return name == r.name; });
    // Matching is exact, so "TLS" is unknown. Sniffers for the names before the failing one have
    // already been added.
    if (it == kTable.end()) return corvane::Error::New("unknown sniffer: " + name);
    stream_sniffers.insert(stream_sniffers.end(), it->stream.begin(), it->stream.end());
    packet_sniffers.insert(packet_sniffers.end(), it->packet.begin(), it->packet.end());
  }
  return {};
}

std::string RuleActionResolve::String() const {
  std::vector<std::string> parts;
  if (!server.empty()) parts.push_back(server);
  if (strategy != option::DomainStrategy::kAsIs) parts.push_back(option::DomainStrategyString(strategy));
  if (disable_cache) parts.push_back("disable_cache");
  if (rewrite_ttl) parts.push_back("rewrite_ttl=" + std::to_string(*rewrite_ttl));
  if (client_subnet) parts.push_back("client_subnet=" + client_subnet->String());
  if (parts.empty()) return "resolve";
  return "resolve(" + tarvo::Join(parts, ",") + ")";
}

Result<adapter::RuleActionPtr> NewRuleAction(const ContextPtr& ctx,
                                             std::shared_ptr<log::ContextLogger> logger,
                                             const option::RuleAction& action) {
  const std::string& name = action.action;
  // This is a success holding a null pointer, so callers must check the pointer as well as the
  // result.
  if (name.empty()) return adapter::RuleActionPtr();
  if (name == option::kRuleActionTypeRoute) {
    auto a = std::make_shared<RuleActionRoute>();
    a->outbound = action.route_options.outbound;
    FillRouteOptions(*a, action.route_options.route_options, true);
    return adapter::RuleActionPtr(a);
  }
  if (name == option::kRuleActionTypeRouteOptions) {
    auto a = std::make_shared<RuleActionRouteOptions>();
    FillRouteOptions(*a, action.route_options_options, true);
    return adapter::RuleActionPtr(a);
  }
  if (name == option::kRuleActionTypeBypass) {
    auto a = std::make_shared<RuleActionBypass>();
    a->outbound = action.bypass_options.outbound;
    FillRouteOptions(*a, action.bypass_options.route_options, false);
    return adapter::RuleActionPtr(a);
  }
  if (name == option::kRuleActionTypeDirect) {
    auto dialer = dialer::New(ctx, action.direct_options, false);
    if (!dialer) return dialer.error();
    auto a = std::make_shared<RuleActionDirect>();
    a->dialer = std::move(*dialer);
    auto d = action.direct_options.Descriptions();
    // At most two options are spelled out: three or more give "(a,b,...)", and none leaves the
    // description empty, so String returns "direct".
    if (d.size() == 1) a->description = "(" + d[0] + ")";
    if (d.size() == 2) a->description = "(" + d[0] + "," + d[1] + ")";
    if (d.size() >= 3) a->description = "(" + d[0] + "," + d[1] + ",...)";
    return adapter::RuleActionPtr(a);
  }
  if (name == option::kRuleActionTypeReject) {
    // An empty method means the default. Other names are not checked here; an unknown one shows up
    // as an error from ErrorAt.
    return adapter::RuleActionPtr(std::make_shared<RuleActionReject>(
        action.reject_options.method.empty() ? option::kRejectMethodDefault : action.reject_options.method,
        action.reject_options.no_drop, std::move(logger)));
  }
  if (name == option::kRuleActionTypeHijackDNS) {
    // The class has no fields of its own, so one instance can serve every rule.
    static const auto kShared = std::make_shared<RuleActionHijackDNS>();
    return adapter::RuleActionPtr(kShared);
  }
  if (name == option::kRuleActionTypeSniff) {
    auto a = std::make_shared<RuleActionSniff>();
    a->sniffer_names = action.sniff_options.sniffer;
    a->timeout = Duration(action.sniff_options.timeout);
    // Run before the action is handed out, so an unknown sniffer fails the rule's creation rather
    // than a flow.
    if (Error e = a->Build()) return e;
    return adapter::RuleActionPtr(a);
  }
  if (name == option::kRuleActionTypeResolve) {
    auto a = std::make_shared<RuleActionResolve>();
    const auto& r = action.resolve_options;
    a->server = r.server;
    a->strategy = r.strategy;
    a->disable_cache = r.disable_cache;
    a->rewrite_ttl = r.rewrite_ttl;
    a->client_subnet = r.client_subnet;
    return adapter::RuleActionPtr(a);
  }
  return Error::New("unknown rule action: " + name);
}

}  // namespace corvane::rule
