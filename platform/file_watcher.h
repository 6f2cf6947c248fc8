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
  ~FileWatcher();
  // Stops the thread; no call runs after it returns. Idempotent. Must not
  // be called from the callback.
  void Close();

 private:
  struct Impl;
  explicit FileWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::platform
