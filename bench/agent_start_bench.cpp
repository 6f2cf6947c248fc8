// The agent's start as the desktop runner drives it, in a network namespace
// of its own: the release agent is started again and again with the app's
// proxy configuration (a Hysteria2 game transport and a three-path race, the
// relay addresses on the namespace's loopback with a Hysteria2 relay serving
// the transport), and beside it with a configuration the agent's vetting
// refuses, which costs the process and the pipe without the engine.
//
// Rows: time from the runner's start call until READY (or the refusal),
// median and p90; then the agent's resident memory 10 s after READY with no
// flows, with its resident KiB per mapping. Needs root.
//
//   agent_start_bench [--runs=50] [--settle=10]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/certs.h"
#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "desktop/app/domain/vpn_plugin/windows_connection_profile.h"
#include "desktop/app/testing/probe_profile.h"
#include "desktop/runner/agent_controller.h"
#include "platform/testing/netns_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Stats {
  double median_ms = 0;
  double p90_ms = 0;
  int failures = 0;
};

Stats Summarize(std::vector<double> ms, int failures) {
  Stats s;
  s.failures = failures;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  s.median_ms = ms[ms.size() / 2];
  s.p90_ms = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
  return s;
}

// The /proc folder of the running agent started from this build (other
// agents may run on the machine); empty when none.
fs::path AgentProc() {
  std::error_code ec;
  const fs::path agent = fs::canonical(TARVO_AGENT_PATH, ec);
  for (const auto& e : fs::directory_iterator("/proc")) {
    if (fs::read_symlink(e.path() / "exe", ec) == agent && !ec) return e.path();
  }
  return {};
}

// The resident set of a process, in KiB.
long RssKiB(const fs::path& proc) {
  std::ifstream status(proc / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Resident KiB per mapped file (anonymous mappings, heap and stacks as one
// row each), largest first: what to look at when the total is too high.
std::vector<std::pair<std::string, long>> RssByMapping(const fs::path& proc) {
  std::ifstream smaps(proc / "smaps");
  std::vector<std::pair<std::string, long>> rows;
  std::string line, name;
  while (std::getline(smaps, line)) {
    if (line.empty()) continue;
    // A mapping's first line starts with its address range; the fields that
    // follow it are "Key:   value kB".
    auto colon = line.find(':');
    auto space = line.find(' ');
    if (space != std::string::npos && (colon == std::string::npos || colon > space)) {
      std::istringstream words(line);
      std::string range, perms, offset, dev, inode;
      words >> range >> perms >> offset >> dev >> inode;
      name.clear();
      std::getline(words >> std::ws, name);
      if (name.empty()) name = "[anonymous]";
      if (name.rfind("[stack", 0) == 0) name = "[stacks]";
      continue;
    }
    if (line.rfind("Rss:", 0) != 0) continue;
    long kib = std::atol(line.c_str() + 4);
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == name; });
    if (it == rows.end()) {
      rows.emplace_back(name, kib);
    } else {
      it->second += kib;
    }
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return rows;
}

int Main(int argc, char** argv) {
  int runs = 50;
  int settle = 10;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--runs=", 0) == 0) runs = std::atoi(a.c_str() + 7);
    if (a.rfind("--settle=", 0) == 0) settle = std::atoi(a.c_str() + 9);
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root (a network namespace)\n");
    return 1;
  }
  // A downloaded helsinki profile, as the app turns it into the agent's
  // proxy configuration.
  auto prepared =
      tarvo::app::prepare(tarvo::app::testing::HelsinkiGameProfile(),
                          tarvo::app::WindowsConnectionMode::proxy, tarvo::app::WindowsRelay::helsinki);
  if (!prepared.ok()) {
    std::fprintf(stderr, "the app refused the profile: %s\n", prepared.error().Text().c_str());
    return 1;
  }
  const std::string config = prepared->config;
  // Listening on every address: the agent's vetting refuses it.
  std::string refused = config;
  refused.replace(refused.find("\"listen\":\"127.0.0.1\""), 20, "\"listen\":\"0.0.0.0\"");

  tarvo::platform::testing::NetnsFixture ns;
  if (!ns.ok()) {
    std::fprintf(stderr, "network namespaces unavailable\n");
    return 1;
  }
  for (const char* a : {"203.0.113.13", "198.51.100.20", "192.0.2.30"}) {
    if (!ns.In(std::string("ip addr add ") + a + "/32 dev lo")) return 1;
  }
  tarvo::testing::TempDir dir;
  fs::create_symlink(TARVO_AGENT_PATH, dir.path / "tarvo-win-agent");
  tarvo::testing::Authority ca;
  auto leaf = ca.Leaf("relay.example.test");
  const std::string relay_profile =
      dir.File("relay.json", R"({
    "log": {"level": "warn"},
    "inbounds": [{"type": "hysteria2", "tag": "relay", "listen": "203.0.113.13", "listen_port": 8443,
                  "users": [{"name": "player", "password": "pw"}], "obfs": {"type": "salamander", "password": "ob"},
                  "tls": {"enabled": true, "alpn": ["h3"], "certificate_path": ")" +
                                 dir.File("cert.pem", leaf.cert) + R"(", "key_path": ")" +
                                 dir.File("key.pem", leaf.key) + R"("}}],
    "outbounds": [{"type": "direct", "tag": "direct"}]})");

  std::printf("load: %s", tarvo::testing::Run("uptime").second.c_str());
  bool ran = ns.Run([&] {
    tarvo::testing::PeerProcess relay({TARVO_RUN_ENGINE_PATH, "-c", relay_profile}, dir.path / "relay.log");
    tarvo::runner::ControllerOptions options;
    options.agent_dir = dir.path.string();
    tarvo::runner::WindowsVpnController controller(std::move(options));

    std::vector<double> ready, targeted, vetted;
    int ready_failures = 0, targeted_failures = 0, vetted_failures = 0;
    // A start to READY with these targets, then its stop.
    auto timed_start = [&](const std::vector<std::string>& targets, std::vector<double>& into,
                           int& failures) {
      auto start = Clock::now();
      bool ok = controller.StartProxy(config, targets);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (ok) {
        into.push_back(ms);
      } else {
        ++failures;
        std::fprintf(stderr, "start failed: %s\n", controller.LastError().c_str());
      }
      controller.StopProxy();
    };
    for (int i = 0; i < runs; ++i) {
      timed_start({}, ready, ready_failures);
      // The redirector comes up with its relays before READY.
      timed_start({"game.exe"}, targeted, targeted_failures);
      auto start = Clock::now();
      bool ok = controller.StartProxy(refused, {});
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!ok) {
        vetted.push_back(ms);
      } else {
        ++vetted_failures;
        controller.StopProxy();
      }
    }
    Stats r = Summarize(ready, ready_failures);
    Stats t = Summarize(targeted, targeted_failures);
    Stats v = Summarize(vetted, vetted_failures);
    std::printf("\n%d runs each, release agent\n%-44s %10s %10s %9s\n", runs, "start", "median ms", "p90 ms",
                "failures");
    std::printf("%-44s %10.1f %10.1f %9d\n", "app proxy configuration, no targets: READY", r.median_ms,
                r.p90_ms, r.failures);
    std::printf("%-44s %10.1f %10.1f %9d\n", "the same, one target (game.exe): READY", t.median_ms, t.p90_ms,
                t.failures);
    std::printf("%-44s %10.1f %10.1f %9d\n", "refused by vetting (process and pipe)", v.median_ms, v.p90_ms,
                v.failures);
    std::printf("target: READY median under 300 ms, with and without a target\n");

    if (controller.StartProxy(config, {})) {
      std::this_thread::sleep_for(std::chrono::seconds(settle));
      fs::path proc = AgentProc();
      std::printf("\nagent resident memory %d s after READY, no flows: %.1f MB (target under 15 MB)\n",
                  settle, proc.empty() ? 0.0 : RssKiB(proc) / 1024.0);
      if (!proc.empty()) {
        std::printf("%-60s %8s\n", "mapping", "Rss KiB");
        for (const auto& [name, kib] : RssByMapping(proc)) {
          if (kib > 0) std::printf("%-60s %8ld\n", name.c_str(), kib);
        }
      }
      controller.StopProxy();
    }
  });
  return ran ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
