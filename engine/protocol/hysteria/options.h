#pragma once
// Options of the "hysteria" outbound and inbound.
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

namespace corvane::hysteria {

// A rate in bytes per second: a JSON number, or digits and a unit. Rate
// units are matched with their case ("Mbps" is megabits, "MBps"
// megabytes), then byte sizes without it ("mb", "MiB"), which count per
// second.
struct Speed {
  uint64_t value = 0;
  friend bool operator==(const Speed&, const Speed&) = default;
};
Error DecodeValue(const ContextPtr&, const option::JsonValue&, Speed&);
Error EncodeValue(const ContextPtr&, const Speed&, option::JsonValue&);
inline bool IsZeroValue(const Speed& v) { return v.value == 0; }
// The text's rate; the errors of decoding.
Result<uint64_t> ParseSpeed(const std::string& text);

// "up" when set, else "up_mbps" megabits.
inline uint64_t RateOf(const Speed& speed, uint32_t mbps) {
  return speed.value != 0 ? speed.value : uint64_t(mbps) * 125000;
}

struct HysteriaOutboundOptions : option::Record {
  option::DialerOptions dialer;
  option::ServerOptions server;
  std::vector<std::string> server_ports;  // "first:last" ranges; empty: no hopping
  Duration hop_interval{};
  Speed up;
  uint32_t up_mbps = 0;
  Speed down;
  uint32_t down_mbps = 0;
  std::string obfs;
  option::Base64Bytes auth;
  std::string auth_str;
  uint64_t recv_window_conn = 0;
  uint64_t recv_window = 0;
  bool disable_mtu_discovery = false;
  option::NetworkList network;
  option::OutboundTLSOptionsContainer tls;
  void Fields(option::FieldVisitor& v) override {
    v.Embed(dialer);
    v.Embed(server);
    v.Field("server_ports", server_ports);
    v.Field("hop_interval", hop_interval);
    v.Field("up", up);
    v.Field("up_mbps", up_mbps);
    v.Field("down", down);
    v.Field("down_mbps", down_mbps);
    v.Field("obfs", obfs);
    v.Field("auth", auth);
    v.Field("auth_str", auth_str);
    v.Field("recv_window_conn", recv_window_conn);
    v.Field("recv_window", recv_window);
    v.Field("disable_mtu_discovery", disable_mtu_discovery);
    v.Field("network", network);
    v.Embed(tls);
  }
};

struct HysteriaUser : option::Record {
  std::string name;
  option::Base64Bytes auth;
  std::string auth_str;
  void Fields(option::FieldVisitor& v) override {
    v.Field("name", name);
    v.Field("auth", auth);
    v.Field("auth_str", auth_str);
  }
};

struct HysteriaInboundOptions : option::Record, option::ListenOptionsHolder {
  Speed up;
  uint32_t up_mbps = 0;
  Speed down;
  uint32_t down_mbps = 0;
  std::string obfs;
  std::vector<HysteriaUser> users;  // the position is the user's identity
  uint64_t recv_window_conn = 0;
  uint64_t recv_window_client = 0;
  int64_t max_conn_client = 0;
  bool disable_mtu_discovery = false;
  option::InboundTLSOptionsContainer tls;
  void Fields(option::FieldVisitor& v) override {
    v.Embed(listen);
    v.Field("up", up);
    v.Field("up_mbps", up_mbps);
    v.Field("down", down);
    v.Field("down_mbps", down_mbps);
    v.Field("obfs", obfs);
    v.Field("users", users);
    v.Field("recv_window_conn", recv_window_conn);
    v.Field("recv_window_client", recv_window_client);
    v.Field("max_conn_client", max_conn_client);
    v.Field("disable_mtu_discovery", disable_mtu_discovery);
    v.Embed(tls);
  }
};

// The "hysteria" inbound and outbound types (register.cpp).
void Register(adapter::InboundRegistry& registry);
void Register(adapter::OutboundRegistry& registry);

}  // namespace corvane::hysteria
