#pragma once
// TLS option records: the "tls" block of outbounds (and of the TLS-speaking
// DNS servers) and of inbounds, with their ECH, uTLS, REALITY and ACME parts.

#include <optional>
#include <string>
#include <vector>

#include "engine/option/dial.h"
#include "engine/option/option.h"
#include "engine/option/types.h"

namespace corvane::option {

// Bytes written in JSON as standard Base64.
struct Base64Bytes {
  std::string bytes;
  friend bool operator==(const Base64Bytes&, const Base64Bytes&) = default;
};
Error DecodeValue(const ContextPtr&, const JsonValue&, Base64Bytes&);
Error EncodeValue(const ContextPtr&, const Base64Bytes&, JsonValue&);
inline bool IsZeroValue(const Base64Bytes& v) { return v.bytes.empty(); }

struct OutboundECHOptions : Record {
  bool enabled = false;
  std::vector<std::string> config;
  std::string config_path;
  std::string query_server_name;
  bool pq_signature_schemes_enabled = false;
  bool dynamic_record_sizing_disabled = false;
  void Fields(FieldVisitor& v) override;
};

struct OutboundUTLSOptions : Record {
  bool enabled = false;
  std::string fingerprint;
  void Fields(FieldVisitor& v) override;
};

struct OutboundRealityOptions : Record {
  bool enabled = false;
  std::string public_key;  // unpadded URL-safe Base64 of 32 bytes
  std::string short_id;    // up to 16 hexadecimal digits
  void Fields(FieldVisitor& v) override;
};

struct OutboundTLSOptions : Record {
  bool enabled = false;
  bool disable_sni = false;
  std::string server_name;
  bool insecure = false;
  std::vector<std::string> alpn;
  std::string min_version;
  std::string max_version;
  std::vector<std::string> cipher_suites;
  std::vector<CurvePreference> curve_preferences;
  std::vector<std::string> certificate;
  std::string certificate_path;
  std::vector<Base64Bytes> certificate_public_key_sha256;
  std::vector<std::string> client_certificate;
  std::string client_certificate_path;
  std::vector<std::string> client_key;
  std::string client_key_path;
  bool fragment = false;
  Duration fragment_fallback_delay{};
  bool record_fragment = false;
  bool kernel_tx = false;
  bool kernel_rx = false;
  std::optional<OutboundECHOptions> ech;
  std::optional<OutboundUTLSOptions> utls;
  std::optional<OutboundRealityOptions> reality;
  void Fields(FieldVisitor& v) override;
};

// The one optional key "tls", embedded by outbound records.
struct OutboundTLSOptionsContainer : Record {
  std::optional<OutboundTLSOptions> tls;
  void Fields(FieldVisitor& v) override;
};

struct InboundECHOptions : Record {
  bool enabled = false;
  std::vector<std::string> key;
  std::string key_path;
  bool pq_signature_schemes_enabled = false;
  bool dynamic_record_sizing_disabled = false;
  void Fields(FieldVisitor& v) override;
};

struct InboundRealityHandshakeOptions : Record {
  ServerOptions server;
  DialerOptions dialer;
  void Fields(FieldVisitor& v) override;
};

struct InboundRealityOptions : Record {
  bool enabled = false;
  InboundRealityHandshakeOptions handshake;
  std::string private_key;  // unpadded URL-safe Base64 of 32 bytes
  std::vector<std::string> short_id;
  Duration max_time_difference{};
  void Fields(FieldVisitor& v) override;
};

// Certificates by ACME are not part of this build: a non-empty "domain"
// refuses the configuration where the TLS server is made.
struct InboundACMEOptions : Record {
  std::vector<std::string> domain;
  std::optional<ACMEDNS01ChallengeOptions> dns01_challenge;
  void Fields(FieldVisitor& v) override;
};

struct InboundTLSOptions : Record {
  bool enabled = false;
  std::string server_name;
  bool insecure = false;
  std::vector<std::string> alpn;
  std::string min_version;
  std::string max_version;
  std::vector<std::string> cipher_suites;
  std::vector<CurvePreference> curve_preferences;
  std::vector<std::string> certificate;
  std::string certificate_path;
  ClientAuthType client_authentication = ClientAuthType::kNo;
  std::vector<std::string> client_certificate;
  std::vector<std::string> client_certificate_path;
  std::vector<Base64Bytes> client_certificate_public_key_sha256;
  std::vector<std::string> key;
  std::string key_path;
  bool kernel_tx = false;
  bool kernel_rx = false;
  std::optional<InboundACMEOptions> acme;
  std::optional<InboundECHOptions> ech;
  std::optional<InboundRealityOptions> reality;
  void Fields(FieldVisitor& v) override;
};

// The one optional key "tls", embedded by inbound records.
struct InboundTLSOptionsContainer : Record {
  std::optional<InboundTLSOptions> tls;
  void Fields(FieldVisitor& v) override;
};

}  // namespace corvane::option
