/*
 * Starts a program with fork and exec, hands its output to the caller through a pipe, and tracks
 * the child until it is reaped. Start returns once exec has succeeded or failed, so a bad path
 * comes back as an error there, not as an early exit. Afterwards Poll, WaitFor and Wait all end in
 * ReapLocked, which stores the decoded result in status_. The mutex mu_ covers both reaping and
 * signalling, and that keeps a signal from reaching a pid the kernel has already given to another
 * process.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "base/sys_error.h"

namespace tarvo::platform {
namespace {

// Exit code 3 gives exited with code 3; death by SIGKILL gives signal 9 and leaves exited at its
// default.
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
    // A child that gained privileges (a set-user-ID launcher) cannot be killed
    // by us; waiting for it would hang the caller, so it is only reaped when it
    // has already ended.
    bool killed = ::kill(pid_, SIGKILL) == 0 || errno == ESRCH;
    int ws = 0;
    while (::waitpid(pid_, &ws, killed ? 0 : WNOHANG) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (pid_fd_ >= 0) ::close(pid_fd_);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ChildOptions& options) {
  if (options.path.empty()) return Error::New("empty executable path");
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls run.
  std::vector<std::string> argv_store;
  // The path doubles as argv[0]. The vector must be complete before the loop below takes pointers
  // into its strings, since a later insertion could move them.
  argv_store.push_back(options.path);
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return SysError("pipe", errno);
  int report[2];  // carries the child's errno when exec fails
  if (::pipe2(report, O_CLOEXEC) != 0) {
    // Save errno first: the close calls may overwrite it.
    int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return SysError("pipe", err);
  }
  // Standard input reads from this descriptor in every case. With discard_output it also serves as
  // standard output and error, so it must be writable too.
  int devnull = ::open("/dev/null", (options.discard_output ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (devnull < 0) {
    int err = errno;
    for (int fd : {out[0], out[1], report[0], report[1]}) ::close(fd);
    return SysError("open /dev/null", err);
  }
  int file = -1;
  if (!options.output_file.empty()) {
    file = ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (file < 0) {
      int err = errno;
      for (int fd : {out[0], out[1], report[0], report[1], devnull}) ::close(fd);
      return SysError("open " + options.output_file, err);
    }
  }
  // Taken before fork so the child can compare it with getppid. If the parent dies before prctl
  // takes effect, no death signal would come, and the changed parent pid reveals that.
  pid_t parent = ::getpid();
  const char* dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    for (int fd : {out[0], out[1], report[0], report[1], devnull}) ::close(fd);
    if (file >= 0) ::close(file);
    return SysError("fork", err);
  }
  if (pid == 0) {
    int err = 0;
    if (::prctl(PR_SET_PDEATHSIG, options.parent_death_signal) != 0 || ::getppid() != parent) {
      _exit(127);  // the parent is already gone
    }
    // An output file wins over discard_output. In both cases the pipe's write end is not passed
    // on, so ReadOutput reports the end of output.
    int out_fd = file >= 0 ? file : options.discard_output ? devnull : out[1];
    if (::dup2(devnull, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0) {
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
  if (file >= 0) ::close(file);
  int child_err = 0;
  ssize_t r;
  // A successful exec closes the child's report end through O_CLOEXEC, so the read returns 0. A
  // whole int means a setup step or exec failed. The parent must have closed its own write end by
  // now, or this read would never see the end.
  do {
    r = ::read(report[0], &child_err, sizeof(child_err));
  } while (r < 0 && errno == EINTR);
  ::close(report[0]);
  if (r == static_cast<ssize_t>(sizeof(child_err))) {
    // The failed child exits right after its report; reap it here, as no ChildProcess will own it.
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    ::close(out[0]);
    return SysError("start " + options.path, child_err);
  }
  // Our unreaped child: its pid cannot be reused before we wait for it.
  int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Without a pid_fd, WaitFor falls back to short sleeps.
  if (pid_fd >= 0) ::fcntl(pid_fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out[0], pid_fd));
}

// Returns 0 at the end of output, which comes when the last holder of the write end closes it; a
// grandchild that inherited it can delay that.
Result<size_t> ChildProcess::ReadOutput(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(out_fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return SysError("read child output", errno);
  }
}

Error ChildProcess::Kill() { return Signal(SIGKILL); }

Error ChildProcess::Terminate() { return Signal(SIGTERM); }

// While status_ is empty the child is unreaped, and reaping needs mu_, so pid_ still names our
// child here. A child that has already ended counts as success.
Error ChildProcess::Signal(int signal) {
  std::lock_guard<std::mutex> lock(mu_);
  if (status_) return {};
  if (::kill(pid_, signal) != 0 && errno != ESRCH) return SysError("kill", errno);
  return {};
}

// Reaps the child if it has ended. Caller holds mu_.
Result<bool> ChildProcess::ReapLocked() {
  // waitpid yields a status just once, so later callers get the stored one.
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
  // A caller that reaped the child meanwhile set status_ under the same lock, so ReapLocked finds
  // it there even after ECHILD.
  std::lock_guard<std::mutex> lock(mu_);
  auto done = ReapLocked();
  if (!done) return done.error();
  if (!*done) return Error::New("wait: child has not ended");
  return *status_;
}

// Gives an empty optional on timeout. The child is checked before the clock, so a zero or negative
// timeout still polls once.
Result<std::optional<ExitStatus>> ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto done = Poll();
    if (!done || *done) return done;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return done;
    if (pid_fd_ < 0) {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
      continue;
    }
    pollfd pfd{pid_fd_, POLLIN, 0};
    // The pid_fd turns readable when the child ends, and the next round reaps it. A wait longer
    // than an int of milliseconds is cut short here and resumed by the loop.
    int rc = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (rc < 0 && errno != EINTR) return SysError("wait", errno);
  }
}

Result<std::optional<ExitStatus>> ChildProcess::Poll() {
  std::lock_guard<std::mutex> lock(mu_);
  auto done = ReapLocked();
  if (!done) return done.error();
  // An empty optional means still running, as opposed to an error.
  if (!*done) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(*status_);
}

}  // namespace tarvo::platform
