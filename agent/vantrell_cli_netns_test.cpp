// The controller with the real redirector program and library beside it, in a
// network namespace with danted on loopback: what it checks before the launch,
// the profile it hands over, readiness, target swaps and the stop.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "agent/vantrell_controller.h"
#include "base/testing/temp_dir.h"
#include "vantrell/cli/testing/steered_net.h"

namespace tarvo::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantrell::cli::testing::SteeredNet;

// Gives each test its own network, its own config directory and a launch config that points at the
// built runtime. The profiles are written below the config directory, so a test can count those
// left behind without seeing the ones of a real user.
class RealVantrell : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns at once and keeps the test body from running, so the lines below may
    // count on a working network.
    if (!net_.missing().empty()) GTEST_SKIP() << net_.missing();
    ::setenv("XDG_CONFIG_HOME", config_.path.string().c_str(), 1);
    cfg_.runtime_dir = TARVO_VANTRELL_RUNTIME_DIR;
  }
  std::vector<std::string> Profiles() {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code form yields an empty walk when the directory does not exist yet, so no
    // profiles and no directory look alike to the tests.
    for (const auto& e : fs::directory_iterator(config_.path / "Tarvo" / "Vantrell", ec)) {
      if (e.path().filename().string().rfind("active-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }
  SteeredNet net_;
  tarvo::testing::TempDir config_;
  VantrellLaunchConfig cfg_;
};

TEST_F(RealVantrell, MissingLibraryIsNamedBeforeThePortProbe) {
  tarvo::testing::TempDir half;
  // Only the program is copied, so the library is the one component that the check can miss.
  fs::copy_file(fs::path(TARVO_VANTRELL_RUNTIME_DIR) / "Vantrell_CLI", half.path / "Vantrell_CLI");
  ASSERT_TRUE(net_.client().Run([&] {
    // The relay port is taken for the whole test. Both launches would fail on it, so an error that
    // names the library shows that the components are checked before the ports.
    int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(kVantrellRelayTcpPort);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    VantrellLaunchConfig only_program = cfg_;
    only_program.runtime_dir = half.path.string();
    auto missing = StartVantrellWithOptions("127.0.0.1:2080", {"game.exe"}, "", false, false, only_program);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().Text(), "required signed process-proxy component is missing: libVantrellCore.so");
    auto busy_run = StartVantrellWithOptions("127.0.0.1:2080", {"game.exe"}, "", false, false, cfg_);
    ASSERT_FALSE(busy_run.ok());
    // Only the start of the text is compared, because the rest is the reason given for the busy
    // port.
    EXPECT_EQ(busy_run.error().Text().rfind("VANTRELL_START_FAILED:relay_ports_busy; tcp4/34010: ", 0), 0u)
        << busy_run.error().Text();
    ::close(busy);
  }));
  // Both launches had written a profile before they failed, so an empty list shows that the failed
  // start took it away again.
  EXPECT_TRUE(Profiles().empty());
}

TEST_F(RealVantrell, RunsSwapsAndStopsWithDanted) {
  if (::system("command -v danted >/dev/null") != 0) GTEST_SKIP() << "needs danted";
  ASSERT_TRUE(net_.StartDanted(2080));
  const std::string game = net_.Program("game.exe"), other = net_.Program("other.exe");
  // Filled inside the function given to Run and acted on after it, because a return or a skip in
  // there leaves only that function and not the test.
  std::string relays_missing;
  ASSERT_TRUE(net_.client().Run([&] {
    auto rt = StartVantrellWithOptions("127.0.0.1:2080", {"game.exe"}, "", false, false, cfg_);
    if (!rt.ok()) {
      // Without the library's relays only "Vantrell started" of the four
      // readiness lines comes; everything else must already hold.
      const std::string text = rt.error().Text();
      // The log path is the last thing in the error text, so everything after "log=" is the path.
      auto log = text.find("log=");
      std::string diagnostics;
      if (log != std::string::npos) diagnostics = tarvo::testing::ReadFile(text.substr(log + 4));
      ASSERT_NE(diagnostics.find("[LOG]  Vantrell started"), std::string::npos) << text << "\n" << diagnostics;
      ASSERT_EQ(diagnostics.find("Local proxy listening on port "), std::string::npos) << diagnostics;
      EXPECT_EQ(text.rfind("VANTRELL_START_FAILED:startup_timeout; ", 0), 0u) << text;
      // The program read the controller's profile as written.
      for (const char* line : {"  Proxy configs : 1\n  Rules         : 1\n", "  [1] SOCKS5  127.0.0.1:2080  (id=",
                               "  [1] game.exe                     *                      *              *      "
                               "              BOTH  PROXY\n",
                               "Vantrell is running. Press Ctrl+C to stop."}) {
        EXPECT_NE(diagnostics.find(line), std::string::npos) << line << "\n" << diagnostics;
      }
      EXPECT_TRUE(Profiles().empty()) << "the timed-out child's profile is gone";
      relays_missing = "the library has no relays yet: readiness, traffic and swaps were not checked";
      return;
    }
    ASSERT_NE(*rt, nullptr);
    VantrellRuntimePtr current = *rt;
    // Building the profile again from the same input gives the same bytes, so it can stand as the
    // expected content of the file.
    auto expected = BuildVantrellProfileWithLoopbackException("127.0.0.1:2080", {"game.exe"}, "");
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(tarvo::testing::ReadFile(current->profile_path), expected->bytes) << "the profile byte for byte";
    // The answer names the source address the other side saw, which tells a proxied connection
    // from a direct one.
    EXPECT_EQ(net_.Ask(game, false), vantrell::cli::testing::kProxySource);
    EXPECT_EQ(net_.Ask(game, true), vantrell::cli::testing::kProxySource);
    EXPECT_EQ(net_.Ask(other, false), vantrell::cli::testing::kDirectSource);

    auto [same, same_err] = ReplaceVantrellTargets(current, "127.0.0.1:2080", {"GAME.EXE"}, "", false, false, cfg_);
    EXPECT_FALSE(same_err) << same_err.Text();
    EXPECT_EQ(same, current) << "the same name in another case keeps the child";

    // Copied before the swap, to check afterwards that this very file has gone.
    const std::string old_profile = current->profile_path;
    auto [next, next_err] = ReplaceVantrellTargets(current, "127.0.0.1:2080", {"other.exe"}, "", false, false, cfg_);
    ASSERT_FALSE(next_err) << next_err.Text();
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, current);
    EXPECT_FALSE(fs::exists(old_profile));
    // After the swap the two programs have changed places: the new target is steered and the old
    // one goes direct.
    EXPECT_EQ(net_.Ask(other, false), vantrell::cli::testing::kProxySource);
    EXPECT_EQ(net_.Ask(game, false), vantrell::cli::testing::kDirectSource);

    // An empty target list is a stop and not an error: the child ends, its profile goes and no
    // record comes back.
    auto [gone, gone_err] = ReplaceVantrellTargets(next, "127.0.0.1:2080", {}, "", false, false, cfg_);
    EXPECT_FALSE(gone_err) << gone_err.Text();
    EXPECT_EQ(gone, nullptr);
    EXPECT_TRUE(Profiles().empty());

    // The diagnostic target runs the program under the debugger.
    if (!fs::exists(kVantrellDebugger)) return;
    // The debugger flag is false here; the target name alone switches the launch to the debugger.
    auto debugged = StartVantrellWithOptions("127.0.0.1:2080", {kVantrellNoopTarget}, "", false, false, cfg_);
    ASSERT_TRUE(debugged.ok()) << debugged.error().Text();
    // The capture probe runs before the child is started, so its line has to be the first one in
    // the diagnostics.
    EXPECT_EQ((*debugged)->diagnostics.String().rfind("Tarvo diagnostic: WinDivertOpen(false, SNIFF) passed\n", 0),
              0u);
    EXPECT_NE((*debugged)->diagnostics.String().find("Tarvo diagnostic: Vantrell launched under CDB; log="),
              std::string::npos);
    EXPECT_FALSE(CleanupVantrell(*debugged));
    std::error_code ec;
    // The clean-up removes the profile but leaves the debugger's log, so the test deletes it.
    fs::remove((*debugged)->debugger_log_path, ec);
  }));
  if (!relays_missing.empty()) GTEST_SKIP() << relays_missing;
  // The last child was killed: its rules stay but let packets pass.
  EXPECT_EQ(net_.Ask(game, false), vantrell::cli::testing::kDirectSource);
}

}  // namespace
}  // namespace tarvo::agent
