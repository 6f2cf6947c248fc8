// Stands in for the redirector: run as "<program> --profile <path> --verbose
// <n>", it behaves by the first of these names found in the profile:
//   bad.exe     prints a line and exits 1 at once
//   quick.exe   exits 0, its four readiness lines printed by a process of
//               its own only once it has ended
//   three.exe   prints three of them and runs on
//   dies.exe    prints all four and exits 1 a moment later
//   linger.exe  prints all four, leaves a process holding its output for 2 s
//               and runs on
// anything else prints all four and runs on.

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

void Markers(bool all) {
  std::printf("Local proxy listening on port 34010\n");
  std::printf("UDP relay listening on port 34011\n");
  std::printf("UDP ASSOCIATE established with SOCKS5 proxy 127.0.0.1:2080\n");
  if (all) std::printf("Vantrell started\n");
  std::fflush(stdout);
}

[[noreturn]] void RunOn() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(30));
}

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  std::printf("args: %s\n", args.c_str());
  std::fflush(stdout);
  if (argc < 3) return 2;
  std::ifstream in(argv[2]);
  std::stringstream profile;
  profile << in.rdbuf();
  const std::string text = profile.str();
  auto has = [&text](const char* name) { return text.find(name) != std::string::npos; };
  if (has("bad.exe")) {
    std::printf("cannot start\n");
    return 1;
  }
  if (has("quick.exe")) {
    // The lines come strictly after the end, so a watcher cannot see them
    // while this process still runs, however the two are scheduled. A
    // process descriptor turns readable only once the process is gone
    // (its files close earlier, while it still counts as running).
    const pid_t self = getpid();
    const pid_t helper = fork();
    if (helper < 0) return 2;
    if (helper == 0) {
      int pidfd = static_cast<int>(syscall(SYS_pidfd_open, self, 0));
      if (pidfd >= 0) {  // else it is gone already
        pollfd p{pidfd, POLLIN, 0};
        while (poll(&p, 1, -1) < 0) {
        }
      }
      Markers(true);
      _exit(0);
    }
    return 0;
  }
  if (has("three.exe")) {
    Markers(false);
    RunOn();
  }
  // The lingering process exists before the lines are out: a watcher that
  // stops this one as soon as it is ready finds its output still held.
  if (has("linger.exe") && fork() == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    _exit(0);
  }
  Markers(true);
  if (has("dies.exe")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 1;
  }
  RunOn();
}
