#pragma once
// The relay network's exit regions as the regional tunnel recipes name them:
// which recipe versions accept a region, how many race paths it has, and its
// fixed primary relay. One table for the agent and the desktop app; the
// addresses are the operator's data and tests give their own table.

#include <string>
#include <vector>

namespace tarvo::agent {

struct ExitRegion {
  std::string name;
  bool accepted_with_version_2 = false;
  int race_paths = 0;         // with version 3: Direct, MOW and the relays
  std::string primary_relay;  // the public IPv4 address a version-3 race recipe names as its server
};

inline const std::vector<ExitRegion>& DefaultExitRegions() {
  static const std::vector<ExitRegion> regions = {
      {"moscow", true, 2, "203.0.113.11"},     {"novosibirsk", false, 3, "203.0.113.12"},
      {"helsinki", true, 3, "203.0.113.13"},   {"warsaw", false, 3, "203.0.113.14"},
      {"frankfurt", false, 4, "203.0.113.15"}, {"tokyo", false, 2, "203.0.113.16"},
  };
  return regions;
}

}  // namespace tarvo::agent
