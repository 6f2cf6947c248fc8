#pragma once
// Watches files through their parent directories and reports each creation
// or rewrite of a watched path once things have been quiet for it a while,
// so that an editor's write-rename-chmod sequence gives one call.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarvo::platform {

class FileWatcher {
 public:
  using Callback = std::function<void(const std::string& path)>;
  static constexpr std::chrono::milliseconds kQuiet{100};

  // Starts watching; the callback runs on the watcher's own thread, one call
  // at a time, with the path as it was given.
  static Result<std::unique_ptr<FileWatcher>> New(std::vector<std::string> paths, Callback callback,
                                                  std::chrono::milliseconds quiet = kQuiet);
  // Makes a watcher that watches nothing until Start, for owners whose
  // creation must not depend on the directories existing yet.
  static Result<std::unique_ptr<FileWatcher>> Create(std::vector<std::string> paths, Callback callback,
                                                     std::chrono::milliseconds quiet = kQuiet);
  // Watches the directories of the paths; fails naming the first directory
  // that cannot be watched. Once only.
  Error Start();
  ~FileWatcher();
  // Stops the thread; no call runs after it returns. Idempotent. From the
  // callback itself (an owner whose last reference the callback held) it
  // only asks the thread to end after that call.
  void Close();

 private:
  struct Impl;
  explicit FileWatcher(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvo::platform
