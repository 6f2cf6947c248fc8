#pragma once
// Options of the "trojan" inbound and outbound.
#include <optional>
#include <string>
#include <vector>

#include "engine/common/mux/options.h"
#include "engine/option/dial.h"
#include "engine/option/option.h"
#include "engine/option/tls.h"
#include "engine/option/types.h"

namespace corvane::adapter {
class InboundRegistry;
class OutboundRegistry;
}  // namespace corvane::adapter

namespace corvane::trojan {

struct TrojanUser : option::Record {
  std::string name;
  std::string password;
  void Fields(option::FieldVisitor& v) override {
    v.Field("name", name);
    v.Field("password", password);
  }
};

// A fallback server; an entry of "fallback_for_alpn" may be null, which the
// inbound refuses when it is made.
struct FallbackServer : option::ServerOptions {
  bool null = false;
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;
};

struct TrojanInboundOptions : option::Record, option::ListenOptionsHolder {
  std::vector<TrojanUser> users;  // a user is its position in the list
  option::InboundTLSOptionsContainer tls;
  std::optional<option::ServerOptions> fallback;
  option::StringMap<FallbackServer> fallback_for_alpn;
  std::optional<mux::InboundMultiplexOptions> multiplex;
  std::optional<option::V2RayTransportOptions> transport;
  void Fields(option::FieldVisitor& v) override {
    v.Embed(listen);
    v.Field("users", users);
    v.Embed(tls);
    v.Field("fallback", fallback);
    v.Field("fallback_for_alpn", fallback_for_alpn);
    v.Field("multiplex", multiplex);
    v.Field("transport", transport);
  }
};

struct TrojanOutboundOptions : option::Record {
  option::DialerOptions dialer;
  option::ServerOptions server;
  std::string password;
  option::NetworkList network;
  option::OutboundTLSOptionsContainer tls;
  std::optional<mux::OutboundMultiplexOptions> multiplex;
  std::optional<option::V2RayTransportOptions> transport;
  void Fields(option::FieldVisitor& v) override {
    v.Embed(dialer);
    v.Embed(server);
    v.Field("password", password);
    v.Field("network", network);
    v.Embed(tls);
    v.Field("multiplex", multiplex);
    v.Field("transport", transport);
  }
};

// The "trojan" inbound and outbound types (register.cpp).
void Register(adapter::InboundRegistry& registry);
void Register(adapter::OutboundRegistry& registry);

}  // namespace corvane::trojan
