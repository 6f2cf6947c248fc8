/*
 * Decodes and encodes the DNS options and turns servers in the old address form into typed ones as
 * they are read. DNSOptions::Decode first takes the legacy fakeip block and hands it down through
 * the context, then decodes servers and rules. DNSServerOptions::Decode picks the record by type,
 * fills it, and for an old server calls Upgrade, which reads the kind from the address and swaps
 * the record. Back in DNSOptions::Decode, servers that stand for a fixed response code leave the
 * list, and rules that routed to them answer with that code.
 */
#include "engine/option/dns.h"

#include <map>
#include <nlohmann/json.hpp>

#include "engine/common/url.h"

namespace corvane::option {

const DeprecationNote kOptionLegacyDNSFakeIPOptions = {"legacy-dns-fakeip-options",
                                                       "legacy DNS fakeip options",
                                                       "1.12.0",
                                                       "1.14.0",
                                                       "LEGACY_DNS_FAKEIP_OPTIONS",
                                                       "/migration/#migrate-to-new-dns-server-formats"};
const DeprecationNote kOptionLegacyDNSTransport = {"legacy-dns-transport",
                                                   "legacy DNS servers",
                                                   "1.12.0",
                                                   "1.14.0",
                                                   "LEGACY_DNS_SERVERS",
                                                   "/migration/#migrate-to-new-dns-server-formats"};

namespace {

// The enabled "fakeip" block of the section, for old-form "fakeip" servers.
const ContextKey<LegacyDNSFakeIPOptions> kLegacyFakeIPKey{"option.LegacyDNSFakeIPOptions"};

void Report(const ContextPtr& ctx, const DeprecationNote& note) {
  if (ctx == nullptr) return;
  if (const auto* reporter = ctx->Value(kDeprecationReporterKey); reporter != nullptr && *reporter) {
    (*reporter)(note);
  }
}

// "type" and "tag"; unlike other typed elements an empty type is not written.
struct ServerFrame : Record {
  std::string type;
  std::string tag;
  void Fields(FieldVisitor& v) override {
    v.Field("type", type);
    v.Field("tag", tag);
  }
};

// Host with an optional port, as an IP literal or a name.
Socksaddr ParseServerAddress(std::string_view host) {
  // The literal is tried first so that the colons of a bare IPv6 address such as "2001:db8::1" are
  // not taken for a port. Port 0 means that none was given.
  if (auto ip = IPAddr::Parse(host)) return Socksaddr(*ip, 0);
  if (auto sa = Socksaddr::Parse(host)) return *sa;
  return Socksaddr::FromHostPort(host, 0);
}

Error SetServerAddress(std::string_view host, uint16_t default_port, DNSServerAddressOptions& out) {
  Socksaddr sa = ParseServerAddress(host);
  if (!sa.IsValid()) return Error::New("invalid server address");
  out.server = sa.AddrString();
  out.server_port = (sa.port == 0 || sa.port == default_port) ? 0 : sa.port;
  return {};
}

// The map is never freed, so lookups still work while other static objects are destroyed at exit.
const std::map<std::string, int, std::less<>>& RcodeHosts() {
  static const auto* m = new std::map<std::string, int, std::less<>>{
      {"success", 0},    {"format_error", 1},    {"server_failure", 2},
      {"name_error", 3}, {"not_implemented", 4}, {"refused", 5},
  };
  return *m;
}

DNSRuleAction PredefinedRcode(int code) {
  DNSRuleAction action;
  action.action = kRuleActionTypePredefined;
  action.predefined_options.rcode = DNSRCode{code};
  return action;
}

// Rules routing to a removed "rcode://" server answer with its code instead;
// nested rules are rewritten too, since their server no longer exists.
void RewriteRcode(const std::map<std::string, int>& codes, DNSRule& rule) {
  // The action is changed in place through this reference. Assigning a whole new action also drops
  // the other route options of the rule.
  DNSRuleAction& action = rule.Action();
  if (action.action == kRuleActionTypeRoute) {
    if (auto it = codes.find(action.route_options.server); it != codes.end())
      action = PredefinedRcode(it->second);
  }
  if (rule.type == kRuleTypeLogical) {
    for (auto& sub : rule.logical_options.logical.rules) RewriteRcode(codes, sub);
  }
}

}  // namespace

void LegacyDNSServerOptions::Fields(FieldVisitor& v) {
  v.Field("address", address, kAlways);
  v.Field("address_resolver", address_resolver);
  v.Field("address_strategy", address_strategy);
  v.Field("address_fallback_delay", address_fallback_delay);
  v.Field("strategy", strategy);
  v.Field("detour", detour);
  v.Field("client_subnet", client_subnet);
}

void RawLocalDNSServerOptions::Fields(FieldVisitor& v) { v.Embed(dialer); }

// The overrides in this chain call the one of their base first; without that call the inherited
// keys, here those of the dialer, would be neither read nor written.
void LocalDNSServerOptions::Fields(FieldVisitor& v) {
  RawLocalDNSServerOptions::Fields(v);
  v.Field("prefer_system_resolver", prefer_system_resolver);
}

void DNSServerAddressOptions::Fields(FieldVisitor& v) {
  v.Field("server", server, kAlways);
  v.Field("server_port", server_port);
}

void RemoteDNSServerOptions::Fields(FieldVisitor& v) {
  RawLocalDNSServerOptions::Fields(v);
  v.Embed(address);
}

void RemoteTLSDNSServerOptions::Fields(FieldVisitor& v) {
  RemoteDNSServerOptions::Fields(v);
  v.Field("tls", tls);
}

void RemoteHTTPSDNSServerOptions::Fields(FieldVisitor& v) {
  RemoteTLSDNSServerOptions::Fields(v);
  v.Field("path", path);
  v.Field("method", method);
  v.Field("headers", headers);
}

void DHCPDNSServerOptions::Fields(FieldVisitor& v) {
  LocalDNSServerOptions::Fields(v);
  v.Field("interface", interface_name);
}

void FakeIPDNSServerOptions::Fields(FieldVisitor& v) {
  v.Field("inet4_range", inet4_range);
  v.Field("inet6_range", inet6_range);
}

void HostsDNSServerOptions::Fields(FieldVisitor& v) {
  v.Field("path", path);
  v.Field("predefined", predefined);
}

void ResolvedDNSServerOptions::Fields(FieldVisitor& v) {
  v.Field("service", service);
  v.Field("accept_default_resolvers", accept_default_resolvers);
}

void TailscaleDNSServerOptions::Fields(FieldVisitor& v) {
  v.Field("endpoint", endpoint);
  v.Field("accept_default_resolvers", accept_default_resolvers);
}

void ResolvedServiceOptions::Fields(FieldVisitor& v) { v.Embed(listen); }

Error ResolvedServiceOptions::Decode(const ContextPtr& ctx, const JsonValue& value) {
  if (Error err = DecodeFields(ctx, value, *this)) return err;
  if (!listen.listen.IsValid()) listen.listen = *IPAddr::Parse("127.0.0.53");
  if (listen.listen_port == 0) listen.listen_port = 53;
  return {};
}

// Undoes the defaults of Decode on a copy, so the record itself is untouched. An address or port
// equal to its default is cleared even if the user wrote it out, and Decode puts it back.
Error ResolvedServiceOptions::Encode(const ContextPtr& ctx, JsonValue& out) const {
  ResolvedServiceOptions copy = *this;
  if (copy.listen.listen.Is4() && copy.listen.listen == *IPAddr::Parse("127.0.0.53"))
    copy.listen.listen = IPAddr();
  if (copy.listen.listen_port == 53) copy.listen.listen_port = 0;
  return EncodeFields(ctx, copy, out);
}

void DNSClientOptions::Fields(FieldVisitor& v) {
  v.Field("strategy", strategy);
  v.Field("disable_cache", disable_cache);
  v.Field("disable_expire", disable_expire);
  v.Field("independent_cache", independent_cache);
  v.Field("cache_capacity", cache_capacity);
  v.Field("client_subnet", client_subnet);
}

void RawDNSOptions::Fields(FieldVisitor& v) {
  v.Field("servers", servers);
  v.Field("rules", rules);
  v.Field("final", final);
  v.Field("reverse_mapping", reverse_mapping);
  v.Embed(client);
}

void LegacyDNSFakeIPOptions::Fields(FieldVisitor& v) {
  v.Field("enabled", enabled);
  v.Field("inet4_range", inet4_range);
  v.Field("inet6_range", inet6_range);
}

void LegacyDNSOptions::Fields(FieldVisitor& v) { v.Field("fakeip", fakeip); }

void DNSOptions::Fields(FieldVisitor& v) {
  v.Embed(raw);
  v.Embed(legacy);
}

Error DNSOptions::Decode(const ContextPtr& ctx, const JsonValue& value) {
  // The block has to be known before the servers are decoded, wherever it stands in the JSON
  // object, because Upgrade looks it up in the context for an old fakeip server.
  LegacyDNSOptions frame;
  if (Error err = DecodeFieldsLenient(ctx, value, frame)) return err;
  ContextPtr server_ctx = ctx;
  if (frame.fakeip && frame.fakeip->enabled) {
    Report(ctx, kOptionLegacyDNSFakeIPOptions);
    server_ctx = WithValue(ctx ? ctx : Context::Background(), kLegacyFakeIPKey, *frame.fakeip);
  }
  // Encode also writes legacy, so clearing it keeps the block out of the output; its ranges now
  // live in the upgraded servers.
  legacy = LegacyDNSOptions{};
  if (Error err = DecodeRemainder(server_ctx, value, frame, raw)) return err;

  std::map<std::string, int> codes;
  std::vector<DNSServerOptions> kept;
  kept.reserve(raw.servers.size());
  for (auto& server : raw.servers) {
    if (server.type == kDNSTypeLegacyRcode) {
      // The code is kept under the server's tag, where a later server with the same tag replaces
      // an earlier one. A server without a tag lands under the empty tag, hence the test for a
      // non-empty final below.
      codes[server.tag] = server.OptionsAs<LegacyRcodeDNSServerOptions>()->rcode;
    } else {
      kept.push_back(std::move(server));
    }
  }
  raw.servers = std::move(kept);
  if (codes.empty()) return {};
  for (auto& rule : raw.rules) RewriteRcode(codes, rule);
  // A default server that was an "rcode://" server becomes a last rule that
  // answers every query with its code, since the server itself is gone.
  if (auto it = codes.find(raw.final); it != codes.end() && !raw.final.empty()) {
    DNSRule catch_all;
    catch_all.type = kRuleTypeDefault;
    catch_all.default_options.action = PredefinedRcode(it->second);
    raw.rules.push_back(std::move(catch_all));
    raw.final.clear();
  }
  return {};
}

Error DNSOptions::Encode(const ContextPtr& ctx, JsonValue& out) const {
  return MergeObjects(ctx, {&raw, &legacy}, out);
}

Error DNSServerOptions::Decode(const ContextPtr& ctx, const JsonValue& value) {
  ServerFrame frame;
  if (Error err = DecodeFieldsLenient(ctx, value, frame)) return err;
  auto registry = DNSTransportOptionsRegistryFromContext(ctx);
  if (registry == nullptr) return Error::New("missing DNS transport options registry in context");
  std::shared_ptr<Record> record;
  // An old server has no type, so a missing type and an explicit legacy type take the same path.
  // They do not use the registry, though it must be present even then.
  if (frame.type.empty() || frame.type == kDNSTypeLegacy) {
    frame.type = kDNSTypeLegacy;
    record = std::make_shared<LegacyDNSServerOptions>();
    Report(ctx, kOptionLegacyDNSTransport);
  } else {
    record = registry->CreateOptions(frame.type);
    if (record == nullptr) return Errorf("unknown transport type: {}", frame.type);
  }
  if (Error err = DecodeRemainder(ctx, value, frame, *record)) return err;
  // The members change only after the record has decoded, so an error up to here leaves this
  // object as it was. Upgrade reads type and options, so both must be set before it is called.
  type = frame.type;
  tag = frame.tag;
  options = std::move(record);
  if (type == kDNSTypeLegacy) return Upgrade(ctx);
  return {};
}

Error DNSServerOptions::Encode(const ContextPtr& ctx, JsonValue& out) const {
  ServerFrame frame;
  frame.type = type == kDNSTypeLegacy ? std::string() : type;
  frame.tag = tag;
  return MergeObjects(ctx, {&frame, options.get()}, out);
}

Error DNSServerOptions::Upgrade(const ContextPtr& ctx) {
  if (type != kDNSTypeLegacy) return {};
  // old points into options, so what is needed from it is copied out before a branch replaces
  // options.
  const auto* old = OptionsAs<LegacyDNSServerOptions>();
  if (old == nullptr) return {};

  std::string kind;
  auto url = ParseURL(old->address);
  bool has_scheme = url.ok() && !url->scheme.empty();
  if (has_scheme) {
    kind = url->scheme;
  } else if (old->address == "local") {
    kind = "local";
  } else if (old->address == "fakeip") {
    kind = "fakeip";
  } else {
    kind = "udp";
  }

  RemoteDNSServerOptions r;
  r.dialer.detour = old->detour;
  DomainResolveOptions resolver;
  resolver.server = old->address_resolver;
  resolver.strategy = old->address_strategy;
  r.dialer.domain_resolver = resolver;
  r.dialer.fallback_delay = old->address_fallback_delay;
  r.legacy = true;
  r.legacy_strategy = old->strategy;
  r.legacy_default_dialer = old->detour.empty();
  r.legacy_client_subnet = old->client_subnet.value_or(Prefix{});
  r.legacy_address_resolver = old->address_resolver;
  r.legacy_address_strategy = old->address_strategy;
  r.legacy_address_fallback_delay = old->address_fallback_delay;

  std::string host = has_scheme ? url->host : std::string();
  if (kind == "udp" || kind == "tcp") {
    if (Error err = SetServerAddress(has_scheme ? host : old->address, 53, r.address)) return err;
    options = std::make_shared<RemoteDNSServerOptions>(std::move(r));
  } else if (kind == "tls" || kind == "quic") {
    auto tls = std::make_shared<RemoteTLSDNSServerOptions>();
    // Only the base part is assigned, and the tls field keeps its defaults. The address is set
    // after this line because the move overwrites it.
    static_cast<RemoteDNSServerOptions&>(*tls) = std::move(r);
    if (Error err = SetServerAddress(host, 853, tls->address)) return err;
    options = std::move(tls);
  } else if (kind == "https" || kind == "h3") {
    auto https = std::make_shared<RemoteHTTPSDNSServerOptions>();
    static_cast<RemoteDNSServerOptions&>(*https) = std::move(r);
    if (Error err = SetServerAddress(host, 443, https->address)) return err;
    // A path of /dns-query is left out as the default, while /custom would be stored.
    if (url->path != "/dns-query") https->path = url->path;
    options = std::move(https);
  } else if (kind == "dhcp") {
    auto dhcp = std::make_shared<DHCPDNSServerOptions>();
    if (!host.empty() && host != "auto") dhcp->interface_name = host;
    options = std::move(dhcp);
  } else if (kind == "local") {
    auto local = std::make_shared<LocalDNSServerOptions>();
    static_cast<RawLocalDNSServerOptions&>(*local) = static_cast<const RawLocalDNSServerOptions&>(r);
    options = std::move(local);
  } else if (kind == "fakeip") {
    auto fakeip = std::make_shared<FakeIPDNSServerOptions>();
    if (ctx != nullptr) {
      if (const auto* block = ctx->Value(kLegacyFakeIPKey)) {
        fakeip->inet4_range = block->inet4_range;
        fakeip->inet6_range = block->inet6_range;
      }
    }
    options = std::move(fakeip);
  } else if (kind == "rcode") {
    auto it = RcodeHosts().find(host);
    if (it == RcodeHosts().end()) return Errorf("unknown rcode: {}", host);
    auto rcode = std::make_shared<LegacyRcodeDNSServerOptions>();
    rcode->rcode = it->second;
    options = std::move(rcode);
    // DNSOptions::Decode finds these servers by this type and removes them.
    kind = kDNSTypeLegacyRcode;
  } else {
    return Errorf("unsupported DNS server scheme: {}", kind);
  }
  // The type changes last, so an error in any branch leaves a complete legacy server, and a call
  // after a successful one returns at once.
  type = kind;
  return {};
}

}  // namespace corvane::option
