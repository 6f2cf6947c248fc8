#pragma once
// Measurements taken in a child process (another program than the benchmark's
// host, so that a library the host loads treats it as any other), handed back
// through a pipe, and their percentiles.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

// A child process measuring while this one goes on.
struct Child {
  pid_t pid = -1;
  int fd = -1;
};

// Starts fn in a child process; Collect waits for the figures it measured.
template <typename Fn>
Child StartChild(Fn fn) {
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(p[0]);
    std::vector<double> out = fn();
    size_t n = out.size();
    [[maybe_unused]] ssize_t w = write(p[1], &n, sizeof(n));
    w = write(p[1], out.data(), n * sizeof(double));
    _exit(0);
  }
  close(p[1]);
  return {pid, p[0]};
}

inline std::vector<double> Collect(const Child& child) {
  std::vector<double> out;
  if (child.fd < 0) return out;
  size_t n = 0;
  if (read(child.fd, &n, sizeof(n)) == sizeof(n)) {
    out.resize(n);
    size_t got = 0;
    while (got < n * sizeof(double)) {
      ssize_t r = read(child.fd, reinterpret_cast<char*>(out.data()) + got, n * sizeof(double) - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
  }
  close(child.fd);
  waitpid(child.pid, nullptr, 0);
  return out;
}

// Runs fn in a child process and returns the figures it measured.
template <typename Fn>
std::vector<double> InChild(Fn fn) {
  return Collect(StartChild(fn));
}

// Writes `mib` MiB to a connected socket, ends the sending side and waits for
// the peer's close (everything arrived): the seconds it took, or -1.
inline double SendBulk(int fd, int mib) {
  std::vector<char> chunk(1 << 20, 'x');
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < mib; ++i) {
    size_t off = 0;
    while (off < chunk.size()) {
      ssize_t n = write(fd, chunk.data() + off, chunk.size() - off);
      if (n <= 0) return -1;
      off += static_cast<size_t>(n);
    }
  }
  shutdown(fd, SHUT_WR);
  char b;
  [[maybe_unused]] ssize_t rd = read(fd, &b, 1);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * (v.size() - 1))];
}

}  // namespace bench
