#pragma once
// The root configuration document and the records it owns.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/option/dial.h"
#include "engine/option/dns.h"
#include "engine/option/option.h"
#include "engine/option/rule.h"
#include "engine/option/rule_set.h"
#include "engine/option/typed.h"
#include "engine/option/types.h"

namespace corvane::option {

struct LogOptions : Record {
  bool disabled = false;
  std::string level;
  std::string output;
  bool timestamp = false;
  bool disable_color = false;  // no key: set by code
  void Fields(FieldVisitor& v) override;
};

struct NTPOptions : Record {
  bool enabled = false;
  Duration interval{};
  bool write_to_system = false;
  ServerOptions server;  // "server", "server_port"
  DialerOptions dialer;
  void Fields(FieldVisitor& v) override;
};

// The "certificate" section; unknown keys are ignored here.
struct CertificateOptions : Record {
  std::string store = "system";
  std::vector<std::string> certificate;
  std::vector<std::string> certificate_path;
  std::vector<std::string> certificate_directory_path;
  void Fields(FieldVisitor& v) override;
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;
};

// Legacy database options of the route section.
struct GeoIPOptions : Record {
  std::string path;
  std::string download_url;
  std::string download_detour;
  void Fields(FieldVisitor& v) override;
};
struct GeositeOptions : Record {
  std::string path;
  std::string download_url;
  std::string download_detour;
  void Fields(FieldVisitor& v) override;
};

struct RouteOptions : Record {
  std::optional<GeoIPOptions> geoip;
  std::optional<GeositeOptions> geosite;
  std::vector<Rule> rules;
  std::vector<RuleSet> rule_set;
  std::string final;
  bool find_process = false;
  bool auto_detect_interface = false;
  bool override_android_vpn = false;
  std::string default_interface;
  FwMark default_mark;
  std::optional<DomainResolveOptions> default_domain_resolver;
  std::optional<NetworkStrategy> default_network_strategy;
  std::vector<InterfaceType> default_network_type;
  std::vector<InterfaceType> default_fallback_network_type;
  Duration default_fallback_delay{};
  void Fields(FieldVisitor& v) override;
};

struct CacheFileOptions : Record {
  bool enabled = false;
  std::string path;
  std::string cache_id;
  bool store_fakeip = false;
  bool store_rdrc = false;
  Duration rdrc_timeout{};
  void Fields(FieldVisitor& v) override;
};

struct ClashAPIOptions : Record {
  std::string external_controller;
  std::string external_ui;
  std::string external_ui_download_url;
  std::string external_ui_download_detour;
  std::string secret;
  std::string default_mode;
  std::vector<std::string> access_control_allow_origin;
  bool access_control_allow_private_network = false;
  // Retired keys, decoded so that their use can be refused.
  std::string cache_file;
  std::string cache_id;
  bool store_mode = false;
  bool store_selected = false;
  bool store_fakeip = false;
  std::vector<std::string> mode_list;  // no key: filled by the engine
  void Fields(FieldVisitor& v) override;
};

struct V2RayStatsServiceOptions : Record {
  bool enabled = false;
  std::vector<std::string> inbounds;
  std::vector<std::string> outbounds;
  std::vector<std::string> users;
  void Fields(FieldVisitor& v) override;
};

struct V2RayAPIOptions : Record {
  std::string listen;
  std::optional<V2RayStatsServiceOptions> stats;
  void Fields(FieldVisitor& v) override;
};

struct DebugOptions : Record {
  std::string listen;
  std::optional<int64_t> gc_percent;
  std::optional<int64_t> max_stack;
  std::optional<int64_t> max_threads;
  std::optional<bool> panic_on_fault;
  std::string trace_back;
  std::optional<MemoryBytes> memory_limit;
  std::optional<bool> oom_killer;
  void Fields(FieldVisitor& v) override;
};

struct ExperimentalOptions : Record {
  std::optional<CacheFileOptions> cache_file;
  std::optional<ClashAPIOptions> clash_api;
  std::optional<V2RayAPIOptions> v2ray_api;
  std::optional<DebugOptions> debug;
  void Fields(FieldVisitor& v) override;
};

// The root document.
struct Options : Record {
  std::string raw_message;  // the decoded text (comments blanked)
  std::string schema;
  std::optional<LogOptions> log;
  std::optional<DNSOptions> dns;
  std::optional<NTPOptions> ntp;
  std::optional<CertificateOptions> certificate;
  std::vector<Endpoint> endpoints;
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  std::optional<RouteOptions> route;
  std::vector<Service> services;
  std::optional<ExperimentalOptions> experimental;

  void Fields(FieldVisitor& v) override;
  // Strict decoding of every level, then checkOptions.
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
};

// The configuration entry: comments dropped, syntax errors with their row and
// column, the root decoded with the registries of the context.
Result<Options> ParseOptions(const ContextPtr& ctx, std::string_view text);

// Tag uniqueness: inbound names, and outbound and endpoint names together (an
// untagged element is named by its position in its own list).
Error CheckOptions(const Options& options);

}  // namespace corvane::option
