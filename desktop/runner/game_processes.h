#pragma once
// The PC queries of the UI's game library: which selected games are running,
// which fixed drives exist, and a process's identity in the Windows form the
// UI and the Steam restart speak.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/channel/value.h"
#include "platform/drives.h"

namespace tarvo::runner {

inline constexpr size_t kMaxProcessEntries = 512;
inline constexpr size_t kMaxWantedNameBytes = 260;

// The running processes whose executable file name is one of the wanted names
// (case ignored), as maps with "pid", "imageName", "path" and, when known,
// "creationTime"; at most 512. Entries of wanted that are not texts of 1 to
// 260 bytes, or that hold "\", "/" or ":", are skipped. Fails when the process
// list cannot be read.
Result<channel::List> ListRunningGameProcesses(const channel::List& wanted);

struct ProcessIdentity {
  uint32_t pid = 0;
  uint64_t creation_time = 0;  // 0 when unknown
  std::string image_path;      // "X:\..." form
  bool valid = false;
};

// The identity with the image path in Windows form through the drive map;
// invalid when the path cannot be read or mapped.
ProcessIdentity QueryProcessIdentity(uint32_t pid, const platform::DriveMap& drives);

// An image path as the process layer gives it ("X:\..." already, or a Linux
// path) in Windows form; empty when it has none.
std::string WindowsImagePath(const std::string& image_path, const platform::DriveMap& drives);

// The roots ("C:\") of the fixed drives; fails when there is none.
Result<std::vector<std::string>> ListFixedDrives();

}  // namespace tarvo::runner
