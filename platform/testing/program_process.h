#pragma once
// A program the test runs as a stand-in for a user's process (a copy of sleep
// named like a game, say): started, waited for until it runs the program, and
// killed and reaped when the object goes, even if it ignores SIGTERM.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::platform::testing {

class ProgramProcess {
 public:
  // program is an absolute path; ignore_sigterm makes the process immune to
  // polite requests to end.
  ProgramProcess(const std::string& program, const std::vector<std::string>& args,
                 bool ignore_sigterm = false);
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  // The process has ended (it stays a zombie of ours until the object goes).
  bool Ended() const;

 private:
  pid_t pid_ = -1;
};

}  // namespace tarvo::platform::testing
