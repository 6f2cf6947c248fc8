/*
 * Holds the configuration records, each of which ties its keys to its members in a Fields method
 * driven by a visitor. The inbound record nests a list of users, while the outbound one carries a
 * single identity and the way to reach its server. Values are kept as given here; a spelling such
 * as packet_encoding is judged later, when the outbound is built.
 */
#pragma once
// Options of the "vmess" inbound and outbound.
#include <optional>
#include <string>
#include <vector>

#include "engine/common/mux/options.h"
#include "engine/option/dial.h"
#include "engine/option/option.h"
#include "engine/option/tls.h"
#include "engine/option/types.h"

namespace corvane::adapter {
// Declarations are enough, since Register takes the registries by reference.
class InboundRegistry;
class OutboundRegistry;
}  // namespace corvane::adapter

namespace corvane::vmess {

struct VMessUser : option::Record {
  std::string name;
  std::string uuid;
  int alter_id = 0;  // 0: the AEAD header only
  void Fields(option::FieldVisitor& v) override {
    v.Field("name", name);
    v.Field("uuid", uuid);
    // The key is alterId here but alter_id in the outbound record, so a user entry cannot be
    // copied across unchanged.
    v.Field("alterId", alter_id);
  }
};

struct VMessInboundOptions : option::Record, option::ListenOptionsHolder {
  std::vector<VMessUser> users;  // a user is its position in the list
  option::InboundTLSOptionsContainer tls;
  std::optional<mux::InboundMultiplexOptions> multiplex;
  std::optional<option::V2RayTransportOptions> transport;
  void Fields(option::FieldVisitor& v) override {
    v.Embed(listen);
    v.Field("users", users);
    v.Embed(tls);
    v.Field("multiplex", multiplex);
    v.Field("transport", transport);
  }
};

struct VMessOutboundOptions : option::Record {
  option::DialerOptions dialer;
  option::ServerOptions server;
  std::string uuid;
  // Empty means "auto"; SettleSecurity turns that into "zero" when TLS is on.
  std::string security;
  int alter_id = 0;
  bool global_padding = false;
  bool authenticated_length = false;
  option::NetworkList network;
  option::OutboundTLSOptionsContainer tls;
  std::string packet_encoding;  // empty: the plain UDP command
  std::optional<mux::OutboundMultiplexOptions> multiplex;
  std::optional<option::V2RayTransportOptions> transport;
  void Fields(option::FieldVisitor& v) override {
    v.Embed(dialer);
    v.Embed(server);
    v.Field("uuid", uuid);
    v.Field("security", security);
    v.Field("alter_id", alter_id);
    v.Field("global_padding", global_padding);
    v.Field("authenticated_length", authenticated_length);
    v.Field("network", network);
    v.Embed(tls);
    v.Field("packet_encoding", packet_encoding);
    v.Field("multiplex", multiplex);
    v.Field("transport", transport);
  }
};

// The "vmess" inbound and outbound types (register.cpp).
void Register(adapter::InboundRegistry& registry);
void Register(adapter::OutboundRegistry& registry);

}  // namespace corvane::vmess
