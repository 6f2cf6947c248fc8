#pragma once
// Child processes whose standard output and standard error share one pipe the
// parent reads, with standard input from /dev/null. A child never outlives the
// thread that started it: it is killed when that thread ends, so start
// children from a thread that lives as long as the process.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarvo::platform {

struct ChildOptions {
  std::string path;               // executable to run
  std::vector<std::string> args;  // arguments after the program name
  std::string working_dir;        // empty: the parent's
  // Standard output and error go to /dev/null instead of the pipe: for a child
  // whose output nobody reads, which would otherwise stall once the pipe is full.
  bool discard_output = false;
  // Standard output and error appended to this file instead (created 0600),
  // for a child whose output nobody reads but a failure may need; it wins
  // over discard_output.
  std::string output_file;
  // Sent to the child when the thread that started it ends (the parent's
  // death). SIGKILL by default; a child that undoes what it set up on its way
  // out asks for SIGTERM.
  int parent_death_signal = SIGKILL;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // normal exit with `code`
  int code = 0;
  int signal = 0;  // when killed by a signal
};

class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  static Result<std::unique_ptr<ChildProcess>> Start(const ChildOptions& options);

  pid_t pid() const { return pid_; }
  // Reads the child's combined output; 0 at the end of the output.
  Result<size_t> ReadOutput(char* buf, size_t n);
  // Ends the child at once (SIGKILL). Killing a child that already ended is no
  // error; a child that was reaped is never signalled (its pid may be reused).
  Error Kill();
  // Asks the child to end (SIGTERM), for a child that undoes what it set up
  // on its way out; like Kill, never signals a reaped child.
  Error Terminate();
  // Waits for the end of the child; repeated calls return the same status. Kill
  // may be called from another thread while Wait blocks.
  Result<ExitStatus> Wait();
  // The status when the child has ended, without waiting.
  Result<std::optional<ExitStatus>> Poll();
  // The status once the child has ended, waiting at most timeout; none when it
  // still runs then.
  Result<std::optional<ExitStatus>> WaitFor(std::chrono::milliseconds timeout);

 private:
  friend class PipeServer;  // waits for a client or this child's end together
  ChildProcess(pid_t pid, int out_fd, int pid_fd) : pid_(pid), out_fd_(out_fd), pid_fd_(pid_fd) {}
  Result<bool> ReapLocked();
  Error Signal(int signal);
  pid_t pid_;
  int out_fd_;
  int pid_fd_;     // readable once the child has ended; -1 where the kernel has none
  std::mutex mu_;  // guards status_ and the reaping of pid_
  std::optional<ExitStatus> status_;
};

}  // namespace tarvo::platform
