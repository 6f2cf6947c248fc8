// Stands in for the redirector: run as "<program> --profile <path> --verbose
// <n>", it behaves by the first of these names found in the profile:
//   bad.exe     prints a line and exits 1 at once
//   quick.exe   prints the four readiness lines and exits 0
//   three.exe   prints three of them and runs on
//   dies.exe    prints all four and exits 1 a moment later
//   linger.exe  prints all four, leaves a process holding its output for 2 s
//               and runs on
// anything else prints all four and runs on.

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
    Markers(true);
    return 0;
  }
  if (has("three.exe")) {
    Markers(false);
    RunOn();
  }
  Markers(true);
  if (has("dies.exe")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 1;
  }
  if (has("linger.exe") && fork() == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    _exit(0);
  }
  RunOn();
}
