#pragma once
// Advisory locks on a file, shared between processes; released when the holder
// closes them or dies.

#include <memory>
#include <string>

#include "base/error.h"

namespace tarvo::platform {

class FileLock {
 public:
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens (creating it when missing) the lock file at path; holds no lock yet.
  static Result<std::unique_ptr<FileLock>> Open(const std::string& path);
  // Takes the lock alone when nobody else holds it in any mode.
  bool TryExclusive();
  // Holds the lock together with other shared holders (turns an exclusive hold
  // into a shared one); false while someone holds it exclusively.
  bool TryShared();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tarvo::platform
