// The console program's two costs for the agent:
//   launch: from the start of Vantrell_CLI to its readiness lines, with a
//     SOCKS5 peer (danted, which grants UDP) on loopback, in a network namespace of its own,
//     beside a shell that prints the four lines at once (the launch floor);
//   callback: one line queued by the library's log callback, with the writer
//     draining to a pipe that is read, and with the output blocked, beside a
//     callback that writes to the console itself.
// Run as root:
//   build/release/bench/vantrell_cli_bench [--runs=30] [--lines=200000]

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vantrell/cli/console.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double median = 0, p90 = 0;
  size_t count = 0;
};

Figures Summarise(std::vector<double> v) {
  Figures f;
  f.count = v.size();
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  f.median = v[v.size() / 2];
  f.p90 = v[std::min(v.size() - 1, v.size() * 9 / 10)];
  return f;
}

// ---- launch ---------------------------------------------------------------

constexpr const char* kMarkers[] = {"Local proxy listening on port ", "UDP ASSOCIATE established with SOCKS5 proxy ",
                                    "UDP relay listening on port ", "Vantrell started"};

// The floor: a shell that prints the four lines and waits to be stopped.
constexpr const char* kFloorScript =
    "printf '[LOG]  Local proxy listening on port 34010\\n[LOG]  UDP ASSOCIATE established with SOCKS5 proxy "
    "127.0.0.1:1080\\n[LOG]  UDP relay listening on port 34011\\n[LOG]  Vantrell started\\n'; exec sleep 5";

struct Launch {
  double started_ms = -1;  // "Vantrell started"
  double ready_ms = -1;    // all four lines
};

// Starts the program, reads its output until all four lines came or 3 s
// passed, then interrupts it and waits for its end.
Launch LaunchOnce(const std::vector<std::string>& argv) {
  Launch r;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  auto deadline = t0 + std::chrono::seconds(3);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  while (Clock::now() < deadline) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (r.started_ms < 0 && text.find(kMarkers[3]) != std::string::npos) r.started_ms = ms;
      bool all = true;
      for (const char* m : kMarkers) all = all && text.find(m) != std::string::npos;
      if (all) {
        r.ready_ms = ms;
        break;
      }
      continue;
    }
    if (n == 0) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(pid, SIGINT);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(out[0]);
  return r;
}

void PrintLaunch(const char* name, const std::vector<Launch>& runs) {
  std::vector<double> started, ready;
  for (const auto& r : runs) {
    if (r.started_ms >= 0) started.push_back(r.started_ms);
    if (r.ready_ms >= 0) ready.push_back(r.ready_ms);
  }
  Figures s = Summarise(started), a = Summarise(ready);
  std::printf("%-34s %2zu/%zu started  median %7.2f ms  p90 %7.2f ms | %2zu/%zu ready  median %7.2f ms  p90 %7.2f ms\n",
              name, s.count, runs.size(), s.median, s.p90, a.count, runs.size(), a.median, a.p90);
}

bool RunLaunchBench(int runs) {
  const std::string ns = "vclibench" + std::to_string(getpid());
  if (std::system(("ip netns add " + ns).c_str()) != 0) {
    std::fprintf(stderr, "launch: cannot make a network namespace (root needed)\n");
    return false;
  }
  int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool joined = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
  std::system("ip link set lo up");
  pid_t socks = -1;
  std::string dir = "/tmp/" + ns;
  if (joined) {
    std::system(("mkdir -p " + dir).c_str());
    std::ofstream(dir + "/danted.conf") << "logoutput: stderr\ninternal: 127.0.0.1 port = 1080\nexternal: 127.0.0.1\n"
                                           "clientmethod: none\nsocksmethod: none\nuser.privileged: root\n"
                                           "user.unprivileged: nobody\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                           "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate "
                                           "udpreply }\n";
    socks = fork();
    if (socks == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      // danted, since it grants the UDP ASSOCIATE whose line is one of the four.
      execlp("danted", "danted", "-f", (dir + "/danted.conf").c_str(), "-p", (dir + "/danted.pid").c_str(),
             nullptr);
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(dir + "/bench.vtprofile")
        << R"({"Version": "1.0", "IsTrafficLoggingEnabled": false, "ProxyConfigs": [{"Id": 1, "Type": "socks5",
 "Host": "127.0.0.1", "Port": "1080", "Username": "", "Password": ""}], "ProxyRules": [{"ProcessName": "game.exe",
 "TargetHosts": "*", "TargetPorts": "*", "Protocol": "BOTH", "Action": "PROXY", "IsEnabled": true,
 "LocalhostViaProxy": false, "ProxyConfigId": 1}]})";
    std::vector<Launch> floor, cli;
    for (int i = 0; i < runs; ++i) {
      floor.push_back(LaunchOnce({"/bin/sh", "-c", kFloorScript}));
      cli.push_back(LaunchOnce({VANTRELL_CLI_PATH, "--profile", dir + "/bench.vtprofile", "--verbose", "1"}));
    }
    std::printf("launch to readiness, %d runs each (target: the four lines under 150 ms at the median)\n", runs);
    PrintLaunch("sh printing the lines (floor)", floor);
    PrintLaunch("Vantrell_CLI + libVantrellCore", cli);
  }
  if (socks > 0) {
    kill(socks, SIGTERM);
    waitpid(socks, nullptr, 0);
  }
  std::system(("rm -rf " + dir).c_str());
  std::system(("ip netns del " + ns).c_str());
  return joined;
}

// ---- callback ---------------------------------------------------------------

vantrell::cli::OutputRing* g_ring = nullptr;
FILE* g_direct = nullptr;

void RingCallback(const char* line) { g_ring->OnLogLine(line); }
void DirectCallback(const char* line) {
  std::fprintf(g_direct, "[LOG]  %s\n", line);
  std::fflush(g_direct);
}

// Times `lines` calls of `callback`, one at a time, from one library thread.
Figures TimeCallbacks(void (*callback)(const char*), int lines) {
  std::vector<double> ns;
  ns.reserve(static_cast<size_t>(lines));
  const char* line = "Connection game.exe (4242) 10.0.0.1:27015 -> PROXY 1 via 127.0.0.1:2080";
  for (int i = 0; i < lines; ++i) {
    auto t0 = Clock::now();
    callback(line);
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    // A library thread reports a line now and then, not in a tight loop.
    if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return Summarise(ns);
}

struct Sink {
  int fds[2];
  FILE* out;
  std::thread reader;
  explicit Sink(bool read) {
    pipe2(fds, O_CLOEXEC);
    out = fdopen(fds[1], "w");
    if (read) {
      reader = std::thread([fd = fds[0]] {
        char buf[65536];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
      });
    } else {
      // Fill the pipe: every later write blocks.
      int flags = fcntl(fds[1], F_GETFL);
      fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
      char junk[4096] = {};
      while (write(fds[1], junk, sizeof junk) > 0) {
      }
      fcntl(fds[1], F_SETFL, flags);
    }
  }
};

void RunCallbackBench(int lines) {
  std::printf("\ncallback cost, %d lines one at a time (target: median under 3 us, no slower when blocked)\n", lines);
  {
    Sink sink(true);
    vantrell::cli::OutputRing ring(sink.out);
    ring.set_verbosity(1);
    ring.StartWriter();
    g_ring = &ring;
    Figures f = TimeCallbacks(RingCallback, lines);
    std::printf("%-40s median %7.0f ns  p90 %7.0f ns\n", "ring, writer draining", f.median, f.p90);
    ring.StopWriter();
    fclose(sink.out);
    sink.reader.join();
    close(sink.fds[0]);
  }
  {
    Sink sink(true);
    g_direct = sink.out;
    Figures f = TimeCallbacks(DirectCallback, lines);
    std::printf("%-40s median %7.0f ns  p90 %7.0f ns\n", "direct write, console read", f.median, f.p90);
    fclose(sink.out);
    sink.reader.join();
    close(sink.fds[0]);
  }
  {
    Sink sink(false);
    auto* ring = new vantrell::cli::OutputRing(sink.out);  // its writer stays blocked
    ring->set_verbosity(1);
    ring->StartWriter();
    g_ring = ring;
    Figures f = TimeCallbacks(RingCallback, lines);
    std::printf("%-40s median %7.0f ns  p90 %7.0f ns\n", "ring, output blocked", f.median, f.p90);
    std::printf("%-40s %s\n", "direct write, output blocked", "blocks the library thread for good");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30, lines = 200'000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::atoi(argv[i] + 7);
    if (std::strncmp(argv[i], "--lines=", 8) == 0) lines = std::atoi(argv[i] + 8);
  }
  signal(SIGPIPE, SIG_IGN);
  RunCallbackBench(lines);
  std::printf("\n");
  RunLaunchBench(runs);
  std::fflush(stdout);
  _exit(0);  // the blocked writer never ends
}
