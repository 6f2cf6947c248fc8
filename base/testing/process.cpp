/*
 * Starts programs with posix_spawn, runs shell commands and finds children through /proc. The
 * constructor keeps the pid, or -1 when the start failed, and sends the program's output to a log
 * that WaitForLine rereads in full on each round. Both waits go through WaitUntil, which also
 * calls Poll. Poll reaps the process once and keeps its status, so the destructor knows not to
 * wait for it again.
 */
#include "base/testing/process.h"

#include "base/testing/sockets.h"
#include "base/testing/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvo::testing {

PeerProcess::PeerProcess(std::vector<std::string> argv, const std::filesystem::path& log) : log_(log) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Descriptor 2 copies 1 after the open, so both share one file offset and neither stream
  // overwrites the other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own group, so that stopping it also stops what it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
}

PeerProcess::~PeerProcess() {
  if (pid_ <= 0) return;
  // The negative pid addresses the group, so children that outlived an already reaped leader get
  // the signal too.
  kill(-pid_, SIGTERM);
  if (!exited_) waitpid(pid_, nullptr, 0);
}

int PeerProcess::Poll() {
  // A failed start also gives -1 here, which is why WaitUntil tests pid_ as well.
  if (exited_ || pid_ <= 0) return status_;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  }
  return exited_ ? status_ : -1;
}

bool PeerProcess::WaitForLine(const std::string& prefix, std::chrono::milliseconds limit) {
  auto has_line = [&] {
    const std::string out = ReadFile(log_);
    for (size_t at = 0; at < out.size(); at = out.find('\n', at) + 1) {
      if (out.compare(at, prefix.size(), prefix) == 0) return true;
      // At an unfinished last line, npos + 1 would wrap to 0 and the scan would start over.
      if (out.find('\n', at) == std::string::npos) break;
    }
    return false;
  };
  return WaitUntil(has_line, limit);
}

bool PeerProcess::WaitListening(uint16_t port, std::chrono::milliseconds limit) {
  return WaitUntil([port] { return Listening(port); }, limit);
}

bool PeerProcess::WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    // What it did before it ended (a line in the log) counts still.
    if (Poll() != -1 || pid_ <= 0) return ready();
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(20'000);
  }
}

std::pair<int, std::string> Run(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  int status = pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The kernel cuts the name in status to 15 bytes, as it stores it.
ChildProcess ChildNamed(const std::string& name) {
  // The closing newline keeps parent 12 from matching 123.
  const std::string own = "\nPPid:\t" + std::to_string(::getpid()) + "\n";
  const std::string wanted = "Name:\t" + name.substr(0, 15) + "\n";
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string status = ReadFile(it->path() / "status");
    if (status.rfind(wanted, 0) != 0 || status.find(own) == std::string::npos) continue;
    ChildProcess child;
    child.pid = static_cast<pid_t>(std::stol(it->path().filename().string()));
    const auto uid = status.find("\nUid:\t");
    // The 6 skips "\nUid:\t"; stol then stops at the tab after the first number, the real user id.
    if (uid != std::string::npos) child.uid = std::stol(status.substr(uid + 6));
    return child;
  }
  return {};
}

}  // namespace tarvo::testing
