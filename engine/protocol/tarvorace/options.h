/*
 * Carries one race outbound's configuration from JSON into plain members: each record's Fields
 * method pairs a key with the member it fills, and a visitor walks the nested path records from
 * the outer call. Nothing is validated here. NewOutbound checks the decoded values afterwards, so
 * a record may hold contradictory settings until then.
 */
#pragma once
// Options of the "tarvo-race" outbound.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/option/dial.h"
#include "engine/option/option.h"

namespace corvane::adapter {
// A forward declaration is enough because Register takes the registry by reference.
class OutboundRegistry;
}  // namespace corvane::adapter

namespace corvane::tarvorace {

struct PacketRacePathOptions : option::Record {
  std::string server;
  uint16_t server_port = 0;
  void Fields(option::FieldVisitor& v) override {
    v.Field("server", server);
    v.Field("server_port", server_port);
  }
};

struct PacketRaceOutboundOptions : option::Record {
  option::DialerOptions dialer;
  PacketRacePathOptions direct;
  PacketRacePathOptions mow;
  // An absent relay is skipped, while one that is present with port 0 is refused. relay3 also
  // needs relay2.
  std::optional<PacketRacePathOptions> relay2;
  std::optional<PacketRacePathOptions> relay3;
  // Empty selects "race".
  std::string path_mode;
  std::string direct_network;
  std::string mow_network;
  std::string session_id;
  std::string key;
  std::vector<uint16_t> allowed_ports;
  bool allow_any_port = false;
  // 0 selects the default of 1129, which is also the smallest value accepted.
  int64_t max_payload_size = 0;
  std::string fallback_tag;
  bool diagnostics = false;
  bool diagnostic_target_logging = false;
  bool beacon_guard_enabled = false;
  std::string beacon_guard_state_path;
  void Fields(option::FieldVisitor& v) override {
    // The dialer's keys sit beside "direct" and "mow", not under a key of their own.
    v.Embed(dialer);
    v.Field("direct", direct);
    v.Field("mow", mow);
    v.Field("relay2", relay2);
    v.Field("relay3", relay3);
    v.Field("path_mode", path_mode);
    v.Field("direct_network", direct_network);
    v.Field("mow_network", mow_network);
    v.Field("session_id", session_id);
    v.Field("key", key);
    v.Field("allowed_ports", allowed_ports);
    v.Field("allow_any_port", allow_any_port);
    v.Field("max_payload_size", max_payload_size);
    v.Field("fallback_tag", fallback_tag);
    v.Field("diagnostics", diagnostics);
    v.Field("diagnostic_target_logging", diagnostic_target_logging);
    v.Field("beacon_guard_enabled", beacon_guard_enabled);
    v.Field("beacon_guard_state_path", beacon_guard_state_path);
  }
};

// The "tarvo-race" outbound type (register.cpp).
void Register(adapter::OutboundRegistry& registry);

}  // namespace corvane::tarvorace
