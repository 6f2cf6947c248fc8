#pragma once
// Options of the "hysteria2" outbound and inbound.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/option/dial.h"
#include "engine/option/option.h"
#include "engine/option/tls.h"
#include "engine/option/types.h"

namespace corvane::adapter {
class InboundRegistry;
class OutboundRegistry;
}  // namespace corvane::adapter

namespace corvane::hysteria2 {

struct Hysteria2Obfs : option::Record {
  std::string type;
  std::string password;
  void Fields(option::FieldVisitor& v) override {
    v.Field("type", type);
    v.Field("password", password);
  }
};

// The Salamander password an "obfs" record asks for ("" without one), or
// the record's error: an empty password first, then a type other than
// "salamander".
inline Result<std::string> SalamanderPassword(const std::optional<Hysteria2Obfs>& obfs) {
  if (!obfs) return std::string();
  if (obfs->password.empty()) return Error::New("missing obfs password");
  if (obfs->type != "salamander") return Error::New("unknown obfs type: " + obfs->type);
  return obfs->password;
}

struct Hysteria2OutboundOptions : option::Record {
  option::DialerOptions dialer;
  option::ServerOptions server;
  std::vector<std::string> server_ports;  // "first:last" ranges; empty: no hopping
  Duration hop_interval{};
  uint32_t up_mbps = 0;  // megabits per second
  uint32_t down_mbps = 0;
  std::optional<Hysteria2Obfs> obfs;
  std::string password;
  option::NetworkList network;
  option::OutboundTLSOptionsContainer tls;
  bool brutal_debug = false;
  void Fields(option::FieldVisitor& v) override {
    v.Embed(dialer);
    v.Embed(server);
    v.Field("server_ports", server_ports);
    v.Field("hop_interval", hop_interval);
    v.Field("up_mbps", up_mbps);
    v.Field("down_mbps", down_mbps);
    v.Field("obfs", obfs);
    v.Field("password", password);
    v.Field("network", network);
    v.Embed(tls);
    v.Field("brutal_debug", brutal_debug);
  }
};

struct Hysteria2User : option::Record {
  std::string name;
  std::string password;
  void Fields(option::FieldVisitor& v) override {
    v.Field("name", name);
    v.Field("password", password);
  }
};

struct Hysteria2InboundOptions : option::Record, option::ListenOptionsHolder {
  uint32_t up_mbps = 0;  // megabits per second
  uint32_t down_mbps = 0;
  std::optional<Hysteria2Obfs> obfs;
  std::vector<Hysteria2User> users;  // the position is the user's identity
  bool ignore_client_bandwidth = false;
  option::InboundTLSOptionsContainer tls;
  std::optional<option::Hysteria2Masquerade> masquerade;
  bool brutal_debug = false;
  void Fields(option::FieldVisitor& v) override {
    v.Embed(listen);
    v.Field("up_mbps", up_mbps);
    v.Field("down_mbps", down_mbps);
    v.Field("obfs", obfs);
    v.Field("users", users);
    v.Field("ignore_client_bandwidth", ignore_client_bandwidth);
    v.Embed(tls);
    v.Field("masquerade", masquerade);
    v.Field("brutal_debug", brutal_debug);
  }
};

// The "hysteria2" inbound and outbound types (register.cpp).
void Register(adapter::InboundRegistry& registry);
void Register(adapter::OutboundRegistry& registry);

}  // namespace corvane::hysteria2
