// The Steam restart against processes the test starts and a fake "steam" URL
// handler registered in a scratch XDG home.

#include "desktop/runner/steam_restart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/env.h"
#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "desktop/runner/game_processes.h"
#include "platform/drives.h"
#include "platform/testing/program_process.h"

namespace tarvo::runner {
namespace {

namespace fs = std::filesystem;
using channel::List;
using channel::Map;
using channel::Value;

// A copy of sleep named like a game; it may ignore SIGTERM.
class GameProcess : public platform::testing::ProgramProcess {
 public:
  // "30" is the argument of sleep in seconds: the process outlasts the default close wait of eight
  // seconds, yet goes away by itself if a test leaves it behind.
  GameProcess(const std::string& path, bool ignore_term) : ProgramProcess(path, {"30"}, ignore_term) {}
};

// Gives each test its own handler, drive map and game file under one scratch folder, so that the
// real xdg tools and process checks run without touching the user's settings.
class SteamRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v xdg-mime >/dev/null && command -v xdg-open >/dev/null") != 0) {
      GTEST_SKIP() << "xdg-utils missing";
    }
    // Resolves symlinks in the temporary path, so the game path and the drive link are both
    // written in their final form.
    root = fs::canonical(dir.path);
    fs::create_directories(root / "data" / "applications");
    fs::create_directories(root / "config");
    fs::create_directories(root / "bin");
    fs::create_directories(root / "prefix" / "dosdevices");
    fs::create_directories(root / "games");
    // Makes the games folder drive G:, which is why Plan expects the copied program to appear as
    // G:\dota2.exe.
    fs::create_symlink(root / "games", root / "prefix" / "dosdevices" / "g:");
    game = (root / "games" / "dota2.exe").string();
    // A real binary is needed: for a script the running image would be its interpreter, not
    // dota2.exe.
    fs::copy_file("/bin/sleep", game);
    // The fake client appends its arguments to a log, so the log shows both how many launches were
    // made and in what order.
    testing::WriteFile(root / "bin" / "steam",
                       "#!/bin/sh\necho \"$@\" >> " + (root / "handler.log").string() + "\n");
    fs::permissions(root / "bin" / "steam", fs::perms::owner_all);
    WriteEntry("steam");
    env.Set("XDG_DATA_HOME", (root / "data").string());
    env.Set("XDG_CONFIG_HOME", (root / "config").string());
    env.Set("WINEPREFIX", (root / "prefix").string());
    // The URL handler is only consulted on a desktop.
    env.Set("DISPLAY", ":97");
    // Has to come after the entry file and the variables, since the child inherits them and
    // registers the handler in the scratch config folder.
    ASSERT_EQ(testing::Run("xdg-mime default steam.desktop x-scheme-handler/steam 2>&1").first, 0);
    // The tests may run as root, where the real check would make every restart "skipped".
    options.is_elevated = [] { return false; };
  }

  // Rewrites the same steam.desktop each time, so the registered id stays the same while the
  // program behind it changes.
  void WriteEntry(const std::string& program) {
    testing::WriteFile(root / "data" / "applications" / "steam.desktop",
                       "[Desktop Entry]\nType=Application\nName=Steam\nExec=" +
                           (root / "bin" / program).string() + " %u\nMimeType=x-scheme-handler/steam;\n");
  }

  // Call it while the process is running, as the creation time is read from the live process.
  PlannedProcess Plan(const GameProcess& p) {
    auto drives = platform::ReadDriveMap();
    EXPECT_TRUE(drives.ok());
    ProcessIdentity id = QueryProcessIdentity(p.pid(), *drives);
    EXPECT_TRUE(id.valid);
    EXPECT_EQ(id.image_path, "G:\\dota2.exe");
    return {p.pid(), id.creation_time, "g:\\DOTA2.exe"};  // the path's case does not matter
  }

  std::string HandlerLog() { return testing::ReadFile(root / "handler.log"); }

  testing::TempDir dir;
  fs::path root;
  std::string game;
  testing::ScopedEnv env;
  SteamRestartOptions options;
};

TEST_F(SteamRestartTest, ClosesTheGameThenAsksSteamToRunIt) {
  // Two processes of one image: the plan may hold the same path twice, though not the same pid.
  GameProcess a(game, false), b(game, false);
  SteamRestartPlan plan{Plan(a), Plan(b)};
  int asked = 0;
  auto covered = [&] {
    ++asked;
    return true;
  };
  EXPECT_EQ(RestartSteamGame(570, plan, covered, options), "launch_requested");
  EXPECT_TRUE(a.Ended());
  EXPECT_TRUE(b.Ended());
  EXPECT_EQ(asked, 2);  // before the close and before the launch
  EXPECT_EQ(HandlerLog(), "steam://run/570\n");

  // The proxy stopped between the close and the launch.
  GameProcess c(game, false);
  // True on the first call and false on the second, so the close goes ahead and the second
  // question finds the proxy gone. The app id is the largest uint32_t, which must reach the URL
  // without a sign.
  int calls = 0;
  EXPECT_EQ(RestartSteamGame(
                4294967295u, {Plan(c)}, [&] { return ++calls == 1; }, options),
            "launch_requested_without_proxy");
  EXPECT_EQ(HandlerLog(), "steam://run/570\nsteam://run/4294967295\n");

  // /bin/false exits with 1, which makes the launch fail after the game has already been ended.
  GameProcess d(game, false);
  options.xdg_open = "/bin/false";
  EXPECT_EQ(RestartSteamGame(570, {Plan(d)}, covered, options), "launch_failed");
}

TEST_F(SteamRestartTest, AGameThatIgnoresTheRequestIsNotClosedAndNotLaunched) {
  GameProcess stubborn(game, true);
  // It never ends: a short wait shows the same as the full one.
  options.close_wait = std::chrono::milliseconds(500);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RestartSteamGame(
                570, {Plan(stubborn)}, [] { return true; }, options),
            "not_closed");
  // Shows that the full wait ran out, and that "not_closed" was not returned early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, options.close_wait);
  EXPECT_FALSE(stubborn.Ended());
  EXPECT_EQ(HandlerLog(), "");
}

// The rows start from a valid plan and change one thing, so "skipped" can be traced to that check.
// With "pid repeated" the first copy passes and the second is refused; with "not covered" both
// processes pass and only the covered answer stops the run. The pid 999999999 is above the largest
// Linux allows, so it cannot belong to a live process.
TEST_F(SteamRestartTest, EveryRefusalSignalsNothing) {
  GameProcess p(game, false), other(game, false);
  PlannedProcess good = Plan(p);
  struct Row {
    const char* what;
    uint32_t app_id;
    SteamRestartPlan plan;
    bool covered;
    bool elevated;
  } rows[] = {
      {"app id 0", 0, {good}, true, false},
      {"elevated runner", 570, {good}, true, true},
      {"creation time differs", 570, {{good.pid, good.creation_time + 1, good.image_path}}, true, false},
      {"path differs", 570, {{good.pid, good.creation_time, "G:\\other.exe"}}, true, false},
      {"pid repeated", 570, {good, good}, true, false},
      {"own pid", 570, {{static_cast<uint32_t>(getpid()), good.creation_time, good.image_path}}, true, false},
      {"exited process", 570, {{999'999'999u, good.creation_time, good.image_path}}, true, false},
      {"not covered", 570, {good, Plan(other)}, false, false},
      {"empty plan", 570, {}, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    options.is_elevated = [&] { return row.elevated; };
    bool covered = row.covered;
    EXPECT_EQ(RestartSteamGame(
                  row.app_id, row.plan, [covered] { return covered; }, options),
              "skipped");
    // Tested after each row, so a signal sent by mistake is reported under the row that caused it.
    EXPECT_FALSE(p.Ended());
    EXPECT_FALSE(other.Ended());
  }
  // A handler whose program is not named "steam".
  options.is_elevated = [] { return false; };
  // The copy works and is registered like the original, so its file name, steam.sh, is the only
  // reason for the refusal.
  fs::copy_file(root / "bin" / "steam", root / "bin" / "steam.sh");
  WriteEntry("steam.sh");
  EXPECT_EQ(RestartSteamGame(
                570, {good}, [] { return true; }, options),
            "skipped");
  EXPECT_FALSE(IsSteamProtocolHandlerValid(options));
  // Now the name is right again, but the file it points to is removed.
  WriteEntry("steam");
  fs::remove(root / "bin" / "steam");
  EXPECT_FALSE(IsSteamProtocolHandlerValid(options));
  EXPECT_FALSE(p.Ended());
  EXPECT_EQ(HandlerLog(), "");
}

TEST(SteamRestartPlan, ParseRules) {
  // Builds an entry with all three keys, so a row can spoil one value and leave the other two
  // valid.
  auto entry = [](Value pid, Value created, Value path) {
    return Value(
        Map{{"pid", std::move(pid)}, {"creationTime", std::move(created)}, {"path", std::move(path)}});
  };
  const Value good = entry(Value(int32_t{42}), Value(int64_t{7}), Value("C:\\g.exe"));
  // Limits are tested on both sides: 16 and 17 entries, pids 4294967295 and 4294967296, paths of
  // 32767 and 32768 units. The NUL row passes the length 9 explicitly; without it the string would
  // end at the NUL and become the valid path C:\g.
  struct Row {
    const char* what;
    Value processes;
    bool valid;
  } rows[] = {
      {"one entry", Value(List{good}), true},
      {"sixteen", Value(List(16, good)), true},
      {"seventeen", Value(List(17, good)), false},
      {"empty", Value(List{}), false},
      {"not a list", good, false},
      {"entry not a map", Value(List{Value("x")}), false},
      {"pid 0", Value(List{entry(Value(int32_t{0}), Value(int64_t{7}), Value("C:\\g.exe"))}), false},
      {"pid too large", Value(List{entry(Value(int64_t{1} << 32), Value(int64_t{7}), Value("C:\\g.exe"))}),
       false},
      {"pid as text", Value(List{entry(Value("42"), Value(int64_t{7}), Value("C:\\g.exe"))}), false},
      {"largest pid", Value(List{entry(Value(int64_t{4294967295}), Value(int64_t{7}), Value("C:\\g.exe"))}),
       true},
      {"creation 0", Value(List{entry(Value(int32_t{42}), Value(int64_t{0}), Value("C:\\g.exe"))}), false},
      {"empty path", Value(List{entry(Value(int32_t{42}), Value(int64_t{7}), Value(""))}), false},
      {"NUL in path",
       Value(List{entry(Value(int32_t{42}), Value(int64_t{7}), Value(std::string("C:\\g\0.exe", 9)))}),
       false},
      {"32,767 units",
       Value(List{entry(Value(int32_t{42}), Value(int64_t{7}), Value(std::string(32767, 'a')))}), true},
      {"32,768 units",
       Value(List{entry(Value(int32_t{42}), Value(int64_t{7}), Value(std::string(32768, 'a')))}), false},
      // Four bytes, two units each: 131,068 bytes are 65,534 units.
      {"astral characters",
       Value(List{entry(Value(int32_t{42}), Value(int64_t{7}), Value(std::string("\xF0\x9F\x8E\xAE")))}),
       true},
      {"not UTF-8", Value(List{entry(Value(int32_t{42}), Value(int64_t{7}), Value("\xff"))}), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(ParseSteamRestartPlan(row.processes).has_value(), row.valid);
  }
  // 16384 characters of four bytes are 65536 bytes, well below the byte limit, so only the count
  // of 32768 units can refuse this path.
  std::string astral;
  for (int i = 0; i < 16384; ++i) astral += "\xF0\x9F\x8E\xAE";  // 32,768 units
  EXPECT_FALSE(
      ParseSteamRestartPlan(Value(List{entry(Value(int32_t{1}), Value(int64_t{1}), Value(astral))})));
}

// The plan needs an entry for this test to mean anything, because an empty one would count as
// covered. No agent is started, so its folder need not exist.
TEST(SteamRestartPlan, CoveredOnlyByCurrentProxyTargets) {
  ControllerOptions options;
  options.agent_dir = "/nonexistent";
  WindowsVpnController controller(std::move(options));
  // No proxy-mode run: nothing is covered.
  EXPECT_FALSE(PlanCoveredByProxyTargets({{1, 1, "C:\\g\\game.exe"}}, controller));
}

}  // namespace
}  // namespace tarvo::runner
