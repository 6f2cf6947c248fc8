#include "agent/vantrell_controller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/sockets.h"
#include "base/testing/temp_dir.h"

namespace tarvo::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(VantrellProfile, BytesOfTheAppsLayout) {
  // Duplicates are dropped without regard to case and the first spelling wins: "Game.exe",
  // "GAME.exe", "b.exe" become "Game.exe", "b.exe". The loopback target "B.EXE" matches "b.exe"
  // the same way, so only that rule gets LocalhostViaProxy set to true.
  auto p =
      BuildVantrellProfileWithLoopbackException("127.0.0.1:2080", {"Game.exe", "GAME.exe", "b.exe"}, "B.EXE");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->targets, (std::vector<std::string>{"Game.exe", "b.exe"}));
  const std::string rule_a =
      "    {\n      \"ProcessName\": \"Game.exe\",\n      \"TargetHosts\": \"*\",\n      \"TargetPorts\": "
      "\"*\",\n"
      "      \"Protocol\": \"BOTH\",\n      \"Action\": \"PROXY\",\n      \"IsEnabled\": true,\n"
      "      \"LocalhostViaProxy\": false,\n      \"ProxyConfigId\": 1\n    }";
  const std::string rule_b =
      "    {\n      \"ProcessName\": \"b.exe\",\n      \"TargetHosts\": \"*\",\n      \"TargetPorts\": "
      "\"*\",\n"
      "      \"Protocol\": \"BOTH\",\n      \"Action\": \"PROXY\",\n      \"IsEnabled\": true,\n"
      "      \"LocalhostViaProxy\": true,\n      \"ProxyConfigId\": 1\n    }";
  // The whole text is compared, so key order, indentation, the port written as a string and the
  // lack of a final newline are all part of the expected layout.
  EXPECT_EQ(
      p->bytes,
      "{\n  \"Version\": \"1.0\",\n  \"IsTrafficLoggingEnabled\": false,\n  \"ProxyConfigs\": [\n    {\n"
      "      \"Id\": 1,\n      \"Type\": \"socks5\",\n      \"Host\": \"127.0.0.1\",\n      \"Port\": "
      "\"2080\",\n"
      "      \"Username\": \"\",\n      \"Password\": \"\"\n    }\n  ],\n  \"ProxyRules\": [\n" +
          rule_a + ",\n" + rule_b + "\n  ]\n}");

  // The brackets around an IPv6 address serve only to split off the port: "[::1]:1080" is written
  // as host "::1" and port "1080".
  auto v6 = BuildVantrellProfileWithLoopbackException("[::1]:1080", {"a.exe"}, "");
  ASSERT_TRUE(v6.ok());
  EXPECT_NE(v6->bytes.find("\"Host\": \"::1\",\n      \"Port\": \"1080\""), std::string::npos);
  // The builder accepts an empty list and writes "[]" on one line; it is the start function that
  // treats an empty list as nothing to run.
  auto empty = BuildVantrellProfileWithLoopbackException("127.0.0.1:2080", {}, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_NE(empty->bytes.find("\"ProxyRules\": []"), std::string::npos);
}

TEST(VantrellProfile, Refusals) {
  struct Case {
    const char* address;
    std::vector<std::string> targets;
    const char* loopback;
    const char* want;  // the whole text, or its beginning when it ends in ": "
  } cases[] = {
      {"127.0.0.1:0", {"a.exe"}, "", "Vantrell destination must be a loopback SOCKS endpoint"},
      {"localhost:80", {"a.exe"}, "", "Vantrell destination must be a loopback SOCKS endpoint"},
      {"10.0.0.1:80", {"a.exe"}, "", "Vantrell destination must be a loopback SOCKS endpoint"},
      {"127.0.0.1:65536", {"a.exe"}, "", "Vantrell destination must be a loopback SOCKS endpoint"},
      {"127.0.0.1", {"a.exe"}, "", "invalid local SOCKS address: "},
      {"::1:80", {"a.exe"}, "", "invalid local SOCKS address: "},
      {"127.0.0.1:80", {"a.exe"}, "not an exe", "loopback test target must be a valid process basename"},
  };
  for (const auto& c : cases) {
    auto p = BuildVantrellProfileWithLoopbackException(c.address, c.targets, c.loopback);
    ASSERT_FALSE(p.ok()) << c.address;
    std::string want = c.want;
    // The size test comes first because want.size() - 2 is unsigned and would wrap on a shorter
    // string. A text ending in ": " is matched as a prefix, leaving the detail after it free.
    if (want.size() > 2 && want.substr(want.size() - 2) == ": ") {
      EXPECT_EQ(p.error().Text().rfind(want, 0), 0u) << p.error().Text();
    } else {
      EXPECT_EQ(p.error().Text(), want) << c.address;
    }
  }
  EXPECT_FALSE(BuildVantrellProfileWithLoopbackException("127.0.0.1:80", {"a.txt"}, "").ok())
      << "the target-list check applies";
}

class VantrellChild : public ::testing::Test {
 public:
  // Must stay callable more than once per test: the start-failure loop calls it again before each
  // case, so the copy overwrites and the library file is written anew.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config_.path.string().c_str(), 1);
    // The stand-in redirector beside a stand-in agent; it behaves by the
    // target names in its profile.
    fs::copy_file(TARVO_FAKE_VANTRELL_PATH, runtime_.path / "Vantrell_CLI",
                  fs::copy_options::overwrite_existing);
    runtime_.File("libVantrellCore.so", "");
    cfg_.runtime_dir = runtime_.path.string();
    cfg_.tcp_relay_port = tarvo::testing::FreePort();
    cfg_.udp_relay_port = tarvo::testing::FreeUdpPort();
    // Shorter than the defaults of 5 s and 3 s, so that tests which wait out a limit end quickly.
    cfg_.readiness = 2s;
    cfg_.stop_wait = 300ms;
  }
  corvane::Result<VantrellRuntimePtr> Start(const std::vector<std::string>& targets, bool debugger = false) {
    return StartVantrellWithOptions("127.0.0.1:2080", targets, "", false, debugger, cfg_);
  }
  std::vector<std::string> Profiles() {
    std::vector<std::string> out;
    // With the error code, a directory that does not exist yet gives an empty loop instead of an
    // exception; the first check after an empty start relies on this.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(config_.path / "Tarvo" / "Vantrell", ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind("active-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }
  tarvo::testing::TempDir config_, runtime_;
  VantrellLaunchConfig cfg_;
};

TEST_F(VantrellChild, ReadyChildRunsUntilCleanedUp) {
  auto none = Start({});
  // An empty target list is a success that carries a null record, so callers must test the pointer
  // as well as the result.
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  EXPECT_TRUE(Profiles().empty()) << "an empty list writes nothing";

  auto rt = Start({"Game.exe"});
  ASSERT_TRUE(rt.ok()) << rt.error().Text();
  ASSERT_NE(*rt, nullptr);
  EXPECT_EQ(Profiles(), std::vector<std::string>{(*rt)->profile_path});
  struct stat st {};
  ASSERT_EQ(::stat((*rt)->profile_path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE((*rt)->diagnostics.String().find("args: --profile " + (*rt)->profile_path + " --verbose 1"),
            std::string::npos);
  // An error object tests true when it holds an error, so EXPECT_FALSE demands that the clean-up
  // succeeded.
  EXPECT_FALSE(CleanupVantrell(*rt));
  EXPECT_TRUE((*rt)->done.Raised());
  EXPECT_TRUE(Profiles().empty());
  EXPECT_FALSE(StopVantrell(*rt)) << "a second stop finds the child gone";
}

// Profiles of runs that were killed are swept at the next start; those of
// runs still going (another agent's, held locked) and files of other names stay.
TEST_F(VantrellChild, AStartSweepsTheProfilesOfDeadRuns) {
  const fs::path dir = config_.path / "Tarvo" / "Vantrell";
  fs::create_directories(dir);
  for (const char* name : {"active-1.vtprofile", "active-2.vtprofile", "active-x.vtprofile", "notes.txt"})
    std::ofstream(dir / name) << "{}";
  // A flock lock belongs to the open file description, not to the process. Holding it through this
  // separate descriptor therefore stands for another agent, even though the sweep runs in the same
  // process.
  const int living = ::open((dir / "active-2.vtprofile").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(living, 0);
  ASSERT_EQ(::flock(living, LOCK_EX), 0);

  auto rt = Start({"Game.exe"});
  ASSERT_TRUE(rt.ok()) << rt.error().Text();
  EXPECT_FALSE(fs::exists(dir / "active-1.vtprofile"));
  for (const char* name : {"active-2.vtprofile", "active-x.vtprofile", "notes.txt"})
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  // This run's own profile is held: a sweep by another agent leaves it.
  const int probe = ::open((*rt)->profile_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  // LOCK_NB makes the attempt fail at once; without it the test would block for as long as the
  // running record holds its profile.
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
  // Writing a profile is itself what triggers the sweep, so no child is needed to check that the
  // running one's file survives.
  auto second = WriteVantrellProfile("{}");
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(fs::exists((*rt)->profile_path));

  EXPECT_FALSE(CleanupVantrell(*rt));
  EXPECT_FALSE(fs::exists((*rt)->profile_path));
  ::close(living);
  // Once its holder is gone, the other run's profile is swept too.
  auto third = WriteVantrellProfile("{}");
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(fs::exists(dir / "active-2.vtprofile"));
  EXPECT_TRUE(fs::exists(*second)) << "held by this process until it is removed";
}

TEST_F(VantrellChild, StartFailuresLeaveNoProfileBehind) {
  // Readiness alone is not success: "quick.exe" reports ready and then exits, which still counts
  // as a failed start. Texts are matched as prefixes because what follows, such as the log path,
  // varies.
  struct Case {
    const char* name;
    std::vector<std::string> targets;
    std::function<void(VantrellChild&)> change;
    const char* prefix;
  } cases[] = {
      {"component missing",
       {"Game.exe"},
       [](VantrellChild& t) { fs::remove(t.runtime_.path / "libVantrellCore.so"); },
       "required signed process-proxy component is missing: libVantrellCore.so"},
      {"three markers",
       {"three.exe"},
       [](VantrellChild& t) { t.cfg_.readiness = 300ms; },
       "VANTRELL_START_FAILED:startup_timeout; TCP+SOCKS5-UDP readiness was not confirmed; log="},
      {"ready but exited", {"quick.exe"}, [](VantrellChild&) {}, "VANTRELL_START_FAILED:"},
      {"exits at once", {"bad.exe"}, [](VantrellChild&) {}, "VANTRELL_START_FAILED:"},
      {"capture layer refused",
       {"Tarvo.Vantrell.DiagnosticNoop.exe"},
       [](VantrellChild& t) { t.cfg_.probe_capture_layer = [] { return corvane::Error::New("no queue"); }; },
       "VANTRELL_START_FAILED:driver_probe_failed; no queue; log="},
      {"no debugger",
       {"Tarvo.Vantrell.DiagnosticNoop.exe"},
       [](VantrellChild& t) {
         // The probe has to pass here for the debugger to be the cause of the failure. The no-op
         // target calls for the debugger by itself, as Start passes false for it.
         t.cfg_.probe_capture_layer = [] { return corvane::Error(); };
         t.cfg_.debugger = "/nonexistent/gdb";
       },
       "diagnostic CDB debugger is unavailable: "},
  };
  for (const auto& c : cases) {
    // Puts back the library, the ports and the time limits that an earlier case changed. The probe
    // and the debugger path are not reset, so a change to either carries over into the cases after
    // it.
    SetUp();
    c.change(*this);
    auto rt = Start(c.targets);
    ASSERT_FALSE(rt.ok()) << c.name;
    EXPECT_EQ(rt.error().Text().rfind(c.prefix, 0), 0u) << c.name << ": " << rt.error().Text();
    EXPECT_TRUE(Profiles().empty()) << c.name;
  }
}

TEST_F(VantrellChild, ChildEndingOnItsOwnShutsThePipe) {
  // Declared before the record, so it is destroyed after it: the monitor gets only a raw pointer
  // to the second end and does not own it.
  auto pair = platform::Pipe::Pair();
  ASSERT_TRUE(pair.ok());
  auto rt = Start({"dies.exe"});
  ASSERT_TRUE(rt.ok()) << rt.error().Text();
  MonitorVantrell(*rt, pair->second.get());
  char byte;
  // This read blocks until the monitor shuts the pipe, and so also serves as the wait for the
  // child's end. The exit note must be written before the shutdown for the checks below to hold.
  EXPECT_TRUE(pair->first->ReadFull(&byte, 1)) << "the runner's end sees the pipe end, with no status";
  const std::string text = (*rt)->diagnostics.String(), note = "\nUnexpected Vantrell exit: exit code 1\n";
  ASSERT_GE(text.size(), note.size());
  EXPECT_EQ(text.substr(text.size() - note.size()), note);
  EXPECT_FALSE(CleanupVantrell(*rt));
  EXPECT_TRUE(Profiles().empty());
}

TEST_F(VantrellChild, StopGivesUpOnAChildWhoseOutputLingers) {
  auto rt = Start({"linger.exe"});
  ASSERT_TRUE(rt.ok()) << rt.error().Text();
  // The limit is passed by hand because the clean-up takes no config and would otherwise wait 3 s.
  // Lingering output keeps `done` from being raised, since that needs the output fully copied as
  // well as the child ended.
  EXPECT_EQ(CleanupVantrell(*rt, cfg_.stop_wait).Text(), "WinDivert process capture did not exit after stop");
  EXPECT_EQ(Profiles().size(), 1u) << "the profile stays while the child may live";
}

TEST_F(VantrellChild, ReplacementsAndRollback) {
  auto rt = Start({"Game.exe", "b.exe"});
  ASSERT_TRUE(rt.ok()) << rt.error().Text();
  // Keeps a reference of its own, so the old record can still be inspected after a replacement has
  // stopped its child.
  VantrellRuntimePtr current = *rt;
  auto [same, same_err] =
      ReplaceVantrellTargets(current, "127.0.0.1:2080", {"B.EXE", "game.exe"}, "", false, false, cfg_);
  EXPECT_FALSE(same_err);
  EXPECT_EQ(same, current) << "the same names in another order and case keep the child";
  EXPECT_EQ(Profiles().size(), 1u);

  auto [next, next_err] =
      ReplaceVantrellTargets(current, "127.0.0.1:2080", {"c.exe"}, "", false, false, cfg_);
  ASSERT_FALSE(next_err) << next_err.Text();
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, current);
  EXPECT_TRUE(current->done.Raised());
  EXPECT_EQ(Profiles(), std::vector<std::string>{next->profile_path});

  // A new list whose child fails: the previous rules run again, as a new record.
  auto [restored, failed] =
      ReplaceVantrellTargets(next, "127.0.0.1:2080", {"bad.exe"}, "", false, false, cfg_);
  // The error and a usable record come back together. A caller must adopt the returned record even
  // when the replacement failed, because the one passed in has been stopped.
  EXPECT_EQ(failed.Text().rfind("VANTRELL_START_FAILED:", 0), 0u) << failed.Text();
  ASSERT_NE(restored, nullptr);
  // A rollback cannot revive the old record: its signals are raised once and never lowered, so the
  // previous targets run under a fresh one.
  EXPECT_NE(restored, next);
  EXPECT_EQ(restored->targets, std::vector<std::string>{"c.exe"});
  EXPECT_EQ(Profiles(), std::vector<std::string>{restored->profile_path});

  // Replacing with an empty list is a plain stop: no error, a null record and no profile left.
  auto [gone, gone_err] = ReplaceVantrellTargets(restored, "127.0.0.1:2080", {}, "", false, false, cfg_);
  EXPECT_FALSE(gone_err);
  EXPECT_EQ(gone, nullptr);
  EXPECT_TRUE(Profiles().empty());
}

TEST_F(VantrellChild, DebuggerRunsTheChildAndNotesItsLog) {
  if (!fs::exists(kVantrellDebugger)) GTEST_SKIP() << "needs gdb";
  cfg_.debugger_readiness = 20s;
  auto rt = Start({"Game.exe"}, true);
  ASSERT_TRUE(rt.ok()) << rt.error().Text();
  EXPECT_NE((*rt)->debugger_log_path.find("/tarvo-vantrell-cdb-"), std::string::npos);
  // The launch note has to be the very start of the diagnostics, ahead of any child output.
  EXPECT_EQ((*rt)->diagnostics.String().rfind("Tarvo diagnostic: Vantrell launched under CDB; log=", 0), 0u);
  EXPECT_FALSE(CleanupVantrell(*rt));
  std::error_code ec;
  // The error-code form keeps a log that is already gone from failing the test.
  fs::remove((*rt)->debugger_log_path, ec);
}

}  // namespace
}  // namespace tarvo::agent
