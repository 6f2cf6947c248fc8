/*
 * Turns Windows paths into Linux ones through the drive map and asks the disk what is there: the
 * kind of a path, the entries of a folder, the first bytes of a file. The members resolve the
 * path, then pass it to functions that work on Linux paths and close what they open. A path that
 * resolves to nothing answers false to a question of kind, but fails with ENOENT when listed or
 * read. Apart from this, the mount table is read once into a map from device to local or not.
 */
#include "desktop/app/dashboard/windows_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace tarvo::app {
namespace {

// Callers hand over errno as an argument, saved before a close() that could overwrite it. Is()
// relies on this node type to tell a missing path from other failures.
Error FsError(std::string what, int err) {
  return Error(std::make_shared<FileSystemFailure>(std::move(what), err));
}

Result<struct stat> LStat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FsError("stat " + path, errno);
  return st;
}

// A Linux file named a\b would read as folder a holding b once put into a Windows path.
bool NameCarriesOver(const char* name) { return std::strchr(name, '\\') == nullptr && IsValidUtf8(name); }

// Kernel views, FUSE and network file systems: a scan has no games to find there
// and may hang or never end in them.
bool RemoteOrVirtual(std::string_view type) {
  // These are compared whole, not as prefixes, so nfs does not cover nfs4 and both are listed.
  static const char* const kSkipped[] = {
      "proc",    "sysfs",       "devtmpfs", "devpts",    "cgroup",     "cgroup2",   "debugfs",
      "tracefs", "securityfs",  "pstore",   "bpf",       "mqueue",     "hugetlbfs", "configfs",
      "autofs",  "binfmt_misc", "efivarfs", "fusectl",   "rpc_pipefs", "nfs",       "nfs4",
      "cifs",    "smb3",        "smbfs",    "9p",        "ceph",       "afs",       "coda",
      "ncpfs",   "gpfs",        "lustre",   "glusterfs", "davfs",      "sshfs",
  };
  if (type.rfind("fuse", 0) == 0) return true;  // fuse, fuseblk and every fuse.* helper
  for (const char* s : kSkipped) {
    if (type == s) return true;
  }
  return false;
}

}  // namespace

std::string FileSystemFailure::Text() const { return what + ": " + std::strerror(err); }

// The map is fixed at this moment: drive letters changed later are not seen by the object
// returned.
Result<std::shared_ptr<const WindowsFiles>> WindowsFiles::FromPrefix() {
  auto map = platform::ReadDriveMap();
  if (!map.ok()) return map.error();
  return std::make_shared<const WindowsFiles>(std::move(*map));
}

std::optional<std::string> WindowsFiles::ToLinux(std::string_view windows_path) const {
  return platform::WindowsToLinuxPath(map_, windows_path);
}

std::optional<std::string> WindowsFiles::ToWindows(std::string_view linux_path) const {
  return platform::LinuxToWindowsPath(map_, linux_path);
}

Result<bool> WindowsFiles::Is(std::string_view windows_path, bool folder) const {
  auto linux = ToLinux(windows_path);
  if (!linux) return false;
  auto st = LStat(*linux);
  // Only a missing path becomes a plain "no"; a refused permission, for one, stays an error. As()
  // needs no null check here because LStat fails through FsError alone.
  if (!st.ok()) return st.error().As<FileSystemFailure>()->err == ENOENT ? Result<bool>(false) : st.error();
  return folder ? S_ISDIR(st->st_mode) : S_ISREG(st->st_mode);
}

Result<bool> WindowsFiles::IsFolder(std::string_view windows_path) const { return Is(windows_path, true); }
Result<bool> WindowsFiles::IsFile(std::string_view windows_path) const { return Is(windows_path, false); }

Result<std::vector<FolderEntry>> WindowsFiles::List(std::string_view windows_path) const {
  auto linux = ToLinux(windows_path);
  // Unlike Is(), this has to fail, or a missing folder would look like an empty one.
  if (!linux) return FsError("list " + std::string(windows_path), ENOENT);
  return ListLinux(*linux);
}

Result<std::string> WindowsFiles::ReadAtMost(std::string_view windows_path, size_t limit) const {
  auto linux = ToLinux(windows_path);
  if (!linux) return FsError("read " + std::string(windows_path), ENOENT);
  return ReadLinuxAtMost(*linux, limit);
}

Result<std::vector<FolderEntry>> WindowsFiles::ListLinux(const std::string& linux_path, dev_t* device) {
  int fd = ::open(linux_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FsError("open " + linux_path, errno);
  if (device != nullptr) {
    struct stat st {};
    // Asked of the open descriptor, so the device belongs to the very folder being listed even if
    // the path changes meanwhile.
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return FsError("stat " + linux_path, err);
    }
    *device = st.st_dev;
  }
  // On success the stream owns the descriptor and closedir() closes it; only the failure branch
  // has to close it by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return FsError("open " + linux_path, err);
  }
  std::vector<FolderEntry> out;
  // readdir() returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared beforehand.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    // Skips exactly "." and ".."; a name such as ".config" goes on.
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    if (!NameCarriesOver(name)) continue;
    unsigned char type = e->d_type;
    // Some file systems do not fill in the type, so the entry itself is asked, without following a
    // link. If that fails too, the type stays unknown and ends up as "other".
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // DT_LNK stands here for whatever is neither folder nor regular file; it becomes "other"
        // below.
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
    }
    FolderEntry::Kind kind = type == DT_REG   ? FolderEntry::Kind::file
                             : type == DT_DIR ? FolderEntry::Kind::folder
                                              : FolderEntry::Kind::other;
    out.push_back({name, kind});
    // The work on an entry may have left errno set, which would turn a normal end into a failure.
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  // An error midway drops the entries gathered so far, so a caller never takes part of a folder
  // for the whole.
  if (err != 0) return FsError("read " + linux_path, err);
  return out;
}

// With a limit of 4, a file of 10 bytes gives its first 4 and no sign of the cut; a caller who
// must know asks for one byte more than it accepts. The buffer is allocated at the full limit
// whatever the file's size.
Result<std::string> WindowsFiles::ReadLinuxAtMost(const std::string& linux_path, size_t limit) {
  int fd = ::open(linux_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FsError("open " + linux_path, errno);
  std::string out;
  out.resize(limit);
  size_t got = 0;
  // One read() may return less than asked, so it goes on until the limit or the end of the file.
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return FsError("read " + linux_path, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts off the part of the buffer that was never filled.
  out.resize(got);
  return out;
}

MountKinds::MountKinds() {
  // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the
  // device is the third field, the type the first after the " - ".
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno;
    fields >> id >> parent >> devno;
    size_t colon = devno.find(':');
    // The number of optional fields before the dash varies, so the type cannot be found by
    // counting from the left.
    size_t dash = line.find(" - ");
    if (colon == std::string::npos || dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type;
    tail >> type;
    // strtoul stops at the colon: "98:0" gives major 98, then minor 0.
    dev_t dev = makedev(std::strtoul(devno.c_str(), nullptr, 10),
                        std::strtoul(devno.c_str() + colon + 1, nullptr, 10));
    bool local = !RemoteOrVirtual(type);
    auto [it, fresh] = local_.emplace(dev, local);
    // A device can be mounted in several places. One line of a skipped type is enough to mark it
    // as not local, whatever the order of the lines.
    if (!fresh) it->second = it->second && local;
  }
}

bool MountKinds::LocalFiles(dev_t device) const {
  auto it = local_.find(device);
  // A device missing from the table was mounted after it was read: take it as local.
  return it == local_.end() || it->second;
}

}  // namespace tarvo::app
