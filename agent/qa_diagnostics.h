#pragma once
// What a test installation adds to a proxy-mode run: the local rewrite that
// turns on the race outbound's own diagnostics for the game under test, the
// race metadata file for the test results, and the scoped race log. None of it
// happens in an ordinary installation: the agent's path or the race outbound's
// "diagnostics" flag (which vetting refuses from the app) must ask for it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/error.h"

namespace tarvo::agent {

// The nearest directory from `start` upwards holding a regular file
// ".tarvo-workspace.json".
std::optional<std::filesystem::path> FindTarvoWorkspaceRoot(const std::filesystem::path& start);
// Where the test results of a workspace go.
std::filesystem::path QATestResultsDir(const std::filesystem::path& workspace_root);
// Whether the agent at `executable` is a test installation.
bool IsQAInstallation(const std::string& executable);
// The first target whose base name is "cs2.exe", case ignored; empty if none.
std::string SelectedQACS2Target(const std::vector<std::string>& targets);
// "YYYYMMDDTHHMMSS.nnnnnnnnnZ" in UTC.
std::string QATimestamp(std::chrono::system_clock::time_point t);

struct LocalQARewrite {
  std::string profile;
  bool override_flag = false;  // the rewrite turned diagnostics on
};
// Turns on the one race outbound's diagnostics for the game under test in a
// test installation; any other case gives the profile back unchanged.
corvane::Result<LocalQARewrite> EnableLocalQACS2RaceDiagnostics(const std::string& profile,
                                                                const std::string& target,
                                                                const std::optional<std::string>& executable);

struct QARaceProfileMetadata {
  int64_t race_outbound_count = 0;
  int64_t race_path_count = 0;
  std::vector<bool> diagnostics_flags;
  std::vector<bool> effective_diagnostics_flags;
  bool qa_local_diagnostics_override = false;
  bool profile_probe_only = false;
  std::string profile_egress;
  int64_t declared_race_path_count = 0;
};
corvane::Result<QARaceProfileMetadata> InspectQARaceProfileMetadata(const std::string& profile);
std::string EncodeQARaceProfileMetadata(const QARaceProfileMetadata& m);
// Writes the metadata file into the workspace's test results; nothing outside
// a test installation with a workspace. The run ignores the result.
corvane::Error WriteQARaceProfileMetadata(const std::string& received, const std::string& effective,
                                          bool override_flag, const std::optional<std::string>& executable,
                                          std::chrono::system_clock::time_point now);

// The log file the engine writes to when the effective profile's first race
// outbound with "diagnostics" true exists (created empty, mode 0600); nullopt
// when there is none. `user_config_dir` is asked only without a workspace.
corvane::Result<std::optional<std::string>> CreateScopedRaceDiagnosticsLog(
    const std::string& effective, const std::optional<std::string>& executable,
    const std::function<corvane::Result<std::string>()>& user_config_dir,
    std::chrono::system_clock::time_point now);

}  // namespace tarvo::agent
