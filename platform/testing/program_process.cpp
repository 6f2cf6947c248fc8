#include "platform/testing/program_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace tarvo::platform::testing {

ProgramProcess::ProgramProcess(const std::string& program, const std::vector<std::string>& args,
                               bool ignore_sigterm) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // An ignored signal stays ignored across exec.
    if (ignore_sigterm) signal(SIGTERM, SIG_IGN);
    execv(raw[0], raw.data());
    _exit(127);
  }
  // Until the exec is done the process still runs the test's own program.
  std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
  std::error_code ec;
  std::filesystem::path want = std::filesystem::canonical(program, ec);
  for (int i = 0; i < 5000 && pid_ > 0; ++i) {
    if (std::filesystem::read_symlink(exe, ec) == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

ProgramProcess::~ProgramProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool ProgramProcess::Ended() const {
  siginfo_t info{};
  // Looks without reaping, so the id stays ours until the destructor.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

}  // namespace tarvo::platform::testing
