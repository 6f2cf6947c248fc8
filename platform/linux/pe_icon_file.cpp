/*
 * Reads an icon from a PE file, provided it is a regular file whose resolved path the caller's
 * accept function agrees to. The file is first pinned by a descriptor that cannot read, then
 * checked, then reopened through that descriptor. Renaming or replacing the path in between
 * therefore does not change which file is read.
 */
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"
#include "platform/pe_icon.h"

namespace tarvo::platform {
namespace {

// Closes its descriptor on every return path; a copy would close the same number twice.
class IconFd {
 public:
  explicit IconFd(int fd) : fd_(fd) {}
  ~IconFd() {
    if (fd_ >= 0) close(fd_);
  }
  IconFd(const IconFd&) = delete;
  IconFd& operator=(const IconFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<PeIcon> ReadPeIconFile(const std::string& path,
                              const std::function<bool(const std::string& final_path)>& accept,
                              int wanted_size) {
  IconFd where(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (where.get() < 0) return SysError("open " + path, errno);
  struct stat st {};
  if (fstat(where.get(), &st) != 0) return SysError("stat " + path, errno);
  // A link as the last component is opened as the link itself: refused here.
  if (!S_ISREG(st.st_mode)) return Error::New(path + " is not a regular file");
  std::string self = "/proc/self/fd/" + std::to_string(where.get());
  char final_path[PATH_MAX];
  ssize_t n = readlink(self.c_str(), final_path, sizeof final_path);
  // readlink cuts a long path without an error and adds no terminator, so a full buffer is treated
  // as a truncated path.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof final_path) return Error::New("final path of " + path);
  if (!accept(std::string(final_path, static_cast<size_t>(n))))
    return Error::New(path + " resolves elsewhere");
  // Reopening through the descriptor reads the very file that was checked.
  IconFd file(open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return SysError("read " + path, errno);
  return ReadPeIcon(file.get(), wanted_size);
}

}  // namespace tarvo::platform
