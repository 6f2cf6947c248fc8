// The channel wrapper against a fake runner on the typed channel: each row's
// answer for a value, a platform error and a missing handler, and its log line.

#include "desktop/app/domain/vpn_plugin/vpn_service_plugin.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <map>
#include <regex>

#include "desktop/app/core/log.h"
#include "desktop/app/testing/await.h"

namespace tarvo::app {
namespace {

using channel::List;
using channel::Map;
using channel::MethodCall;
using channel::MethodResult;
using channel::Reply;
using channel::Value;
using testing::Await;

// A runner whose answers the test scripts by method; unscripted methods have no handler.
class FakeRunner {
 public:
  // Both channels share one handler, so answers and calls are keyed by method name alone and a
  // test does not see which channel carried a call. The handler captures this, so the runner must
  // stay at its address.
  explicit FakeRunner(QObject* ui) : windows("tarvo/windows", ui), vpn("tarvo/vpn", ui) {
    auto handler = [this](const MethodCall& call, Reply reply) {
      // Recorded before the lookup, so calls to unscripted methods are counted too.
      calls.push_back(call);
      auto it = answers.find(call.method);
      if (it == answers.end()) return reply.NotImplemented();
      const MethodResult& r = it->second;
      if (r.kind == MethodResult::Kind::kSuccess) return reply.Success(r.value);
      if (r.kind == MethodResult::Kind::kError) return reply.Error(r.code, r.message);
      reply.NotImplemented();
    };
    windows.SetHandler(handler);
    vpn.SetHandler(handler);
  }
  // The answer stays in force for later calls until it is overwritten or erased.
  void Answer(const std::string& method, Value v) {
    answers[method] = MethodResult{MethodResult::Kind::kSuccess, v};
  }
  // The message is a fixed text; tests tell platform errors apart by their code.
  void Fail(const std::string& method, std::string code) {
    answers[method] = MethodResult{MethodResult::Kind::kError, {}, std::move(code), "message"};
  }
  // Hands out pointers to the members, so the fake runner must outlive the plugin built from them.
  RunnerChannels channels() { return {&windows, &vpn}; }

  channel::MethodChannel windows;
  channel::MethodChannel vpn;
  std::map<std::string, MethodResult> answers;
  std::vector<MethodCall> calls;
};

// Drives the plugin against the fake runner and collects log lines. Members are built in the order
// they are declared: the runner needs ui_, and the plugin needs the runner's channels.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Flattens a record to "name|level|line", the form the expected log texts are written in.
    previous_ = SetLogSink([this](std::string_view name, int level, std::string_view line) {
      logs.push_back(std::string(name) + "|" + std::to_string(level) + "|" + std::string(line));
    });
  }
  // The sink captures this fixture, so it must be replaced before the fixture is destroyed.
  void TearDown() override { SetLogSink(previous_); }

  // Waits for one asynchronous answer. If none comes, the test is marked as failed, yet an error
  // result is returned so that the caller can carry on; T must therefore be constructible from an
  // Error.
  template <typename T>
  T Run(std::function<void(Done<T>)> start) {
    auto got = Await<T>(start);
    EXPECT_TRUE(got.has_value());
    return got ? std::move(*got) : T(Error::New("no answer"));
  }

  testing::TestApp app_;
  QObject ui_;
  FakeRunner runner{&ui_};
  VpnServicePlugin plugin{runner.channels()};
  std::vector<std::string> logs;
  LogSink previous_;
};

// The bool rows: value, none, platform error, missing handler, wrong kind, and the log line.
TEST_F(PluginTest, BoolRows) {
  struct Row {
    const char* method;
    std::function<void(const VpnServicePlugin&, Done<Result<bool>>)> call;
    const char* log;  // on a platform error, or nullptr
    // True where a missing handler reaches the caller as a ChannelFailure instead of becoming
    // false.
    bool missing_passes = false;
  };
  std::vector<Row> rows = {
      {"setProxyTargets", [](auto& p, auto d) { p.setWindowsProxyTargets({"a.exe"}, d); },
       "TARVO-PROXY|1000|Live Windows proxy target update failed; platform code=E1"},
      {"isProxyRunning", [](auto& p, auto d) { p.isProxyRunning(d); }, nullptr},
      {"stopProxy", [](auto& p, auto d) { p.stopProxy(d); }, nullptr},
      {"startProxy", [](auto& p, auto d) { p.startProxy("{}", d); },
       "TARVO-PROXY|1000|Local proxy start failed; platform code=E1"},
      {"startTunnel", [](auto& p, auto d) { p.startWindowsTunnel("{}", {"g.exe"}, d); }, nullptr},
      {"stopVpn", [](auto& p, auto d) { p.stopVpn(d); }, nullptr, true},
  };
  // Each row goes through the same five answers in turn; every step replaces the script left by
  // the one before.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    auto call = [&] { return Run<Result<bool>>([&](auto d) { row.call(plugin, d); }); };
    runner.Answer(row.method, true);
    EXPECT_TRUE(*call());
    runner.Answer(row.method, Value());
    EXPECT_FALSE(*call());
    // Text is the wrong kind for a bool, so this must be an error and not a false.
    runner.Answer(row.method, "yes");
    EXPECT_FALSE(call().ok());
    // The sink gathers lines across rows, so it is emptied here to leave only what the platform
    // error below writes.
    logs.clear();
    runner.Fail(row.method, "E1");
    auto r = call();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    if (row.log) {
      EXPECT_EQ(logs, std::vector<std::string>{row.log});
    } else {
      EXPECT_TRUE(logs.empty());
    }
    // Without a script the fake runner replies NotImplemented, which stands for a missing handler.
    runner.answers.erase(row.method);
    r = call();
    if (row.missing_passes) {
      ASSERT_FALSE(r.ok());
      auto* f = r.error().As<ChannelFailure>();
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->kind, ChannelFailure::Kind::kMissingHandler);
    } else {
      EXPECT_TRUE(r.ok() && !*r);
    }
  }
}

// Checks the exact maps sent, since the runner finds its arguments by key.
TEST_F(PluginTest, ArgumentsCrossAsTheRunnerReadsThem) {
  runner.Answer("startProxy", true);
  runner.Answer("startTunnel", true);
  runner.Answer("setProxyTargets", true);
  Run<Result<bool>>([&](auto d) { plugin.startProxy("cfg", d); });
  Run<Result<bool>>([&](auto d) { plugin.startProxy("cfg", d, {"x.exe"}); });
  Run<Result<bool>>([&](auto d) { plugin.startWindowsTunnel("rec", {"g.exe"}, d); });
  Run<Result<bool>>([&](auto d) { plugin.setWindowsProxyTargets({"a.exe", "b.exe"}, d); });
  ASSERT_EQ(runner.calls.size(), 4u);
  // Leaving out the paths sends an empty list, so the key is there in both startProxy calls.
  EXPECT_EQ(runner.calls[0].argument, Value(Map{{"config", "cfg"}, {"executables", List{}}}));
  EXPECT_EQ(runner.calls[1].argument, Value(Map{{"config", "cfg"}, {"executables", List{"x.exe"}}}));
  EXPECT_EQ(runner.calls[2].argument, Value(Map{{"config", "rec"}, {"executables", List{"g.exe"}}}));
  EXPECT_EQ(runner.calls[3].argument, Value(Map{{"executables", List{"a.exe", "b.exe"}}}));
}

TEST_F(PluginTest, FixedDrivesKeepOnlyDriveRoots) {
  // Only two entries are drive roots. The others fail on a lower-case letter, on a length of two
  // or four, or on not being text.
  runner.Answer("listFixedDrives", List{"C:\\", "c:\\", "D:", "E:\\x", int32_t{5}, "F:\\", "ZZ:\\"});
  auto r = Run<Result<std::vector<std::string>>>([&](auto d) { plugin.getWindowsFixedDrives(d); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::string>{"C:\\", "F:\\"}));

  runner.Answer("listFixedDrives", Value());
  EXPECT_TRUE(
      Run<Result<std::vector<std::string>>>([&](auto d) { plugin.getWindowsFixedDrives(d); })->empty());

  runner.Fail("listFixedDrives", "ENUM");
  r = Run<Result<std::vector<std::string>>>([&](auto d) { plugin.getWindowsFixedDrives(d); });
  ASSERT_FALSE(r.ok());
  // Unlike the bool rows, a list query passes the platform error on, with its code intact.
  EXPECT_EQ(r.error().As<ChannelFailure>()->code, "ENUM");
  // The logs were not cleared before this, so the equality also shows that the two earlier answers
  // logged nothing.
  EXPECT_EQ(logs, std::vector<std::string>{
                      "TARVO-WINDOWS-GAMES|900|Windows local-drive enumeration failed; platform code=ENUM"});

  // A missing handler gives an empty list, not an error.
  runner.answers.clear();
  r = Run<Result<std::vector<std::string>>>([&](auto d) { plugin.getWindowsFixedDrives(d); });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST_F(PluginTest, RunningGameProcesses) {
  // No names: no call at all.
  auto r = Run<Result<std::vector<WindowsRunningGameProcess>>>(
      [&](auto d) { plugin.getWindowsRunningGameProcesses({}, d); });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(runner.calls.empty());

  // Two of the five entries survive. One is not a map, one has pid 0 and one has an empty name;
  // the last is kept although its path is a number, which decodes to an empty path. Pids are
  // accepted as 32-bit and 64-bit integers.
  runner.Answer("listRunningGameProcesses",
                List{Map{{"pid", int32_t{7}},
                         {"imageName", "a.exe"},
                         {"path", "C:\\a.exe"},
                         {"creationTime", int64_t{99}}},
                     "not a map", Map{{"pid", int32_t{0}}, {"imageName", "b.exe"}},
                     Map{{"pid", int32_t{8}}, {"imageName", ""}},
                     Map{{"pid", int64_t{9}}, {"imageName", "c.exe"}, {"path", int32_t{1}}}});
  r = Run<Result<std::vector<WindowsRunningGameProcess>>>([&](auto d) {
    plugin.getWindowsRunningGameProcesses({"a.exe", "c.exe", "a.exe"}, d);
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r,
            (std::vector<WindowsRunningGameProcess>{{7, "a.exe", "C:\\a.exe", 99}, {9, "c.exe", "", {}}}));
  // One call in total: the query without names added none, and the repeated a.exe is sent once.
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0].argument, Value(Map{{"processNames", List{"a.exe", "c.exe"}}}));

  runner.Fail("listRunningGameProcesses", "SNAP");
  r = Run<Result<std::vector<WindowsRunningGameProcess>>>(
      [&](auto d) { plugin.getWindowsRunningGameProcesses({"a.exe"}, d); });
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(logs, std::vector<std::string>{
                      "TARVO-WINDOWS-GAMES|900|Windows game process snapshot failed; platform code=SNAP"});
  // With the script gone the same query succeeds with an empty list, where the platform error
  // above failed.
  runner.answers.clear();
  r = Run<Result<std::vector<WindowsRunningGameProcess>>>(
      [&](auto d) { plugin.getWindowsRunningGameProcesses({"a.exe"}, d); });
  EXPECT_TRUE(r.ok() && r->empty());
}

TEST_F(PluginTest, ConnectionModeAndItsFallback) {
  using Mode = std::optional<WindowsConnectionMode>;
  auto mode = [&] { return Run<Result<Mode>>([&](auto d) { plugin.getWindowsConnectionMode(d); }); };
  struct Row {
    Value answer;
    Mode want;
  };
  // Only the two exact lower-case words name a mode; the remaining rows succeed with an empty one.
  for (const auto& row : std::vector<Row>{{"proxy", WindowsConnectionMode::proxy},
                                          {"tunnel", WindowsConnectionMode::tunnel},
                                          {"", {}},
                                          {"Proxy", {}},
                                          {Value(), {}}}) {
    runner.Answer("getConnectionMode", row.answer);
    EXPECT_EQ(*mode(), row.want);
  }
  runner.Fail("getConnectionMode", "X");
  EXPECT_EQ(*mode(), Mode());
  // Removing the script is what triggers the fallback, so from here on the mode comes from
  // isProxyRunning.
  runner.answers.erase("getConnectionMode");
  runner.Answer("isProxyRunning", true);
  EXPECT_EQ(*mode(), Mode(WindowsConnectionMode::proxy));
  // The fallback knows only about the proxy: false gives an empty mode, never tunnel.
  runner.Answer("isProxyRunning", false);
  EXPECT_EQ(*mode(), Mode());
}

TEST_F(PluginTest, TextAnswers) {
  using Names = std::optional<std::vector<std::string>>;
  // The number is dropped and the names around it keep their order.
  runner.Answer("getTunnelTargets", List{"a.exe", int32_t{3}, "b.exe"});
  EXPECT_EQ(*Run<Result<Names>>([&](auto d) { plugin.getActiveWindowsTunnelExecutables(d); }),
            Names({"a.exe", "b.exe"}));
  // A platform error becomes nullopt within a successful result, which is why dereferencing the
  // result is fine here.
  runner.Fail("getProxyTargets", "E");
  EXPECT_EQ(*Run<Result<Names>>([&](auto d) { plugin.getActiveProxyExecutables(d); }), Names());

  runner.Answer("getProxyError", "HELPER_NOT_FOUND");
  EXPECT_EQ(*Run<Result<std::optional<std::string>>>([&](auto d) { plugin.getWindowsProxyError(d); }),
            "HELPER_NOT_FOUND");

  // Blank text counts as nothing picked.
  runner.Answer("pickExecutable", "   ");
  EXPECT_TRUE(
      Run<Result<std::vector<std::string>>>([&](auto d) { plugin.pickWindowsExecutables(d); })->empty());
  // Spaces and the newline at the ends are cut before the path is returned.
  runner.Answer("pickExecutable", "  C:\\Games\\g.exe \n");
  EXPECT_EQ(*Run<Result<std::vector<std::string>>>([&](auto d) { plugin.pickWindowsExecutables(d); }),
            std::vector<std::string>{"C:\\Games\\g.exe"});

  // The second process has no creation time, to show that it crosses as a null value and not as a
  // missing key.
  WindowsSteamGameRestart restart{440, {{7, "a.exe", "C:\\a.exe", 5}, {8, "b.exe", "C:\\b.exe", {}}}};
  runner.Answer("restartWindowsProxySteamGame", Value());
  EXPECT_EQ(*Run<Result<std::string>>([&](auto d) { plugin.restartWindowsProxySteamGame(restart, d); }),
            "skipped");
  // Looks at the latest call only. The expected maps hold no imageName, because it is not sent.
  EXPECT_EQ(runner.calls.back().argument,
            Value(Map{{"appId", int64_t{440}},
                      {"processes",
                       List{Map{{"pid", int64_t{7}}, {"path", "C:\\a.exe"}, {"creationTime", int64_t{5}}},
                            Map{{"pid", int64_t{8}}, {"path", "C:\\b.exe"}, {"creationTime", Value()}}}}}));
  runner.Answer("restartWindowsProxySteamGame", "restarted");
  EXPECT_EQ(*Run<Result<std::string>>([&](auto d) { plugin.restartWindowsProxySteamGame(restart, d); }),
            "restarted");

  // Null must stay distinct from false: the state is unknown.
  runner.Answer("hasOtherVpnActive", Value());
  EXPECT_EQ(*Run<Result<std::optional<bool>>>([&](auto d) { plugin.hasOtherVpnActive(d); }), std::nullopt);
  runner.Answer("hasOtherVpnActive", true);
  EXPECT_EQ(*Run<Result<std::optional<bool>>>([&](auto d) { plugin.hasOtherVpnActive(d); }), true);
}

// Follows one store through its states: nothing stored, a stored id, one too short, one padded
// with spaces, and a store that fails.
TEST_F(PluginTest, DeviceIdentity) {
  MemorySecureStore store;
  auto identity = [&] {
    return Run<Result<DeviceIdentity>>([&](auto d) { VpnServicePlugin::getDeviceIdentity(store, d); });
  };
  std::regex fresh("[0-9a-f]{48}");
  auto first = identity();
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(std::regex_match(first->deviceId, fresh));
  EXPECT_EQ(store.entries[kDeviceIdKey], first->deviceId);
  // Only the prefix is checked, since the rest depends on the name of the machine running the
  // test.
  EXPECT_EQ(first->deviceLabel.rfind("PC", 0), 0u);
  // The second call must return the stored id instead of making another.
  EXPECT_EQ(identity()->deviceId, first->deviceId);

  // 31 characters is one short of the limit of 32, so the id is replaced.
  store.entries[kDeviceIdKey] = std::string(31, 'x');
  auto replaced = identity();
  EXPECT_TRUE(std::regex_match(replaced->deviceId, fresh));
  EXPECT_NE(replaced->deviceId, first->deviceId);

  // 35 characters with the padding, 32 once trimmed, which is just enough. The letters are not
  // hexadecimal: a stored id is judged by its length alone.
  store.entries[kDeviceIdKey] = "  " + std::string(32, 'Z') + " ";
  int writes = store.writes;
  EXPECT_EQ(identity()->deviceId, std::string(32, 'Z'));
  EXPECT_EQ(store.writes, writes);  // a kept id is not written back

  // A store error must reach the caller and not lead to an identity.
  store.fail_with = Error::New("locked");
  EXPECT_FALSE(identity().ok());
}

}  // namespace
}  // namespace tarvo::app
