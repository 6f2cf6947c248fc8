#pragma once
// Programs a test starts: a peer in a process group of its own, stopped with
// the group when the object goes, and shell commands run to their end.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::testing {

class PeerProcess {
 public:
  // Starts argv[0] (looked up in PATH) with standard output and error in
  // `log`.
  explicit PeerProcess(std::vector<std::string> argv, const std::filesystem::path& log = "/dev/null");
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Exit status (128 for a signal), or -1 while it still runs.
  int Poll();
  // Waits until a line of its output starts with `prefix` (a fixture saying
  // it is ready); false at once when it ended without, or after `limit`. A
  // program's start takes seconds on a loaded machine (an interpreter and its
  // imports), so the limit is for a hang and its end stops the wait early.
  bool WaitForLine(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits until something accepts TCP connections on 127.0.0.1:`port`, for a
  // program that says nothing when it is ready; ends early as above.
  bool WaitListening(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit);

  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// A child of this process running the program `name`: its pid and real user
// id, pid -1 when there is none.
struct ChildProcess {
  pid_t pid = -1;
  long uid = -1;
};
ChildProcess ChildNamed(const std::string& name);

// Runs a shell command; its exit status and standard output.
std::pair<int, std::string> Run(const std::string& command);

}  // namespace tarvo::testing
