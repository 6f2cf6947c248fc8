#pragma once
// From the downloaded game profile to what the runner starts: in proxy mode
// the agent's fixed engine configuration around the profile's transport (and
// race), in tunnel mode the short tunnel recipe. On the way every regional
// fact is checked against the chosen exit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/app/domain/vpn_plugin/vpn_service_plugin.h"
#include "engine/common/json.h"

namespace tarvo::app {

using corvane::JsonValue;

enum class WindowsRelay { mow1, novosibirsk, helsinki, warsaw, frankfurt, tokyo };
inline constexpr WindowsRelay kAllRelays[] = {WindowsRelay::mow1,      WindowsRelay::novosibirsk,
                                              WindowsRelay::helsinki,  WindowsRelay::warsaw,
                                              WindowsRelay::frankfurt, WindowsRelay::tokyo};

struct WindowsRelayInfo {
  std::string name;  // the value's own name
  std::string label;
  std::string egress;
  std::string address;  // the primary relay, from the settings' exit table
  int64_t port = 0;     // the transport port of a version-2 recipe
  int64_t racePathsV3 = 0;
  int64_t racePathsV2 = 0;  // 0: no version-2 recipe
};

WindowsRelayInfo Info(WindowsRelay relay);
// The first exit whose name or egress is the text; mow1 for anything else.
WindowsRelay fromName(std::string_view text);

// A profile that is not what the runner can start; its text is shown as it is.
class FormatError : public ErrorNode {
 public:
  explicit FormatError(std::string text) : text(std::move(text)) {}
  std::string Text() const override { return text; }
  std::string text;
};

struct WindowsConnectionProfile {
  std::string config;
  int64_t racePathCount = 0;
  bool hasKvzrRecipe = false;
  std::optional<int64_t> kvzrVersion;
  bool probeOnly = false;
};

Result<WindowsConnectionProfile> prepare(std::string_view profile, WindowsConnectionMode mode,
                                         WindowsRelay relay);

// True for the service's race-related refusals, after which the profile is
// downloaded once more.
bool canFallbackFromWindowsPacketRaceError(std::string_view code);

struct RaceEndpoint {
  std::string server;
  int64_t port = 0;
};

// A race path: an external IPv4 address and a port of 1024 to 65535.
std::optional<RaceEndpoint> ReadRaceEndpoint(const JsonValue* o);

// An IPv4 address outside the private, shared, loopback, link-local,
// benchmarking and multicast-and-above ranges.
bool _externalIPv4(const JsonValue& value);

// The agent's proxy-mode configuration around the transport and the race.
Result<std::string> ApplyWindowsGameTrafficPolicy(std::string_view outbounds,
                                                  const std::optional<JsonValue>& race);

}  // namespace tarvo::app
