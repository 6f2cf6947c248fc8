#include "vantrell/cli/program.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/system.h"
#include "vantrell/cli/binding.h"
#include "vantrell/cli/console.h"
#include "vantrell/cli/options.h"
#include "vantrell/cli/profile.h"
#include "vantrell/cli/update.h"

namespace vantrell::cli {

namespace {

// The ring outlives everything: a writer stuck on a blocked console is left
// running when the program ends.
OutputRing* g_ring = nullptr;

void LogThunk(const char* line) { g_ring->OnLogLine(line); }
void ConnectionThunk(const char* process, uint32_t pid, const char* destination, uint16_t port,
                     const char* route) {
  g_ring->OnConnection(process, pid, destination, port, route);
}

const char* ProtocolName(int protocol) { return protocol == 1 ? "UDP" : protocol == 2 ? "BOTH" : "TCP"; }
const char* ActionName(int action) { return action == 1 ? "DIRECT" : action == 2 ? "BLOCK" : "PROXY"; }
const char* OrStar(const std::string& text) { return text.empty() ? "*" : text.c_str(); }

// The stop requests a console sends (Ctrl+C, Ctrl+\, the terminal closing) and
// a polite kill. They are blocked in every thread and read from a signalfd by a
// thread of their own, so the library's stop never runs in a signal handler.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&set_, s);
  }
  // Before any thread is made, so every thread inherits the mask.
  void Block() { pthread_sigmask(SIG_BLOCK, &set_, nullptr); }

  // Runs `on_stop` once at the first request; later requests do nothing.
  bool Start(std::atomic<int>* running, std::function<void()> on_stop) {
    fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC);
    if (fd_ < 0) return false;
    thread_ = std::thread([this, running, on_stop = std::move(on_stop)] {
      for (;;) {
        signalfd_siginfo info{};
        ssize_t n = ::read(fd_, &info, sizeof info);
        if (n != static_cast<ssize_t>(sizeof info)) continue;
        if (running->exchange(0) == 1) {
          on_stop();
          return;
        }
      }
    });
    thread_.detach();
    return true;
  }

 private:
  sigset_t set_;
  int fd_ = -1;
  std::thread thread_;
};

int RunProfile(const Options& options) {
  if (!tarvo::platform::IsElevated()) {
    std::fprintf(stderr, "ERROR: Administrator privileges required.\n");
    std::fprintf(stderr, "Right-click the executable and select 'Run as administrator'.\n\n");
    return 1;
  }
  if (options.profile_path.empty()) {
    std::fprintf(stderr, "ERROR: No profile specified.\n");
    std::fprintf(stderr, "Usage: Vantrell_CLI.exe --profile <file.vtprofile>\n\n");
    return 1;
  }
  std::printf("Loading profile: %s\n", options.profile_path.c_str());
  std::fflush(stdout);
  Profile profile;
  if (!ReadProfile(options.profile_path, &profile)) return 1;
  std::printf("  Proxy configs : %d\n", static_cast<int>(profile.proxies.size()));
  std::printf("  Rules         : %d\n", static_cast<int>(profile.rules.size()));
  if (profile.rules.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR: Profile contains no rules.\n");
    return 1;
  }

  std::printf("\nLoading VantrellCore.dll...\n");
  std::fflush(stdout);
  // A console or reader that went away must not end the program before it
  // stopped the library (its capture rules would stay): writes then just fail.
  ::signal(SIGPIPE, SIG_IGN);
  StopSignals signals;
  signals.Block();
  CoreLibrary lib;
  if (!BindCoreLibrary(CoreLibraryPath(), &lib, stderr)) return 1;
  std::printf("  DLL loaded.\n");

  g_ring = new OutputRing(stdout);
  g_ring->set_verbosity(options.verbosity);
  if (options.verbosity != 0) g_ring->StartWriter();
  if (options.verbosity == 1 || options.verbosity == 3) lib.SetLogCallback(LogThunk);
  if (options.verbosity == 2 || options.verbosity == 3) lib.SetConnectionCallback(ConnectionThunk);
  lib.SetTrafficLoggingEnabled(profile.traffic_logging ? 1 : 0);

  // (the profile's "Id", the library's id) for each configuration added.
  std::vector<std::pair<int64_t, uint32_t>> ids;
  if (!profile.proxies.empty()) std::printf("\nProxy configurations:\n");
  int number = 0;
  for (const auto& p : profile.proxies) {
    ++number;
    uint32_t id = lib.AddProxyConfig(p.type, p.host.c_str(), p.port, p.username.c_str(), p.password.c_str(),
                                     p.send_domain ? 1 : 0);
    if (id == 0) {
      std::fflush(stdout);
      std::fprintf(stderr, "  [%d] ERROR: Failed to add %s %s:%d\n", number, p.type == 1 ? "SOCKS5" : "HTTP",
                   p.host.c_str(), p.port);
      lib.Stop();
      UnloadCoreLibrary(&lib);
      return 1;
    }
    std::printf("  [%d] %s  %s:%d  (id=%u)\n", number, p.type == 1 ? "SOCKS5" : "HTTP ", p.host.c_str(), p.port,
                id);
    ids.emplace_back(p.id, id);
  }

  std::printf("\nRules:\n");
  int added = 0, failed = 0;
  number = 0;
  for (const auto& r : profile.rules) {
    ++number;
    uint32_t config = 0;
    if (r.action == 0 && !ids.empty()) {
      config = ids.front().second;
      for (const auto& [profile_id, library_id] : ids) {
        if (profile_id == r.proxy_config_id) {
          config = library_id;
          break;
        }
      }
    }
    uint32_t id = lib.AddRule(OrStar(r.process), OrStar(r.hosts), OrStar(r.ports), OrStar(r.domains), r.protocol,
                              r.action, config, r.localhost_via_proxy ? 1 : 0);
    if (id == 0) {
      std::fflush(stdout);
      std::fprintf(stderr, "  [%d] WARNING: Failed to add rule (%s)\n", number, r.process.c_str());
      ++failed;
      continue;
    }
    if (!r.enabled) lib.DisableRule(id);
    std::printf("  [%d] %-28s %-22s %-14s %-20s %s  %s%s\n", number, OrStar(r.process), OrStar(r.hosts),
                OrStar(r.ports), OrStar(r.domains), ProtocolName(r.protocol), ActionName(r.action),
                r.enabled ? "" : "  [disabled]");
    ++added;
  }
  std::printf("  %d added, %d failed\n", added, failed);
  std::printf("\nStarting Vantrell...\n");
  std::fflush(stdout);

  if (lib.Start() == 0) {
    std::fprintf(stderr, "ERROR: Failed to start.\n");
    std::fprintf(stderr, "Ensure WinDivert64.sys is present in the same directory.\n");
    UnloadCoreLibrary(&lib);
    return 1;
  }

  std::atomic<int> running{0};
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  const bool writer = options.verbosity != 0;
  // While the writer runs it alone writes standard output: a console that
  // takes nothing then blocks it, never the stop.
  auto say = [writer](const char* text) {
    if (writer) {
      g_ring->Print(text);
    } else {
      std::fputs(text, stdout);
      std::fflush(stdout);
    }
  };
  auto on_stop = [&] {
    say("\nStopping Vantrell...\n");
    lib.Stop();
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  };
  running.store(1);
  if (!signals.Start(&running, on_stop)) {
    std::fprintf(stderr, "ERROR: Cannot watch for stop requests.\n");
    running.store(0);
    lib.Stop();
    UnloadCoreLibrary(&lib);
    return 1;
  }
  say("Vantrell is running. Press Ctrl+C to stop.\n\n");
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopped; });
  }
  if (writer && !g_ring->StopWriter(3'000)) {
    // The console still takes nothing and the writer holds standard output:
    // any further print, or the flush at exit, would hang the stopped program.
    UnloadCoreLibrary(&lib);
    ::_exit(0);
  }
  std::printf("Vantrell stopped.\n\n");
  std::fflush(stdout);
  UnloadCoreLibrary(&lib);
  return 0;
}

}  // namespace

int RunCli(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  if (auto done = ParseOptions(args, argc > 0 ? argv[0] : "Vantrell_CLI", &options, stdout, stderr)) {
    std::fflush(stdout);
    return *done;
  }
  PrintBanner(stdout);
  std::fflush(stdout);
  if (options.update) {
    CheckForUpdate(UpdateSettingsFromBuild());
    std::fflush(stdout);
    return 0;
  }
  return RunProfile(options);
}

}  // namespace vantrell::cli
