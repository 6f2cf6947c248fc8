/*
 * Ties the TLS option records to their JSON keys and converts the Base64 byte values some of them
 * hold. Each Fields method gives the visitor a key together with a reference to the member, so one
 * listing serves both reading and writing. Nested records are reached through their parents: a
 * container leads to the TLS block, which leads to the ECH, uTLS, REALITY or ACME parts. No
 * listing checks how keys combine; the values are just carried.
 */
#include "engine/option/tls.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "engine/common/base64.h"

namespace corvane::option {

// Turns a JSON string into raw bytes; "AQID" becomes the three bytes 1, 2, 3. On either error v
// keeps its old content, because it is assigned only after decoding has succeeded.
Error DecodeValue(const ContextPtr&, const JsonValue& j, Base64Bytes& v) {
  // This test has to come first, since get_ref throws when the JSON value is not a string.
  if (!j.is_string()) return TypeError(j, "string");
  auto bytes = Base64Decode(j.get_ref<const std::string&>());
  if (!bytes) return Errorf("invalid base64 data: {}", tarvo::Quote(j.get_ref<const std::string&>()));
  v.bytes = std::move(*bytes);
  return {};
}

Error EncodeValue(const ContextPtr&, const Base64Bytes& v, JsonValue& out) {
  out = Base64Encode(v.bytes);
  return {};
}

void OutboundECHOptions::Fields(FieldVisitor& v) {
  v.Field("enabled", enabled);
  v.Field("config", config);
  v.Field("config_path", config_path);
  v.Field("query_server_name", query_server_name);
  v.Field("pq_signature_schemes_enabled", pq_signature_schemes_enabled);
  v.Field("dynamic_record_sizing_disabled", dynamic_record_sizing_disabled);
}

void OutboundUTLSOptions::Fields(FieldVisitor& v) {
  v.Field("enabled", enabled);
  v.Field("fingerprint", fingerprint);
}

void OutboundRealityOptions::Fields(FieldVisitor& v) {
  v.Field("enabled", enabled);
  v.Field("public_key", public_key);
  v.Field("short_id", short_id);
}

void OutboundTLSOptions::Fields(FieldVisitor& v) {
  v.Field("enabled", enabled);
  v.Field("disable_sni", disable_sni);
  v.Field("server_name", server_name);
  v.Field("insecure", insecure);
  v.Field("alpn", alpn);
  v.Field("min_version", min_version);
  v.Field("max_version", max_version);
  v.Field("cipher_suites", cipher_suites);
  v.Field("curve_preferences", curve_preferences);
  v.Field("certificate", certificate);
  v.Field("certificate_path", certificate_path);
  // Entries are Base64Bytes, so each goes through DecodeValue above and one malformed entry
  // surfaces while the options are being read.
  v.Field("certificate_public_key_sha256", certificate_public_key_sha256);
  v.Field("client_certificate", client_certificate);
  v.Field("client_certificate_path", client_certificate_path);
  v.Field("client_key", client_key);
  v.Field("client_key_path", client_key_path);
  v.Field("fragment", fragment);
  v.Field("fragment_fallback_delay", fragment_fallback_delay);
  v.Field("record_fragment", record_fragment);
  v.Field("kernel_tx", kernel_tx);
  v.Field("kernel_rx", kernel_rx);
  // These last three are optional members, which lets a missing block be told apart from one
  // present with "enabled" false.
  v.Field("ech", ech);
  v.Field("utls", utls);
  v.Field("reality", reality);
}

void OutboundTLSOptionsContainer::Fields(FieldVisitor& v) { v.Field("tls", tls); }

void InboundECHOptions::Fields(FieldVisitor& v) {
  v.Field("enabled", enabled);
  v.Field("key", key);
  v.Field("key_path", key_path);
  v.Field("pq_signature_schemes_enabled", pq_signature_schemes_enabled);
  v.Field("dynamic_record_sizing_disabled", dynamic_record_sizing_disabled);
}

void InboundRealityHandshakeOptions::Fields(FieldVisitor& v) {
  // Embed takes no key: the server and dialer keys sit side by side directly in the "handshake"
  // object, so the two records must not share a key name.
  v.Embed(server);
  v.Embed(dialer);
}

void InboundRealityOptions::Fields(FieldVisitor& v) {
  v.Field("enabled", enabled);
  v.Field("handshake", handshake);
  v.Field("private_key", private_key);
  // A list here, while the outbound record carries a single string under the same key.
  v.Field("short_id", short_id);
  v.Field("max_time_difference", max_time_difference);
}

void InboundACMEOptions::Fields(FieldVisitor& v) {
  v.Field("domain", domain);
  v.Field("dns01_challenge", dns01_challenge);
}

void InboundTLSOptions::Fields(FieldVisitor& v) {
  v.Field("enabled", enabled);
  v.Field("server_name", server_name);
  v.Field("insecure", insecure);
  v.Field("alpn", alpn);
  v.Field("min_version", min_version);
  v.Field("max_version", max_version);
  v.Field("cipher_suites", cipher_suites);
  v.Field("curve_preferences", curve_preferences);
  v.Field("certificate", certificate);
  v.Field("certificate_path", certificate_path);
  v.Field("client_authentication", client_authentication);
  v.Field("client_certificate", client_certificate);
  // Unlike its outbound counterpart, this key holds a list of paths, so the two TLS records cannot
  // share one listing.
  v.Field("client_certificate_path", client_certificate_path);
  v.Field("client_certificate_public_key_sha256", client_certificate_public_key_sha256);
  v.Field("key", key);
  v.Field("key_path", key_path);
  v.Field("kernel_tx", kernel_tx);
  v.Field("kernel_rx", kernel_rx);
  v.Field("acme", acme);
  v.Field("ech", ech);
  v.Field("reality", reality);
}

void InboundTLSOptionsContainer::Fields(FieldVisitor& v) { v.Field("tls", tls); }

}  // namespace corvane::option
