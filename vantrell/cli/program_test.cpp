// The console program as a user or the agent runs it: its command line, its
// checks, and the calls it makes on a library that records them.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/testing/temp_dir.h"
#include "vantrell/cli/profile.h"
#include "vantrell/cli/testing/cli_process.h"

namespace vantrell::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CliProcess;
using testing::CliRun;
using testing::RunToEnd;

// The recording library hands out configuration ids from 100 and rule ids from 500, so "Id" 5
// becomes 100 and 6 becomes 101. The first rule asks for 99, which matches neither entry, and
// falls back to the first configuration, 100. direct.exe names 6 but is sent with 0, because only
// PROXY rules look up a configuration. The bare {} shows what a rule without any keys turns into.
constexpr const char* kProfile = R"({
  "Version": "1.0",
  "ProxyConfigs": [
    {"Id": 5, "Type": "socks5", "Host": "127.0.0.1", "Port": "1080", "Username": "u", "Password": "p"},
    {"Id": 6, "Type": "http", "Host": "proxy.example", "Port": "3128"}
  ],
  "ProxyRules": [
    {"ProcessName": "game.exe", "TargetHosts": "10.0.0.0/8, play.example", "Protocol": "BOTH", "ProxyConfigId": 99},
    {"ProcessName": "web.exe", "Action": "PROXY", "ProxyConfigId": 6},
    {"ProcessName": "direct.exe", "Action": "DIRECT", "ProxyConfigId": 6, "LocalhostViaProxy": true},
    {"ProcessName": "off.exe", "Action": "BLOCK", "Protocol": "UDP", "IsEnabled": false},
    {"ProcessName": "refused.exe"},
    {}
  ]
})";

// The program beside a library of the test's choice, in a folder of its own.
class Cli : public ::testing::Test {
 public:
  // A null `library` leaves the program alone in its folder. fs::copy_file throws when the target
  // exists, so call this once for each value of root_, and before Run, which needs the log path
  // set here.
  void Install(const char* library) {
    fs::create_directories(root_);
    log_path_ = (root_ / "calls.log").string();
    fs::copy_file(VANTRELL_CLI_PATH, root_ / "Vantrell_CLI");
    if (library != nullptr) fs::copy_file(library, root_ / "libVantrellCore.so");
  }
  std::string Program() const { return (root_ / "Vantrell_CLI").string(); }
  CliRun Run(std::vector<std::string> args) const {
    CliRun run;
    run.argv = {Program()};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    // The child, not the test, loads the library, so the path of the call log has to travel in its
    // environment.
    run.env["RECORDING_CORE_LOG"] = log_path_;
    return run;
  }
  // The recorder opens and closes the file for each line, so this can be read while the program is
  // still running.
  std::string Calls() const { return tarvo::testing::ReadFile(log_path_); }

  tarvo::testing::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it. A test may point it at a subfolder
  // before calling Install.
  fs::path root_ = dir_.path;
  std::string log_path_;
};

// Each case ends while the options are parsed, so neither root nor a library is needed. Options
// are taken from left to right and the first decisive one wins: --version before --bogus succeeds,
// while the reverse order fails.
TEST(CliOptions, Misuse) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err;  // the whole of standard error
    const char* out;  // a part of standard output
  } cases[] = {
      {{"--verbose", "4"}, 1, "ERROR: --verbose level must be 0-3.\n", ""},
      {{"--verbose", "-1"}, 1, "ERROR: --verbose level must be 0-3.\n", ""},
      {{"--verbose", "2x"}, 1, "ERROR: --verbose level must be 0-3.\n", ""},
      {{"--verbose", ""}, 1, "ERROR: --verbose level must be 0-3.\n", ""},
      {{"--verbose"}, 1, "ERROR: --verbose requires a level (0-3).\n", ""},
      {{"--profile"}, 1, "ERROR: --profile requires a file path.\n", ""},
      {{"--version", "--bogus"}, 0, "", "V4.3.0\n"},
      {{"--bogus", "--version"}, 1, "ERROR: Unknown option '--bogus'. Use --help.\n", ""},
      {{"--Profile", "x"}, 1, "ERROR: Unknown option '--Profile'. Use --help.\n", ""},
      {{"--verbose", "9", "--help"}, 1, "ERROR: --verbose level must be 0-3.\n", ""},
      {{"--help", "--verbose", "9"}, 0, "", "Usage:\n  " VANTRELL_CLI_PATH " [options]\n"},
      {{"-?"}, 0, "", "  --update             Check for updates and open releases page\n"},
      {{}, 0, "", "Description:\n  Vantrell CLI - Run a Vantrell profile headlessly.\n"},
  };
  for (const auto& c : cases) {
    CliRun run;
    run.argv = {VANTRELL_CLI_PATH};
    run.argv.insert(run.argv.end(), c.args.begin(), c.args.end());
    auto r = RunToEnd(run);
    std::string name = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.code, c.code) << name;
    EXPECT_EQ(r.err, c.err) << name;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << name << "\n" << r.out;
  }
  auto version = RunToEnd(CliRun{{VANTRELL_CLI_PATH, "--version"}});
  // The expected ending is 17 characters long: one newline, the 14 of "Version: 4.3.0", and two
  // newlines.
  EXPECT_EQ(version.out.substr(version.out.size() - 17), "\nVersion: 4.3.0\n\n");
}

// Covers the refusals that RunProfile makes before it binds the library, in the order it makes
// them: privileges, a missing profile path, an unreadable profile, no rules. Root is needed
// because only root can start the same program as another user.
TEST_F(Cli, ChecksBeforeAnythingLoads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to compare with an unprivileged run";
  Install(RECORDING_CORE_FULL_PATH);
  const std::string good = dir_.File("good.vtprofile", kProfile);
  const std::string no_rules = dir_.File("norules.vtprofile", R"({"ProxyConfigs": [{"Host": "h", "Port": "1"}]})");
  const std::string rule = R"({"ProxyRules": [{}]})";
  // Pads a valid one-rule profile with spaces to exactly one byte over the limit. Trailing blanks
  // are legal JSON, so the size alone can be the reason for the refusal.
  const std::string over = dir_.File("over.vtprofile", rule + std::string(kMaxProfileBytes + 1 - rule.size(), ' '));
  // The unprivileged child has to enter this folder and read the program and the profile in it,
  // which needs read and execute for others.
  fs::permissions(dir_.path, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool unprivileged;
    int code;
    std::string err;
  } cases[] = {
      {"unprivileged", {"--profile", good}, true, 1,
       "ERROR: Administrator privileges required.\nRight-click the executable and select 'Run as "
       "administrator'.\n\n"},
      {"no profile", {"--verbose", "1"}, false, 1,
       "ERROR: No profile specified.\nUsage: Vantrell_CLI.exe --profile <file.vtprofile>\n\n"},
      {"no rules", {"--profile", no_rules}, false, 1, "ERROR: Profile contains no rules.\n"},
      {"over the limit", {"--profile", over}, false, 1, "ERROR: Cannot read profile: " + over + "\n"},
  };
  // Where the build sits in a folder only root may enter, nobody cannot run
  // the program at all; the unprivileged cases then say nothing.
  CliRun probe = Run({"--version"});
  probe.unprivileged = true;
  const bool nobody_runs = RunToEnd(probe).code == 0;
  for (const auto& c : cases) {
    if (c.unprivileged && !nobody_runs) continue;
    CliRun run = Run(c.args);
    run.unprivileged = c.unprivileged;
    auto r = RunToEnd(run);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  // The recorder also writes a line when it is unloaded, so an empty log shows that the library
  // was not even loaded.
  EXPECT_EQ(Calls(), "") << "nothing reached the library";

  // An update check ignores the profile and needs no privileges; nothing
  // answers on this namespace-less loopback port, or whatever does is no
  // release service with our roots.
  CliRun update = Run({"--profile", good, "--update"});
  update.unprivileged = nobody_runs;
  update.env["VANTRELL_UPDATE_HOST"] = "127.0.0.1";
  auto r = RunToEnd(update, 60s);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Checking for updates...\n\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Administrator"), std::string::npos) << r.err;
}

// Follows one whole run at verbosity 1: start, a refused rule, SIGINT, and a clean exit. The calls
// the library received and the text the user saw are checked separately.
TEST_F(Cli, RunsTheProfileAndStopsOnInterrupt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a profile run needs root";
  Install(RECORDING_CORE_FULL_PATH);
  const std::string profile = dir_.File("p.vtprofile", kProfile);
  CliRun run = Run({"--profile", profile, "--verbose", "1"});
  // AddRule answers 0 for this process, which costs a warning and a failed count but does not end
  // the run.
  run.env["RECORDING_CORE_REFUSE_RULE"] = "refused.exe";
  CliProcess cli(run);
  ASSERT_TRUE(cli.WaitForOutput("Vantrell is running. Press Ctrl+C to stop.\n\n", 10s)) << cli.Out() << cli.Err();
  ASSERT_TRUE(cli.WaitForOutput("[LOG]  Vantrell started\n", 5s)) << cli.Out();
  cli.Signal(SIGINT);
  EXPECT_EQ(cli.Wait(10s), 0);
  const std::string out = cli.Out();
  EXPECT_EQ(cli.Err(), "  [5] WARNING: Failed to add rule (refused.exe)\n");

  // The order matters as much as the values. off.exe is the fourth rule and got id 503 (500, 501,
  // 502, 503), so that is the id disabled right after it was added. A refused rule uses up no id.
  EXPECT_EQ(Calls(),
            "log callback\n"
            "traffic logging 1\n"
            "config 1 127.0.0.1 1080 u p 1\n"
            "config 0 proxy.example 3128   1\n"
            // direct.exe's "LocalhostViaProxy" is the first in the file, so
            // it is also the profile's.
            "rule game.exe 10.0.0.0/8 * play.example 2 0 100 1\n"
            "rule web.exe * * * 0 0 101 1\n"
            "rule direct.exe * * * 0 1 0 1\n"
            "rule off.exe * * * 1 2 0 1\n"
            "disable 503\n"
            "rule refused.exe * * * 0 0 100 1\n"
            "rule * * * * 0 0 100 1\n"
            "start\n"
            "stop\n"
            "unload\n")
      << "callbacks before the configuration; stop before unload";
  // Each piece is searched for on its own, so this does not check their order. "Loading profile: "
  // stops before the path, which changes from run to run. Of the six rules one is refused, hence 5
  // added and 1 failed.
  for (const char* line : {
           "Loading profile: ",
           "  Proxy configs : 2\n  Rules         : 6\n",
           "\nLoading VantrellCore.dll...\n  DLL loaded.\n",
           "\nProxy configurations:\n  [1] SOCKS5  127.0.0.1:1080  (id=100)\n  [2] HTTP   proxy.example:3128  (id=101)\n",
           "  [4] off.exe                      *                      *              *                    UDP  "
           "BLOCK  [disabled]\n",
           "  5 added, 1 failed\n\nStarting Vantrell...\n",
           "[LOG]  Local proxy listening on port 34010\n",
           "\nStopping Vantrell...\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n--- in ---\n" << out;
  }
  // The first line comes from the library's Stop through the ring, the second is printed directly
  // once the writer has ended. Finding them adjacent at the very end proves that order.
  const std::string end = "[LOG]  Vantrell stopped\nVantrell stopped.\n\n";
  // Keeps the unsigned subtraction below from wrapping when the output is short.
  ASSERT_GE(out.size(), end.size());
  EXPECT_EQ(out.substr(out.size() - end.size()), end) << "the writer drained before the last line";
  EXPECT_EQ(out.find("[CONN]"), std::string::npos);
}

// With its output held, the child's pipe stays open but unread. The test can therefore follow
// progress only through the call log, which does not pass through the console.
TEST_F(Cli, StopsTheLibraryWhileTheConsoleTakesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a profile run needs root";
  Install(RECORDING_CORE_FULL_PATH);
  CliRun run = Run({"--profile", dir_.File("p.vtprofile", kProfile), "--verbose", "1"});
  run.hold_output = true;
  run.env["RECORDING_CORE_LINES"] = "3000";  // far more than a pipe holds
  CliProcess cli(run);
  // Polls the log for up to 10 s until it ends with `tail`. Later calls move the end on, so a tail
  // has to be looked for before the next call is recorded.
  auto calls_end_with = [this](const std::string& tail) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      std::string calls = Calls();
      if (calls.size() >= tail.size() && calls.compare(calls.size() - tail.size(), tail.size(), tail) == 0)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(calls_end_with("start\n")) << Calls();
  // "start" is recorded on entry to Start, before it logs its lines. The pause gives those lines
  // time to fill the pipe.
  std::this_thread::sleep_for(200ms);
  cli.Signal(SIGINT);
  // This state lasts only while the program waits up to 3 s for its writer, since "unload"
  // follows. It must be checked before Wait.
  EXPECT_TRUE(calls_end_with("start\nstop\n")) << "the stop does not wait for the console";
  // The writer cannot end within its 3 s; the program then leaves without
  // another word rather than hang on its output.
  EXPECT_EQ(cli.Wait(10s), 0);
  // The program leaves through _exit, which runs no library destructors, so this line comes from
  // the explicit unload before it.
  EXPECT_TRUE(calls_end_with("stop\nunload\n")) << Calls();
  cli.ReleaseOutput();
}

// Level 1 registers the log callback, level 2 the connection callback, and level 3 both. The
// recorder reports through whichever callbacks it was given, so the output shows which were set.
// Stopping with SIGTERM covers a second stop signal.
TEST_F(Cli, VerbosityChoosesTheLines) {
  if (::geteuid() != 0) GTEST_SKIP() << "a profile run needs root";
  Install(RECORDING_CORE_FULL_PATH);
  const std::string profile = dir_.File("p.vtprofile", R"({"ProxyRules": [{"ProcessName": "game.exe"}]})");
  struct Case {
    const char* level;
    bool logs, connections;
  } cases[] = {{"0", false, false}, {"1", true, false}, {"2", false, true}, {"3", true, true}};
  for (const auto& c : cases) {
    CliProcess cli(Run({"--profile", profile, "--verbose", c.level}));
    ASSERT_TRUE(cli.WaitForOutput("Vantrell is running.", 10s)) << c.level << cli.Err();
    cli.Signal(SIGTERM);
    EXPECT_EQ(cli.Wait(10s), 0) << c.level;
    const std::string out = cli.Out();
    EXPECT_EQ(out.find("[LOG]  Vantrell started\n") != std::string::npos, c.logs) << c.level;
    EXPECT_EQ(out.find("UDP relay listening on port ") != std::string::npos, c.logs) << c.level;
    EXPECT_EQ(out.find("[CONN] game.exe (PID:77) -> 192.0.2.1:443 via PROXY\n") != std::string::npos,
              c.connections)
        << c.level;
  }
}

// Each failure must end with code 1 and with the library left in the right state. A refused
// configuration calls Stop before unloading although Start never ran, while a failed Start goes
// straight to the unload. The partial library lacks everything after AddRule, and DisableRule is
// the export named as missing.
TEST_F(Cli, LibraryFailuresEndTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "a profile run needs root";
  struct Case {
    const char* name;
    const char* library;
    std::map<std::string, std::string> env;
    std::string err;  // the beginning of standard error
    const char* calls_end;
  } cases[] = {
      {"missing", nullptr, {}, "ERROR: Cannot load VantrellCore.dll (error ", ""},
      {"lacks an export", RECORDING_CORE_PARTIAL_PATH, {},
       "ERROR: 'Vantrell_DisableRule' not found in VantrellCore.dll\n", ""},
      {"refused configuration", RECORDING_CORE_FULL_PATH, {{"RECORDING_CORE_REFUSE_CONFIG", "proxy.example"}},
       "  [2] ERROR: Failed to add HTTP proxy.example:3128\n", "config 0 proxy.example 3128   1\nstop\nunload\n"},
      {"start fails", RECORDING_CORE_FULL_PATH, {{"RECORDING_CORE_START", "0"}},
       "  [5] WARNING: Failed to add rule (refused.exe)\nERROR: Failed to start.\nEnsure WinDivert64.sys is "
       "present in the same directory.\n",
       "start\nunload\n"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps an earlier library and call log out of the next one. It
    // must be set before Install and Run, which both build their paths from it.
    root_ = dir_.path / c.name;
    Install(c.library);
    CliRun run = Run({"--profile", dir_.File("p.vtprofile", kProfile)});
    run.env.insert(c.env.begin(), c.env.end());
    // Adds a refused rule to the failing start, so the expected text also shows that the run went
    // on to Start after the warning.
    if (c.env.count("RECORDING_CORE_START")) run.env["RECORDING_CORE_REFUSE_RULE"] = "refused.exe";
    auto r = RunToEnd(run);
    EXPECT_EQ(r.code, 1) << c.name;
    // rfind with position 0 can match only at the beginning, so this is a prefix test. The load
    // error goes on with details that are not fixed here.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.name << ": " << r.err;
    if (c.library == nullptr) {
      EXPECT_NE(r.err.find(")\nEnsure VantrellCore.dll is in the same directory.\n"), std::string::npos) << r.err;
    }
    std::string calls = Calls();
    std::string tail = c.calls_end;
    EXPECT_TRUE(calls.size() >= tail.size() && calls.substr(calls.size() - tail.size()) == tail)
        << c.name << ":\n" << calls;
  }
}

}  // namespace
}  // namespace vantrell::cli
