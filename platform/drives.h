#pragma once
// Windows drive letters over the Linux file system, as a Windows compatibility
// prefix maps them: each "x:" link in the prefix's dosdevices folder names the
// directory of that drive. Games and their paths are spoken of in the "X:\..."
// form, so paths go both ways through this map.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvo::platform {

struct Drive {
  char letter = 'C';  // upper case
  std::string root;   // the directory the letter stands for, resolved, absolute
};

// The fixed drives, letters in order A to Z.
struct DriveMap {
  std::vector<Drive> drives;

  // The drive of a letter (either case); nullptr when it is not a fixed drive.
  const Drive* Find(char letter) const;
};

// The map of the prefix in $WINEPREFIX, else ~/.wine. A letter counts when its
// link resolves to a directory on a local file system (not a network, FUSE or
// removable one). Without a prefix Z:\ is "/". Fails when no letter is fixed.
Result<DriveMap> ReadDriveMap();
// The same for one prefix folder.
Result<DriveMap> ReadDriveMap(const std::string& prefix);

// The Linux path of an "X:\..." path: each component names an entry exactly or,
// failing that, one whose name is the same ignoring case (the first in name
// order). None when the letter is not fixed, the form is wrong, a component is
// "." or "..", or a component is not found.
std::optional<std::string> WindowsToLinuxPath(const DriveMap& map, std::string_view windows_path);

// The "X:\..." form of an absolute Linux path, through the drive whose root is
// the longest prefix of it; none when no drive holds it.
std::optional<std::string> LinuxToWindowsPath(const DriveMap& map, std::string_view linux_path);

}  // namespace tarvo::platform
