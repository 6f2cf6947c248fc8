/*
 * Declares what the endpoint's JSON may hold. Each record passes its members to a visitor under
 * their JSON keys, and the reserved bytes bring their own decode, encode and zero-value functions.
 * Register ties the options to the endpoint type.
 */
#pragma once
// Options of the "wireguard" endpoint.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/option/dial.h"
#include "engine/option/option.h"

namespace corvane::adapter {
class EndpointRegistry;
}  // namespace corvane::adapter

namespace corvane::wireguard {

// Three reserved bytes as a list of numbers or the standard base64 text of
// the bytes; written back as a list.
struct ReservedBytes {
  // Decoding accepts any length; a count other than three is refused when the endpoint is created.
  std::vector<uint8_t> bytes;
  friend bool operator==(const ReservedBytes&, const ReservedBytes&) = default;
};
Error DecodeValue(const ContextPtr& ctx, const JsonValue& j, ReservedBytes& v);
Error EncodeValue(const ContextPtr& ctx, const ReservedBytes& v, JsonValue& out);
// Only an empty list counts as unset; three zero bytes are a value.
inline bool IsZeroValue(const ReservedBytes& v) { return v.bytes.empty(); }

struct WireGuardPeer : option::Record {
  std::string address;
  uint16_t port = 0;
  std::string public_key;
  std::string pre_shared_key;
  std::vector<Prefix> allowed_ips;
  uint16_t persistent_keepalive_interval = 0;
  ReservedBytes reserved;
  // A new member needs a line here as well, or the visitor never learns of it.
  void Fields(option::FieldVisitor& v) override {
    v.Field("address", address);
    v.Field("port", port);
    v.Field("public_key", public_key);
    v.Field("pre_shared_key", pre_shared_key);
    v.Field("allowed_ips", allowed_ips);
    v.Field("persistent_keepalive_interval", persistent_keepalive_interval);
    v.Field("reserved", reserved);
  }
};

struct WireGuardEndpointOptions : option::Record {
  bool system = false;
  std::string name;
  uint32_t mtu = 0;
  std::vector<Prefix> address;
  std::string private_key;
  // Can't be combined with the dialer's detour.
  uint16_t listen_port = 0;
  std::vector<WireGuardPeer> peers;
  option::UDPTimeoutCompat udp_timeout;
  int32_t workers = 0;
  option::DialerOptions dialer;
  void Fields(option::FieldVisitor& v) override {
    v.Field("system", system);
    v.Field("name", name);
    v.Field("mtu", mtu);
    v.Field("address", address);
    v.Field("private_key", private_key);
    v.Field("listen_port", listen_port);
    v.Field("peers", peers);
    v.Field("udp_timeout", udp_timeout);
    v.Field("workers", workers);
    // Puts the dialer's keys on the same level as the endpoint's own, so "detour" stands beside
    // "listen_port" in the JSON.
    v.Embed(dialer);
  }
};

// The "wireguard" endpoint type (register.cpp).
void Register(adapter::EndpointRegistry& registry);

}  // namespace corvane::wireguard
