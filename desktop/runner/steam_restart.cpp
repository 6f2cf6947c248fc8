/*
 * Ends the planned processes of a game and has Steam start it again, after checks that can each
 * stop the run before anything is signalled. RestartSteamGame goes in a fixed order: app id,
 * elevation, URL handler, then CloseGameWindowsAndWait, and the launch comes last, once the
 * processes are gone. A plan from ParseSteamRestartPlan is only well formed; its process ids are
 * compared with the live processes just before the signal, because an id can pass to another
 * process in the meantime. No state is kept here between calls.
 */
#include "desktop/runner/steam_restart.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/strings.h"
#include "desktop/runner/game_processes.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "platform/system.h"

namespace tarvo::runner {
namespace {

// Four bytes for each of the 32767 units below, the longest a UTF-8 character can be. It turns
// away huge input before the text is scanned.
constexpr size_t kMaxPlanPathBytes = 131068;
constexpr size_t kMaxPlanPathUnits = 32767;
constexpr size_t kMaxProgramOutput = 65536;

// UTF-16 code units of valid UTF-8 text.
size_t Utf16Units(std::string_view s) {
  // Continuation bytes (10xxxxxx) add nothing, so each character counts once, at its lead byte. A
  // lead byte from 0xF0 starts a four-byte character, which UTF-16 writes as a surrogate pair: "a"
  // is 1 unit, F0 9F 8E AE is 2.
  size_t units = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;
  }
  return units;
}

std::string_view FileNameOf(std::string_view path) {
  // Both separators count, since the same function takes Windows image paths ("G:\dota2.exe") and
  // Unix program paths ("/usr/bin/steam").
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// ran stays false when the program could not be started or waited for. With ran true, an exit_code
// of -1 means it did not exit normally, so callers that want success must test both.
struct ProgramRun {
  bool ran = false;
  int exit_code = -1;
  std::string output;
};

// Runs a program by argument vector to its end; no shell is involved.
ProgramRun RunProgram(const std::string& path, std::vector<std::string> args, bool keep_output) {
  ProgramRun run;
  platform::ChildOptions options;
  options.path = path;
  options.args = std::move(args);
  options.discard_output = !keep_output;
  auto child = platform::ChildProcess::Start(options);
  if (!child.ok()) return run;
  if (keep_output) {
    char buf[4096];
    for (;;) {
      auto n = (*child)->ReadOutput(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      // Reading goes on to the end after the limit is reached and the rest is dropped; if it
      // stopped early, the child could block on a full pipe and Wait would not return. The size is
      // tested before the append, so the last piece may go past the limit by less than one buffer.
      if (run.output.size() < kMaxProgramOutput) run.output.append(buf, *n);
    }
  }
  auto status = (*child)->Wait();
  if (!status.ok()) return run;
  run.ran = true;
  run.exit_code = status->exited ? status->code : -1;
  return run;
}

std::vector<std::string> SplitList(const char* value, const char* fallback) {
  std::string v = (value != nullptr && *value != '\0') ? value : fallback;
  std::vector<std::string> out;
  size_t pos = 0;
  // Empty parts are skipped: "/a::/b" gives "/a" and "/b". After the last part pos becomes size +
  // 1, which ends the loop.
  while (pos <= v.size()) {
    size_t end = v.find(':', pos);
    if (end == std::string::npos) end = v.size();
    if (end > pos) out.push_back(v.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The desktop entry file of an id, in the user's data folder first.
std::optional<std::filesystem::path> FindDesktopEntry(const std::string& id) {
  // The id comes from another program's output and is joined to a folder path below, so it must be
  // one plain file name. Empty output is refused here too.
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") return std::nullopt;
  std::vector<std::string> dirs;
  if (const char* data_home = getenv("XDG_DATA_HOME"); data_home != nullptr && *data_home != '\0') {
    dirs.push_back(data_home);
  } else if (const char* home = getenv("HOME"); home != nullptr && *home != '\0') {
    dirs.push_back(std::string(home) + "/.local/share");
  }
  for (auto& d : SplitList(getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share")) dirs.push_back(d);
  std::error_code ec;
  for (const auto& d : dirs) {
    std::filesystem::path candidate = std::filesystem::path(d) / "applications" / id;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// The program word of the entry's Exec key.
std::optional<std::string> DesktopEntryProgram(const std::filesystem::path& entry) {
  std::ifstream in(entry);
  std::string line;
  bool in_main = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Other groups, such as desktop actions, may have their own Exec keys; only those of the
      // main group count.
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main || line.rfind("Exec=", 0) != 0) continue;
    std::string_view exec = TrimSpace(std::string_view(line).substr(5));
    if (exec.empty()) return std::nullopt;
    // A quoted program may contain spaces: "/opt/my games/steam" %u gives /opt/my games/steam.
    // Without quotes the word ends at the first blank.
    if (exec.front() == '"') {
      size_t close = exec.find('"', 1);
      if (close == std::string_view::npos) return std::nullopt;
      return std::string(exec.substr(1, close - 1));
    }
    return std::string(exec.substr(0, exec.find_first_of(" \t")));
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> ResolveProgram(const std::string& program) {
  // A name with a slash is returned unchecked and PATH is not searched; the caller tests that the
  // file exists.
  if (program.find('/') != std::string::npos) return std::filesystem::path(program);
  std::error_code ec;
  for (auto& d : SplitList(getenv("PATH"), "/usr/local/bin:/usr/bin:/bin")) {
    std::filesystem::path candidate = std::filesystem::path(d) / program;
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

// One bad entry discards the whole plan, so a game is not closed in part. Each number is checked
// for range while still signed 64-bit, which keeps the casts at the end from wrapping: 4294967296
// is refused rather than becoming pid 0.
std::optional<SteamRestartPlan> ParseSteamRestartPlan(const channel::Value& processes) {
  const channel::List* list = processes.AsList();
  if (list == nullptr || list->empty() || list->size() > kMaxPlannedProcesses) return std::nullopt;
  SteamRestartPlan plan;
  for (const auto& entry : *list) {
    auto pid =
        entry.AsMap() ? (entry.Find("pid") ? entry.Find("pid")->AsInteger() : std::nullopt) : std::nullopt;
    if (!pid || *pid < 1 || *pid > int64_t{UINT32_MAX}) return std::nullopt;
    const channel::Value* created = entry.AsMap() ? entry.Find("creationTime") : nullptr;
    auto creation = created ? created->AsInteger() : std::nullopt;
    if (!creation || *creation <= 0) return std::nullopt;
    const channel::Value* path_value = entry.AsMap() ? entry.Find("path") : nullptr;
    const std::string* path = path_value ? path_value->AsText() : nullptr;
    if (path == nullptr || path->size() > kMaxPlanPathBytes || path->find('\0') != std::string::npos ||
        !IsValidUtf8(*path)) {
      return std::nullopt;
    }
    // Counted only after the UTF-8 check, because Utf16Units relies on valid text.
    size_t units = Utf16Units(*path);
    if (units < 1 || units > kMaxPlanPathUnits) return std::nullopt;
    plan.push_back(PlannedProcess{static_cast<uint32_t>(*pid), static_cast<uint64_t>(*creation), *path});
  }
  return plan;
}

bool IsSteamProtocolHandlerValid(const SteamRestartOptions& options) {
  ProgramRun query = RunProgram(options.xdg_mime, {"query", "default", "x-scheme-handler/steam"}, true);
  if (!query.ran || query.exit_code != 0) return false;
  std::string id(TrimSpace(query.output));
  auto entry = FindDesktopEntry(id);
  if (!entry) return false;
  auto program = DesktopEntryProgram(*entry);
  if (!program || FileNameOf(*program) != "steam") return false;
  auto resolved = ResolveProgram(*program);
  std::error_code ec;
  return resolved && std::filesystem::exists(*resolved, ec) && !std::filesystem::is_directory(*resolved, ec);
}

// Works in two passes: all processes are checked first and signalled only afterwards, so kSkip
// means that none was signalled. kNotClosed means the wait ran out after the requests, and some of
// the games may already have ended.
CloseOutcome CloseGameWindowsAndWait(const SteamRestartPlan& plan, const std::function<bool()>& covered,
                                     std::chrono::milliseconds wait) {
  if (plan.empty() || plan.size() > kMaxPlannedProcesses) return CloseOutcome::kSkip;
  const uint32_t own_pid = platform::CurrentProcessId();
  const uint32_t own_uid = platform::CurrentUserId();
  auto drives = platform::ReadDriveMap();
  if (!drives.ok()) return CloseOutcome::kSkip;

  std::vector<platform::ProcessHandle> kept;
  std::set<uint32_t> seen;
  for (const auto& p : plan) {
    if (p.pid == 0 || p.pid == own_pid || p.creation_time < 1) return CloseOutcome::kSkip;
    // A repeated pid refuses the plan instead of being merged.
    if (!seen.insert(p.pid).second) return CloseOutcome::kSkip;
    // Opened before the checks: whatever they read belongs to this process as
    // long as it is still alive after them.
    auto handle = platform::ProcessHandle::Open(p.pid);
    if (!handle.ok()) return CloseOutcome::kSkip;
    auto uid = platform::ProcessUserId(p.pid);
    if (!uid || *uid != own_uid) return CloseOutcome::kSkip;
    if (!handle->Alive()) return CloseOutcome::kSkip;
    ProcessIdentity id = QueryProcessIdentity(p.pid, *drives);
    if (!id.valid || id.creation_time != p.creation_time || !EqualFold(id.image_path, p.image_path)) {
      return CloseOutcome::kSkip;
    }
    if (!handle->Alive()) return CloseOutcome::kSkip;
    kept.push_back(std::move(*handle));
  }
  // An early process may have ended while later ones were being checked.
  for (const auto& h : kept) {
    if (!h.Alive()) return CloseOutcome::kSkip;
  }
  // Asked last, so the answer is as recent as it can be before the signals. An empty function
  // counts as not covered.
  if (!covered || !covered()) return CloseOutcome::kSkip;
  std::vector<const platform::ProcessHandle*> waits;
  // The pointers stay valid because kept no longer grows. The result of Terminate is ignored,
  // since the wait decides the outcome, and a process that ended by itself counts as closed.
  for (const auto& h : kept) {
    if (h.Alive()) (void)h.Terminate();
    waits.push_back(&h);
  }
  return platform::ProcessHandle::WaitAll(waits, wait) ? CloseOutcome::kClosed : CloseOutcome::kNotClosed;
}

// Compares file names without regard to case, so "G:\games\Dota2.exe" is covered by the target
// "dota2.exe". An empty plan gives true here; CloseGameWindowsAndWait is what refuses it.
bool PlanCoveredByProxyTargets(const SteamRestartPlan& plan, WindowsVpnController& controller) {
  std::vector<std::string> targets = controller.ProxyTargets();
  for (const auto& p : plan) {
    std::string_view name = FileNameOf(p.image_path);
    bool found = false;
    for (const auto& t : targets) {
      if (IsValidUtf8(t) && EqualFold(t, name)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

std::string RestartSteamGame(uint32_t app_id, const SteamRestartPlan& plan,
                             const std::function<bool()>& covered, const SteamRestartOptions& options) {
  if (app_id == 0) return "skipped";
  bool elevated = options.is_elevated ? options.is_elevated() : platform::IsElevated();
  if (elevated) return "skipped";
  if (!IsSteamProtocolHandlerValid(options)) return "skipped";
  switch (CloseGameWindowsAndWait(plan, covered, options.close_wait)) {
    case CloseOutcome::kSkip:
      return "skipped";
    case CloseOutcome::kNotClosed:
      return "not_closed";
    case CloseOutcome::kClosed:
      break;
  }
  // Asked again because the close can take seconds and the proxy may have stopped in that time.
  // The game has already been ended, so it is launched either way and only the returned word
  // differs.
  bool still_covered = covered && covered();
  ProgramRun open = RunProgram(options.xdg_open, {"steam://run/" + std::to_string(app_id)}, false);
  if (!open.ran || open.exit_code != 0) return "launch_failed";
  return still_covered ? "launch_requested" : "launch_requested_without_proxy";
}

}  // namespace tarvo::runner
