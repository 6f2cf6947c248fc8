#pragma once
// The "dns" section: servers, DNS rules, the default server and the client
// settings; the records of each server type; and the upgrade of the older
// forms still read (a server named by one address text, the "fakeip" block).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/option/dial.h"
#include "engine/option/option.h"
#include "engine/option/rule_dns.h"
#include "engine/option/tls.h"
#include "engine/option/typed.h"
#include "engine/option/types.h"

namespace corvane::option {

// A DNS server element: "type", "tag" and the type's keys side by side. An
// empty type or "legacy" is the older address form, upgraded while decoding.
struct DNSServerOptions : TypedElement {
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;
  // Turns a decoded "legacy" server into its typed form.
  Error Upgrade(const ContextPtr& ctx);
};

inline constexpr const char* kDNSTypeLegacy = "legacy";
// Made only by the upgrade of "rcode://" servers and taken out of the section
// by its decoder; the registry holds no such type.
inline constexpr const char* kDNSTypeLegacyRcode = "legacy_rcode";

struct LegacyDNSServerOptions : Record {
  std::string address;
  std::string address_resolver;
  DomainStrategy address_strategy = DomainStrategy::kAsIs;
  Duration address_fallback_delay{};
  DomainStrategy strategy = DomainStrategy::kAsIs;
  std::string detour;
  std::optional<Prefix> client_subnet;

  void Fields(FieldVisitor& v) override;
};

// The response code an "rcode://" server stood for.
struct LegacyRcodeDNSServerOptions : Record {
  int rcode = 0;
};

struct RawLocalDNSServerOptions : Record {
  DialerOptions dialer;
  // Set by the upgrade of an old-form server; no keys.
  bool legacy = false;
  DomainStrategy legacy_strategy = DomainStrategy::kAsIs;
  bool legacy_default_dialer = false;
  Prefix legacy_client_subnet;

  void Fields(FieldVisitor& v) override;
};

struct LocalDNSServerOptions : RawLocalDNSServerOptions {
  // Stored by the "local" server and not used on this platform.
  bool prefer_system_resolver = false;

  void Fields(FieldVisitor& v) override;
};

struct DNSServerAddressOptions : Record {
  std::string server;
  uint16_t server_port = 0;

  void Fields(FieldVisitor& v) override;
};

struct RemoteDNSServerOptions : RawLocalDNSServerOptions {
  DNSServerAddressOptions address;
  // Set by the upgrade of an old-form server; no keys.
  std::string legacy_address_resolver;
  DomainStrategy legacy_address_strategy = DomainStrategy::kAsIs;
  Duration legacy_address_fallback_delay{};

  void Fields(FieldVisitor& v) override;
};

struct RemoteTLSDNSServerOptions : RemoteDNSServerOptions {
  std::optional<OutboundTLSOptions> tls;

  void Fields(FieldVisitor& v) override;
};

struct RemoteHTTPSDNSServerOptions : RemoteTLSDNSServerOptions {
  std::string path;
  std::string method;
  HTTPHeader headers;

  void Fields(FieldVisitor& v) override;
};

struct DHCPDNSServerOptions : LocalDNSServerOptions {
  std::string interface_name;  // key "interface"

  void Fields(FieldVisitor& v) override;
};

struct FakeIPDNSServerOptions : Record {
  std::optional<Prefix> inet4_range;
  std::optional<Prefix> inet6_range;

  void Fields(FieldVisitor& v) override;
};

struct HostsDNSServerOptions : Record {
  std::vector<std::string> path;
  StringMap<std::vector<IPAddr>> predefined;

  void Fields(FieldVisitor& v) override;
};

struct ResolvedDNSServerOptions : Record {
  std::string service;
  bool accept_default_resolvers = false;

  void Fields(FieldVisitor& v) override;
};

struct TailscaleDNSServerOptions : Record {
  std::string endpoint;
  bool accept_default_resolvers = false;

  void Fields(FieldVisitor& v) override;
};

// Options of the "resolved" service: the listen options, defaulting to
// 127.0.0.53 port 53.
struct ResolvedServiceOptions : Record, ListenOptionsHolder {
  void Fields(FieldVisitor& v) override;
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;
};

struct DNSClientOptions : Record {
  DomainStrategy strategy = DomainStrategy::kAsIs;
  bool disable_cache = false;
  bool disable_expire = false;
  bool independent_cache = false;
  uint32_t cache_capacity = 0;
  std::optional<Prefix> client_subnet;

  void Fields(FieldVisitor& v) override;
};

struct RawDNSOptions : Record {
  std::vector<DNSServerOptions> servers;
  std::vector<DNSRule> rules;
  std::string final;
  bool reverse_mapping = false;
  DNSClientOptions client;

  void Fields(FieldVisitor& v) override;
};

struct LegacyDNSFakeIPOptions : Record {
  bool enabled = false;
  std::optional<Prefix> inet4_range;
  std::optional<Prefix> inet6_range;

  void Fields(FieldVisitor& v) override;
};

struct LegacyDNSOptions : Record {
  std::optional<LegacyDNSFakeIPOptions> fakeip;

  void Fields(FieldVisitor& v) override;
};

struct DNSOptions : Record {
  RawDNSOptions raw;
  LegacyDNSOptions legacy;  // always empty once decoded

  void Fields(FieldVisitor& v) override;
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;
};

// Deprecation notes the DNS readers report.
struct DeprecationNote {
  const char* name;
  const char* description;
  const char* deprecated_version;
  const char* scheduled_version;
  const char* env_name;
  const char* migration_path;  // appended to the documentation site
};
extern const DeprecationNote kOptionLegacyDNSFakeIPOptions;
extern const DeprecationNote kOptionLegacyDNSTransport;

// Where a deprecation report goes; nothing is reported when the context
// carries no reporter.
using DeprecationReporter = std::function<void(const DeprecationNote&)>;
inline const ContextKey<DeprecationReporter> kDeprecationReporterKey{"option.DeprecationReporter"};

}  // namespace corvane::option
