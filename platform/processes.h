#pragma once
// The running processes as the desktop sees them: a snapshot with each
// process's executable file name, a process's identity (image path and
// creation time), and handles that stay bound to one process for signalling
// and waiting, whatever happens to its id.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarvo::platform {

struct ProcessEntry {
  uint32_t pid = 0;
  // The file name of the program the process runs (a Windows compatibility
  // layer's process: the .exe it runs); the command line's first word when the
  // program cannot be read. Never the kernel's short task name.
  std::string image_name;
};

// Every process but kernel threads, in ascending id order.
Result<std::vector<ProcessEntry>> ListProcesses();

// Creation times count 100-nanosecond intervals since 1601-01-01 UTC.
inline constexpr uint64_t kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;

struct ProcessIdentity {
  uint32_t pid = 0;
  uint64_t creation_time = 0;  // 0 when it cannot be read
  std::string image_path;      // as ProcessImagePath gives it
  bool valid = false;          // the image path was read
};

// The identity of a process; invalid when its image path cannot be read or is
// 32,768 bytes or longer.
ProcessIdentity QueryProcessIdentity(uint32_t pid);

// The creation time of a process, from its start time in clock ticks after
// boot and the boot time (read once per program run, so one process always
// gets the same value); 0 when it cannot be read.
uint64_t ProcessCreationTime(uint32_t pid);

// The real user id of a process.
std::optional<uint32_t> ProcessUserId(uint32_t pid);

// The calling process's id and real user id.
uint32_t CurrentProcessId();
uint32_t CurrentUserId();

// A handle on one process (a pidfd): it cannot come to mean another process
// that reuses the id.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;

  static Result<ProcessHandle> Open(uint32_t pid);

  uint32_t pid() const { return pid_; }
  bool Alive() const;
  // Asks the process to end (SIGTERM).
  Error Terminate() const;

  // True when every process has ended within timeout.
  static bool WaitAll(const std::vector<const ProcessHandle*>& handles, std::chrono::milliseconds timeout);

 private:
  uint32_t pid_ = 0;
  int fd_ = -1;
};

}  // namespace tarvo::platform
