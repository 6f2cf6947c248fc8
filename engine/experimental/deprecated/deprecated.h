#pragma once
// Reports of deprecated configuration forms. A report reaches the deprecation
// manager registered in the context's service map, if any; without one it has
// no effect.

#include <memory>
#include <string>

#include "engine/adapter/service_map.h"
#include "engine/option/dns.h"

namespace corvane::deprecated {

struct Note {
  std::string Name;
  std::string Description;
  std::string DeprecatedVersion;
  std::string ScheduledVersion;
  std::string EnvName;
  std::string MigrationLink;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual void ReportDeprecated(const Note& note) = 0;
};

void Report(const ContextPtr& ctx, const Note& note);

Note OptionLegacyDNSFakeIPOptions();
Note OptionLegacyDNSTransport();
Note OptionLegacyDomainStrategyOptions();
Note OptionMissingDomainResolver();
Note OptionOutboundDNSRuleItem();

// A child context whose configuration readers' reports go to Report through
// the map of `ctx`.
ContextPtr WithConfigurationReporter(const ContextPtr& ctx);

}  // namespace corvane::deprecated
