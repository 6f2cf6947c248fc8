/*
 * Lets a visitor walk the settings of both endpoints by their configuration keys. Each Fields
 * method passes its members in turn: named ones under a key, embedded groups without one, and the
 * users as a list of nested records. The optional members keep an absent key apart from a present
 * one, which Outbound::New relies on when it picks the packet encoding.
 */
#pragma once
// Options of the "vless" inbound and outbound.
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

namespace corvane::vless {

struct VLESSUser : option::Record {
  std::string name;
  std::string uuid;
  std::string flow;
  void Fields(option::FieldVisitor& v) override {
    v.Field("name", name);
    v.Field("uuid", uuid);
    v.Field("flow", flow);
  }
};

struct VLESSInboundOptions : option::Record, option::ListenOptionsHolder {
  std::vector<VLESSUser> users;  // a user is its position in the list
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

struct VLESSOutboundOptions : option::Record {
  option::DialerOptions dialer;
  option::ServerOptions server;
  std::string uuid;
  // Empty means no flow; Outbound::New refuses any text other than kFlowVision.
  std::string flow;
  option::NetworkList network;
  option::OutboundTLSOptionsContainer tls;
  std::optional<mux::OutboundMultiplexOptions> multiplex;
  // One with an empty type counts as absent when Outbound::New works out the last argument for
  // V2RayServerReach.
  std::optional<option::V2RayTransportOptions> transport;
  // Absent: XUDP; the empty text: the plain UDP command.
  std::optional<std::string> packet_encoding;
  void Fields(option::FieldVisitor& v) override {
    v.Embed(dialer);
    v.Embed(server);
    v.Field("uuid", uuid);
    v.Field("flow", flow);
    v.Field("network", network);
    v.Embed(tls);
    v.Field("multiplex", multiplex);
    v.Field("transport", transport);
    v.Field("packet_encoding", packet_encoding);
  }
};

// The "vless" inbound and outbound types (register.cpp).
void Register(adapter::InboundRegistry& registry);
void Register(adapter::OutboundRegistry& registry);

}  // namespace corvane::vless
