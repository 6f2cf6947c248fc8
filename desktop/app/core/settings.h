#pragma once
// The operator's endpoints. Their defaults are reserved placeholders that lead
// nowhere until a deployment (or a test) sets them; certificate verification
// has no switch: an extra CA file only adds trust.

#include <string>
#include <vector>

#include "agent/exit_regions.h"

namespace tarvo::app {

struct AppSettings {
  // HTTPS scheme and host (and port), no trailing slash.
  std::string account_base_url = "https://account.tarvo.invalid";
  // PEM file whose certificates are trusted beside the system's; empty: none.
  std::string extra_ca_file;
  // The service's own DNS-over-HTTPS server that a "dns-only" profile is pinned to.
  std::string doh_server = "dns.tarvo.invalid";
  std::string doh_server_name = "dns.tarvo.invalid";
  // The exits' primary relays: the table the agent checks recipes against.
  std::vector<agent::ExitRegion> exits = agent::DefaultExitRegions();
};

const AppSettings& Settings();
// For start-up and tests only; nothing reads a half-changed value because
// everything runs on the one UI loop.
AppSettings& MutableSettings();

}  // namespace tarvo::app
