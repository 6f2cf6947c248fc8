#pragma once
// Restart of a Steam game that was running before the proxy started (its old
// sockets bypass the proxy): check each planned process, ask it to end, wait,
// then ask the Steam client through its URL protocol to run the game again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/channel/value.h"
#include "desktop/runner/agent_controller.h"

namespace tarvo::runner {

struct PlannedProcess {
  uint32_t pid = 0;
  uint64_t creation_time = 0;  // 100-ns intervals since 1601-01-01 UTC
  std::string image_path;      // "X:\..." form
};
using SteamRestartPlan = std::vector<PlannedProcess>;

inline constexpr size_t kMaxPlannedProcesses = 16;
inline constexpr std::chrono::milliseconds kSteamCloseWait{8000};

// A list of 1 to 16 maps, each with a valid "pid", "creationTime" and "path";
// nothing when any entry breaks a rule.
std::optional<SteamRestartPlan> ParseSteamRestartPlan(const channel::Value& processes);

struct SteamRestartOptions {
  std::string xdg_mime = "/usr/bin/xdg-mime";
  std::string xdg_open = "/usr/bin/xdg-open";
  std::chrono::milliseconds close_wait = kSteamCloseWait;
  std::function<bool()> is_elevated;  // empty: platform::IsElevated
};

// The program of the "steam" URL handler's desktop entry is an existing file
// named "steam".
bool IsSteamProtocolHandlerValid(const SteamRestartOptions& options);

enum class CloseOutcome { kSkip = 0, kNotClosed = 1, kClosed = 2 };

// Checks every planned process (the runner's user, alive, same creation time
// and image path), asks the covered check, asks them to end and waits.
CloseOutcome CloseGameWindowsAndWait(const SteamRestartPlan& plan, const std::function<bool()>& covered,
                                     std::chrono::milliseconds wait);

// Every planned image's file name is one of the controller's proxy targets.
bool PlanCoveredByProxyTargets(const SteamRestartPlan& plan, WindowsVpnController& controller);

// "skipped", "not_closed", "launch_failed", "launch_requested" or
// "launch_requested_without_proxy".
std::string RestartSteamGame(uint32_t app_id, const SteamRestartPlan& plan,
                             const std::function<bool()>& covered, const SteamRestartOptions& options);

}  // namespace tarvo::runner
