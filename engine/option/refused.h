#pragma once
// Records of the endpoint and services this build refuses. They decode in full,
// so that a configuration written for the feature gets past decoding (unknown
// keys still refused) and meets the refusal, not a stray key error.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/option/dial.h"
#include "engine/option/option.h"
#include "engine/option/tls.h"
#include "engine/option/types.h"

namespace corvane::option {

// An IP address and port, written "1.2.3.4:5" or "[::1]:5"; names are refused.
struct AddrPort {
  Socksaddr value;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};
Error DecodeValue(const ContextPtr&, const JsonValue&, AddrPort&);
Error EncodeValue(const ContextPtr&, const AddrPort&, JsonValue&);
inline bool IsZeroValue(const AddrPort& v) { return !v.value.IsValid(); }

// The removed ShadowsocksR outbound.
struct ShadowsocksROutboundOptions : Record {
  DialerOptions dialer;
  ServerOptions server;
  std::string method, password, obfs, obfs_param, protocol, protocol_param;
  NetworkList network;
  void Fields(FieldVisitor& v) override;
};

struct TailscaleEndpointOptions : Record {
  DialerOptions dialer;
  std::string state_directory, auth_key, control_url;
  bool ephemeral = false;
  std::string hostname;
  bool accept_routes = false;
  std::string exit_node;
  bool exit_node_allow_lan_access = false;
  std::vector<Prefix> advertise_routes;
  bool advertise_exit_node = false;
  std::vector<std::string> advertise_tags;
  std::optional<uint16_t> relay_server_port;
  std::vector<AddrPort> relay_server_static_endpoints;
  bool system_interface = false;
  std::string system_interface_name;
  uint32_t system_interface_mtu = 0;
  UDPTimeoutCompat udp_timeout;
  void Fields(FieldVisitor& v) override;
};

struct DERPMeshOptions : Record {
  ServerOptions server;
  std::string host;
  OutboundTLSOptionsContainer tls;
  DialerOptions dialer;
  void Fields(FieldVisitor& v) override;
};

struct DERPServiceOptions : Record {
  ListenOptions listen;
  InboundTLSOptionsContainer tls;
  std::string config_path;
  std::vector<std::string> verify_client_endpoint;
  std::vector<DERPVerifyClientURLOptions> verify_client_url;
  std::string home;
  std::vector<DERPMeshOptions> mesh_with;
  std::string mesh_psk, mesh_psk_file;
  std::optional<DERPSTUNListenOptions> stun;
  void Fields(FieldVisitor& v) override;
};

// The "ccm" and "ocm" services share their keys.
struct CCMUser : Record {
  std::string name, token;
  void Fields(FieldVisitor& v) override;
};

struct CCMServiceOptions : Record {
  ListenOptions listen;
  InboundTLSOptionsContainer tls;
  std::string credential_path;
  std::vector<CCMUser> users;
  HTTPHeader headers;
  std::string detour, usages_path;
  void Fields(FieldVisitor& v) override;
};
using OCMServiceOptions = CCMServiceOptions;

}  // namespace corvane::option
