#pragma once
// Test helper: the console program run as a child with its standard output and
// error read apart, extra environment, optionally as an unprivileged user.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrell::cli::testing {

struct CliRun {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::map<std::string, std::string> env;
  std::string input;          // written to its standard input, which then closes
  bool unprivileged = false;  // run as nobody through setpriv
  std::string netns;          // run inside this namespace through ip netns exec
  bool hold_output = false;   // read standard output only after ReleaseOutput
};

class CliProcess {
 public:
  explicit CliProcess(const CliRun& run);
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until standard output holds `text`; false at the time-out or when
  // the output ended first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  void Signal(int sig);
  // Starts reading standard output of a run that held it.
  void ReleaseOutput();
  // The exit code (128 + signal), or -1 at the time-out (the child is then killed).
  int Wait(std::chrono::milliseconds timeout);
  std::string Out();
  std::string Err();

 private:
  std::thread Reader(int fd, std::string* into, bool* done);
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::mutex mu_;
  std::string out_, err_;
  bool out_done_ = false, err_done_ = false;
  std::thread out_reader_, err_reader_;
  int held_out_ = -1;
};

struct CliResult {
  int code = -1;
  std::string out, err;
};
CliResult RunToEnd(const CliRun& run, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vantrell::cli::testing
