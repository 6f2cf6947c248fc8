#pragma once
// The mobile edition's regional game-network profile: a phone's tunnel
// profile for one exit region, checked whole before use. The PC never
// downloads one (its region is always `standard`), but the check is the same
// code on every edition.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/common/json.h"

namespace tarvo::app {

enum class AndroidKvzrRegion { standard, moscow, helsinki };

struct AndroidKvzrRegionInfo {
  const char* name;   // as sent to the service and in the profile's marker
  const char* label;  // as shown to the user
  int racePathCount;  // 0: no region
};

const AndroidKvzrRegionInfo& Info(AndroidKvzrRegion region);

// "moscow" and "helsinki" as stored; anything else falls back to helsinki.
AndroidKvzrRegion fromRegionalPreference(std::string_view text);

class AndroidRegionalConnectionProfile {
 public:
  // Checks the decoded profile against the region and removes its marker;
  // a FormatError with the check's text otherwise.
  static Error validateAndStripMarker(corvane::JsonValue& profile, AndroidKvzrRegion region);
};

}  // namespace tarvo::app
