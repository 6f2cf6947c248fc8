/*
 * Runs RunProxyMode on its own thread with fakes for the engine, the redirector and the rest of
 * the environment, while the test plays the runner at the other end of a pipe. A test fills a
 * RunFixture, builds a Runner on it, trades commands and answers, and calls Result to wait for the
 * end. The fakes note their steps in one shared Journal, so the order of starts and cleanups can
 * be compared as a list. Fixture fields that steer the run must be set before the Runner is built,
 * because the run begins at once. The last test calls the error classifier directly, without a
 * run.
 */
#include "agent/proxy_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/pipe_protocol.h"
#include "agent/qa_diagnostics.h"
#include "agent/testing/runner.h"
#include "base/testing/temp_dir.h"

namespace tarvo::agent {
namespace {

using corvane::Error;
using testing::FakeEngine;
using testing::Journal;

// Leaves a trace in place of real work: Cleanup notes its name in the journal and hands back the
// error given at construction, so a test can make the stop fail. It holds the journal by
// reference, so the journal must outlive it.
class FakeRedirector final : public Redirector {
 public:
  FakeRedirector(Journal& j, std::string name, Error cleanup_error)
      : j_(j), name_(std::move(name)), cleanup_error_(std::move(cleanup_error)) {}
  Error Cleanup() override {
    j_.Add("redirector cleanup " + name_);
    return cleanup_error_;
  }
  // The two leading spaces are there to be trimmed: the diagnostics test expects the text to begin
  // at "console of", both in the LOGS answer and in the persisted copy.
  std::string Diagnostics() const override { return "  console of " + name_ + "\n"; }

 private:
  Journal& j_;
  std::string name_;
  Error cleanup_error_;
};

// The app's profile for a run without the race.
std::string RunProfile() {
  return R"({"inbounds": [{"type": "mixed", "tag": "tarvo-game-proxy", "listen": "127.0.0.1", "listen_port": 20808}],
             "outbounds": [{"type": "hysteria2", "tag": "game-transport", "server": "203.0.113.5", "server_port": 443}],
             "route": {"final": "game-transport"}})";
}

// The functions made by Env capture this object's address, so it must stay in place and outlive
// the run. Tests declare it before the Runner, which is therefore destroyed first.
struct RunFixture {
  Journal journal;
  std::string underlay;
  Error redirector_error;
  Error cleanup_error;
  // Built with a reference to the journal, so it has to stay declared after it: members are
  // constructed in order of declaration and destroyed in reverse.
  testing::FakeEngineSide engine{journal};
  std::optional<std::string> executable;  // the agent's path the run sees

  ProxyRunEnvironment Env() {
    ProxyRunEnvironment env;
    env.choose_underlay = [this] { return corvane::Result<std::string>(underlay); };
    env.install_lease = [this](std::string_view, std::string_view) {
      // Two tests compare the whole journal and list no "lease" entry, so a run that installed a
      // lease there would fail them.
      journal.Add("lease");
      return LeaseResult{};
    };
    env.engine = engine.Factory();
    env.start_redirector = [this](const RedirectorStart& s) -> corvane::Result<std::shared_ptr<Redirector>> {
      // A chosen error wins over the target list. Without one, an empty list is a success that
      // holds a null pointer, meaning there is no redirector to clean up.
      if (redirector_error) return redirector_error;
      if (s.targets.empty()) return std::shared_ptr<Redirector>();
      journal.Add("redirector start " + s.targets[0] + " via " + s.proxy_address);
      return std::shared_ptr<Redirector>(new FakeRedirector(journal, s.targets[0], cleanup_error));
    };
    env.replace_redirector = [this](
                                 std::shared_ptr<Redirector> current,
                                 const RedirectorStart& s) -> std::pair<std::shared_ptr<Redirector>, Error> {
      // The old redirector is cleaned up before the new one starts, which gives the journal its
      // order of "cleanup game.exe" and then "start other.exe". Its cleanup error is dropped.
      if (current) (void)current->Cleanup();
      if (s.targets.empty()) return {nullptr, Error()};
      journal.Add("redirector start " + s.targets[0] + " via " + s.proxy_address);
      // A replacement cleans up without error even when cleanup_error is set; only the redirector
      // from start_redirector carries that error.
      return {std::make_shared<FakeRedirector>(journal, s.targets[0], Error()), Error()};
    };
    // Watching does nothing, so no fake redirector reports its own end; a run here ends by a
    // command, by the runner leaving or by a failure.
    env.watch_redirector = [](std::shared_ptr<Redirector>, platform::Pipe&) {};
    env.executable_path = [this] { return executable; };
    env.persist_diagnostics = [this](const std::string& text) { journal.Add("persist " + text); };
    return env;
  }
};

// The runner's end of the pipe and the run on its own thread.
class Runner {
 public:
  Runner(RunFixture& f, Settings settings, std::string profile, std::vector<std::string> targets)
      : settings_(std::move(settings)) {
    // Two connected ends: the test reads and writes runner_, the run gets agent_.
    auto pair = platform::Pipe::Pair();
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and does not
    // compile in a constructor.
    EXPECT_TRUE(pair.ok());
    runner_ = std::move(pair->first);
    agent_ = std::move(pair->second);
    // The lambda owns the profile and the targets, so they last as long as the run, whereas the
    // settings and the pipe belong to this object. std::launch::async forces a real thread; a
    // deferred run would not start until Result, and the first Read would wait for ever.
    result_ = std::async(std::launch::async,
                         [this, &f, profile = std::move(profile), targets = std::move(targets)] {
                           RunStart start{*agent_, settings_, profile, targets};
                           Error err = RunProxyMode(start, f.Env());
                           // Shut as soon as the run returns, so that a Read with nothing left to
                           // receive sees the end of the stream and does not block.
                           agent_->Shutdown();
                           return err;
                         });
  }
  std::string Read() { return testing::ReadAnswerFrame(*runner_); }
  // Sends the bare word, and for the target command a list after it: a count, then a length and
  // the bytes for each target. TARG with {"other.exe"} becomes the word, 1 as four bytes, 9 as
  // four bytes and the nine letters, 21 bytes in all.
  void Command(std::string_view word, const std::vector<std::string>& targets = {}) {
    std::string bytes(word);
    if (word == kCommandTargets) {
      auto u32 = [&bytes](uint32_t v) {
        // Lowest byte first, whatever the host's byte order: 9 goes out as 09 00 00 00.
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i));
      };
      u32(static_cast<uint32_t>(targets.size()));
      for (const auto& t : targets) u32(static_cast<uint32_t>(t.size())), bytes += t;
    }
    ASSERT_FALSE(runner_->WriteAll(bytes.data(), bytes.size()));
  }
  void Leave() { runner_->Shutdown(); }
  // Blocks until the run is over, so the run must already have a reason to end. Tests read the
  // final journal after it, when the run can add no more. Call it once only, since get() leaves
  // the future empty.
  Error Result() { return result_.get(); }

 private:
  Settings settings_;
  std::unique_ptr<platform::Pipe> runner_;
  std::unique_ptr<platform::Pipe> agent_;
  // Declared last so that it is destroyed first: the destructor of a future from std::async waits
  // for the thread, which still uses the pipe ends and the settings above.
  std::future<Error> result_;
};

TEST(ProxyRun, LatencyCheckRunsTheEngineWithoutRedirectorThenStops) {
  RunFixture f;
  Runner r(f, Settings{}, RunProfile(), {});
  EXPECT_EQ(r.Read(), "READY");
  // Neither a refused LOGS nor an unknown word ends the run: the STOP further down is still
  // answered with STOPPED.
  r.Command("LOGS");
  EXPECT_EQ(r.Read(), "ERR:diagnostics_not_enabled");
  r.Command("WHAT");
  EXPECT_EQ(r.Read(), "ERR:UNKNOWN_COMMAND");
  r.Command("STOP");
  EXPECT_EQ(r.Read(), "STOPPED");
  EXPECT_FALSE(r.Result());
  // With no targets the engine is the only thing started and closed; a redirector or lease entry
  // would break the equality.
  EXPECT_EQ(f.journal.Take(), (std::vector<std::string>{"engine start", "engine close"}));
  auto route = nlohmann::json::parse(f.engine.decoded)["route"];
  EXPECT_EQ(route["auto_detect_interface"], false) << "the engine follows the system's routes";
}

TEST(ProxyRun, RunnerLeavingReleasesNewestFirst) {
  RunFixture f;
  f.underlay = "eth0";
  Settings s;
  // With the host route turned off, the run ties the outbound to the chosen underlay instead:
  // bind_interface is "eth0" at the end and the journal shows no lease.
  s.no_host_route = true;
  Runner r(f, s, RunProfile(), {"game.exe"});
  EXPECT_EQ(r.Read(), "READY");
  r.Command("TARG", {"other.exe"});
  EXPECT_EQ(r.Read(), "TARGETS_OK");
  // No STOP is sent and no answer is read; the closed pipe alone has to bring the run to its end.
  r.Leave();
  EXPECT_FALSE(r.Result()) << "a runner that leaves is a clean end";
  // The target change swaps redirectors while the engine stays up. At the end the redirector goes
  // first and the engine last, the reverse of how they were started.
  EXPECT_EQ(
      f.journal.Take(),
      (std::vector<std::string>{
          "engine start", "redirector start game.exe via 127.0.0.1:20808", "redirector cleanup game.exe",
          "redirector start other.exe via 127.0.0.1:20808", "redirector cleanup other.exe", "engine close"}));
  EXPECT_EQ(nlohmann::json::parse(f.engine.decoded)["outbounds"][0]["bind_interface"], "eth0");
}

TEST(ProxyRun, StopAnswersTheFirstFailureInItsOrder) {
  RunFixture f;
  // Both steps of the stop fail here. The answer names the redirector's failure, which comes
  // before the engine's close, and the engine's error does not replace it.
  f.cleanup_error = Error::New("child would not stop");
  f.engine.close_error = Error::New("listener stuck");
  Runner r(f, Settings{}, RunProfile(), {"game.exe"});
  EXPECT_EQ(r.Read(), "READY");
  r.Command("STOP");
  EXPECT_EQ(r.Read(), "ERR:VANTRELL_STOP_FAILED");
  EXPECT_TRUE(r.Result());
}

TEST(ProxyRun, StartFailuresAnswerOneStatus) {
  // Far longer than a status may be, so the last case gets the general "startup failed". A short
  // reason with the same prefix is passed on word for word, as the engine context test shows.
  const std::string long_reason(600, 'x');
  struct Case {
    const char* name;
    std::function<void(RunFixture&, Settings&, std::string&, std::vector<std::string>&)> change;
    const char* status;
  } cases[] = {
      {"refused profile", [](RunFixture&, Settings&, std::string& p, auto&) { p = R"({"outbounds": []})"; },
       "ERR:proxy profile rejected"},
      {"refused profile in a diagnostic run",
       [](RunFixture&, Settings& s, std::string& p, auto& t) {
         // In a diagnostic run the status also carries the reason for the refusal; the same
         // profile in the case above gives the bare "proxy profile rejected".
         p = R"({"outbounds": []})", s.diagnostics_target = "game.exe", t = {"GAME.exe"};
       },
       "ERR:proxy profile rejected: proxy profile must have exactly one inbound"},
      {"diagnostics target not selected",
       [](RunFixture&, Settings& s, std::string&, auto& t) {
         s.diagnostics_target = "game.exe", t = {"other.exe"};
       },
       "ERR:diagnostic target must be selected"},
      {"engine creation fails",
       [](RunFixture& f, Settings&, std::string&, auto&) {
         f.engine.create_error = Error::New("listen tcp 127.0.0.1:20808: address in use");
       },
       "ERR:could not initialize proxy"},
      {"engine creation fails in the A/B probe",
       [](RunFixture& f, Settings& s, std::string&, auto& t) {
         // The same error text as in the case before. Only the A/B probe's answer adds the kind
         // that ClassifyProxyInitError finds, here socket_bind for "address in use".
         f.engine.create_error = Error::New("listen tcp 127.0.0.1:20808: address in use");
         f.underlay = "eth0", s.no_host_route = true, s.diagnostics_target = std::string(kABProbeTarget);
         t = {std::string(kABProbeTarget)};
       },
       "ERR:could not initialize proxy;kind=socket_bind"},
      {"redirector start error too long to report",
       [&long_reason](RunFixture& f, Settings&, std::string&, auto&) {
         f.redirector_error = Error::New("VANTRELL_START_FAILED:" + long_reason);
       },
       "ERR:startup failed"},
  };
  // A new fixture and a valid default setup for each case, so that a case changes just what should
  // make it fail.
  for (const auto& c : cases) {
    RunFixture f;
    Settings s;
    std::string profile = RunProfile();
    std::vector<std::string> targets = {"game.exe"};
    c.change(f, s, profile, targets);
    Runner r(f, s, profile, targets);
    EXPECT_EQ(r.Read(), c.status) << c.name;
    // After the one status the pipe must be at its end; a second status would be read here in
    // place of "<closed>".
    EXPECT_EQ(r.Read(), "<closed>") << c.name << ": one status only";
    EXPECT_TRUE(r.Result()) << c.name;
  }
}

// Once made, the engine's context ends on every way out; where the engine
// is still up it ends before the close, so the close need not wait for dials
// and handshakes in flight. A run that ends before the context is made
// leaves nothing to end.
TEST(ProxyRun, EngineContextEndsOnEveryWayOut) {
  struct Case {
    const char* name;
    std::function<void(RunFixture&)> change;
    std::function<void(Runner&, RunFixture&)> drive;
    // Whether the engine was closed with its context already ended; nullopt
    // when it never closes or the close goes first (the end-of-run release).
    std::optional<bool> done_at_close;
  };
  // A failed ASSERT returns from this lambda only, so the case's own steps still run after it.
  auto ready = [](Runner& r, RunFixture& f) {
    ASSERT_EQ(r.Read(), "READY");
    ASSERT_TRUE(f.engine.context);
    EXPECT_FALSE(f.engine.context->Done()) << "the running engine keeps its context";
  };
  auto status = [](const char* want) {
    return [want](Runner& r, RunFixture&) { EXPECT_EQ(r.Read(), want); };
  };
  // An empty change means a healthy start. The bad target list ends the run by itself, as no STOP
  // follows it. An engine that was created but did not start is still closed, hence true for that
  // case, while a refused profile or a failed creation leaves no engine to close.
  Case cases[] = {
      {"stop",
       {},
       [&ready](Runner& r, RunFixture& f) {
         ready(r, f);
         r.Command("STOP");
         EXPECT_EQ(r.Read(), "STOPPED");
       },
       true},
      {"runner leaves",
       {},
       [&ready](Runner& r, RunFixture& f) {
         ready(r, f);
         r.Leave();
       },
       true},
      {"bad target list",
       {},
       [&ready](Runner& r, RunFixture& f) {
         ready(r, f);
         r.Command("TARG", {"  "});
         EXPECT_EQ(r.Read(), "ERR:INVALID_TARGETS");
       },
       std::nullopt},
      {"profile the engine refuses",
       [](RunFixture& f) { f.engine.decode_error = Error::New("unknown field"); },
       status("ERR:invalid corvane profile"), std::nullopt},
      {"engine creation fails", [](RunFixture& f) { f.engine.create_error = Error::New("listen: in use"); },
       status("ERR:could not initialize proxy"), std::nullopt},
      {"engine does not start", [](RunFixture& f) { f.engine.start_error = Error::New("bind: in use"); },
       status("ERR:could not start proxy"), true},
      {"redirector does not start",
       [](RunFixture& f) { f.redirector_error = Error::New("VANTRELL_START_FAILED:relay_ports_busy"); },
       status("ERR:VANTRELL_START_FAILED:relay_ports_busy"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    // Calling an empty std::function throws, and the first three cases have no change.
    if (c.change) c.change(f);
    Runner r(f, Settings{}, RunProfile(), {"game.exe"});
    c.drive(r, f);
    (void)r.Result();
    // Holds for the refused profile as well, so the context has to exist before the engine decodes
    // anything.
    ASSERT_TRUE(f.engine.context);
    EXPECT_TRUE(f.engine.context->Done());
    // The context must end by cancellation, not with some other error such as a passed deadline.
    EXPECT_TRUE(f.engine.context->Err().Is(corvane::ErrCanceled())) << f.engine.context->Err().Text();
    if (c.done_at_close) {
      EXPECT_EQ(f.engine.context_done_at_close, c.done_at_close);
    }
  }
}

// A diagnostic run: the dialer's read-back of UDP bindings reaches "LOGS"
// after the redirector's console, the last 64 events under their header.
TEST(ProxyRun, DiagnosticLogsShowTheLastUDPBindings) {
  RunFixture f;
  Settings s;
  // The spelling differs from the selected "probe.exe" on purpose: targets match with case
  // ignored, and the redirector is then named after this spelling.
  s.diagnostics_target = "Probe.exe";
  Runner r(f, s, RunProfile(), {"probe.exe", "other.exe"});
  EXPECT_EQ(r.Read(), "READY");
  auto udp_binds = f.engine.UDPBinds();
  ASSERT_TRUE(udp_binds) << "a diagnostic run observes the dialer's bindings";
  // One event more than is kept: the first falls out and the output begins at sequence 2. The 65th
  // carries a status word the run does not know, which must be printed as "unknown".
  for (int i = 1; i <= 65; ++i) {
    udp_binds({i == 65 ? "odd" : "verified", "ipv4", "udp4", uint32_t(i), 7});
  }
  r.Command("LOGS");
  std::string logs = r.Read();
  // rfind with position 0 can match at the very start only, so a result of 0 means the text begins
  // with this prefix.
  EXPECT_EQ(
      logs.rfind("console of Probe.exe\n\n=== Tarvo UDP interface read-back ===\n"
                 "udp_bind_sequence=2 udp_bind_status=verified family=ipv4 network=udp4 interface_index=2 "
                 "expected_interface_index=7\n",
                 0),
      0u)
      << logs;
  EXPECT_NE(logs.find("udp_bind_sequence=65 udp_bind_status=unknown family=ipv4"), std::string::npos) << logs;
  // The blank after the 1 matters: without it the search would also hit sequences 10 to 19.
  EXPECT_EQ(logs.find("udp_bind_sequence=1 "), std::string::npos) << "the oldest is dropped at the 65th";
  // Empties the journal of the start entries, so that the cleanup is entry 0 after the stop.
  f.journal.Take();
  r.Command("STOP");
  EXPECT_EQ(r.Read(), "STOPPED");
  EXPECT_FALSE(r.Result());
  // The stop keeps the same output once the redirector has been cleaned up.
  auto stopped = f.journal.Take();
  ASSERT_GE(stopped.size(), 2u);
  EXPECT_EQ(stopped[0], "redirector cleanup Probe.exe");
  EXPECT_EQ(stopped[1].rfind("persist console of Probe.exe\n\n=== Tarvo UDP interface read-back ===\n", 0),
            0u)
      << stopped[1];
}

// A test installation (its path names it, a workspace file lies above it)
// turns on the race's diagnostics for cs2: the engine gets the rewritten
// profile and logs into the test results, where the race metadata lands too.
TEST(ProxyRun, TestInstallationTurnsOnRaceDiagnosticsForCs2) {
  tarvo::testing::TempDir ws;
  ws.File(".tarvo-workspace.json", "{}");
  RunFixture f;
  // The first folder name marks a test installation, and the search for the workspace file climbs
  // from that folder to the temp directory.
  f.executable = (ws.path / "cs2-live-qa-3" / "tarvo-win-agent").string();
  // The race outbound has "direct" null and two real paths, "mow" and "relay2". Two is the least
  // that the rewrite accepts, so dropping one would leave diagnostics off.
  auto profile = nlohmann::json::parse(R"({
    "log": {"level": "info"},
    "inbounds": [{"type": "mixed", "tag": "tarvo-game-proxy", "listen": "127.0.0.1", "listen_port": 20808}],
    "outbounds": [
      {"type": "hysteria2", "tag": "game-transport", "server": "203.0.113.5", "server_port": 8443},
      {"type": "tarvo-race", "tag": "game-race", "direct": null,
       "mow": {"server": "203.0.113.6", "server_port": 8443}, "relay2": {"server": "203.0.113.7", "server_port": 8443},
       "session_id": "s", "key": "k", "allowed_ports": [27015], "max_payload_size": 1200,
       "fallback_tag": "game-transport"}],
    "route": {"final": "game-transport", "rules": [
      {"inbound": "tarvo-game-proxy", "network": "udp", "action": "route-options", "udp_timeout": "120s"},
      {"inbound": "tarvo-game-proxy", "network": "udp", "action": "route", "outbound": "game-race"}]}})");
  // cs2.exe comes second to show that the whole list is searched and not just its first entry.
  Runner r(f, Settings{}, profile.dump(), {"TslGame.exe", "cs2.exe"});
  ASSERT_EQ(r.Read(), "READY");
  auto decoded = nlohmann::json::parse(f.engine.decoded);
  EXPECT_EQ(decoded["outbounds"][1]["diagnostics"], true);
  auto results = QATestResultsDir(ws.path);
  EXPECT_EQ(std::filesystem::path(f.engine.log_file).parent_path(), results);
  EXPECT_TRUE(std::filesystem::is_regular_file(f.engine.log_file));
  bool metadata = false;
  // The file name ends in the time of writing, so it is found by its prefix.
  for (const auto& e : std::filesystem::directory_iterator(results))
    metadata |= e.path().filename().string().rfind("packet-race-profile-", 0) == 0;
  EXPECT_TRUE(metadata);
  r.Command("STOP");
  EXPECT_EQ(r.Read(), "STOPPED");
  EXPECT_FALSE(r.Result());

  // The same profile in an ordinary installation runs unchanged, logging as it says.
  RunFixture plain;
  // No executable path is set here, so the rewrite returns the profile as it came; without a
  // "diagnostics" flag no scoped log is made either.
  Runner p(plain, Settings{}, profile.dump(), {"cs2.exe"});
  ASSERT_EQ(p.Read(), "READY");
  EXPECT_FALSE(nlohmann::json::parse(plain.engine.decoded)["outbounds"][1].contains("diagnostics"));
  EXPECT_EQ(plain.engine.log_file, "");
  p.Command("STOP");
  EXPECT_EQ(p.Read(), "STOPPED");
  EXPECT_FALSE(p.Result());
}

TEST(ProxyRun, ClassifiesEngineErrorsByTheFirstWordThatMatches) {
  struct Case {
    const char* text;
    const char* kind;
  } cases[] = {{"bind to interface eth0: no such device", "interface_binding"},
               {"listen tcp: address in use", "socket_bind"},
               {"open: Permission denied", "permission"},
               {"unsupported option", "unsupported_config"},
               {"initialize inbound[0]", "inbound_config"},
               {"initialize outbound[1]", "outbound_config"},
               {"initialize route rule", "route_config"},
               {"DNS server", "dns_config"},
               {"create log file", "log_config"},
               {"something else", "init_failure"}};
  // The kinds are part of what the runner reads in an A/B probe, as ";kind=socket_bind" above, so
  // renaming one changes the answer. Text that matches nothing, such as "something else", falls to
  // init_failure.
  for (const auto& c : cases) EXPECT_EQ(ClassifyProxyInitError(Error::New(c.text)), c.kind) << c.text;
}

}  // namespace
}  // namespace tarvo::agent
