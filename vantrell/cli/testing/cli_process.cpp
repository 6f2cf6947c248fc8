/*
 * Starts a program as a child on three pipes and gathers its output on background threads, so a
 * test can watch it, signal it and collect its exit code. The reader threads append to strings
 * guarded by mu_, which WaitForOutput, Out and Err read under the same lock. Wait reaps the child
 * and then joins the readers, so output fetched after a normal exit is complete. Once reaped_ is
 * set the pid is not signalled again, as the system may reuse it.
 */
#include "vantrell/cli/testing/cli_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace vantrell::cli::testing {

// Wrappers go in front of the program, with the namespace first, so it is entered before setpriv
// gives up the privileges that needs.
CliProcess::CliProcess(const CliRun& run) {
  std::vector<std::string> argv;
  if (!run.netns.empty()) argv = {"/usr/bin/ip", "netns", "exec", run.netns};
  if (run.unprivileged) {
    for (const char* a : {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          "--inh-caps=-all", "--"})
      argv.push_back(a);
  }
  argv.insert(argv.end(), run.argv.begin(), run.argv.end());
  int in[2], out[2], err[2];
  // Close-on-exec drops the original pipe ends in the child, while the dup2 copies on 0 to 2
  // survive. If a pipe fails, pid_ stays -1 and Wait returns -1.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (const auto& [k, v] : run.env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!run.input.empty()) (void)!::write(in[1], run.input.data(), run.input.size());
  ::close(in[1]);
  if (run.hold_output) {
    held_out_ = out[0];
  } else {
    out_reader_ = Reader(out[0], &out_, &out_done_);
  }
  err_reader_ = Reader(err[0], &err_, &err_done_);
}

// The kill comes before the joins: a reader ends only when its pipe closes, which a living child
// would prevent.
CliProcess::~CliProcess() {
  if (held_out_ >= 0) ::close(held_out_);
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

// The text is looked for before the end flag, so a match in the last output still counts. The lock
// is released while sleeping so the reader can append.
bool CliProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    {
      std::lock_guard lock(mu_);
      if (out_.find(text) != std::string::npos) return true;
      if (out_done_) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Keeps what the stream brings and notes its end.
std::thread CliProcess::Reader(int fd, std::string* into, bool* done) {
  return std::thread([this, fd, into, done] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mu_);
      into->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    *done = true;
  });
}

void CliProcess::ReleaseOutput() {
  if (held_out_ < 0) return;
  out_reader_ = Reader(held_out_, &out_, &out_done_);
  held_out_ = -1;
}

void CliProcess::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Polls so that the time-out can be kept. A child ended by SIGKILL (9) gives 137. Calling it again
// returns the stored status.
int CliProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  for (auto end = std::chrono::steady_clock::now() + timeout; !reaped_;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return status_;
}

std::string CliProcess::Out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string CliProcess::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

CliResult RunToEnd(const CliRun& run, std::chrono::milliseconds timeout) {
  CliProcess p(run);
  CliResult r;
  r.code = p.Wait(timeout);
  r.out = p.Out();
  r.err = p.Err();
  return r;
}

}  // namespace vantrell::cli::testing
