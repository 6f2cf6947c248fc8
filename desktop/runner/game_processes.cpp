/*
 * Answers the game library's questions about processes and drives, with paths in Windows form. The
 * wanted names become a lower-case set, the process list is filtered by it, and each match has its
 * image path translated through one drive map. A process whose path cannot be translated is still
 * listed, with an empty path; only a failed process list makes the whole call fail.
 */
#include "desktop/runner/game_processes.h"

#include <unordered_set>

#include "base/strings.h"
#include "platform/processes.h"

namespace tarvo::runner {

std::string WindowsImagePath(const std::string& image_path, const platform::DriveMap& drives) {
  if (image_path.size() >= 3 && image_path[1] == ':' && image_path[2] == '\\') {
    char letter = image_path[0];
    if ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) return image_path;
    // Drive form with something other than an ASCII letter, such as "1:\a.exe", is not tried as a
    // Linux path.
    return {};
  }
  return platform::LinuxToWindowsPath(drives, image_path).value_or(std::string());
}

ProcessIdentity QueryProcessIdentity(uint32_t pid, const platform::DriveMap& drives) {
  platform::ProcessIdentity raw = platform::QueryProcessIdentity(pid);
  ProcessIdentity id;
  id.pid = pid;
  if (!raw.valid) return id;
  id.image_path = WindowsImagePath(raw.image_path, drives);
  id.valid = !id.image_path.empty() && IsValidUtf8(id.image_path);
  if (!id.valid) id.image_path.clear();
  // Set even when the path was rejected, so callers must look at valid before using it.
  id.creation_time = raw.creation_time;
  return id;
}

Result<channel::List> ListRunningGameProcesses(const channel::List& wanted) {
  std::unordered_set<std::string> names;
  for (const auto& v : wanted) {
    const std::string* text = v.AsText();
    if (text == nullptr || text->empty() || text->size() > kMaxWantedNameBytes || !IsValidUtf8(*text))
      continue;
    if (text->find_first_of("\\/:") != std::string::npos) continue;
    names.insert(ToLower(*text));
  }
  channel::List out;
  // With no usable name nothing can match, so the process list is not read at all.
  if (names.empty()) return out;

  auto processes = platform::ListProcesses();
  if (!processes.ok()) return processes.error();
  // Read once per call: the paths of every entry go through the same map.
  auto drives = platform::ReadDriveMap();
  for (const auto& p : *processes) {
    // The cap counts entries listed, not processes looked at.
    if (out.size() >= kMaxProcessEntries) break;
    if (p.pid == 0 || names.count(ToLower(p.image_name)) == 0) continue;
    if (!IsValidUtf8(p.image_name)) continue;
    ProcessIdentity id;
    // Without a drive map the identity stays invalid, and the entry goes out with an empty path
    // and no creationTime.
    if (drives.ok()) id = QueryProcessIdentity(p.pid, *drives);
    channel::Map entry{{"pid", channel::Value(int64_t{p.pid})},
                       {"imageName", channel::Value(p.image_name)},
                       {"path", channel::Value(id.valid ? id.image_path : std::string())}};
    if (id.valid && id.creation_time > 0) {
      entry.emplace_back("creationTime", channel::Value(static_cast<int64_t>(id.creation_time)));
    }
    out.emplace_back(std::move(entry));
  }
  return out;
}

Result<std::vector<std::string>> ListFixedDrives() {
  auto drives = platform::ReadDriveMap();
  if (!drives.ok()) return drives.error();
  std::vector<std::string> roots;
  for (const auto& d : drives->drives) roots.push_back(std::string{d.letter, ':', '\\'});
  return roots;
}

}  // namespace tarvo::runner
