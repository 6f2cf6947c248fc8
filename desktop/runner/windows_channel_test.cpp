// The "tarvo/windows" handler alone: the error table in check order, the
// workers' single answers, and the PC queries against a test prefix and
// processes the test starts.

#include "desktop/runner/windows_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/testing/env.h"
#include "base/testing/temp_dir.h"
#include "desktop/channel/testing/reply_checker.h"
#include "platform/testing/program_process.h"

namespace tarvo::runner {
namespace {

namespace fs = std::filesystem;
using channel::List;
using channel::Map;
using channel::MethodResult;
using channel::Value;

// Runs the real handler for one call and returns its single answer, so tests read methods served
// inline and methods served by a worker in the same way.
MethodResult CallWindows(const WindowsChannelContext& context, const std::string& method, Value arg = {}) {
  return channel::testing::CallOnce(
      [&](const channel::MethodCall& call, channel::Reply reply) {
        HandleWindowsCall(context, call, std::move(reply));
      },
      method, std::move(arg));
}

// Builds a context with a controller but no agent behind it. The picker, icons, exit callback and
// worker starter stay empty, and a test sets the ones it needs.
WindowsChannelContext NoAgentContext() {
  ControllerOptions options;
  options.agent_dir = "/nonexistent";
  // Reports the process as elevated, so the outcome does not depend on the rights the tests run
  // with.
  options.is_elevated = [] { return true; };
  WindowsChannelContext context;
  context.controller = std::make_shared<WindowsVpnController>(std::move(options));
  return context;
}

// Makes a list of n equal texts, used to reach or pass the entry limits.
List Texts(size_t n, const std::string& text) { return List(n, Value(text)); }

TEST(WindowsChannel, ErrorTableInCheckOrder) {
  WindowsChannelContext context = NoAgentContext();
  // Counts calls to the exit callback, to show that a refused code never gets as far as the
  // window.
  int exits = 0;
  context.request_exit = [&](int) {
    ++exits;
    return ExitRequest::kClosing;
  };
  // A well-formed plan with one process, so that the restart rows which use it can fail on the app
  // id alone.
  const Value plan(List{Value(Map{{"pid", Value(int64_t{1234})},
                                  {"creationTime", Value(int64_t{5})},
                                  {"path", Value("C:\\g\\game.exe")}})});
  struct Row {
    const char* method;
    Value arg;
    const char* code;
    const char* message;
  };
  const char* kExit = "The runner exit code is invalid.";
  const char* kRestart = "A Steam restart plan is invalid.";
  // Each row passes the checks before the one it names, so the message proves which check fired.
  // For example, a config of "{}" with no executables gets past both profile checks and stops at
  // the missing list. The limits are hit just past the edge: 256 for an exit code, 513 process
  // names, 129 executables and 2^32 for an app id. The exit code 2^40 would become 0 if it were
  // narrowed to 32 bits before the range check.
  const Row rows[] = {
      {"exitWithCode", Value(), "BAD_EXIT_ARGS", kExit},
      {"exitWithCode", Value(Map{{"code", Value("1")}}), "BAD_EXIT_ARGS", kExit},
      {"exitWithCode", Value(Map{{"code", Value(int32_t{256})}}), "BAD_EXIT_ARGS", kExit},
      {"exitWithCode", Value(Map{{"code", Value(int32_t{-1})}}), "BAD_EXIT_ARGS", kExit},
      {"exitWithCode", Value(Map{{"code", Value(int64_t{1} << 40)}}), "BAD_EXIT_ARGS", kExit},
      {"listRunningGameProcesses", Value(), "BAD_PROCESS_ARGS", "Process catalogue is missing."},
      {"listRunningGameProcesses", Value(Map{}), "BAD_PROCESS_ARGS", "Process catalogue is missing."},
      {"listRunningGameProcesses", Value(Map{{"processNames", Value("cs2.exe")}}), "BAD_PROCESS_ARGS",
       "Process catalogue is invalid."},
      {"listRunningGameProcesses", Value(Map{{"processNames", Value(Texts(513, "a.exe"))}}),
       "BAD_PROCESS_ARGS", "Process catalogue is invalid."},
      {"restartWindowsProxySteamGame", Value(Map{{"processes", plan}}), "BAD_RESTART_ARGS", kRestart},
      {"restartWindowsProxySteamGame", Value(Map{{"appId", Value("570")}, {"processes", plan}}),
       "BAD_RESTART_ARGS", kRestart},
      {"restartWindowsProxySteamGame", Value(Map{{"appId", Value(int32_t{0})}, {"processes", plan}}),
       "BAD_RESTART_ARGS", kRestart},
      {"restartWindowsProxySteamGame", Value(Map{{"appId", Value(int64_t{1} << 32)}, {"processes", plan}}),
       "BAD_RESTART_ARGS", kRestart},
      {"restartWindowsProxySteamGame", Value(Map{{"appId", Value(int32_t{570})}}), "BAD_RESTART_ARGS",
       kRestart},
      {"restartWindowsProxySteamGame",
       Value(Map{{"appId", Value(int32_t{570})}, {"processes", Value(List{})}}), "BAD_RESTART_ARGS",
       kRestart},
      {"startProxy", Value(), "BAD_PROXY_ARGS", "Proxy profile is missing."},
      {"startTunnel", Value(Map{{"executables", Value(List{})}}), "BAD_PROXY_ARGS",
       "Proxy profile is missing."},
      {"startProxy", Value(Map{{"config", Value(int32_t{1})}}), "BAD_PROXY_ARGS",
       "Proxy profile is invalid."},
      {"startProxy", Value(Map{{"config", Value("{}")}}), "BAD_PROXY_ARGS",
       "Game executable list is missing."},
      {"startTunnel", Value(Map{{"config", Value("{}")}, {"executables", Value("a.exe")}}), "BAD_PROXY_ARGS",
       "Game executable list is invalid."},
      {"startProxy", Value(Map{{"config", Value("{}")}, {"executables", Value(Texts(129, "a.exe"))}}),
       "BAD_PROXY_ARGS", "Game executable list is invalid."},
      {"startProxy",
       Value(Map{{"config", Value("{}")}, {"executables", Value(List{Value("a.exe"), Value(true)})}}),
       "BAD_PROXY_ARGS", "Game executable paths must be strings."},
      {"setProxyTargets", Value(List{}), "BAD_PROXY_TARGET_ARGS", "The game executable list is missing."},
      {"setProxyTargets", Value(Map{{"executables", Value(Map{})}}), "BAD_PROXY_TARGET_ARGS",
       "The game executable list is invalid."},
      {"setProxyTargets", Value(Map{{"executables", Value(Texts(129, "a.exe"))}}), "BAD_PROXY_TARGET_ARGS",
       "The game executable list is invalid."},
      {"setProxyTargets", Value(Map{{"executables", Value(List{Value("a.exe"), Value("")})}}),
       "BAD_PROXY_TARGET_ARGS", "Game executable paths must be non-empty strings."},
      {"setProxyTargets", Value(Map{{"executables", Value(List{Value(int32_t{3})})}}),
       "BAD_PROXY_TARGET_ARGS", "Game executable paths must be non-empty strings."},
  };
  for (const auto& row : rows) {
    // Many rows share a method name, so the trace carries the expected message too, to tell which
    // row failed.
    SCOPED_TRACE(row.method);
    SCOPED_TRACE(row.message);
    auto r = CallWindows(context, row.method, row.arg);
    EXPECT_EQ(r.kind, MethodResult::Kind::kError);
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.message, row.message);
  }
  EXPECT_EQ(exits, 0);  // nothing closed
}

TEST(WindowsChannel, ExitWithCodeStoresTheCodeAndReportsTheWindow) {
  WindowsChannelContext context = NoAgentContext();
  std::vector<int> asked;
  // The callback captures this by reference, so assigning a new value changes what the next call
  // reports.
  ExitRequest answer = ExitRequest::kClosing;
  context.request_exit = [&](int code) {
    asked.push_back(code);
    return answer;
  };
  // 255 is the highest code accepted, and success carries a null value.
  auto ok = CallWindows(context, "exitWithCode", Value(Map{{"code", Value(int32_t{255})}}));
  EXPECT_EQ(ok.kind, MethodResult::Kind::kSuccess);
  EXPECT_TRUE(ok.value.IsNull());
  // Zero is the lowest code accepted. It arrives as a 64-bit integer here and as a 32-bit one
  // above, and both widths are read.
  EXPECT_EQ(CallWindows(context, "exitWithCode", Value(Map{{"code", Value(int64_t{0})}})).kind,
            MethodResult::Kind::kSuccess);
  // The codes reach the callback unchanged and in call order.
  EXPECT_EQ(asked, (std::vector<int>{255, 0}));

  // The code is valid, so the error comes from what the callback reports and not from the argument
  // check.
  answer = ExitRequest::kWindowClosed;
  auto closed = CallWindows(context, "exitWithCode", Value(Map{{"code", Value(int32_t{3})}}));
  EXPECT_EQ(closed.code, "RUNNER_WINDOW_CLOSED");
  EXPECT_EQ(closed.message, "The Tarvo window is already closed.");
  answer = ExitRequest::kPostFailed;
  auto failed = CallWindows(context, "exitWithCode", Value(Map{{"code", Value(int32_t{3})}}));
  EXPECT_EQ(failed.code, "RUNNER_SHUTDOWN_FAILED");
  EXPECT_EQ(failed.message, "Windows could not close the Tarvo window.");
}

TEST(WindowsChannel, ControllerMethodsAnswerFromTheController) {
  WindowsChannelContext context = NoAgentContext();
  // Checks passed, the start failed: false, and the reason from getProxyError.
  auto tunnel =
      CallWindows(context, "startTunnel", Value(Map{{"config", Value("{}")}, {"executables", List{}}}));
  // An empty list passes the argument reader, which sets no minimum. The controller then refuses
  // the tunnel, so the reply is a success holding false and not an error.
  EXPECT_EQ(tunnel.value, Value(false));
  EXPECT_EQ(CallWindows(context, "getProxyError").value, Value("TUN_TARGETS_REQUIRED"));
  // Empty entries pass a start's checks, unlike a target change's.
  auto proxy =
      CallWindows(context, "startProxy",
                  Value(Map{{"config", Value("{}")}, {"executables", List{Value(""), Value("a.exe")}}}));
  // Success here means that the arguments were accepted and the worker answered; the false value
  // below is the failed start.
  EXPECT_EQ(proxy.kind, MethodResult::Kind::kSuccess);
  EXPECT_EQ(proxy.value, Value(false));
  // The exact reason is left open; what matters is that a failed start leaves some text for the
  // caller to fetch.
  EXPECT_NE(CallWindows(context, "getProxyError").value, Value(""));

  struct Row {
    const char* method;
    Value value;
  } rows[] = {
      {"isProxyRunning", Value(false)},   {"getConnectionMode", Value("")},
      {"getProxyTargets", Value(List{})}, {"getTunnelTargets", Value(List{})},
      {"stopProxy", Value(true)},         {"setProxyTargets", Value(false)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    // Every row gets the same argument, though setProxyTargets is the one method here that reads
    // it. Its list is valid, so the false comes from the controller, which has no running agent to
    // take the targets.
    Value arg = Value(Map{{"executables", List{Value("a.exe")}}});
    auto r = CallWindows(context, row.method, arg);
    EXPECT_EQ(r.kind, MethodResult::Kind::kSuccess);
    if (std::string(row.method) != "stopProxy") EXPECT_EQ(r.value, row.value);
  }
  auto diagnostics = CallWindows(context, "getProxyDiagnostics");
  // Asserted before the dereference below, so an answer that is not a text ends the test instead
  // of crashing it.
  ASSERT_NE(diagnostics.value.AsText(), nullptr);
  // rfind with position 0 can match at the start alone, which makes this a prefix test. Without an
  // agent the diagnostics are an error text inside a successful reply.
  EXPECT_EQ(diagnostics.value.AsText()->rfind("ERR:", 0), 0u);
  EXPECT_EQ(CallWindows(context, "requestControlPlaneOnPhysicalNetwork").kind,
            MethodResult::Kind::kNotImplemented);
  // startVpn belongs to the other channel, so this handler must not serve it.
  EXPECT_EQ(CallWindows(context, "startVpn").kind, MethodResult::Kind::kNotImplemented);
}

TEST(WindowsChannel, AWorkerThatCannotStartStillAnswersOnce) {
  WindowsChannelContext context = NoAgentContext();
  // Throws instead of running the function it is given, as a thread constructor does when the
  // system has no resources left.
  context.start_worker = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  // The arguments must be valid, or the call would be refused before a worker is requested. The
  // same map also serves setProxyTargets, whose reader looks at the executables and ignores the
  // config.
  const Value start(Map{{"config", Value("{}")}, {"executables", List{Value("a.exe")}}});
  const Value restart(Map{{"appId", Value(int32_t{570})},
                          {"processes", List{Value(Map{{"pid", Value(int32_t{99})},
                                                       {"creationTime", Value(int64_t{1})},
                                                       {"path", Value("C:\\a.exe")}})}}});
  // These are the methods that hand their reply to a worker. A new one that does so belongs in
  // this list.
  for (auto [method, arg] :
       std::vector<std::pair<std::string, Value>>{{"startProxy", start},
                                                  {"startTunnel", start},
                                                  {"stopProxy", {}},
                                                  {"setProxyTargets", start},
                                                  {"getConnectionMode", {}},
                                                  {"getProxyDiagnostics", {}},
                                                  {"restartWindowsProxySteamGame", restart}}) {
    SCOPED_TRACE(method);
    auto r = CallWindows(context, method, arg);  // checks exactly one answer
    // The reply has been moved towards the worker by the time the starter throws, yet the caller
    // must still get an error and not silence.
    EXPECT_EQ(r.kind, MethodResult::Kind::kError);
    EXPECT_EQ(r.code, "RUNNER_WORKER_FAILED");
  }
}

TEST(WindowsChannel, PickerOutcomes) {
  WindowsChannelContext context = NoAgentContext();
  // No picker is set yet, and that reads the same as a picker that fails.
  EXPECT_EQ(CallWindows(context, "pickExecutable").code, "FILE_PICKER_FAILED");
  // Captured by reference below, so each assignment sets what the next pick returns. It starts as
  // the empty text, which stands for a cancelled dialog.
  Result<std::string> outcome = std::string();
  context.pick_executable = [&] { return outcome; };
  auto cancelled = CallWindows(context, "pickExecutable");
  EXPECT_EQ(cancelled.kind, MethodResult::Kind::kSuccess);
  EXPECT_TRUE(cancelled.value.IsNull());
  outcome = std::string("C:\\Games\\game.exe");
  EXPECT_EQ(CallWindows(context, "pickExecutable").value, Value("C:\\Games\\game.exe"));
  // The inner error text does not reach the caller; the reply carries the handler's own message.
  outcome = Error::New("no dialog");
  auto failed = CallWindows(context, "pickExecutable");
  EXPECT_EQ(failed.code, "FILE_PICKER_FAILED");
  EXPECT_EQ(failed.message, "Windows could not open the executable picker.");
}

TEST(WindowsChannel, FixedDrivesOfThePrefix) {
  WindowsChannelContext context = NoAgentContext();
  testing::TempDir dir;
  // Resolved up front, so links in the temporary directory's own path play no part in the test.
  fs::path prefix = fs::canonical(dir.path);
  fs::create_directories(prefix / "drive_c");
  fs::create_directories(prefix / "dosdevices");
  // Drive letters are links named like "c:" in dosdevices. A relative target is resolved from that
  // directory, so this one leads to the prefix's drive_c.
  fs::create_symlink("../drive_c", prefix / "dosdevices" / "c:");
  // A dangling link: the letter exists but its target does not, so E: must be absent from both
  // lists below.
  fs::create_symlink("/nonexistent", prefix / "dosdevices" / "e:");
  {
    testing::ScopedEnv env("WINEPREFIX", prefix.string());
    // The letter comes back in upper case with a trailing backslash, although the link is named
    // "c:".
    EXPECT_EQ(CallWindows(context, "listFixedDrives").value, Value(List{Value("C:\\")}));
    // Added between two calls to show that the drives are read anew each time. The expected list
    // is in letter order.
    fs::create_symlink("/", prefix / "dosdevices" / "z:");
    EXPECT_EQ(CallWindows(context, "listFixedDrives").value, Value(List{Value("C:\\"), Value("Z:\\")}));
    fs::remove(prefix / "dosdevices" / "c:");
    fs::remove(prefix / "dosdevices" / "z:");
    // Only the dangling e: is left. Having no usable drive is an error, not an empty list.
    auto none = CallWindows(context, "listFixedDrives");
    EXPECT_EQ(none.code, "DRIVE_ENUMERATION_FAILED");
    EXPECT_EQ(none.message, "Windows could not enumerate local drives.");
  }
}

TEST(WindowsChannel, RunningGamesByNameInAnyCase) {
  WindowsChannelContext context = NoAgentContext();
  testing::TempDir dir;
  fs::path root = fs::canonical(dir.path);
  fs::path prefix = root / "prefix";
  fs::create_directories(prefix / "dosdevices");
  fs::create_directories(root / "games");
  // Maps D: to the games directory, which gives the copied program a Windows path of D:\cs2.exe.
  fs::create_symlink(root / "games", prefix / "dosdevices" / "d:");
  std::string game = (root / "games" / "cs2.exe").string();
  // Copying a real program under the game's name makes the running process carry that name and
  // path.
  fs::copy_file("/bin/sleep", game);
  testing::ScopedEnv env("WINEPREFIX", prefix.string());
  // Two processes from one file, to show that each is listed and not merged by name. The 30 is the
  // sleep in seconds, long enough to span the query.
  platform::testing::ProgramProcess first(game, {"30"}), second(game, {"30"});

  // With the two entries added below the list has 512 names, the largest size accepted, as 513 is
  // refused in the error table. The wanted name comes after 510 that match nothing.
  List names = Texts(510, "not-running.exe");
  // Upper case on purpose, while the file is cs2.exe.
  names.push_back(Value("CS2.EXE"));
  names.push_back(Value(int32_t{5}));  // not a text: skipped
  auto r = CallWindows(context, "listRunningGameProcesses", Value(Map{{"processNames", names}}));
  ASSERT_EQ(r.kind, MethodResult::Kind::kSuccess) << r.code;
  ASSERT_NE(r.value.AsList(), nullptr);
  std::vector<int64_t> pids;
  for (const auto& entry : *r.value.AsList()) {
    pids.push_back(*entry.Find("pid")->AsInteger());
    // The reply gives the file's own spelling, not the one asked for. A missing text turns into an
    // empty string, so a mismatch fails the check without dereferencing null.
    EXPECT_EQ(entry.Find("imageName")->AsText() ? *entry.Find("imageName")->AsText() : "", "cs2.exe");
    EXPECT_EQ(entry.Find("path")->AsText() ? *entry.Find("path")->AsText() : "", "D:\\cs2.exe");
    ASSERT_NE(entry.Find("creationTime"), nullptr);
    EXPECT_GT(*entry.Find("creationTime")->AsInteger(), 0);
  }
  // Both lists are sorted because the order of the processes in the reply is not part of the
  // check.
  std::sort(pids.begin(), pids.end());
  std::vector<int64_t> started{first.pid(), second.pid()};
  std::sort(started.begin(), started.end());
  // Equality also rules out extra entries, such as a process listed twice.
  EXPECT_EQ(pids, started);

  // Names holding a separator or a colon are ignored: nothing is wanted.
  auto ignored = CallWindows(context, "listRunningGameProcesses",
                             Value(Map{{"processNames", List{Value("D:cs2.exe"), Value("games\\cs2.exe"),
                                                             Value("games/cs2.exe"), Value("")}}}));
  // The two processes are still running, so the empty list shows that the names were dropped. It
  // is a success and not an argument error.
  EXPECT_EQ(ignored.value, Value(List{}));
}

}  // namespace
}  // namespace tarvo::runner
