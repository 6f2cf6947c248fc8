// The runner's PC queries side by side with the system's tools, in one run:
//   processes  "listRunningGameProcesses" with 99 catalogue names plus 20,
//              while 500 processes of the bench's own run (10 of them under
//              catalogue names), against `ps -e -o pid=,comm=,args=`, which
//              reads the same process table: CPU per call and wall time
//   icon       the PNG of a 200 MB executable's icon (path checks, the
//              resource read, scaling and encoding), against
//              `wrestool -x -t 14` followed by `icotool -x` on the same file
// CPU is the process's own for our calls and the children's for the tools.
//
// Usage: runner_bench [--calls=200] [--icon-mib=200]

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "desktop/runner/game_icon.h"
#include "desktop/runner/game_processes.h"
#include "platform/testing/pe_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double cpu_ms = 0;   // per call
  double wall_ms = 0;  // per call
};

// Runs fn calls times; CPU from `who` (this process or its reaped children).
Figures Measure(int calls, int who, const std::function<void()>& fn) {
  fn();  // warm caches
  double cpu0 = CpuSeconds(who);
  auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) fn();
  double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return {(CpuSeconds(who) - cpu0) * 1000.0 / calls, wall / calls};
}

int RunQuiet(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* null = std::fopen("/dev/null", "w");
    if (null) dup2(fileno(null), 1), dup2(fileno(null), 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Row(const char* name, const Figures& f) {
  std::printf("  %-34s %9.3f %9.3f\n", name, f.cpu_ms, f.wall_ms);
}

void ProcessBench(const fs::path& dir, int calls) {
  std::vector<std::string> catalogue;
  for (int i = 0; i < 99; ++i) catalogue.push_back("game" + std::to_string(i) + ".exe");
  for (int i = 0; i < 20; ++i) catalogue.push_back("extra" + std::to_string(i) + ".exe");
  // Ten running games, the rest filler: 500 processes of our own.
  std::vector<pid_t> children;
  for (int i = 0; i < 500; ++i) {
    std::string name = i < 10 ? "game" + std::to_string(i * 7) + ".exe" : "filler" + std::to_string(i);
    fs::path program = dir / name;
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    pid_t pid = fork();
    if (pid == 0) {
      execl(program.c_str(), program.c_str(), "600", nullptr);
      _exit(127);
    }
    children.push_back(pid);
  }
  usleep(300'000);
  tarvo::channel::List wanted;
  for (const auto& n : catalogue) wanted.emplace_back(n);
  size_t found = 0;
  Figures ours = Measure(calls, RUSAGE_SELF, [&] {
    auto r = tarvo::runner::ListRunningGameProcesses(wanted);
    found = r.ok() ? r->size() : 0;
  });
  Figures ps = Measure(calls, RUSAGE_CHILDREN, [] { RunQuiet({"ps", "-e", "-o", "pid=,comm=,args="}); });
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  std::printf("processes: 119 wanted names, %zu matches found, %d calls  (ms per call: CPU, wall)\n", found,
              calls);
  Row("listRunningGameProcesses", ours);
  Row("ps -e -o pid=,comm=,args=", ps);
}

void IconBench(const fs::path& dir, int calls, uint64_t mib) {
  using tarvo::platform::testing::BuildPe;
  using tarvo::platform::testing::MakeIconBitmap;
  auto colour = [](int x, int y) { return 0xff000000u | static_cast<uint32_t>(x * 977 + y * 131); };
  std::vector<tarvo::platform::testing::PeIconEntry> icons;
  for (int side : {16, 32, 48, 64, 128, 256})
    icons.push_back({side, 32, MakeIconBitmap(side, side, 32, colour)});
  tarvo::platform::testing::PeLayout layout;
  layout.filler_bytes = mib << 20;
  fs::create_directories(dir / "prefix" / "dosdevices");
  fs::create_directories(dir / "c");
  fs::create_symlink(dir / "c", dir / "prefix" / "dosdevices" / "c:");
  setenv("WINEPREFIX", (dir / "prefix").c_str(), 1);
  fs::path exe = dir / "c" / "Big.exe";
  {
    std::ofstream out(exe, std::ios::binary);
    std::string pe = BuildPe(icons, layout);
    out.write(pe.data(), static_cast<std::streamsize>(pe.size()));
  }
  size_t png_bytes = 0;
  Figures ours =
      Measure(calls, RUSAGE_SELF, [&] { png_bytes = tarvo::runner::ReadGameIconPng("C:\\Big.exe").size(); });
  std::string ico = (dir / "group.ico").string();
  std::string out_dir = (dir / "out").string();
  fs::create_directories(out_dir);
  bool tools = true;
  Figures theirs = Measure(calls, RUSAGE_CHILDREN, [&] {
    tools = RunQuiet({"wrestool", "-x", "-t", "14", "-o", ico, exe.string()}) == 0 &&
            RunQuiet({"icotool", "-x", "-w", "64", "-o", out_dir, ico}) == 0 && tools;
  });
  std::printf(
      "icon: %llu MiB executable (%ju bytes), 64 px PNG of %zu bytes, %d calls  (ms per call: CPU, wall)\n",
      static_cast<unsigned long long>(mib), static_cast<uintmax_t>(fs::file_size(exe)), png_bytes, calls);
  Row("readGameIcon (read, scale, encode)", ours);
  if (tools) {
    Row("wrestool -x -t 14 + icotool -x", theirs);
  } else {
    std::printf("  wrestool/icotool failed or missing (icoutils)\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 200;
  uint64_t mib = 200;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--calls=", 0) == 0) calls = std::max(1, std::atoi(a.c_str() + 8));
    if (a.rfind("--icon-mib=", 0) == 0) mib = std::strtoull(a.c_str() + 11, nullptr, 10);
  }
  fs::path dir = fs::temp_directory_path() / ("runner_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  ProcessBench(dir, calls);
  IconBench(dir, std::max(1, calls / 4), mib);
  fs::remove_all(dir);
  return 0;
}
