#pragma once
// Rule-set declarations of the route section (inline, local file, remote
// address), the headless rules they hold, and the source rule-set file.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/option/dial.h"
#include "engine/option/option.h"
#include "engine/option/rule.h"
#include "engine/option/types.h"

namespace corvane::option {

inline constexpr const char* kRuleSetTypeInline = "inline";
inline constexpr const char* kRuleSetTypeLocal = "local";
inline constexpr const char* kRuleSetTypeRemote = "remote";
inline constexpr const char* kRuleSetFormatSource = "source";
inline constexpr const char* kRuleSetFormatBinary = "binary";

struct DefaultHeadlessRule : Record {
  std::vector<DNSQueryType> query_type;
  std::vector<std::string> network;
  std::vector<std::string> domain;
  std::vector<std::string> domain_suffix;
  std::vector<std::string> domain_keyword;
  std::vector<std::string> domain_regex;
  std::vector<std::string> source_ip_cidr;
  std::vector<std::string> ip_cidr;
  std::vector<uint16_t> source_port;
  std::vector<std::string> source_port_range;
  std::vector<uint16_t> port;
  std::vector<std::string> port_range;
  std::vector<std::string> process_name;
  std::vector<std::string> process_path;
  std::vector<std::string> process_path_regex;
  std::vector<std::string> package_name;
  std::vector<InterfaceType> network_type;
  bool network_is_expensive = false;
  bool network_is_constrained = false;
  std::vector<std::string> wifi_ssid;
  std::vector<std::string> wifi_bssid;
  InterfaceTypeAddressMap network_interface_address;
  std::vector<Prefix> default_interface_address;
  bool invert = false;

  // Matchers the binary rule-set reader has already built; no keys.
  std::shared_ptr<const void> domain_matcher;
  std::shared_ptr<const void> source_ip_set;
  std::shared_ptr<const void> ip_set;
  std::vector<std::string> adguard_domain;
  std::shared_ptr<const void> adguard_domain_matcher;

  void Fields(FieldVisitor& v) override;
  bool IsValid() const;
};

struct HeadlessRule;

struct LogicalHeadlessRule : Record {
  std::string mode;
  std::vector<HeadlessRule> rules;
  bool invert = false;

  LogicalHeadlessRule();
  LogicalHeadlessRule(const LogicalHeadlessRule&);
  LogicalHeadlessRule(LogicalHeadlessRule&&) noexcept;
  LogicalHeadlessRule& operator=(const LogicalHeadlessRule&);
  LogicalHeadlessRule& operator=(LogicalHeadlessRule&&) noexcept;
  ~LogicalHeadlessRule() override;

  void Fields(FieldVisitor& v) override;
  bool IsValid() const;
};

// A rule without an action: every key besides "type" is a condition.
struct HeadlessRule : BasicTypedRule<DefaultHeadlessRule, LogicalHeadlessRule> {};

struct PlainRuleSet : Record {
  std::vector<HeadlessRule> rules;
  void Fields(FieldVisitor& v) override;
};

struct LocalRuleSet : Record {
  std::string path;
  void Fields(FieldVisitor& v) override;
};

struct RemoteRuleSet : Record {
  std::string url;
  std::string download_detour;
  Duration update_interval{};  // the loader applies the default
  void Fields(FieldVisitor& v) override;
};

struct RuleSet : Record {
  std::string type;    // "inline", "local" or "remote" once decoded
  std::string tag;     // required
  std::string format;  // "source" or "binary"; empty for inline rule-sets
  PlainRuleSet inline_options;
  LocalRuleSet local_options;
  RemoteRuleSet remote_options;

  void Fields(FieldVisitor& v) override;
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;
};

// The format a path or URL implies by its extension: "binary" for ".srs",
// "source" for ".json", else empty. Of a URL only the path counts.
std::string RuleSetDefaultFormat(std::string_view path_or_url);

// A source rule-set file: "version" and "rules".
struct PlainRuleSetCompat : Record {
  uint8_t version = 0;
  PlainRuleSet options;
  std::string raw_message;  // the decoded document, compact

  void Fields(FieldVisitor& v) override;
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;
  // The rule-set of any known version; no rule changes between versions.
  Result<PlainRuleSet> Upgrade() const;
};

inline constexpr uint8_t kRuleSetVersionCurrent = 4;

}  // namespace corvane::option
