// The agent program as the runner sees it: exit codes and statuses over a real
// pipe, with this test as the runner.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "agent/pipe_protocol.h"
#include "agent/run.h"
#include "agent/testing/runner.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace tarvo::agent {
namespace {

using testing::Frame;
std::string U32(uint32_t v) { return testing::U32Bytes(v); }
std::string Targets(const std::vector<std::string>& names) { return testing::TargetFrames(names); }

// A launch failure is recorded without stopping the test and comes back as null, because a
// function that returns a value cannot use the ASSERT macros. Callers check for null before they
// touch the child.
std::unique_ptr<platform::ChildProcess> StartAgent(const std::vector<std::string>& args) {
  auto child = platform::ChildProcess::Start({TARVO_AGENT_PATH, args, ""});
  EXPECT_TRUE(child.ok()) << child.error().Text();
  return child.ok() ? std::move(*child) : nullptr;
}

// Blocks until the child has ended. A failed wait and an end other than a normal exit both give
// -1, which matches none of the codes the tests expect.
int ExitCode(platform::ChildProcess& child) {
  auto st = child.Wait();
  if (!st.ok() || !st->exited) return -1;
  return st->code;
}

// Every status frame until the agent closes the pipe.
std::vector<std::string> Statuses(platform::Pipe& pipe) {
  std::vector<std::string> out;
  // An empty frame is still a status and is collected; only the "<closed>" answer ends the loop.
  for (std::string s; (s = testing::ReadAnswerFrame(pipe)) != "<closed>";) out.push_back(s);
  return out;
}

TEST(AgentProgram, MisuseExitsWithTwoBeforeTouchingThePipe) {
  // "<pipe>" stands for a name made afresh for each row. The last row spells its own name with an
  // upper-case TARVO, so it fails the case-sensitive prefix check.
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"--proxy-test-debugger"},
      {"--proxy-pipe", "<pipe>", "--tun-pipe", "<pipe>"},
      {"--proxy-pipe"},
      {"--proxy-pipe", "<pipe>", "--unknown"},
      {"--proxy-pipe", "<pipe>", "--proxy-test-diagnostics-target"},
      {"--tun-pipe", "<pipe>", "--proxy-test-debugger"},
      {"--tun-pipe", "<pipe>", "--proxy-test-no-host-route"},
      {"--proxy-pipe", "<pipe>", "--proxy-test-diagnostics-target", "tarvo_app.exe"},
      {"--proxy-pipe", "<pipe>", "--proxy-test-loopback-target", "cs2.exe"},
      {"--proxy-pipe", "<pipe>", "--proxy-test-no-host-route"},
      {"--proxy-pipe", "\\\\.\\pipe\\TARVO-{x}"},
  };
  // Taken by value, since the placeholders are overwritten below and the table is const.
  for (auto args : rows) {
    std::string name = testing::UniquePipeName("bin");
    for (auto& a : args) {
      if (a == "<pipe>") a = name;
    }
    // The server has to listen before the agent starts. Otherwise an agent that wrongly tried to
    // connect would find nobody there, and the check at the end of the loop could not notice it.
    auto server = platform::PipeServer::Create(name);
    ASSERT_TRUE(server.ok());
    auto agent = StartAgent(args);
    ASSERT_NE(agent, nullptr);
    pid_t agent_pid = agent->pid();
    EXPECT_EQ(ExitCode(*agent), 2) << ::testing::PrintToString(args);
    // Had the agent connected, its connection would be the first in line.
    platform::ConnectError failure{platform::ConnectFailure::kOther, {}};
    // The test's own connection gives Accept something to return when the agent stayed away, so
    // the comparison of process ids always has a peer to look at.
    auto probe = platform::ConnectPipe(name, &failure);
    ASSERT_NE(probe, nullptr);
    auto first = (*server)->Accept(std::chrono::milliseconds(2000));
    ASSERT_TRUE(first.ok());
    EXPECT_NE((*first)->peer().pid, agent_pid) << ::testing::PrintToString(args);
  }
}

TEST(AgentProgram, AnswersTheStartExchangeAsTheRunnerExpects) {
  struct Case {
    const char* why;
    bool tunnel;
    // Raw wire bytes, so that a row can stop in the middle of a frame or announce a size with no
    // body behind it.
    std::string sent;
    bool close_after;
    std::vector<std::string> statuses;
    int exit_code;
  };
  const std::string profile = R"({"outbounds":[]})";
  // "profile cut short" promises 100 bytes and delivers one. The 129 count goes out with no names
  // after it, so the refusal has to come from the count alone. A bad count and a protected name
  // share one status text.
  const Case cases[] = {
      {"proxy profile the vetting refuses",
       false,
       Frame(profile) + Targets({"cs2.exe"}),
       false,
       {"ERR:proxy profile rejected"},
       1},
      {"empty profile", false, U32(0), false, {"ERR:invalid profile size"}, 1},
      {"oversized profile", false, U32(kMaxProfileBytes + 1), false, {"ERR:invalid profile size"}, 1},
      {"profile cut short", false, U32(100) + "{", true, {}, 1},
      {"runner leaves at once", false, "", true, {}, 1},
      {"129 targets", false, Frame(profile) + U32(129), false, {"ERR:invalid selected executable list"}, 1},
      {"protected target",
       false,
       Frame(profile) + Targets({"cs2.exe", "Mihomo.exe"}),
       false,
       {"ERR:invalid selected executable list"},
       1},
      {"tunnel without targets", true, Frame(profile) + Targets({}), false, {"ERR:TUN_TARGETS_REQUIRED"}, 1},
  };
  for (const auto& c : cases) {
    std::string name = testing::UniquePipeName("bin");
    auto server = platform::PipeServer::Create(name);
    ASSERT_TRUE(server.ok());
    auto agent = StartAgent({c.tunnel ? "--tun-pipe" : "--proxy-pipe", name});
    ASSERT_NE(agent, nullptr);
    auto pipe = (*server)->Accept(std::chrono::milliseconds(10000));
    ASSERT_TRUE(pipe.ok()) << c.why << ": " << pipe.error().Text();
    // The runner accepts only the agent it launched.
    EXPECT_EQ((*pipe)->peer().pid, agent->pid()) << c.why;
    ASSERT_FALSE((*pipe)->WriteAll(c.sent.data(), c.sent.size())) << c.why;
    // Ending the stream is what lets the agent see a short profile as a failure; with the pipe
    // left open it would go on waiting for the other 99 bytes.
    if (c.close_after) (*pipe)->Shutdown();
    // A runner that went away reads nothing more.
    if (!c.close_after) {
      // Compares the whole list, so a surplus status fails the row just as a missing one does.
      EXPECT_EQ(Statuses(**pipe), c.statuses) << c.why;
    }
    EXPECT_EQ(ExitCode(*agent), c.exit_code) << c.why;
  }
}

TEST(AgentProgram, ElevatedTunnelStartRefusesABadRecipe) {
  // Without root the test is reported as skipped, not as passed.
  if (geteuid() != 0) GTEST_SKIP() << "needs an elevated agent";
  std::string name = testing::UniquePipeName("bin");
  auto server = platform::PipeServer::Create(name);
  ASSERT_TRUE(server.ok());
  auto agent = StartAgent({"--tun-pipe", name});
  ASSERT_NE(agent, nullptr);
  auto pipe = (*server)->Accept(std::chrono::milliseconds(10000));
  ASSERT_TRUE(pipe.ok());
  // The target list is valid, so what gets refused here is the profile.
  std::string sent = Frame("{}") + Targets({"cs2.exe"});
  ASSERT_FALSE((*pipe)->WriteAll(sent.data(), sent.size()));
  EXPECT_EQ(Statuses(**pipe), std::vector<std::string>{"ERR:TUN_PROFILE_INVALID"});
  EXPECT_EQ(ExitCode(*agent), 1);
}

TEST(AgentMain, ModeRunsPlugInAndDecideTheExitCode) {
  struct Case {
    bool tunnel;
    corvane::Error result;
    int exit_code;
  };
  // The conflict is wrapped in the third row and must still give 3, while another tunnel failure
  // gives the plain 1.
  const Case cases[] = {
      {false, {}, 0},
      {false, corvane::Error::New("could not start proxy"), 1},
      {true, corvane::Wrap(ErrTunnelConflict(), "scan"), 3},
      {true, corvane::Error::New("TUN_STOP_FAILED"), 1},
  };
  for (const auto& c : cases) {
    std::string name = testing::UniquePipeName("bin");
    auto server = platform::PipeServer::Create(name);
    ASSERT_TRUE(server.ok());
    std::vector<std::string> seen_targets;
    std::string seen_profile;
    bool seen_tunnel = false;
    // The outer call fixes which mode a slot stands for. The inner lambda copies tunnel, because
    // that parameter is gone by the time AgentMain calls it; the seen_ variables are taken by
    // reference so that the test can read them afterwards.
    auto record = [&](bool tunnel) {
      return [&, tunnel](RunStart& start) {
        seen_tunnel = tunnel;
        seen_profile = start.profile;
        seen_targets = start.targets;
        (void)WriteFramedStatus(start.pipe, kStatusReady);
        return c.result;
      };
    };
    ModeRuns runs{record(false), record(true)};
    // The runner needs its own thread, as both sides block on each other: Accept waits for
    // AgentMain to connect, and AgentMain waits for the frames sent here. A failed ASSERT leaves
    // only this lambda, not the test.
    std::thread runner([&] {
      auto pipe = (*server)->Accept(std::chrono::milliseconds(10000));
      ASSERT_TRUE(pipe.ok());
      // The path is reduced to "cs2.exe", "CS2.EXE" is then dropped as a repeat of it, and
      // "dota2.exe" stays, which gives the two names expected below.
      std::string sent = Frame("{\"x\":1}") + Targets({"C:\\Games\\cs2.exe", "CS2.EXE", "dota2.exe"});
      ASSERT_FALSE((*pipe)->WriteAll(sent.data(), sent.size()));
      EXPECT_EQ(Statuses(**pipe), std::vector<std::string>{"READY"});
    });
    int code = AgentMain({c.tunnel ? "--tun-pipe" : "--proxy-pipe", name}, runs);
    // Must come before the end of the loop body: the thread uses this row's server by reference,
    // and destroying a joinable thread ends the program.
    runner.join();
    EXPECT_EQ(code, c.exit_code);
    EXPECT_EQ(seen_tunnel, c.tunnel);
    EXPECT_EQ(seen_profile, "{\"x\":1}");
    EXPECT_EQ(seen_targets, (std::vector<std::string>{"cs2.exe", "dota2.exe"}));
  }
}

}  // namespace
}  // namespace tarvo::agent
