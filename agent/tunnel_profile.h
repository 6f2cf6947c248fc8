#pragma once
// Tunnel mode: the short recipe the desktop app sends instead of an engine
// profile, its strict reader, and the engine profile the agent writes from it
// around its own adapter.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/exit_regions.h"
#include "engine/common/error.h"

namespace tarvo::agent {

struct TunnelPath {
  std::string server;
  int64_t server_port = 0;
};

struct RaceRecipe {
  TunnelPath direct;
  TunnelPath mow;
  std::optional<TunnelPath> relay2;
  std::optional<TunnelPath> relay3;
  std::string session_id;
  std::string key;
  std::vector<int64_t> allowed_ports;
  bool allow_any_port = false;
  int64_t max_payload_size = 0;  // the app writes it; the generated profile leaves it out
};

struct TunnelRecipe {
  std::string server;
  int64_t server_port = 0;
  std::string password;
  std::string obfs_password;
  std::string server_name;
  std::vector<std::string> alpn;
  int64_t kvzr_version = 0;
  std::string egress;
  std::optional<RaceRecipe> packet_race;
};

inline constexpr const char* kTunnelAdapterName = "Tarvo-KVZR";

corvane::Result<TunnelRecipe> DecodeWindowsTunnelRecipe(
    std::string_view frame, const std::vector<ExitRegion>& regions = DefaultExitRegions());
bool ValidRaceRecipe(const RaceRecipe& race, const TunnelRecipe& recipe,
                     const std::vector<ExitRegion>& regions = DefaultExitRegions());

// Dotted-decimal IPv4 (no leading zeros) that is global, public and outside
// the shared, benchmarking and reserved ranges.
bool ValidTunnelIPv4(std::string_view text);
bool ValidTunnelServerName(std::string_view text);
// 32 bytes as 64 hexadecimal digits or as unpadded URL-safe base64 (strict).
bool ValidWindowsRaceKey(std::string_view text);

// Matches, ignoring case, a process path whose last component is one of the
// names, or exactly one of the names.
std::string WindowsTunnelProcessPattern(const std::vector<std::string>& executables);

// The engine profile as compact JSON with every object's members in byte order.
corvane::Result<std::string> BuildWindowsTunnelProfile(const std::vector<std::string>& executables,
                                                       const std::string& physical_adapter,
                                                       const TunnelRecipe& recipe);

}  // namespace tarvo::agent
