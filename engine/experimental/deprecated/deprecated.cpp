/*
 * Builds deprecation notes and hands them to the manager found in a context's service map. The
 * Option functions fill their notes through Make, while both Report and the reporter installed by
 * WithConfigurationReporter end in ReportTo. The manager is looked up anew on each report, so one
 * registered after the reporter was installed still receives notes.
 */
#include "engine/experimental/deprecated/deprecated.h"

#include "engine/option/option.h"

namespace corvane::deprecated {
namespace {

// Notes link into the engine documentation's migration page, on the one
// documentation site the configuration readers link to as well.
Note Make(const char* name, const char* description, const char* env, const char* fragment) {
  // Notes made here share one pair of versions, so a form on another schedule can't go through
  // Make unchanged. The fragment brings its own "#".
  return Note{name,     description, "1.12.0",
              "1.14.0", env,         option::DocumentationSite() + "/migration/" + fragment};
}

void ReportTo(const adapter::ServiceMapPtr& map, const Note& note) {
  // Covers a context without a map as well as a reporter that outlived its map.
  if (!map) return;
  if (auto manager = map->Get<Manager>()) manager->ReportDeprecated(note);
}

}  // namespace

void Report(const ContextPtr& ctx, const Note& note) { ReportTo(adapter::ServiceMapFromContext(ctx), note); }

Note OptionLegacyDNSFakeIPOptions() {
  return Make("legacy-dns-fakeip-options", "legacy DNS fakeip options", "LEGACY_DNS_FAKEIP_OPTIONS",
              "#migrate-to-new-dns-server-formats");
}
Note OptionLegacyDNSTransport() {
  return Make("legacy-dns-transport", "legacy DNS servers", "LEGACY_DNS_SERVERS",
              "#migrate-to-new-dns-server-formats");
}
Note OptionLegacyDomainStrategyOptions() {
  return Make("legacy-domain-strategy-options", "legacy domain strategy options",
              "LEGACY_DOMAIN_STRATEGY_OPTIONS", "#migrate-domain-strategy-options");
}
Note OptionMissingDomainResolver() {
  return Make("missing-domain-resolver",
              "missing `route.default_domain_resolver` or `domain_resolver` in dial fields",
              "MISSING_DOMAIN_RESOLVER", "#migrate-outbound-dns-rule-items-to-domain-resolver");
}
Note OptionOutboundDNSRuleItem() {
  return Make("outbound-dns-rule-item", "outbound DNS rule item", "OUTBOUND_DNS_RULE_ITEM",
              "#migrate-outbound-dns-rule-items-to-domain-resolver");
}

ContextPtr WithConfigurationReporter(const ContextPtr& ctx) {
  // The map, not the context, is captured: the context holds this reporter.
  std::weak_ptr<adapter::ServiceMap> weak = adapter::ServiceMapFromContext(ctx);
  option::DeprecationReporter reporter = [weak](const option::DeprecationNote& n) {
    // Unlike Make, this adds no "/migration/", so migration_path has to carry the full path below
    // the site. Null C strings become "" here and below, because constructing a std::string from
    // null is undefined.
    std::string link = option::DocumentationSite() + (n.migration_path ? n.migration_path : "");
    ReportTo(weak.lock(),
             Note{n.name ? n.name : "", n.description ? n.description : "",
                  n.deprecated_version ? n.deprecated_version : "",
                  n.scheduled_version ? n.scheduled_version : "", n.env_name ? n.env_name : "", link});
  };
  return WithValue(ctx, option::kDeprecationReporterKey, std::move(reporter));
}

}  // namespace corvane::deprecated
