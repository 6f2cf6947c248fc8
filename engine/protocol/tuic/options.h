#pragma once
// Options of the "tuic" outbound and inbound.
#include <string>
#include <vector>

#include "base/uuid.h"
#include "engine/option/dial.h"
#include "engine/option/option.h"
#include "engine/option/tls.h"
#include "engine/option/types.h"

namespace corvane::adapter {
class InboundRegistry;
class OutboundRegistry;
}  // namespace corvane::adapter

namespace corvane::tuic {

struct TUICUser : option::Record {
  std::string name;
  std::string uuid;
  std::string password;
  void Fields(option::FieldVisitor& v) override {
    v.Field("name", name);
    v.Field("uuid", uuid);
    v.Field("password", password);
  }
};

struct TUICInboundOptions : option::Record, option::ListenOptionsHolder {
  std::vector<TUICUser> users;  // the position is the user's identity
  std::string congestion_control;
  Duration auth_timeout{};
  bool zero_rtt_handshake = false;
  Duration heartbeat{};
  option::InboundTLSOptionsContainer tls;
  void Fields(option::FieldVisitor& v) override {
    v.Embed(listen);
    v.Field("users", users);
    v.Field("congestion_control", congestion_control);
    v.Field("auth_timeout", auth_timeout);
    v.Field("zero_rtt_handshake", zero_rtt_handshake);
    v.Field("heartbeat", heartbeat);
    v.Embed(tls);
  }
};

struct TUICOutboundOptions : option::Record {
  option::DialerOptions dialer;
  option::ServerOptions server;
  std::string uuid;
  std::string password;
  std::string congestion_control;
  std::string udp_relay_mode;  // "quic": a stream per packet; else datagrams
  bool udp_over_stream = false;
  bool zero_rtt_handshake = false;
  Duration heartbeat{};
  option::NetworkList network;
  option::OutboundTLSOptionsContainer tls;
  void Fields(option::FieldVisitor& v) override {
    v.Embed(dialer);
    v.Embed(server);
    v.Field("uuid", uuid);
    v.Field("password", password);
    v.Field("congestion_control", congestion_control);
    v.Field("udp_relay_mode", udp_relay_mode);
    v.Field("udp_over_stream", udp_over_stream);
    v.Field("zero_rtt_handshake", zero_rtt_handshake);
    v.Field("heartbeat", heartbeat);
    v.Field("network", network);
    v.Embed(tls);
  }
};

// A UUID in one of its text forms; the error says what is wrong
// ("uuid: incorrect UUID length ...", "uuid: incorrect UUID format in
// string ...", "uuid: invalid UUID format").
Result<tarvo::Uuid> ParseUUID(const std::string& text);

// The "tuic" inbound and outbound types (register.cpp).
void Register(adapter::InboundRegistry& registry);
void Register(adapter::OutboundRegistry& registry);

}  // namespace corvane::tuic
