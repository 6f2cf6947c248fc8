/*
 * Translates between Windows paths with drive letters and Linux paths, using the dosdevices links
 * of a Wine prefix. ReadDriveMap builds the map from the links that lead to fixed local
 * directories, and both conversions take that map as an argument. WindowsToLinuxPath looks names
 * up in the file system, so its result depends on what exists at that moment, while
 * LinuxToWindowsPath works on the text alone.
 */
#include "platform/drives.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "base/strings.h"

namespace tarvo::platform {
namespace {

// File systems whose data lives elsewhere: a drive on one of them is not fixed.
bool IsRemoteFileSystem(unsigned long type) {
  switch (type) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x5346414F:  // AFS
    case 0x73757245:  // CODA
    case 0x564C:      // NCP
    case 0x47504653:  // GPFS
    case 0x00C36400:  // CEPH
      return true;
    default:
      return false;
  }
}

// The block device holding dev says it is removable (a partition asks its disk).
bool IsRemovableDevice(dev_t dev) {
  if (major(dev) == 0) return false;  // no block device: tmpfs, overlay and the like
  std::string base = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  // The entry in /sys/dev/block is a symbolic link into the device tree, so for a partition such
  // as 8:1 the step up leads to the directory of its disk. The first file that can be read
  // decides, and without one the device counts as fixed.
  for (const char* where : {"/removable", "/../removable"}) {
    std::ifstream in(base + where);
    char c = 0;
    if (in.get(c)) return c == '1';
  }
  return false;
}

// Resolves the link first, so the checks and the stored root concern the real directory. A
// dangling link, a non-directory, a remote file system or a removable device gives nullopt, and
// the letter is left out of the map.
std::optional<std::string> FixedDriveRoot(const std::string& link) {
  char buf[PATH_MAX];
  if (realpath(link.c_str(), buf) == nullptr) return std::nullopt;
  struct stat st {};
  if (stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  struct statfs fs {};
  if (statfs(buf, &fs) != 0 || IsRemoteFileSystem(static_cast<unsigned long>(fs.f_type))) return std::nullopt;
  if (IsRemovableDevice(st.st_dev)) return std::nullopt;
  return std::string(buf);
}

bool DriveIsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of dir named name ignoring ASCII case, the first in name order.
std::optional<std::string> FindIgnoringCase(const std::string& dir, std::string_view name) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<std::string> best;
  while (dirent* e = readdir(d)) {
    std::string_view entry = e->d_name;
    // Directory order is not defined, so the smallest name wins to keep the result stable: of
    // Readme and README it picks README. The name is copied because the next readdir may overwrite
    // the entry.
    if (EqualFold(entry, name) && (!best || entry < *best)) best = std::string(entry);
  }
  closedir(d);
  return best;
}

std::string DriveJoin(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

// Letters are stored in upper case, so the argument is raised to match. The pointer leads into the
// map and is valid while its drives stay unchanged.
const Drive* DriveMap::Find(char letter) const {
  char upper = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
  for (const Drive& d : drives) {
    if (d.letter == upper) return &d;
  }
  return nullptr;
}

Result<DriveMap> ReadDriveMap(const std::string& prefix) {
  DriveMap map;
  std::string devices = prefix + "/dosdevices";
  if (!DriveIsDirectory(devices)) {
    // No prefix: the compatibility layer's default mapping of the whole tree.
    map.drives.push_back(Drive{'Z', "/"});
    return map;
  }
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    std::string link = devices + "/" + letter + ":";
    if (auto root = FixedDriveRoot(link)) {
      map.drives.push_back(Drive{static_cast<char>(letter - 'a' + 'A'), std::move(*root)});
    }
  }
  // Unlike a missing prefix, a prefix whose links all fail the checks is an error and does not
  // fall back to Z:.
  if (map.drives.empty()) return Error::New("no fixed drive in " + devices);
  return map;
}

Result<DriveMap> ReadDriveMap() {
  const char* prefix = getenv("WINEPREFIX");
  if (prefix != nullptr && *prefix != '\0') return ReadDriveMap(std::string(prefix));
  const char* home = getenv("HOME");
  // Without a home directory this path is expected not to exist, which selects the default Z:
  // mapping.
  if (home == nullptr || *home == '\0') return ReadDriveMap(std::string("/nonexistent"));
  return ReadDriveMap(std::string(home) + "/.wine");
}

std::optional<std::string> WindowsToLinuxPath(const DriveMap& map, std::string_view path) {
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return std::nullopt;
  const Drive* drive = map.Find(path[0]);
  if (drive == nullptr) return std::nullopt;
  std::string out = drive->root;
  std::string_view rest = path.substr(3);
  while (!rest.empty()) {
    size_t cut = rest.find('\\');
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty() && rest.empty()) break;  // one trailing separator
    // A dot-dot could climb above the drive's root, a slash would add a level, and a zero byte
    // would cut the path short in the system calls.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    std::string exact = DriveJoin(out, part);
    struct stat st {};
    // An exact name wins over a match that ignores case and saves reading the directory. With
    // lstat a dangling link also counts as present.
    if (lstat(exact.c_str(), &st) == 0) {
      out = std::move(exact);
      continue;
    }
    auto found = FindIgnoringCase(out, part);
    // Each component must exist, the last one included, so a file still to be created has no
    // translation.
    if (!found) return std::nullopt;
    out = DriveJoin(out, *found);
  }
  return out;
}

std::optional<std::string> LinuxToWindowsPath(const DriveMap& map, std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  const Drive* best = nullptr;
  for (const Drive& d : map.drives) {
    std::string_view root = d.root;
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    // The character after the root must be a slash or the end, so that /mnt/data does not claim
    // /mnt/database.
    bool holds = root == "/" ? true
                             : path.substr(0, root.size()) == root &&
                                   (path.size() == root.size() || path[root.size()] == '/');
    // The longest root wins, so a drive on /mnt/data is preferred to Z: on the whole tree. On a
    // tie the earlier drive stays.
    if (holds && (best == nullptr || root.size() > std::string_view(best->root).size())) best = &d;
  }
  if (best == nullptr) return std::nullopt;
  // The min covers a root stored with a trailing slash when the path lacks it, where substr would
  // otherwise throw. With D: on /mnt/data, /mnt/data/a/b leaves a/b and becomes D:\a\b.
  std::string_view rest = path.substr(best->root == "/" ? 1 : std::min(path.size(), best->root.size()));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string out{best->letter, ':', '\\'};
  for (char c : rest) out += c == '/' ? '\\' : c;
  return out;
}

}  // namespace tarvo::platform
