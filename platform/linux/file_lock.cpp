/*
 * Holds an advisory flock lock on a file that Open creates when missing. Both Try calls return at
 * once, retry only after an interrupting signal, and give false for any other failure.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"

namespace tarvo::platform {

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FileLock>> FileLock::Open(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return SysError("open " + path, errno);
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

bool FileLock::TryExclusive() {
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool FileLock::TryShared() {
  int rc;
  do {
    rc = ::flock(fd_, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace tarvo::platform
