#pragma once
// The record every flow carries from its inbound through routing to its
// outbound, and the context operations that store, copy and reset it.

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/context.h"
#include "engine/common/error.h"
#include "engine/common/netaddr.h"
#include "engine/constant/network.h"

namespace corvane::adapter {

// The process that owns a flow. Read-only once attached to a record.
struct ConnectionOwner {
  uint32_t process_id = 0;
  int32_t user_id = -1;  // -1 when unknown
  std::string user_name;
  std::string process_path;  // full path of the executable
  std::vector<std::string> android_package_names;
};

struct InboundContext {
  std::string inbound;       // tag of the inbound holding the flow
  std::string inbound_type;  // that inbound's type name
  uint8_t ip_version = 0;    // 4 or 6; 0 while unknown
  std::string network;       // "tcp" or "udp"
  Socksaddr source;
  Socksaddr destination;  // may hold a domain instead of an address
  std::string user;
  std::string outbound;  // tag of the outbound carrying the flow

  // What sniffing learnt.
  std::string protocol;
  std::string domain;
  std::string client;
  std::any sniff_context;  // sniffer state kept between packets of one flow
  std::vector<std::string> sniffer_names;
  Error sniff_error;

  std::string inbound_detour;            // inbound the listener hands its flows to; emptied on hand-over
  std::string last_inbound;              // inbound that handed the flow over
  Socksaddr origin_destination;          // before a fake address was replaced by its domain
  Socksaddr route_original_destination;  // before the first route option changed it

  // Route options.
  bool udp_disable_domain_unmapping = false;
  bool udp_connect = false;
  std::chrono::nanoseconds udp_timeout{0};
  bool tls_fragment = false;
  std::chrono::nanoseconds tls_fragment_fallback_delay{0};
  bool tls_record_fragment = false;
  std::optional<constant::NetworkStrategy> network_strategy;
  std::vector<constant::InterfaceType> network_type;
  std::vector<constant::InterfaceType> fallback_network_type;
  std::chrono::nanoseconds fallback_delay{0};

  std::vector<IPAddr> destination_addresses;  // what the destination domain resolved to
  std::string source_geoip_code;
  std::string geoip_code;
  std::shared_ptr<const ConnectionOwner> process_info;  // absent until the process search ran
  uint16_t query_type = 0;                              // DNS query type when the record describes a query
  bool fake_ip = false;  // destination was a fake address, now replaced by its domain

  // Rule-matching state.
  bool ip_cidr_match_source = false;
  bool ip_cidr_accept_empty = false;
  bool source_address_match = false;
  bool source_port_match = false;
  bool destination_address_match = false;
  bool destination_port_match = false;
  bool did_match = false;
  bool ignore_destination_ip_cidr_match = false;

  // Before each rule: clears the rule-set flags and the per-item match flags.
  void ResetRuleCache();
  // Before each nested rule-set rule: clears only the per-item match flags.
  void ResetRuleMatchCache();
};

// The record stored in the context, or nullptr. Writes through the pointer are
// seen by everyone holding that context.
std::shared_ptr<InboundContext> ContextFrom(const ContextPtr& ctx);

// A child of ctx carrying the given record (not a copy).
ContextPtr WithContext(const ContextPtr& ctx, std::shared_ptr<InboundContext> record);

// A child of ctx carrying a fresh copy of ctx's record (a zero record when it
// has none), and that copy, which the caller may fill without touching the
// record of its own context.
std::pair<ContextPtr, std::shared_ptr<InboundContext>> ExtendContext(const ContextPtr& ctx);

// ctx itself when it carries no record; else a child carrying a fresh copy.
ContextPtr OverrideContext(const ContextPtr& ctx);

}  // namespace corvane::adapter
