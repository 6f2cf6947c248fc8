#pragma once
// Which running game processes the Steam client can start again, by app id:
// each process is placed through the manifests of the Steam library that holds
// its executable, and only when every test agrees; anything doubtful is
// counted instead and left running.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/app/core/async.h"
#include "desktop/app/dashboard/windows_files.h"
#include "desktop/app/domain/vpn_plugin/vpn_service_plugin.h"

namespace tarvo::app {

inline constexpr size_t kMaxLibraryManifests = 2048;
inline constexpr size_t kMaxManifestBytes = 524288;
inline constexpr size_t kMaxRestartProcesses = 16;

struct WindowsSteamRestartPlan {
  std::vector<WindowsSteamGameRestart> games;
  int unmatched = 0;
};

struct WindowsSteamManifest {
  int64_t appId = 0;
  std::string installDir;
  bool operator==(const WindowsSteamManifest&) const = default;
};

// Lower-cased install folder name to app id.
using WindowsSteamLibrary = std::map<std::string, int64_t>;

std::optional<WindowsSteamManifest> parseWindowsSteamManifest(std::string_view file_name,
                                                              std::string_view text);
Result<WindowsSteamLibrary> readWindowsSteamLibrary(const WindowsFiles& files, std::string_view steamapps);
Result<WindowsSteamRestartPlan> planWindowsSteamGameRestarts(
    const WindowsFiles& files, const std::vector<WindowsRunningGameProcess>& processes);
// The same on a pool thread (a library may hold 2,048 manifests of 512 KiB,
// too much to read on the UI loop); done runs on the application's thread.
void planWindowsSteamGameRestarts(std::shared_ptr<const WindowsFiles> files,
                                  std::vector<WindowsRunningGameProcess> processes,
                                  Done<Result<WindowsSteamRestartPlan>> done);

}  // namespace tarvo::app
