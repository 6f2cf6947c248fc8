/*
 * Reads and writes rule-set declarations, the headless rules inside them and the versioned source
 * file. Decoding takes two passes over the same JSON object: a lenient one picks up the frame
 * keys, then the remaining keys are decoded strictly into the record that the frame selects.
 * Encoding merges frame and record back into one object and leaves out what decoding would infer
 * again.
 */
#include "engine/option/rule_set.h"

#include <nlohmann/json.hpp>

#include "engine/common/url.h"

namespace corvane::option {
namespace {

// Only the tag is written when empty; Encode blanks type or format to keep that key out of the
// output.
struct RuleSetFrame : Record {
  std::string type;
  std::string tag;
  std::string format;
  void Fields(FieldVisitor& v) override {
    v.Field("type", type);
    v.Field("tag", tag, kAlways);
    v.Field("format", format);
  }
};

struct VersionFrame : Record {
  uint8_t version = 0;
  void Fields(FieldVisitor& v) override { v.Field("version", version, kAlways); }
};

Error UnknownVersion(uint8_t version) {
  return Errorf("unknown rule-set version: {}", static_cast<int>(version));
}

}  // namespace

void DefaultHeadlessRule::Fields(FieldVisitor& v) {
  v.Field("query_type", query_type);
  v.Field("network", network);
  DomainConditionFields(v, *this);
  v.Field("source_ip_cidr", source_ip_cidr);
  v.Field("ip_cidr", ip_cidr);
  PortProcessConditionFields(v, *this);
  NetworkStateConditionFields(v, *this);
  v.Field("network_interface_address", network_interface_address);
  v.Field("default_interface_address", default_interface_address);
  v.Field("invert", invert);
}

bool DefaultHeadlessRule::IsValid() const {
  // A rule from a binary rule-set may hold nothing but a prebuilt matcher.
  bool hidden_empty =
      !domain_matcher && !source_ip_set && !ip_set && adguard_domain.empty() && !adguard_domain_matcher;
  // A lone invert has nothing to flip, so {"invert":true} decodes but is not valid.
  return !(hidden_empty && FieldsAreZero(*this, {"invert"}));
}

LogicalHeadlessRule::LogicalHeadlessRule() = default;
LogicalHeadlessRule::LogicalHeadlessRule(const LogicalHeadlessRule&) = default;
LogicalHeadlessRule::LogicalHeadlessRule(LogicalHeadlessRule&&) noexcept = default;
LogicalHeadlessRule& LogicalHeadlessRule::operator=(const LogicalHeadlessRule&) = default;
LogicalHeadlessRule& LogicalHeadlessRule::operator=(LogicalHeadlessRule&&) noexcept = default;
LogicalHeadlessRule::~LogicalHeadlessRule() = default;

void LogicalHeadlessRule::Fields(FieldVisitor& v) { LogicalRuleFields(v, *this); }

// An empty list fails, and so does a list holding just an empty rule.
bool LogicalHeadlessRule::IsValid() const { return LogicalRulesValid(rules); }

void PlainRuleSet::Fields(FieldVisitor& v) { v.Field("rules", rules); }

void LocalRuleSet::Fields(FieldVisitor& v) { v.Field("path", path); }

void RemoteRuleSet::Fields(FieldVisitor& v) {
  v.Field("url", url, kAlways);
  v.Field("download_detour", download_detour);
  v.Field("update_interval", update_interval);
}

// Lists the shared keys only. Decode and Encode go through RuleSetFrame, so a new shared key has
// to be added there too.
void RuleSet::Fields(FieldVisitor& v) {
  v.Field("type", type);
  v.Field("tag", tag, kAlways);
  v.Field("format", format);
}

std::string RuleSetDefaultFormat(std::string_view path_or_url) {
  std::string path(path_or_url);
  if (auto url = ParseURL(path_or_url)) path = url->path;
  auto sep = path.find_last_of("/\\");
  auto dot = path.rfind('.');
  // A dot before the last separator belongs to a directory: in "rules.d/geo" the dot is at 5 and
  // the slash at 7, so there is no extension.
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return {};
  std::string_view ext = std::string_view(path).substr(dot);
  if (ext == ".srs") return kRuleSetFormatBinary;
  if (ext == ".json") return kRuleSetFormatSource;
  return {};
}

Error RuleSet::Decode(const ContextPtr& ctx, const JsonValue& value) {
  RuleSetFrame frame;
  if (Error err = DecodeFieldsLenient(ctx, value, frame)) return err;
  if (frame.tag.empty()) return Error::New("missing tag");
  // Members are assigned before the remaining checks, so a later error leaves this object partly
  // filled.
  type = frame.type;
  tag = frame.tag;
  format = frame.format;
  Record* target = nullptr;
  if (type.empty() || type == kRuleSetTypeInline) {
    type = kRuleSetTypeInline;
    target = &inline_options;
  } else if (type == kRuleSetTypeLocal) {
    target = &local_options;
  } else if (type == kRuleSetTypeRemote) {
    target = &remote_options;
  } else {
    return Errorf("unknown rule-set type: {}", type);
  }
  // The frame's keys count as consumed; a key that neither it nor the target knows is an error,
  // such as "url" in a local rule-set.
  if (Error err = DecodeRemainder(ctx, value, frame, *target)) return err;
  if (type == kRuleSetTypeInline) {
    // An inline rule-set has no file to parse, so a given format is discarded without being
    // checked.
    format.clear();
    return {};
  }
  // Has to follow the remainder pass, because path and url are still empty before it.
  if (format.empty()) {
    format = RuleSetDefaultFormat(type == kRuleSetTypeLocal ? local_options.path : remote_options.url);
  }
  if (format == kRuleSetFormatBinary || format == kRuleSetFormatSource) return {};
  if (format.empty()) return Error::New("missing format");
  return Errorf("unknown rule-set format: {}", format);
}

Error RuleSet::Encode(const ContextPtr& ctx, JsonValue& out) const {
  RuleSetFrame frame;
  frame.tag = tag;
  const Record* record = nullptr;
  if (type.empty() || type == kRuleSetTypeInline) {
    record = &inline_options;
  } else if (type == kRuleSetTypeLocal || type == kRuleSetTypeRemote) {
    frame.type = type;
    frame.format = format;
    bool local = type == kRuleSetTypeLocal;
    // A format that the extension implies is left out: "binary" for "geo.srs" goes, while "source"
    // for "geo.txt" stays.
    if (format == RuleSetDefaultFormat(local ? local_options.path : remote_options.url)) frame.format.clear();
    record = local ? static_cast<const Record*>(&local_options) : &remote_options;
  } else {
    return Errorf("unknown rule-set type: {}", type);
  }
  return MergeObjects(ctx, {&frame, record}, out);
}

void PlainRuleSetCompat::Fields(FieldVisitor& v) {
  v.Field("version", version, kAlways);
  v.Embed(options);
}

Error PlainRuleSetCompat::Decode(const ContextPtr& ctx, const JsonValue& value) {
  VersionFrame frame;
  if (Error err = DecodeFieldsLenient(ctx, value, frame)) return err;
  version = frame.version;
  // An absent version and an explicit 0 both end up here.
  if (version == 0) return Error::New("missing rule-set version");
  if (version > kRuleSetVersionCurrent) return UnknownVersion(version);
  if (Error err = DecodeRemainder(ctx, value, frame, options)) return err;
  // Set last, so only a successful decode updates it.
  raw_message = DumpJSON(value);
  return {};
}

Error PlainRuleSetCompat::Encode(const ContextPtr& ctx, JsonValue& out) const {
  if (version == 0 || version > kRuleSetVersionCurrent) return UnknownVersion(version);
  VersionFrame frame;
  frame.version = version;
  return MergeObjects(ctx, {&frame, &options}, out);
}

Result<PlainRuleSet> PlainRuleSetCompat::Upgrade() const {
  // The version is checked again because the member can be set without decoding.
  if (version == 0 || version > kRuleSetVersionCurrent) return UnknownVersion(version);
  return options;
}

}  // namespace corvane::option
