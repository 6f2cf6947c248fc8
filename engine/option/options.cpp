/*
 * Declares the keys of the configuration's root document and its own sections, and turns
 * configuration text into a checked Options. ParseOptions parses the text and hands the value to
 * Options::Decode, which fills the sections through their Fields lists and then runs CheckOptions
 * for tag uniqueness. The Fields lists serve decoding and encoding alike, so a key added or moved
 * there changes what is accepted as well as the order of the output. CertificateOptions alone
 * replaces both default rules, to tolerate unknown keys and to hide its default store.
 */
#include "engine/option/options.h"

#include <nlohmann/json.hpp>
#include <set>

namespace corvane::option {

// disable_color is not declared here, so the default strict decoding refuses it as an unknown key
// and encoding never writes it.
void LogOptions::Fields(FieldVisitor& v) {
  v.Field("disabled", disabled);
  v.Field("level", level);
  v.Field("output", output);
  v.Field("timestamp", timestamp);
}

void NTPOptions::Fields(FieldVisitor& v) {
  v.Field("enabled", enabled);
  v.Field("interval", interval);
  v.Field("write_to_system", write_to_system);
  v.Embed(server);
  v.Embed(dialer);
}

void CertificateOptions::Fields(FieldVisitor& v) {
  v.Field("store", store);
  v.Field("certificate", certificate);
  v.Field("certificate_path", certificate_path);
  v.Field("certificate_directory_path", certificate_directory_path);
}

// Decodes into a fresh record and moves it over this one only on success, so an error leaves the
// old contents intact and old list entries never mix with new ones. A missing, null or empty
// "store" ends up as "system".
Error CertificateOptions::Decode(const ContextPtr& ctx, const JsonValue& value) {
  CertificateOptions decoded;
  decoded.store.clear();
  if (Error err = DecodeFieldsLenient(ctx, value, decoded)) return err;
  if (decoded.store.empty()) decoded.store = "system";
  *this = std::move(decoded);
  return {};
}

Error CertificateOptions::Encode(const ContextPtr& ctx, JsonValue& out) const {
  if (Error err = EncodeFields(ctx, *this, out)) return err;
  // Decode restores "system" when the key is absent, so dropping it here loses nothing. For
  // example, a record holding only the default store encodes without any keys.
  if (store == "system") out.erase("store");
  return {};
}

void GeoIPOptions::Fields(FieldVisitor& v) {
  v.Field("path", path);
  v.Field("download_url", download_url);
  v.Field("download_detour", download_detour);
}

void GeositeOptions::Fields(FieldVisitor& v) {
  v.Field("path", path);
  v.Field("download_url", download_url);
  v.Field("download_detour", download_detour);
}

void RouteOptions::Fields(FieldVisitor& v) {
  v.Field("geoip", geoip);
  v.Field("geosite", geosite);
  v.Field("rules", rules);
  v.Field("rule_set", rule_set);
  v.Field("final", final);
  v.Field("find_process", find_process);
  v.Field("auto_detect_interface", auto_detect_interface);
  v.Field("override_android_vpn", override_android_vpn);
  v.Field("default_interface", default_interface);
  v.Field("default_mark", default_mark);
  v.Field("default_domain_resolver", default_domain_resolver);
  v.Field("default_network_strategy", default_network_strategy);
  v.Field("default_network_type", default_network_type);
  v.Field("default_fallback_network_type", default_fallback_network_type);
  v.Field("default_fallback_delay", default_fallback_delay);
}

void CacheFileOptions::Fields(FieldVisitor& v) {
  v.Field("enabled", enabled);
  v.Field("path", path);
  v.Field("cache_id", cache_id);
  v.Field("store_fakeip", store_fakeip);
  v.Field("store_rdrc", store_rdrc);
  v.Field("rdrc_timeout", rdrc_timeout);
}

void ClashAPIOptions::Fields(FieldVisitor& v) {
  v.Field("external_controller", external_controller);
  v.Field("external_ui", external_ui);
  v.Field("external_ui_download_url", external_ui_download_url);
  v.Field("external_ui_download_detour", external_ui_download_detour);
  v.Field("secret", secret);
  v.Field("default_mode", default_mode);
  v.Field("access_control_allow_origin", access_control_allow_origin);
  v.Field("access_control_allow_private_network", access_control_allow_private_network);
  v.Field("cache_file", cache_file);
  v.Field("cache_id", cache_id);
  v.Field("store_mode", store_mode);
  v.Field("store_selected", store_selected);
  v.Field("store_fakeip", store_fakeip);
}

void V2RayStatsServiceOptions::Fields(FieldVisitor& v) {
  v.Field("enabled", enabled);
  v.Field("inbounds", inbounds);
  v.Field("outbounds", outbounds);
  v.Field("users", users);
}

void V2RayAPIOptions::Fields(FieldVisitor& v) {
  v.Field("listen", listen);
  v.Field("stats", stats);
}

// The optional fields keep an explicit zero apart from an absent key: "gc_percent": 0 sets the
// optional and is written back, whereas a plain integer holding 0 would be left out.
void DebugOptions::Fields(FieldVisitor& v) {
  v.Field("listen", listen);
  v.Field("gc_percent", gc_percent);
  v.Field("max_stack", max_stack);
  v.Field("max_threads", max_threads);
  v.Field("panic_on_fault", panic_on_fault);
  v.Field("trace_back", trace_back);
  v.Field("memory_limit", memory_limit);
  v.Field("oom_killer", oom_killer);
}

void ExperimentalOptions::Fields(FieldVisitor& v) {
  v.Field("cache_file", cache_file);
  v.Field("clash_api", clash_api);
  v.Field("v2ray_api", v2ray_api);
  v.Field("debug", debug);
}

void Options::Fields(FieldVisitor& v) {
  v.Field("$schema", schema);
  v.Field("log", log);
  v.Field("dns", dns);
  v.Field("ntp", ntp);
  v.Field("certificate", certificate);
  v.Field("endpoints", endpoints);
  v.Field("inbounds", inbounds);
  v.Field("outbounds", outbounds);
  v.Field("route", route);
  v.Field("services", services);
  v.Field("experimental", experimental);
}

Error Options::Decode(const ContextPtr& ctx, const JsonValue& value) {
  Options decoded;
  if (Error err = DecodeFields(ctx, value, decoded)) return err;
  // raw_message has no key of its own, so it is filled by hand from the value being decoded.
  decoded.raw_message = DumpJSON(value);
  // Runs before the move below, so a document with duplicate tags is refused without touching this
  // object.
  if (Error err = CheckOptions(decoded)) return err;
  *this = std::move(decoded);
  return {};
}

Result<Options> ParseOptions(const ContextPtr& ctx, std::string_view text) {
  std::string stripped = StripJSONComments(text);
  auto value = ParseJSONExtended(text);
  if (!value) return value.error();
  Options options;
  if (Error err = options.Decode(ctx, *value)) return err;
  // Must follow Decode, which replaces the whole object and sets raw_message to dumped JSON; this
  // puts the caller's own text, without its comments, in its place.
  options.raw_message = std::move(stripped);
  return options;
}

namespace {

// Adds each element's name to the caller's set and fails on the first one already there. Since a
// position counts as a name, it can clash with a real tag: an untagged element at index 0 followed
// by one tagged "0" gives the name "0" twice and is refused.
template <typename T>
Error CheckNames(const std::vector<T>& list, std::set<std::string>& seen, const char* message) {
  for (std::size_t i = 0; i < list.size(); i++) {
    std::string name = list[i].tag.empty() ? std::to_string(i) : list[i].tag;
    if (!seen.insert(name).second) return Error::New(message + name);
  }
  return {};
}

}  // namespace

Error CheckOptions(const Options& options) {
  std::set<std::string> inbounds;
  if (Error err = CheckNames(options.inbounds, inbounds, "duplicate inbound tag: ")) return err;
  std::set<std::string> outbounds;
  if (Error err = CheckNames(options.outbounds, outbounds, "duplicate outbound/endpoint tag: ")) return err;
  // Reuses the set already filled by the outbounds, so an endpoint may not repeat an outbound's
  // name. Positions start again at 0 for this list.
  return CheckNames(options.endpoints, outbounds, "duplicate outbound/endpoint tag: ");
}

}  // namespace corvane::option
