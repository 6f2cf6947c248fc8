// A Windows program run by the real Wine, listed by the runner as the game it
// is named after: the image name from its command line, the path through the
// prefix's drives. Label peer; skipped where wine64 is not installed.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "desktop/channel/testing/reply_checker.h"
#include "desktop/runner/windows_channel.h"
#include "platform/testing/program_process.h"
#include "platform/testing/wine.h"

namespace tarvo::runner {
namespace {

namespace fs = std::filesystem;
using channel::List;
using channel::Map;
using channel::Value;

// A console program of Wine's own that waits on its input: a real PE image.
constexpr const char* kWindowsProgram = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/find.exe";

TEST(WineProcessPeer, AWindowsProgramIsListedByItsNameInCapitals) {
  if (access(kWindowsProgram, R_OK) != 0) GTEST_SKIP() << "wine64 is not installed";
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path);
  platform::testing::WinePrefixFixture wine(root);
  if (!wine.missing().empty()) GTEST_SKIP() << wine.missing();
  const fs::path prefix = wine.prefix();
  fs::create_directories(root / "games");
  fs::create_symlink(root / "games", prefix / "dosdevices" / "d:");
  const std::string game = (root / "games" / "cs2.exe").string();
  fs::copy_file(kWindowsProgram, game);
  {
    // Two instances, each waiting on a pipe that stays open while the shell
    // sleeps: the sleep is their time limit. The loader is the shell's own
    // child, as the search below expects.
    const std::string run = "sleep 60 | WINEPREFIX='" + prefix.string() + "' WINEDEBUG=-all " +
                            platform::testing::WinePrefixFixture::Loader() + " '" + game +
                            "' '\"x\"' >/dev/null 2>&1";
    platform::testing::ProgramProcess first("/bin/sh", {"-c", run}), second("/bin/sh", {"-c", run});
    WindowsChannelContext context;
    ControllerOptions options;
    options.agent_dir = "/nonexistent";
    context.controller = std::make_shared<WindowsVpnController>(std::move(options));
    // Wine's processes: the shells' children that run Wine (not yet the shell
    // itself before its exec).
    auto children_of = [](uint32_t shell) {
      std::vector<pid_t> out;
      const std::string text = testing::ReadFile("/proc/" + std::to_string(shell) + "/task/" +
                                                 std::to_string(shell) + "/children");
      for (size_t at = 0; at < text.size();) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(static_cast<pid_t>(std::stol(text.substr(at, end - at))));
        at = end + 1;
      }
      return out;
    };
    std::set<int64_t> ours;
    std::error_code ec;
    for (int i = 0; i < 100 && ours.size() < 2; ++i) {
      ours.clear();
      for (uint32_t shell : {first.pid(), second.pid()})
        for (pid_t child : children_of(shell))
          if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).string().find("wine") !=
              std::string::npos)
            ours.insert(child);
      if (ours.size() < 2) usleep(100000);
    }
    ASSERT_EQ(ours.size(), 2u);
    setenv("WINEPREFIX", prefix.c_str(), 1);
    auto r = channel::testing::CallOnce(
        [&](const channel::MethodCall& call, channel::Reply reply) {
          HandleWindowsCall(context, call, std::move(reply));
        },
        "listRunningGameProcesses", Value(Map{{"processNames", List{Value("CS2.EXE")}}}));
    unsetenv("WINEPREFIX");
    // The shells' children (the sleep holding each pipe, and Wine) go first;
    // the prefix's server goes with the fixture.
    for (uint32_t shell : {first.pid(), second.pid()})
      for (pid_t child : children_of(shell)) ::kill(child, SIGKILL);
    ASSERT_NE(r.value.AsList(), nullptr) << r.code;
    // Other programs of that name on the machine may be listed too.
    std::set<int64_t> listed;
    for (const auto& entry : *r.value.AsList()) {
      const int64_t pid = *entry.Find("pid")->AsInteger();
      if (!ours.count(pid)) continue;
      listed.insert(pid);
      EXPECT_EQ(*entry.Find("imageName")->AsText(), "cs2.exe");
      EXPECT_EQ(*entry.Find("path")->AsText(), "D:\\cs2.exe");
    }
    EXPECT_EQ(listed, ours);
  }
}

}  // namespace
}  // namespace tarvo::runner
