#pragma once
// Value types of the configuration with JSON forms of their own: enumerations
// written as names, numbers written as numbers or texts, short forms standing
// for a whole record, and records whose keys depend on a member.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/option/dial.h"
#include "engine/option/option.h"

namespace corvane::option {

// "network": "tcp", "udp" or a list of them, held as the names joined by line
// feeds. Build() gives the names back; an empty value stands for both.
struct NetworkList {
  std::string value;
  std::vector<std::string> Build() const;
  friend bool operator==(const NetworkList&, const NetworkList&) = default;
};
Error DecodeValue(const ContextPtr&, const JsonValue&, NetworkList&);
Error EncodeValue(const ContextPtr&, const NetworkList&, JsonValue&);
inline bool IsZeroValue(const NetworkList& v) { return v.value.empty(); }

// DomainStrategy, NetworkStrategy and InterfaceType are declared in dial.h.
std::string DomainStrategyString(DomainStrategy v);
std::string NetworkStrategyString(NetworkStrategy v);
std::string InterfaceTypeString(InterfaceType v);

// A DNS record type number; read as a number or a type mnemonic ("AAAA").
enum class DNSQueryType : uint16_t {};
Error DecodeValue(const ContextPtr&, const JsonValue&, DNSQueryType&);
Error EncodeValue(const ContextPtr&, const DNSQueryType&, JsonValue&);
// The mnemonic, or the decimal number when the type has none.
std::string DNSQueryTypeString(DNSQueryType v);
// The type number of a mnemonic (exact, upper case); 0 when unknown.
uint16_t DNSTypeByName(std::string_view name);

// Client-certificate policy of inbound TLS.
enum class ClientAuthType : uint8_t {
  kNo = 0,
  kRequest = 1,
  kRequireAny = 2,
  kVerifyIfGiven = 3,
  kRequireAndVerify = 4,
};
Error DecodeValue(const ContextPtr&, const JsonValue&, ClientAuthType&);
Error EncodeValue(const ContextPtr&, const ClientAuthType&, JsonValue&);

// A TLS named-group code point.
enum class CurvePreference : uint16_t {
  kP256 = 23,
  kP384 = 24,
  kP521 = 25,
  kX25519 = 29,
  kX25519MLKEM768 = 4588,
};
Error DecodeValue(const ContextPtr&, const JsonValue&, CurvePreference&);
Error EncodeValue(const ContextPtr&, const CurvePreference&, JsonValue&);

enum class WildcardSNI : uint8_t { kOff = 0, kAuthed = 1, kAll = 2 };
Error DecodeValue(const ContextPtr&, const JsonValue&, WildcardSNI&);
Error EncodeValue(const ContextPtr&, const WildcardSNI&, JsonValue&);
std::string WildcardSNIString(WildcardSNI v);

// A byte count: a JSON integer or digits with a unit ("64 MB", "1g"; powers
// of 1,024).
struct MemoryBytes {
  uint64_t value = 0;
  friend bool operator==(const MemoryBytes&, const MemoryBytes&) = default;
};
Error DecodeValue(const ContextPtr&, const JsonValue&, MemoryBytes&);
Error EncodeValue(const ContextPtr&, const MemoryBytes&, JsonValue&);
inline bool IsZeroValue(const MemoryBytes& v) { return v.value == 0; }

// Header name to one value or a list of values.
using HTTPHeader = StringMap<std::vector<std::string>>;

struct UDPOverTCPOptions : Record {
  bool enabled = false;
  uint8_t version = 0;
  void Fields(FieldVisitor& v) override;
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;
};

struct DERPVerifyClientURLOptions : Record {
  std::string url;
  DialerOptions dialer;
  void Fields(FieldVisitor& v) override;
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;
};

struct DERPSTUNListenOptions : Record {
  bool enabled = false;
  ListenOptions listen;
  void Fields(FieldVisitor& v) override;
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;
};

// --- V2Ray transports, selected by "type" -----------------------------------

struct V2RayHTTPOptions : Record {
  std::vector<std::string> host;
  std::string path;
  std::string method;
  HTTPHeader headers;
  Duration idle_timeout{};
  Duration ping_timeout{};
  void Fields(FieldVisitor& v) override;
};

struct V2RayWebsocketOptions : Record {
  std::string path;
  HTTPHeader headers;
  uint32_t max_early_data = 0;
  std::string early_data_header_name;
  void Fields(FieldVisitor& v) override;
};

struct V2RayQUICOptions : Record {};

struct V2RayGRPCOptions : Record {
  std::string service_name;
  Duration idle_timeout{};
  Duration ping_timeout{};
  bool permit_without_stream = false;
  bool force_lite = false;  // set by code only
  void Fields(FieldVisitor& v) override;
};

struct V2RayHTTPUpgradeOptions : Record {
  std::string host;
  std::string path;
  HTTPHeader headers;
  void Fields(FieldVisitor& v) override;
};

struct V2RayTransportOptions : Record {
  std::string type;
  V2RayHTTPOptions http_options;
  V2RayWebsocketOptions websocket_options;
  V2RayQUICOptions quic_options;
  V2RayGRPCOptions grpc_options;
  V2RayHTTPUpgradeOptions httpupgrade_options;
  void Fields(FieldVisitor& v) override;
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;
};

// --- ACME DNS-01 challenge, selected by "provider" ---------------------------

struct ACMEDNS01AliDNSOptions : Record {
  std::string access_key_id;
  std::string access_key_secret;
  std::string region_id;
  std::string security_token;
  void Fields(FieldVisitor& v) override;
};

struct ACMEDNS01CloudflareOptions : Record {
  std::string api_token;
  std::string zone_token;
  void Fields(FieldVisitor& v) override;
};

struct ACMEDNS01ACMEDNSOptions : Record {
  std::string username;
  std::string password;
  std::string subdomain;
  std::string server_url;
  void Fields(FieldVisitor& v) override;
};

struct ACMEDNS01ChallengeOptions : Record {
  std::string provider;
  ACMEDNS01AliDNSOptions alidns_options;
  ACMEDNS01CloudflareOptions cloudflare_options;
  ACMEDNS01ACMEDNSOptions acmedns_options;
  void Fields(FieldVisitor& v) override;
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;
};

// --- Hysteria2 masquerade, selected by "type" or given as a URL -------------

struct Hysteria2MasqueradeFile : Record {
  std::string directory;
  void Fields(FieldVisitor& v) override;
};

struct Hysteria2MasqueradeProxy : Record {
  std::string url;
  bool rewrite_host = false;
  void Fields(FieldVisitor& v) override;
};

struct Hysteria2MasqueradeString : Record {
  int32_t status_code = 0;
  HTTPHeader headers;
  std::string content;
  void Fields(FieldVisitor& v) override;
};

struct Hysteria2Masquerade : Record {
  std::string type;
  Hysteria2MasqueradeFile file_options;
  Hysteria2MasqueradeProxy proxy_options;
  Hysteria2MasqueradeString string_options;
  void Fields(FieldVisitor& v) override;
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;
};

}  // namespace corvane::option
