#pragma once
// Options of the "tun" inbound: the adapter, its routes and the stack that
// terminates its flows. Many keys only matter on systems with policy routing
// or per-user filters; they are decoded and kept so that profiles written for
// those systems load.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/option/dial.h"
#include "engine/option/option.h"

namespace corvane::option {

struct TunPlatformOptions : Record {
  std::shared_ptr<JsonValue> http_proxy;  // passed on uninterpreted
  void Fields(FieldVisitor& v) override;
};

struct TunInboundOptions : Record {
  std::string interface_name;
  uint32_t mtu = 0;
  std::vector<Prefix> address;
  bool auto_route = false;
  int32_t iproute2_table_index = 0;
  int32_t iproute2_rule_index = 0;
  bool auto_redirect = false;
  FwMark auto_redirect_input_mark;
  FwMark auto_redirect_output_mark;
  FwMark auto_redirect_reset_mark;
  uint16_t auto_redirect_nfqueue = 0;
  int32_t auto_redirect_iproute2_fallback_rule_index = 0;
  bool exclude_mptcp = false;
  std::vector<IPAddr> loopback_address;
  bool strict_route = false;
  std::vector<Prefix> route_address;
  std::vector<std::string> route_address_set;
  std::vector<Prefix> route_exclude_address;
  std::vector<std::string> route_exclude_address_set;
  std::vector<std::string> include_interface;
  std::vector<std::string> exclude_interface;
  std::vector<uint32_t> include_uid;
  std::vector<std::string> include_uid_range;
  std::vector<uint32_t> exclude_uid;
  std::vector<std::string> exclude_uid_range;
  std::vector<int32_t> include_android_user;
  std::vector<std::string> include_package;
  std::vector<std::string> exclude_package;
  UDPTimeoutCompat udp_timeout;
  std::string stack;
  std::optional<TunPlatformOptions> platform;
  bool endpoint_independent_nat = false;
  InboundOptions legacy;  // refused when set

  // Refused when set.
  bool gso = false;
  std::vector<Prefix> inet4_address;
  std::vector<Prefix> inet6_address;
  std::vector<Prefix> inet4_route_address;
  std::vector<Prefix> inet6_route_address;
  std::vector<Prefix> inet4_route_exclude_address;
  std::vector<Prefix> inet6_route_exclude_address;

  void Fields(FieldVisitor& v) override;
};

}  // namespace corvane::option
