/*
 * Writes log lines straight to stdout and stderr with the write system call, holding one lock per
 * stream for the whole line so that concurrent lines cannot interleave.
 */
#include "engine/log/writer.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

namespace corvane::log {
namespace {

class StreamWriter : public Writer {
 public:
  explicit StreamWriter(int fd) : fd_(fd) {}

  Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("write: {}", strerror(errno));
      }
      // write may take only part of the data, so the rest goes out on the next pass.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  static const auto w = std::make_shared<StreamWriter>(STDERR_FILENO);
  return w;
}

std::shared_ptr<Writer> StdoutWriter() {
  static const auto w = std::make_shared<StreamWriter>(STDOUT_FILENO);
  return w;
}

}  // namespace corvane::log
