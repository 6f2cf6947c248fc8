#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sys_error.h"

namespace tarvo::platform {
namespace {

ExitStatus Decode(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) {
    s.exited = true;
    s.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    s.signal = WTERMSIG(wstatus);
  }
  return s;
}

}  // namespace

ChildProcess::~ChildProcess() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ChildOptions& options) {
  if (options.path.empty()) return Error::New("empty executable path");
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls run.
  std::vector<std::string> argv_store;
  argv_store.push_back(options.path);
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return SysError("pipe", errno);
  int report[2];  // carries the child's errno when exec fails
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return SysError("pipe", err);
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) {
    int err = errno;
    for (int fd : {out[0], out[1], report[0], report[1]}) ::close(fd);
    return SysError("open /dev/null", err);
  }
  pid_t parent = ::getpid();
  const char* dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    for (int fd : {out[0], out[1], report[0], report[1], devnull}) ::close(fd);
    return SysError("fork", err);
  }
  if (pid == 0) {
    int err = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
      _exit(127);  // the parent is already gone
    }
    if (::dup2(devnull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) {
      err = errno;
    } else if (dir != nullptr && ::chdir(dir) != 0) {
      err = errno;
    } else {
      ::execv(argv[0], argv.data());
      err = errno;
    }
    ssize_t ignored = ::write(report[1], &err, sizeof(err));
    (void)ignored;
    _exit(127);
  }
  ::close(out[1]);
  ::close(report[1]);
  ::close(devnull);
  int child_err = 0;
  ssize_t r;
  do {
    r = ::read(report[0], &child_err, sizeof(child_err));
  } while (r < 0 && errno == EINTR);
  ::close(report[0]);
  if (r == static_cast<ssize_t>(sizeof(child_err))) {
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    ::close(out[0]);
    return SysError("start " + options.path, child_err);
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out[0]));
}

Result<size_t> ChildProcess::ReadOutput(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(out_fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return SysError("read child output", errno);
  }
}

Error ChildProcess::Kill() {
  std::lock_guard<std::mutex> lock(mu_);
  if (status_) return {};
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return SysError("kill", errno);
  return {};
}

// Reaps the child if it has ended. Caller holds mu_.
Result<bool> ChildProcess::ReapLocked() {
  if (status_) return true;
  int ws = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &ws, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return SysError("wait", errno);
  if (r == 0) return false;
  status_ = Decode(ws);
  return true;
}

Result<ExitStatus> ChildProcess::Wait() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_) return *status_;
  }
  // Block without reaping, so Kill on another thread never signals a reused pid.
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    if (errno == ECHILD) break;  // reaped by another caller meanwhile
    return SysError("wait", errno);
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto done = ReapLocked();
  if (!done) return done.error();
  if (!*done) return Error::New("wait: child has not ended");
  return *status_;
}

Result<std::optional<ExitStatus>> ChildProcess::Poll() {
  std::lock_guard<std::mutex> lock(mu_);
  auto done = ReapLocked();
  if (!done) return done.error();
  if (!*done) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(*status_);
}

}  // namespace tarvo::platform
