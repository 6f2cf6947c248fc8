#pragma once
// The game library's view of the PC's files: "X:\..." paths resolved through
// the compatibility prefix's drive map, listings that never follow links, and
// reads that never take more than asked. Everything the library reads from
// disk goes through here.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/drives.h"

namespace tarvo::app {

struct FolderEntry {
  enum class Kind { file, folder, other };
  std::string name;
  Kind kind = Kind::other;
};

// A failure of the file system (as opposed to a fault of the caller).
class FileSystemFailure : public ErrorNode {
 public:
  FileSystemFailure(std::string what, int err) : what(std::move(what)), err(err) {}
  std::string Text() const override;
  std::string what;
  int err;
};

class WindowsFiles {
 public:
  explicit WindowsFiles(platform::DriveMap map) : map_(std::move(map)) {}
  // Over the drive map of the user's prefix ($WINEPREFIX, else ~/.wine), read now.
  static Result<std::shared_ptr<const WindowsFiles>> FromPrefix();

  const platform::DriveMap& map() const { return map_; }
  // The Linux path of an "X:\..." path; none when it names nothing reachable.
  std::optional<std::string> ToLinux(std::string_view windows_path) const;
  std::optional<std::string> ToWindows(std::string_view linux_path) const;

  Result<bool> IsFolder(std::string_view windows_path) const;
  Result<bool> IsFile(std::string_view windows_path) const;
  // The entries of a folder, links reported as "other"; names that no Windows
  // path can carry (a backslash in them, or not UTF-8) are left out.
  Result<std::vector<FolderEntry>> List(std::string_view windows_path) const;
  // At most limit bytes from the start of a file.
  Result<std::string> ReadAtMost(std::string_view windows_path, size_t limit) const;

  // The same on Linux paths, for the walk that carries both forms along.
  static Result<std::vector<FolderEntry>> ListLinux(const std::string& linux_path, dev_t* device = nullptr);
  static Result<std::string> ReadLinuxAtMost(const std::string& linux_path, size_t limit);

 private:
  Result<bool> Is(std::string_view windows_path, bool folder) const;
  platform::DriveMap map_;
};

// Which devices hold file systems whose contents are not local files: kernel
// views (proc, sysfs, devtmpfs, cgroup...), FUSE and network mounts. Read from
// the mount table once, when made.
class MountKinds {
 public:
  MountKinds();
  bool LocalFiles(dev_t device) const;

 private:
  std::map<dev_t, bool> local_;
};

}  // namespace tarvo::app
