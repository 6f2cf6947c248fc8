/*
 * Assembles the registries that map type names in a configuration to an options record and a
 * constructor, and puts them into a context. Supported types are added by their own packages'
 * Register functions or with a constructor named here; the others get a row that decodes normally
 * but refuses at creation with a fixed message. Context is the entry point: it first fills
 * process-wide registrations, then builds fresh registries and finally attaches the deprecation
 * reporter.
 */
#include "engine/include/registry.h"

#include <nlohmann/json.hpp>

#include "engine/common/json.h"
#include "engine/dns/transport/fakeip/fakeip.h"
#include "engine/dns/transport/hosts/hosts.h"
#include "engine/dns/transport/https.h"
#include "engine/dns/transport/local/local.h"
#include "engine/dns/transport/quic/quic.h"
#include "engine/dns/transport/tcp.h"
#include "engine/dns/transport/tls.h"
#include "engine/dns/transport/udp.h"
#include "engine/experimental/clashapi/server.h"
#include "engine/experimental/deprecated/deprecated.h"
#include "engine/experimental/servers.h"
#include "engine/instance/corvane.h"
#include "engine/option/dial.h"
#include "engine/option/dns.h"
#include "engine/option/refused.h"
#include "engine/option/types.h"
#include "engine/protocol/block/options.h"
#include "engine/protocol/direct/options.h"
#include "engine/protocol/group/options.h"
#include "engine/protocol/http/options.h"
#include "engine/protocol/hysteria/options.h"
#include "engine/protocol/hysteria2/options.h"
#include "engine/protocol/mixed/options.h"
#include "engine/protocol/redirect/options.h"
#include "engine/protocol/socks/options.h"
#include "engine/protocol/tarvorace/options.h"
#include "engine/protocol/trojan/options.h"
#include "engine/protocol/tuic/options.h"
#include "engine/protocol/tun/inbound.h"
#include "engine/protocol/vless/options.h"
#include "engine/protocol/vmess/options.h"
#include "engine/protocol/wireguard/options.h"
#include "engine/route/network.h"
#include "engine/service/oomkiller/oomkiller.h"
#include "engine/service/ssmapi/ssmapi.h"
#include "engine/transport/v2raygrpclite/grpc.h"
#include "engine/transport/v2rayhttp/http.h"
#include "engine/transport/v2rayhttpupgrade/httpupgrade.h"
#include "engine/transport/v2rayquic/quic.h"
#include "engine/transport/v2raywebsocket/websocket.h"

namespace corvane::include {
namespace {

using adapter::LoggerPtr;
using adapter::OptionsPtr;
using adapter::RouterPtr;

// The record of a type whose subsystem this build does not hold yet: it takes
// any object, so the configuration decodes up to the creation, which refuses.
struct PendingOptions : option::Record {
  // The object as it was read, kept whole so that Encode can give back the same settings although
  // nothing here interprets them.
  JsonValue raw;
  Error Decode(const ContextPtr&, const JsonValue& value) override {
    // A value that is not an object fails while decoding, before the refusing constructor is ever
    // reached.
    if (!value.is_object()) return Error::New("options must be an object");
    raw = value;
    return Error();
  }
  Error Encode(const ContextPtr&, JsonValue& out) const override {
    // raw is null until Decode has succeeded; a record that was never decoded is written as {}
    // instead of null.
    out = raw.is_null() ? JsonValue::object() : raw;
    return Error();
  }
};

// Passed to Register as the factory of empty records, so each call has to return a new object for
// the decoder to fill.
template <typename Options>
OptionsPtr Make() {
  return std::make_shared<Options>();
}

// A row whose constructor refuses with `message`, whatever it is given.
template <typename Options, typename Registry>
void RefuseWithRouter(Registry& r, const char* type, std::string message) {
  // The constructor must return the registry's own result type, which differs between registries.
  // decltype takes it from Construct without evaluating the call, so the null arguments are never
  // used. The message is captured by value because the constructor runs long after this function
  // has returned.
  r.Register(type, Make<Options>,
             [message](const ContextPtr&, RouterPtr, LoggerPtr, const std::string&,
                       OptionsPtr) -> decltype(r.Construct(nullptr, nullptr, nullptr, "", "", nullptr)) {
               return Error::New(message);
             });
}

// The counterpart for registries whose constructors take no router, here those of DNS transports
// and services. The lambda's parameters have to match the registry's constructor signature, so the
// two helpers can't be swapped.
template <typename Options, typename Registry>
void RefuseWithoutRouter(Registry& r, const char* type, std::string message) {
  r.Register(type, Make<Options>,
             [message](const ContextPtr&, LoggerPtr, const std::string&, OptionsPtr)
                 -> decltype(r.Construct(nullptr, nullptr, "", "", nullptr)) { return Error::New(message); });
}

// For example, NotBuilt("inbound", "naive") gives "inbound type naive is not included in this
// build".
std::string NotBuilt(const char* kind, const char* type) {
  return fmt::format("{} type {} is not included in this build", kind, type);
}

// Shared by the inbound and outbound rows, so both directions refuse with the same words.
constexpr const char* kShadowsocksR = "ShadowsocksR is deprecated and removed in Corvane 1.6.0";
// Shared by the endpoint and the DNS server of that type.
constexpr const char* kTailscale =
    "Tailscale is not included in this build, rebuild with -tags with_tailscale";

}  // namespace

std::shared_ptr<adapter::InboundRegistry> InboundRegistry() {
  auto r = std::make_shared<adapter::InboundRegistry>();
  // These names stay registered so that a configuration using them still decodes and fails at
  // creation with a message naming the type. Once a type gets its own Register call, its name has
  // to leave this list.
  for (const char* type : {"shadowsocks", "naive", "shadowtls", "anytls"}) {
    RefuseWithRouter<PendingOptions>(*r, type, NotBuilt("inbound", type));
  }
  direct::Register(*r);
  mixed::Register(*r);
  socks::Register(*r);
  http::Register(*r);
  redirect::Register(*r);
  hysteria2::Register(*r);
  hysteria::Register(*r);
  tuic::Register(*r);
  tun::Register(*r);
  trojan::Register(*r);
  vless::Register(*r);
  vmess::Register(*r);
  RefuseWithRouter<PendingOptions>(*r, "shadowsocksr", kShadowsocksR);
  return r;
}

std::shared_ptr<adapter::OutboundRegistry> OutboundRegistry() {
  auto r = std::make_shared<adapter::OutboundRegistry>();
  direct::Register(*r);
  tarvorace::Register(*r);
  block::Register(*r);
  socks::Register(*r);
  http::Register(*r);
  group::Register(*r);
  hysteria2::Register(*r);
  trojan::Register(*r);
  vless::Register(*r);
  hysteria::Register(*r);
  tuic::Register(*r);
  vmess::Register(*r);
  // Differs from the inbound list by "tor" and "ssh", so a change to one list does not carry over
  // to the other.
  for (const char* type : {"shadowsocks", "naive", "tor", "ssh", "shadowtls", "anytls"}) {
    RefuseWithRouter<PendingOptions>(*r, type, NotBuilt("outbound", type));
  }
  // Uses a typed record where the inbound row takes PendingOptions, so here the fields are decoded
  // by that record, although creation refuses either way.
  RefuseWithRouter<option::ShadowsocksROutboundOptions>(*r, "shadowsocksr", kShadowsocksR);
  RefuseWithRouter<option::StubOptions>(*r, "wireguard",
                                        "WireGuard outbound is deprecated in Corvane 1.11.0 and removed in "
                                        "Corvane 1.13.0, use WireGuard endpoint "
                                        "instead");
  return r;
}

std::shared_ptr<adapter::EndpointRegistry> EndpointRegistry() {
  auto r = std::make_shared<adapter::EndpointRegistry>();
  wireguard::Register(*r);
  RefuseWithRouter<option::TailscaleEndpointOptions>(*r, "tailscale", kTailscale);
  return r;
}

// Record and constructor are chosen separately for each name. "tls" and "quic" read the same TLS
// record, and "https" and "h3" the same HTTPS record, so a field added to one of these records
// reaches both transports, and only the constructor decides which protocol is spoken.
std::shared_ptr<adapter::DNSTransportRegistry> DNSTransportRegistry() {
  auto r = std::make_shared<adapter::DNSTransportRegistry>();
  adapter::RegisterWithoutRouter<option::RemoteDNSServerOptions>(*r, "tcp", dns::transport::NewTCP);
  adapter::RegisterWithoutRouter<option::RemoteDNSServerOptions>(*r, "udp", dns::transport::NewUDP);
  adapter::RegisterWithoutRouter<option::RemoteTLSDNSServerOptions>(*r, "tls", dns::transport::NewTLS);
  adapter::RegisterWithoutRouter<option::RemoteHTTPSDNSServerOptions>(*r, "https", dns::transport::NewHTTPS);
  adapter::RegisterWithoutRouter<option::HostsDNSServerOptions>(*r, "hosts", dns::hosts::NewTransport);
  adapter::RegisterWithoutRouter<option::LocalDNSServerOptions>(*r, "local", dns::local::NewTransport);
  adapter::RegisterWithoutRouter<option::FakeIPDNSServerOptions>(*r, "fakeip", dns::fakeip::NewTransport);
  // The refusal is unconditional: no platform check is made here, so the row answers the same way
  // wherever the program runs.
  RefuseWithoutRouter<option::ResolvedDNSServerOptions>(*r, "resolved",
                                                        "resolved DNS server is only supported on Linux");
  adapter::RegisterWithoutRouter<option::RemoteTLSDNSServerOptions>(*r, "quic", dns::quic::NewQUIC);
  adapter::RegisterWithoutRouter<option::RemoteHTTPSDNSServerOptions>(*r, "h3", dns::quic::NewHTTP3);
  RefuseWithoutRouter<option::DHCPDNSServerOptions>(
      *r, "dhcp", "DHCP is not included in this build, rebuild with -tags with_dhcp");
  RefuseWithoutRouter<option::TailscaleDNSServerOptions>(*r, "tailscale", kTailscale);
  return r;
}

// Only "ssm-api" and "oom-killer" lead to working constructors; the remaining rows decode their
// typed records and then refuse.
std::shared_ptr<adapter::ServiceRegistry> ServiceRegistry() {
  auto r = std::make_shared<adapter::ServiceRegistry>();
  RefuseWithoutRouter<option::ResolvedServiceOptions>(*r, "resolved",
                                                      "resolved service is only supported on Linux");
  adapter::RegisterWithoutRouter<ssmapi::SSMAPIServiceOptions>(*r, "ssm-api", ssmapi::NewService);
  RefuseWithoutRouter<option::DERPServiceOptions>(
      *r, "derp", "DERP is not included in this build, rebuild with -tags with_tailscale");
  RefuseWithoutRouter<option::CCMServiceOptions>(
      *r, "ccm", "CCM is not included in this build, rebuild with -tags with_CCM");
  RefuseWithoutRouter<option::OCMServiceOptions>(
      *r, "ocm", "OCM is not included in this build, rebuild with -tags with_ocm");
  adapter::RegisterWithoutRouter<oomkiller::OOMKillerServiceOptions>(*r, "oom-killer", oomkiller::NewService);
  return r;
}

// The calls up to the V2Ray slot take no context, so their effect is not tied to the one being
// built. The registries, in contrast, are created anew on each call, and contexts made by separate
// calls do not share them.
ContextPtr Context(ContextPtr ctx) {
  route::RegisterNetworkManager();
  clashapi::Register();
  v2raywebsocket::Register();
  v2rayhttpupgrade::Register();
  v2rayquic::Register();
  v2raygrpclite::Register();
  v2rayhttp::Register();
  // The V2Ray API server is not part of this build; its slot refuses.
  experimental::RegisterV2RayServerConstructor(
      [](std::shared_ptr<log::ContextLogger>,
         const option::V2RayAPIOptions&) -> Result<std::shared_ptr<adapter::V2RayServer>> {
        // Replaces the plain "invalid argument" that NewV2RayServer gives for an empty slot with a
        // message that says what is lacking.
        return Error::New("v2ray api is not included in this build, rebuild with -tags with_v2ray_api");
      });
  auto inbound = InboundRegistry();
  auto outbound = OutboundRegistry();
  auto endpoint = EndpointRegistry();
  auto dns = DNSTransportRegistry();
  // The registries have to be added before the reporter wraps the context, because the reporter
  // binds to the service map the context holds at that moment. Bound to no map, it would drop each
  // report silently.
  auto service = ServiceRegistry();
  // Configuration readers report deprecated forms through this context.
  return deprecated::WithConfigurationReporter(
      ContextWithRegistries(std::move(ctx), inbound, outbound, endpoint, dns, service));
}

}  // namespace corvane::include
