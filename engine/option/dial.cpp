/*
 * Converts the dial, listen and server option records, and the small values they hold, between
 * JSON and their C++ form. Enum values go through name tables, marks and timeouts through their
 * own parsers, and the records name their keys in Fields for the shared decode and encode helpers.
 * Where a record has a short form or keys it must refuse, its Decode or Encode wraps those
 * helpers. Failures come back as Error values, and an empty Error means success.
 */
#include "engine/option/dial.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "engine/option/types.h"

namespace corvane::option {
namespace {

// The tables are indexed by enum value, so their order and length must follow the enums and the
// loop bounds below.
constexpr const char* kDomainStrategyNames[] = {"", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};
constexpr const char* kNetworkStrategyNames[] = {"default", "fallback", "hybrid"};
constexpr const char* kInterfaceTypeNames[] = {"wifi", "cellular", "ethernet", "other"};

// Letters run on past f, so g gives 16 and z gives 35, and any other character gives 99. The
// caller compares the result with its base, at most 16, and so refuses them all.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

// Picks the base from the prefix, strips it, then adds up the digits one by one. With "0x1F" the
// base is 16, the rest is "1F", and the value is 1 * 16 + 15 = 31.
Result<uint32_t> ParseUint32Prefixed(const std::string& text, std::string_view what) {
  const std::string subject = what.empty() ? std::string() : std::string(what) + " ";
  auto syntax = [&] { return Errorf("parse {}{}: invalid syntax", subject, tarvo::Quote(text)); };
  std::string_view s = text;
  if (s.empty()) return syntax();
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16, prefixed = true, s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, prefixed = true, s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, prefixed = true, s.remove_prefix(2);
    } else {
      // Only the zero is dropped, so "010" reads "10" in base 8 and gives 8, while "09" fails
      // because 9 is not an octal digit.
      base = 8, prefixed = true, s.remove_prefix(1);
    }
  }
  // After a prefix the prefix counts as a digit for the underscore rule.
  bool last_was_digit = prefixed;
  bool any_digit = false;
  uint64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      // "0x_1F" and "0x1_F" pass, but "1_000" has no prefix and "0x1__F" has two underscores in a
      // row, so both are refused.
      if (!prefixed || !last_was_digit) return syntax();
      last_was_digit = false;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return syntax();
    value = value * base + d;
    if (value > std::numeric_limits<uint32_t>::max()) overflow = true;
    // Holding the value at the 32-bit maximum keeps the next multiplication far inside 64 bits
    // however long the text is. The loop runs on so that a bad character later in the text is
    // reported as a syntax error rather than as out of range.
    if (overflow) value = std::numeric_limits<uint32_t>::max();
    last_was_digit = true;
    any_digit = true;
  }
  if (!last_was_digit) return syntax();
  // "0x" alone has no digits; "0" alone is the octal zero.
  if (!any_digit && !(text == "0")) return syntax();
  if (overflow) return Errorf("parse {}{}: value out of range", subject, tarvo::Quote(text));
  return static_cast<uint32_t>(value);
}

Error DecodeValue(const ContextPtr&, const JsonValue& j, DomainStrategy& v) {
  if (!j.is_string()) return TypeError(j, "string");
  const auto& s = j.get_ref<const std::string&>();
  if (s == "as_is") {
    v = DomainStrategy::kAsIs;
    return {};
  }
  for (int i = 0; i < 5; i++) {
    if (s == kDomainStrategyNames[i]) {
      v = static_cast<DomainStrategy>(i);
      return {};
    }
  }
  return Errorf("unknown domain strategy: {}", s);
}

Error EncodeValue(const ContextPtr&, const DomainStrategy& v, JsonValue& out) {
  auto n = static_cast<unsigned>(v);
  // A value past the table is an error here, while DomainStrategyString prints it as a number.
  if (n > 4) return Errorf("unknown domain strategy: {}", n);
  out = kDomainStrategyNames[n];
  return {};
}

std::string DomainStrategyString(DomainStrategy v) {
  auto n = static_cast<unsigned>(v);
  return n <= 4 ? kDomainStrategyNames[n] : std::to_string(n);
}

Error DecodeValue(const ContextPtr&, const JsonValue& j, NetworkStrategy& v) {
  if (!j.is_string()) return TypeError(j, "string");
  const auto& s = j.get_ref<const std::string&>();
  for (int i = 0; i < 3; i++) {
    if (s == kNetworkStrategyNames[i]) {
      v = static_cast<NetworkStrategy>(i);
      return {};
    }
  }
  return Errorf("unknown network strategy: {}", s);
}

Error EncodeValue(const ContextPtr&, const NetworkStrategy& v, JsonValue& out) {
  out = NetworkStrategyString(v);
  return {};
}

std::string NetworkStrategyString(NetworkStrategy v) {
  auto n = static_cast<unsigned>(v);
  return n < 3 ? kNetworkStrategyNames[n] : std::to_string(n);
}

Error DecodeValue(const ContextPtr&, const JsonValue& j, InterfaceType& v) {
  if (!j.is_string()) return TypeError(j, "string");
  const auto& s = j.get_ref<const std::string&>();
  for (int i = 0; i < 4; i++) {
    if (s == kInterfaceTypeNames[i]) {
      v = static_cast<InterfaceType>(i);
      return {};
    }
  }
  return Errorf("unknown interface type: {}", s);
}

Error EncodeValue(const ContextPtr&, const InterfaceType& v, JsonValue& out) {
  out = InterfaceTypeString(v);
  return {};
}

std::string InterfaceTypeString(InterfaceType v) {
  auto n = static_cast<unsigned>(v);
  return n < 4 ? kInterfaceTypeNames[n] : std::to_string(n);
}

Error DecodeValue(const ContextPtr&, const JsonValue& j, FwMark& v) {
  if (j.is_string()) {
    auto mark = ParseUint32Prefixed(j.get_ref<const std::string&>(), "mark");
    if (!mark) return mark.error();
    v.value = *mark;
    return {};
  }
  // JSON numbers may be stored signed or unsigned, so a signed one is accepted once it is known
  // not to be negative. Negative numbers, floating-point numbers and values above 4294967295 fall
  // through to the error below.
  if (j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0)) {
    auto n = j.get<uint64_t>();
    if (n <= std::numeric_limits<uint32_t>::max()) {
      v.value = static_cast<uint32_t>(n);
      return {};
    }
  }
  // The cause is what reading the value as a text gave.
  return Wrap(TypeError(j, "string"), "invalid number or string mark");
}

Error EncodeValue(const ContextPtr&, const FwMark& v, JsonValue& out) {
  out = fmt::format("0x{:x}", v.value);
  return {};
}

Error DecodeValue(const ContextPtr& ctx, const JsonValue& j, UDPTimeoutCompat& v) {
  if (j.is_number_integer()) {
    // The largest count of whole seconds whose nanoseconds still fit in a signed 64-bit integer,
    // 9223372036.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
    // The unsigned check comes first because a number above the signed range would wrap when read
    // as int64_t: 18446744073709551615 would turn into -1 and pass the next check.
    if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(kMaxSeconds)) {
      return Errorf("json: cannot unmarshal number {} into value of type duration", j.get<uint64_t>());
    }
    int64_t s = j.get<int64_t>();
    if (s > kMaxSeconds || s < -kMaxSeconds) {
      return Errorf("json: cannot unmarshal number {} into value of type duration", s);
    }
    v.value = std::chrono::seconds(s);
    return {};
  }
  return DecodeValue(ctx, j, v.value);
}

Error EncodeValue(const ContextPtr&, const UDPTimeoutCompat& v, JsonValue& out) {
  out = FormatDuration(v.value);
  return {};
}

void DomainResolveOptions::Fields(FieldVisitor& v) {
  v.Field("server", server);
  v.Field("strategy", strategy);
  v.Field("disable_cache", disable_cache);
  v.Field("rewrite_ttl", rewrite_ttl);
  v.Field("client_subnet", client_subnet);
}

Error DomainResolveOptions::Decode(const ContextPtr& ctx, const JsonValue& value) {
  if (value.is_string()) {
    *this = DomainResolveOptions();
    // The short form carries only the tag, and the reset above clears the other fields so that
    // none survive from an earlier value.
    server = value.get<std::string>();
    return {};
  }
  // Decoding into a fresh record leaves this one unchanged when a key is bad or the server is
  // missing.
  DomainResolveOptions decoded;
  if (Error err = DecodeFieldsLenient(ctx, value, decoded)) return err;
  if (decoded.server.empty()) return Error::New("empty domain_resolver.server");
  *this = std::move(decoded);
  return {};
}

Error DomainResolveOptions::Encode(const ContextPtr& ctx, JsonValue& out) const {
  if (server.empty()) {
    out = JsonValue::object();
    return {};
  }
  // The bare tag is written only when it loses nothing. The optional fields are tested for
  // presence, so a rewrite_ttl set to 0 still takes the object form.
  if (strategy == DomainStrategy::kAsIs && !disable_cache && !rewrite_ttl && !client_subnet) {
    out = server;
    return {};
  }
  return EncodeFields(ctx, *this, out);
}

void DialerOptions::Fields(FieldVisitor& v) {
  v.Field("detour", detour);
  v.Field("bind_interface", bind_interface);
  v.Field("inet4_bind_address", inet4_bind_address);
  v.Field("inet6_bind_address", inet6_bind_address);
  v.Field("bind_address_no_port", bind_address_no_port);
  v.Field("protect_path", protect_path);
  v.Field("routing_mark", routing_mark);
  v.Field("reuse_addr", reuse_addr);
  v.Field("netns", netns);
  v.Field("connect_timeout", connect_timeout);
  v.Field("tcp_fast_open", tcp_fast_open);
  v.Field("tcp_multi_path", tcp_multi_path);
  v.Field("disable_tcp_keep_alive", disable_tcp_keep_alive);
  v.Field("tcp_keep_alive", tcp_keep_alive);
  v.Field("tcp_keep_alive_interval", tcp_keep_alive_interval);
  v.Field("udp_fragment", udp_fragment);
  v.Field("domain_resolver", domain_resolver);
  v.Field("network_strategy", network_strategy);
  v.Field("network_type", network_type);
  v.Field("fallback_network_type", fallback_network_type);
  v.Field("fallback_delay", fallback_delay);
  v.Field("domain_strategy", domain_strategy);
}

void InboundOptions::Fields(FieldVisitor& v) {
  v.Field("sniff", sniff);
  v.Field("sniff_override_destination", sniff_override_destination);
  v.Field("sniff_timeout", sniff_timeout);
  v.Field("domain_strategy", domain_strategy);
  v.Field("udp_disable_domain_unmapping", udp_disable_domain_unmapping);
}

// This must test the same keys as InboundOptions::Fields, since a key added only there would go
// unnoticed here. It looks at values, so a key written out as false or zero counts as not set.
bool InboundOptions::IsSet() const {
  return sniff || sniff_override_destination || sniff_timeout.count() != 0 ||
         domain_strategy != DomainStrategy::kAsIs || udp_disable_domain_unmapping;
}

Error LegacyInboundFieldsError() {
  return Error::New(
      "legacy inbound fields are deprecated in Corvane 1.11.0 and removed in Corvane 1.13.0, checkout "
      "migration: " +
      DocumentationSite() + "/migration/#migrate-legacy-inbound-fields-to-rule-actions");
}

void ListenOptions::Fields(FieldVisitor& v) {
  v.Field("listen", listen);
  v.Field("listen_port", listen_port);
  v.Field("bind_interface", bind_interface);
  v.Field("routing_mark", routing_mark);
  v.Field("reuse_addr", reuse_addr);
  v.Field("netns", netns);
  v.Field("disable_tcp_keep_alive", disable_tcp_keep_alive);
  v.Field("tcp_keep_alive", tcp_keep_alive);
  v.Field("tcp_keep_alive_interval", tcp_keep_alive_interval);
  v.Field("tcp_fast_open", tcp_fast_open);
  v.Field("tcp_multi_path", tcp_multi_path);
  v.Field("udp_fragment", udp_fragment);
  v.Field("udp_timeout", udp_timeout);
  v.Field("detour", detour);
  v.Field("proxy_protocol", proxy_protocol);
  v.Field("proxy_protocol_accept_no_header", proxy_protocol_accept_no_header);
  v.Embed(inbound_options);
}

void ServerOptions::Fields(FieldVisitor& v) {
  v.Field("server", server);
  v.Field("server_port", server_port);
}

Socksaddr ServerOptions::Build() const { return Socksaddr::FromHostPort(server, server_port); }

void DirectOutboundOptions::Fields(FieldVisitor& v) {
  v.Embed(dialer);
  v.Field("override_address", override_address);
  v.Field("override_port", override_port);
  v.Field("proxy_protocol", proxy_protocol);
}

// The override keys are still in Fields, so they decode normally and are refused afterwards with a
// message naming the replacement. An override_port of 0 passes, as the test is on values and not
// on the presence of keys.
Error DirectOutboundOptions::Decode(const ContextPtr& ctx, const JsonValue& value) {
  if (Error err = DecodeFields(ctx, value, *this)) return err;
  if (!override_address.empty() || override_port != 0) {
    return Error::New(
        "destination override fields in direct outbound are deprecated in Corvane 1.11.0 and removed in "
        "Corvane "
        "1.13.0, use route options instead");
  }
  return {};
}

}  // namespace corvane::option
