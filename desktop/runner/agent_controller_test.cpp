// The controller against a scripted stand-in for the agent (and, at the end,
// against the real agent): every code a start, stop, target change and
// diagnostics fetch can end with.

#include "desktop/runner/agent_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/testing/temp_dir.h"

namespace tarvo::runner {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Short time-outs, so silent agents fail a test in a fraction of a second.
ControllerTimeouts QuickTimeouts() {
  ControllerTimeouts t;
  // Stays at 20 s although the other limits are short: one test has the agent end before it
  // connects and expects the start to fail within 5 s, which proves that the agent's end, not this
  // limit, broke off the wait.
  t.connect = milliseconds(20'000);
  // Must stay below the 3000 ms that the "profile never read" row sleeps, so that the write gives
  // up while the agent is still there.
  t.profile = t.target_list = milliseconds(2'000);
  t.proxy_status = t.tunnel_status = milliseconds(500);
  t.abandon_exit = milliseconds(5'000);
  t.stop_write = t.stop_exit = milliseconds(5'000);
  t.stop_read = milliseconds(2'000);
  t.targets_write = t.targets_list = milliseconds(2'000);
  t.targets_read = milliseconds(500);
  t.logs = milliseconds(2'000);
  return t;
}

// Asks until the controller no longer records a connection: each query
// releases an agent that has ended, however late a loaded machine ends it.
bool Released(WindowsVpnController& c) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The query is what does the work here, since it lets go of an ended agent. The state is looked
  // at before the deadline, so a release seen on the last round still counts.
  while (!c.ConnectionMode().empty()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// Each test gets a directory of its own in which the scripted agent stands under the real agent's
// name. The script and the log's path reach the agent through environment variables, which belong
// to the whole process, so a test has to call Script before each start that needs other steps. A
// script left by an earlier test is not cleared.
class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    std::filesystem::create_symlink(TARVO_FAKE_AGENT_PATH, dir_.path / "tarvo-win-agent");
    log_ = (dir_.path / "agent.log").string();
    setenv("TARVO_FAKE_AGENT_LOG", log_.c_str(), 1);
    // TestHooks leaves both variables as its last row set them. If they stayed, a later proxy
    // start in the same process would be refused, for example with
    // QA_NO_HOST_ROUTE_TEST_UNAVAILABLE.
    unsetenv("TARVO_PROXY_TEST_TARGET");
    unsetenv("TARVO_PROXY_TEST_NO_HOST_ROUTE");
  }

  std::unique_ptr<WindowsVpnController> Make(ControllerTimeouts timeouts = QuickTimeouts()) {
    ControllerOptions options;
    options.agent_dir = dir_.path.string();
    // Reports elevated rights, so starts with targets need no elevation program.
    // ElevatedLaunchOnlyWhenAsked builds its own options to cover the other case.
    options.is_elevated = [] { return true; };
    options.timeouts = timeouts;
    return std::make_unique<WindowsVpnController>(std::move(options));
  }

  // Steps are separated by semicolons. A process gets its environment when it is launched, so a
  // new script affects the next agent and not one that already runs.
  static void Script(const std::string& steps) { setenv("TARVO_FAKE_AGENT_SCRIPT", steps.c_str(), 1); }
  std::string AgentLog() const { return testing::ReadFile(log_); }

  // A proxy run that answered READY and then waits for commands.
  void StartRunning(WindowsVpnController& c, const std::string& then,
                    std::vector<std::string> targets = {"game.exe"}) {
    // The steps in `then` have to cover every command the test sends, and the STOP from the
    // controller's destructor where an answer to it matters. ASSERT_TRUE returns from the function
    // it stands in, which is why this one is void and checks the start itself.
    Script("connect;profile;targets;status READY;" + then);
    ASSERT_TRUE(c.StartProxy("{}", targets)) << c.LastError();
  }

  // Outlives the controllers, which are locals of the tests, so the agent's link and log are still
  // there when a destructor stops an agent.
  testing::TempDir dir_;
  std::string log_;
};

// The first status is compared exactly: a trailing space or lower case makes READY a failure. A
// failed status becomes the last error, without its leading "ERR:" if it has one; later colons
// stay, so "ERR:VANTRELL_START_FAILED:no driver" gives "VANTRELL_START_FAILED:no driver".
TEST_F(ControllerTest, FirstStatusBecomesRunningOrTheLastError) {
  struct Row {
    const char* status;
    bool ok;
    const char* last_error;
  };
  const Row rows[] = {
      {"READY", true, ""},
      {"ERR:proxy profile rejected", false, "proxy profile rejected"},
      {"READY ", false, "READY "},
      {"ready", false, "ready"},
      {"ERR:WFP_REDIRECT_UNAVAILABLE", false, "WFP_REDIRECT_UNAVAILABLE"},
      {"ERR:INVALID_TARGETS", false, "INVALID_TARGETS"},
      {"ERR:VANTRELL_START_FAILED:no driver", false, "VANTRELL_START_FAILED:no driver"},
      {"ERR:", false, "HELPER_START_FAILED"},  // an empty code is no code
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    auto c = Make();
    // The steps after the status serve the READY row: its controller is destroyed at the end of
    // the round, sends STOP and gets its answer.
    Script(std::string("connect;profile;targets;status ") + row.status + ";word;status STOPPED");
    // The profile is seven bytes long, which is the "profile 7" looked for in the log below.
    EXPECT_EQ(c->StartProxy("{\"x\":1}", {"C:\\Games\\cs2.exe"}), row.ok);
    EXPECT_EQ(c->LastError(), row.last_error);
    EXPECT_EQ(c->IsProxyRunning(), row.ok);
    EXPECT_EQ(c->ConnectionMode(), row.ok ? "proxy" : "");
    EXPECT_EQ(c->ProxyTargets(),
              row.ok ? std::vector<std::string>{"C:\\Games\\cs2.exe"} : std::vector<std::string>{});
  }
  EXPECT_THAT(AgentLog(), HasSubstr("profile 7\ntargets 1 C:\\Games\\cs2.exe\n"));
}

TEST_F(ControllerTest, LaunchFailuresLeaveTheirCode) {
  struct Row {
    const char* name;
    std::string script;
    const char* code;
  };
  // A declared length of 513 or 0 ends with the same code as silence or a closed pipe, so callers
  // cannot tell these four apart. A wrong peer and an unread profile have codes of their own.
  const Row rows[] = {
      {"silence", "connect;profile;targets;hold", "HELPER_NO_START_STATUS"},
      {"status too long", "connect;profile;targets;length 513;hold", "HELPER_NO_START_STATUS"},
      {"empty status", "connect;profile;targets;length 0;hold", "HELPER_NO_START_STATUS"},
      {"closes instead of answering", "connect;profile;targets;exit 1", "HELPER_NO_START_STATUS"},
      {"another process connects", "foreign", "HELPER_PIPE_PEER_MISMATCH"},
      {"profile never read", "connect;sleep 3000", "HELPER_PIPE_WRITE_FAILED"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = Make();
    Script(row.script);
    // The largest profile the controller accepts. The "profile never read" row needs the size: the
    // kernel's buffer could take a small profile whole, and the start would then fail later, while
    // waiting for the status.
    std::string big(2'097'152, 'p');
    EXPECT_FALSE(c->StartProxy(big, {}));
    EXPECT_EQ(c->LastError(), row.code);
    EXPECT_FALSE(c->IsProxyRunning());
  }
}

TEST_F(ControllerTest, AgentThatEndsBeforeConnectingEndsTheWaitAtOnce) {
  auto c = Make();
  // The pause lets the controller get into its wait for a connection before the agent ends.
  Script("sleep 100;exit 1");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->StartProxy("{}", {}));
  EXPECT_EQ(c->LastError(), "HELPER_PIPE_CONNECT_FAILED");
  // The connect time-out is 20 s here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The limits are 128 targets and 2,097,152 profile bytes, both inclusive. Repeated names count one
// by one: 129 copies of "game.exe" are refused, and 128 copies are sent as 128.
TEST_F(ControllerTest, LimitsAreCheckedBeforeAnythingIsLaunched) {
  std::vector<std::string> many(129, "game.exe");
  std::vector<std::string> most(128, "game.exe");
  std::string largest(2'097'152, 'p');
  struct Row {
    const char* name;
    AgentMode mode;
    std::string profile;
    std::vector<std::string> targets;
    const char* code;
  };
  // The mode picks the code for the same mistake. A tunnel without targets has its own code, while
  // a proxy may start with an empty list.
  const Row rows[] = {
      {"129 targets, proxy", AgentMode::kProxy, "{}", many, "INVALID_PROXY_CONFIG"},
      {"129 targets, tunnel", AgentMode::kTunnel, "{}", many, "TUN_PROFILE_INVALID"},
      {"empty profile, proxy", AgentMode::kProxy, "", {}, "INVALID_PROXY_CONFIG"},
      {"oversized profile, tunnel", AgentMode::kTunnel, largest + "p", {"a.exe"}, "TUN_PROFILE_INVALID"},
      {"tunnel without targets", AgentMode::kTunnel, "{}", {}, "TUN_TARGETS_REQUIRED"},
  };
  // This agent would answer READY, so a row that slipped past the checks would show up as a
  // successful start.
  Script("connect;profile;targets;status READY;word;status STOPPED");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = Make();
    EXPECT_FALSE(c->StartAgent(row.mode, row.profile, row.targets));
    EXPECT_EQ(c->LastError(), row.code);
  }
  EXPECT_EQ(AgentLog(), "");  // no agent was started

  // Comes after the check for an empty log, because this start writes to the same log.
  auto c = Make();
  EXPECT_TRUE(c->StartProxy(largest, most)) << c->LastError();
  EXPECT_THAT(AgentLog(), HasSubstr("profile 2097152\ntargets 128 "));
}

// One empty name refuses the whole list, even after a valid "a.exe". The profile, here the two
// bytes of "{}", has been sent by then, so the agent reads it and then finds no list.
TEST_F(ControllerTest, EmptyTargetNameSendsTheProfileButNoListByte) {
  auto c = Make();
  Script("connect;profile;targets;hold");
  EXPECT_FALSE(c->StartProxy("{}", {"a.exe", ""}));
  EXPECT_EQ(c->LastError(), "HELPER_PIPE_WRITE_FAILED");
  EXPECT_THAT(AgentLog(), HasSubstr("profile 2\ntargets none\n"));
}

TEST_F(ControllerTest, LingeringAgentBlocksStartsUntilItEnds) {
  auto t = QuickTimeouts();
  // Far less than the 1500 ms the agent sleeps after its error status, so the controller gives up
  // waiting while the agent still lives.
  t.abandon_exit = milliseconds(100);
  auto c = Make(t);
  Script("connect;profile;targets;status ERR:could not start proxy;sleep 1500");
  EXPECT_FALSE(c->StartProxy("{}", {}));
  EXPECT_EQ(c->LastError(), "could not start proxy");
  Script("connect;profile;targets;status READY;word;status STOPPED");
  // The failed start keeps its agent on record, so this one is refused although no proxy counts as
  // running. Two agents never overlap that way.
  EXPECT_FALSE(c->StartProxy("{}", {}));
  EXPECT_EQ(c->LastError(), "CONNECTION_ALREADY_RUNNING");
  EXPECT_FALSE(c->IsProxyRunning());
  // Outlasts the agent's 1500 ms sleep. The next start then releases the ended agent itself; no
  // query is needed in between.
  std::this_thread::sleep_for(milliseconds(2000));
  EXPECT_TRUE(c->StartProxy("{}", {})) << c->LastError();
}

TEST_F(ControllerTest, EndedTunnelAgentIsReleasedByTheNextQuery) {
  struct Row {
    AgentMode mode;
    const char* exit_code;
    const char* last_error;
  };
  // For a tunnel, exit code 3 means a network conflict, 1 a plain unexpected end, and 0 leaves no
  // error.
  const Row rows[] = {
      {AgentMode::kTunnel, "3", "TUN_NETWORK_CONFLICT"},
      {AgentMode::kTunnel, "1", "TUN_EXITED"},
      {AgentMode::kTunnel, "0", ""},
      {AgentMode::kProxy, "3", ""},  // a proxy agent's exit code is never read
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.exit_code);
    auto c = Make();
    // The 200 ms keep the agent alive for the mode check that directly follows the start.
    Script(std::string("connect;profile;targets;status READY;sleep 200;exit ") + row.exit_code);
    ASSERT_TRUE(c->StartAgent(row.mode, "{}", {"game.exe"})) << c->LastError();
    EXPECT_EQ(c->ConnectionMode(), row.mode == AgentMode::kTunnel ? "tunnel" : "proxy");
    EXPECT_TRUE(Released(*c));
    // Has to follow the release, since that is when a tunnel agent's exit code is turned into the
    // last error.
    EXPECT_EQ(c->LastError(), row.last_error);
    EXPECT_TRUE(c->TunnelTargets().empty());
  }
}

TEST_F(ControllerTest, StopSendsStopAndWaitsForTheAgent) {
  struct Row {
    const char* name;
    AgentMode mode;
    std::string then;
    bool ok;
    const char* last_error;
  };
  // A stop succeeds when the agent answers STOPPED; exit code 0 without that answer is still a
  // failure. The status text of a failed stop is not stored: a proxy leaves the last error empty,
  // and a tunnel gets "TUN_EXITED" from its exit code 1, not "TUN_STOP_FAILED".
  const Row rows[] = {
      {"stopped", AgentMode::kProxy, "word;status STOPPED;exit 0", true, ""},
      {"shutdown failed", AgentMode::kProxy, "word;status ERR:proxy shutdown failed;exit 1", false, ""},
      {"no answer", AgentMode::kProxy, "word;exit 0", false, ""},
      {"tunnel stop failed", AgentMode::kTunnel, "word;status ERR:TUN_STOP_FAILED;exit 1", false,
       "TUN_EXITED"},
      {"tunnel stopped", AgentMode::kTunnel, "word;status STOPPED;exit 0", true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = Make();
    Script("connect;profile;targets;status READY;" + row.then);
    ASSERT_TRUE(c->StartAgent(row.mode, "{}", {"game.exe"})) << c->LastError();
    EXPECT_EQ(c->StopAgent(), row.ok);
    EXPECT_EQ(c->LastError(), row.last_error);
    // Holds for the failed rows too: once the agent has ended, its run is released whatever it
    // answered.
    EXPECT_EQ(c->ConnectionMode(), "");
    EXPECT_TRUE(c->ProxyTargets().empty());
  }
  EXPECT_THAT(AgentLog(), HasSubstr("word STOP\n"));
}

TEST_F(ControllerTest, StopWithNothingRunningAndStopProxyDuringATunnel) {
  auto c = Make();
  // Stopping with nothing to stop counts as success, so callers need not ask first.
  EXPECT_TRUE(c->StopAgent());
  EXPECT_TRUE(c->StopProxy());
  Script("connect;profile;targets;status READY;word;status STOPPED;exit 0");
  ASSERT_TRUE(c->StartTunnel("{}", {"game.exe"})) << c->LastError();
  // Refused without sending anything. The script answers a single command and then exits, so a
  // STOP sent here would have ended the tunnel that the next line expects to be running.
  EXPECT_FALSE(c->StopProxy());
  EXPECT_TRUE(c->IsTunnelRunning());
  EXPECT_EQ(c->TunnelTargets(), std::vector<std::string>{"game.exe"});
  EXPECT_TRUE(c->StopAgent());
  EXPECT_FALSE(c->IsTunnelRunning());
}

TEST_F(ControllerTest, AgentThatOutlivesTheStopStaysRecorded) {
  auto t = QuickTimeouts();
  // Shorter than the 1000 ms the agent sleeps after answering STOPPED. The answer alone is not
  // enough: the stop fails because the process is still there.
  t.stop_exit = milliseconds(200);
  auto c = Make(t);
  StartRunning(*c, "word;status STOPPED;sleep 1000");
  EXPECT_FALSE(c->StopAgent());
  EXPECT_EQ(c->ConnectionMode(), "proxy");  // still recorded until it ends
  EXPECT_TRUE(Released(*c));
}

TEST_F(ControllerTest, TargetChange) {
  auto c = Make();
  EXPECT_FALSE(c->ReplaceTargets({"b.exe"}));
  EXPECT_EQ(c->LastError(), "PROXY_NOT_RUNNING");

  // Three exchanges for five calls. The two lists refused by the controller itself must use up
  // none of them, or every later answer would belong to the wrong call.
  StartRunning(*c,
               "word;targets;status TARGETS_OK;"
               "word;targets;status ERR:diagnostic target must remain selected;"
               "word;targets;hold");
  EXPECT_FALSE(c->ReplaceTargets(std::vector<std::string>(129, "b.exe")));
  EXPECT_EQ(c->LastError(), "INVALID_TARGETS");
  // Fails with a write error although not even the command word has gone out, so the connection
  // stays in step and the next change works.
  EXPECT_FALSE(c->ReplaceTargets({"b.exe", ""}));
  EXPECT_EQ(c->LastError(), "HELPER_PIPE_WRITE_FAILED");

  EXPECT_TRUE(c->ReplaceTargets({"b.exe", "c.exe"})) << c->LastError();
  // A successful change clears the error that the refused list left.
  EXPECT_EQ(c->LastError(), "");
  EXPECT_EQ(c->ProxyTargets(), (std::vector<std::string>{"b.exe", "c.exe"}));

  // The agent received this list and turned it down, so the controller keeps reporting the list
  // that was last accepted.
  EXPECT_FALSE(c->ReplaceTargets({"d.exe"}));
  EXPECT_EQ(c->LastError(), "diagnostic target must remain selected");
  EXPECT_EQ(c->ProxyTargets(), (std::vector<std::string>{"b.exe", "c.exe"}));

  // The agent takes the list and stays silent, so the wait runs into the 500 ms of targets_read.
  EXPECT_FALSE(c->ReplaceTargets({"e.exe"}));
  EXPECT_EQ(c->LastError(), "HELPER_NO_TARGET_STATUS");
  // A late answer would be taken for the next command's: the pipe is ended,
  // the agent leaves and its run is released.
  for (int i = 0; i < 200 && c->IsProxyRunning(); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(c->IsProxyRunning());
  // Nothing was written for the refused lists: the agent saw three changes.
  EXPECT_THAT(AgentLog(),
              HasSubstr("word TARG\ntargets 2 b.exe c.exe\nword TARG\ntargets 1 d.exe\nword TARG\n"));
}

TEST_F(ControllerTest, Diagnostics) {
  struct Row {
    const char* name;
    std::string then;
    std::string answer;
  };
  // Up to 16,384 bytes are returned whole. An empty answer is valid here, unlike an empty start
  // status. Failures come back in the same string with "ERR:" in front, whether the agent or the
  // controller found them. In the "cut short" row 100 bytes are announced and 10 sent, so the read
  // waits out its limit.
  const Row rows[] = {
      {"whole 16,384 bytes", "word;length 16384;bytes 16384;hold", std::string(16384, 'd')},
      {"16,385 bytes", "word;length 16385;bytes 16385;hold", "ERR:diagnostics_response_invalid"},
      {"empty", "word;length 0;hold", ""},
      {"agent's own failure", "word;status ERR:diagnostics_not_enabled;hold", "ERR:diagnostics_not_enabled"},
      {"cut short", "word;length 100;bytes 10;hold", "ERR:diagnostics_pipe_read_failed"},
  };
  auto idle = Make();
  EXPECT_EQ(idle->FetchDiagnostics(), "ERR:proxy_not_running");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = QuickTimeouts();
    t.logs = t.stop_read = milliseconds(300);  // the stop at the end finds no answer either
    auto c = Make(t);
    StartRunning(*c, row.then);
    std::string answer = c->FetchDiagnostics();
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(c->LastError(), "");  // never stored
    if (answer == "ERR:diagnostics_response_invalid" || answer == "ERR:diagnostics_pipe_read_failed") {
      // The exchange broke off: the run is ended rather than left out of step.
      for (int i = 0; i < 200 && c->IsProxyRunning(); ++i) std::this_thread::sleep_for(milliseconds(10));
      EXPECT_FALSE(c->IsProxyRunning());
    }
  }
}

TEST_F(ControllerTest, DestructorStopsTheAgent) {
  {
    // The inner block destroys the controller before the log is read. Nothing here calls
    // StopAgent, so the STOP in the log comes from the destructor.
    auto c = Make();
    StartRunning(*c, "word;status STOPPED;exit 0");
  }
  EXPECT_THAT(AgentLog(), HasSubstr("word STOP\n"));
}

TEST_F(ControllerTest, TestHooks) {
  struct Row {
    const char* name;
    const char* target;    // nullptr: unset
    const char* no_route;  // nullptr: unset
    AgentMode mode;
    std::vector<std::string> executables;
    const char* code;  // "" for a start that reaches READY
    const char* extra_args;
  };
  // The diagnostics target must be a name the controller knows and must also be among the selected
  // programs. Case and folders are ignored, and the agent gets the known spelling: "CS2.EXE" with
  // "D:\Steam\cs2.exe" selected is passed on as "cs2.exe". The host route variable is judged
  // first, with one code for "1" and another for "yes". A tunnel looks at neither variable.
  const Row rows[] = {
      {"target selected by full path",
       "CS2.EXE",
       nullptr,
       AgentMode::kProxy,
       {"D:\\Steam\\cs2.exe"},
       "",
       " --proxy-test-diagnostics-target cs2.exe\n"},
      {"target not selected",
       "cs2.exe",
       nullptr,
       AgentMode::kProxy,
       {"other.exe"},
       "INVALID_PROXY_DIAGNOSTICS_TARGET",
       ""},
      {"unknown target",
       "game.exe",
       nullptr,
       AgentMode::kProxy,
       {"game.exe"},
       "INVALID_PROXY_DIAGNOSTICS_TARGET",
       ""},
      {"target too long",
       "Tarvo.ABProbe.Proxied.exe.........",
       nullptr,
       AgentMode::kProxy,
       {"Tarvo.ABProbe.Proxied.exe........."},
       "INVALID_PROXY_DIAGNOSTICS_TARGET",
       ""},
      {"no host route 1",
       nullptr,
       "1",
       AgentMode::kProxy,
       {"game.exe"},
       "QA_NO_HOST_ROUTE_TEST_UNAVAILABLE",
       ""},
      {"no host route wins", "cs2.exe", "1", AgentMode::kProxy, {}, "QA_NO_HOST_ROUTE_TEST_UNAVAILABLE", ""},
      {"no host route other", nullptr, "yes", AgentMode::kProxy, {}, "INVALID_PROXY_NO_HOST_ROUTE_TEST", ""},
      {"tunnel ignores both", "cs2.exe", "1", AgentMode::kTunnel, {"other.exe"}, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The check below reads the first line of the log, which must hold this row's arguments and
    // not those of an earlier row.
    std::filesystem::remove(log_);
    row.target ? setenv("TARVO_PROXY_TEST_TARGET", row.target, 1) : unsetenv("TARVO_PROXY_TEST_TARGET");
    row.no_route ? setenv("TARVO_PROXY_TEST_NO_HOST_ROUTE", row.no_route, 1)
                 : unsetenv("TARVO_PROXY_TEST_NO_HOST_ROUTE");
    auto c = Make();
    Script("connect;profile;targets;status READY;word;status STOPPED");
    bool ok = c->StartAgent(row.mode, "{}", row.executables);
    EXPECT_EQ(ok, std::string(row.code).empty());
    EXPECT_EQ(c->LastError(), row.code);
    if (ok) {
      // Keeps the line break, so an expected text that ends in one also proves that the option is
      // the last argument.
      std::string args = AgentLog().substr(0, AgentLog().find('\n') + 1);
      EXPECT_THAT(args, HasSubstr(row.mode == AgentMode::kTunnel ? "--tun-pipe \\\\.\\pipe\\tarvo-{"
                                                                 : "--proxy-pipe"));
      if (*row.extra_args) {
        EXPECT_THAT(args, HasSubstr(row.extra_args));
      } else {
        EXPECT_THAT(args, Not(HasSubstr("diagnostics")));
      }
    }
  }
}

TEST_F(ControllerTest, ElevatedLaunchOnlyWhenAsked) {
  // A stand-in for the elevation program: it notes that it ran, then execs the
  // agent in place as the real one does, or refuses as a user who cancels.
  std::string marker = (dir_.path / "elevated").string();
  // With exec the agent keeps the process id the controller launched. Run as a child of the shell
  // it would connect under another id, which the controller refuses as a foreign peer. Appending
  // to the marker makes a second elevation visible as a second line.
  auto exec_helper = dir_.File("elevate", "#!/bin/sh\necho yes >> " + marker + "\nexec \"$@\"\n");
  // Exit code 126 is what the controller reports as ELEVATION_CANCELLED.
  auto refuse_helper = dir_.File("refuse", "#!/bin/sh\nexit 126\n");
  chmod(exec_helper.c_str(), 0755);
  chmod(refuse_helper.c_str(), 0755);
  auto make = [&](const std::string& helper) {
    ControllerOptions options;
    options.agent_dir = dir_.path.string();
    options.is_elevated = [] { return false; };
    options.elevation_program = helper;
    options.timeouts = QuickTimeouts();
    return std::make_unique<WindowsVpnController>(std::move(options));
  };
  Script("connect;profile;targets;status READY;word;status STOPPED");

  // Runs before the elevated start, which creates the marker whose absence is checked here.
  auto plain = make(exec_helper);
  EXPECT_TRUE(plain->StartProxy("{}", {})) << plain->LastError();
  EXPECT_TRUE(plain->StopAgent());
  EXPECT_FALSE(std::filesystem::exists(marker));  // no targets: no elevation

  auto elevated = make(exec_helper);
  EXPECT_TRUE(elevated->StartProxy("{}", {"game.exe"})) << elevated->LastError();
  EXPECT_TRUE(elevated->StopAgent());
  EXPECT_EQ(testing::ReadFile(marker), "yes\n");  // and the pid check held

  auto refused = make(refuse_helper);
  EXPECT_FALSE(refused->StartTunnel("{}", {"game.exe"}));
  EXPECT_EQ(refused->LastError(), "ELEVATION_CANCELLED");
  EXPECT_EQ(refused->ConnectionMode(), "");
  // Works with the refusing helper still configured, because a proxy without targets does not use
  // it.
  EXPECT_TRUE(refused->StartProxy("{}", {})) << refused->LastError();  // nothing lingers
}

TEST_F(ControllerTest, MissingAgent) {
  for (const char* kind : {"missing", "directory"}) {
    SCOPED_TRACE(kind);
    testing::TempDir empty;
    // A directory of the agent's name exists but cannot be run, and has to give the same code as
    // no file at all.
    if (std::string(kind) == "directory") std::filesystem::create_directory(empty.path / "tarvo-win-agent");
    ControllerOptions options;
    options.agent_dir = empty.path.string();
    WindowsVpnController c(std::move(options));
    EXPECT_FALSE(c.StartProxy("{}", {}));
    EXPECT_EQ(c.LastError(), "HELPER_NOT_FOUND");
  }
}

TEST(ControllerHelpers, StatusCodesAndTargetNames) {
  EXPECT_EQ(ErrorCodeFromStatus("ERR:could not initialize proxy"), "could not initialize proxy");
  EXPECT_EQ(ErrorCodeFromStatus("ERR:INVALID_TARGETS"), "INVALID_TARGETS");
  // The prefix is case-sensitive, and a status without it is returned unchanged.
  EXPECT_EQ(ErrorCodeFromStatus("err:x"), "err:x");
  EXPECT_EQ(ErrorCodeFromStatus("STOPPED"), "STOPPED");

  // The part after the last slash or backslash is compared as a whole, ignoring case. Hence
  // "xcs2.exe" does not match by its ending, a path with a trailing backslash has nothing left to
  // compare, and a trailing space counts.
  EXPECT_TRUE(TargetNameEquals("C:\\Games\\CS2.exe", "cs2.exe"));
  EXPECT_TRUE(TargetNameEquals("/games/cs2.EXE", "cs2.exe"));
  EXPECT_TRUE(TargetNameEquals("cs2.exe", "cs2.exe"));
  EXPECT_FALSE(TargetNameEquals("C:\\Games\\xcs2.exe", "cs2.exe"));
  EXPECT_FALSE(TargetNameEquals("C:\\Games\\cs2.exe\\", "cs2.exe"));
  EXPECT_FALSE(TargetNameEquals("cs2.exe ", "cs2.exe"));
}

// The real agent: it reads what the runner sends and answers with its own
// failure status while the game transport is missing.
TEST(ControllerWithRealAgent, RejectedProfileBecomesTheLastError) {
  testing::TempDir dir;
  std::filesystem::create_symlink(TARVO_AGENT_PATH, dir.path / "tarvo-win-agent");
  ControllerOptions options;
  options.agent_dir = dir.path.string();
  WindowsVpnController c(std::move(options));
  // The controller does not judge the profile's content, so this one reaches the agent, whose
  // refusal becomes the last error. With no targets, no elevation is asked for, whoever runs the
  // test.
  EXPECT_FALSE(c.StartProxy("{\"inbounds\": []}", {}));
  EXPECT_EQ(c.LastError(), "proxy profile rejected");
  EXPECT_EQ(c.ConnectionMode(), "");
  EXPECT_TRUE(c.StopAgent());
}

}  // namespace
}  // namespace tarvo::runner
