/*
 * Checks the argument rules, the exit codes and the two name matchers by calling them directly,
 * with no process or pipe involved. Most tests walk a table whose rows are independent of one
 * another, and a label or the input itself is printed when a row fails. The parsing tests also run
 * the target-name rules, since ParseCommandLine hands its test targets to them.
 */
#include "agent/command_line.h"

#include <gtest/gtest.h>

namespace tarvo::agent {
namespace {

// Passes the prefix check, so a row that uses it must be refused for some other reason.
const std::string kPipe = "\\\\.\\pipe\\tarvo-{6B29FC40-CA47-1067-B31D-00DD010662DA}";

// Only the refusal is checked, not its text, so a row may be stopped by an earlier rule than its
// label suggests. "tunnel with debugger", for example, has no diagnostics target and already fails
// on that, before the tunnel rule is reached.
TEST(ParseCommandLine, RefusesMisuse) {
  struct Case {
    const char* why;
    std::vector<std::string> args;
  };
  // The short name has 13 characters against the prefix's 15. The equals form is a single argument
  // that matches no option, so it counts as unknown. The blank diagnostics target is trimmed to
  // nothing and then refused as empty.
  const Case cases[] = {
      {"no arguments", {}},
      {"only test options", {"--proxy-test-debugger", "--proxy-test-no-host-route"}},
      {"prefix differs in case", {"--proxy-pipe", "\\\\.\\PIPE\\tarvo-{x}"}},
      {"tarvo in other case", {"--proxy-pipe", "\\\\.\\pipe\\Tarvo-{x}"}},
      {"shorter than the prefix", {"--proxy-pipe", "\\\\.\\pipe\\tarv"}},
      {"two pipe options", {"--proxy-pipe", kPipe, "--tun-pipe", kPipe}},
      {"same pipe option twice", {"--proxy-pipe", kPipe, "--proxy-pipe", kPipe}},
      {"pipe option last", {"--proxy-pipe"}},
      {"pipe option last after a pipe", {"--tun-pipe", kPipe, "--proxy-pipe"}},
      {"value option last", {"--proxy-pipe", kPipe, "--proxy-test-diagnostics-target"}},
      {"unknown option", {"--proxy-pipe", kPipe, "--verbose"}},
      {"option in other case", {"--Proxy-Pipe", kPipe}},
      {"stray value", {"--proxy-pipe", kPipe, "extra"}},
      {"equals form", {"--proxy-pipe=" + kPipe}},
      {"tunnel with debugger", {"--tun-pipe", kPipe, "--proxy-test-debugger"}},
      {"tunnel with no host route", {"--tun-pipe", kPipe, "--proxy-test-no-host-route"}},
      {"tunnel with diagnostics target", {"--tun-pipe", kPipe, "--proxy-test-diagnostics-target", "cs2.exe"}},
      {"tunnel with loopback target",
       {"--tun-pipe", kPipe, "--proxy-test-diagnostics-target", "cs2.exe", "--proxy-test-loopback-target",
        "cs2.exe"}},
      {"protected diagnostics target",
       {"--proxy-pipe", kPipe, "--proxy-test-diagnostics-target", "tarvo_app.exe"}},
      {"diagnostics target without .exe", {"--proxy-pipe", kPipe, "--proxy-test-diagnostics-target", "cs2"}},
      {"empty diagnostics target", {"--proxy-pipe", kPipe, "--proxy-test-diagnostics-target", "  "}},
      {"loopback without diagnostics", {"--proxy-pipe", kPipe, "--proxy-test-loopback-target", "cs2.exe"}},
      {"loopback differs",
       {"--proxy-pipe", kPipe, "--proxy-test-diagnostics-target", "cs2.exe", "--proxy-test-loopback-target",
        "dota2.exe"}},
      {"debugger without diagnostics", {"--proxy-pipe", kPipe, "--proxy-test-debugger"}},
      {"no host route without target", {"--proxy-pipe", kPipe, "--proxy-test-no-host-route"}},
      {"no host route with another target",
       {"--proxy-pipe", kPipe, "--proxy-test-no-host-route", "--proxy-test-diagnostics-target", "cs2.exe"}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseCommandLine(c.args).ok()) << c.why;
  }
}

TEST(ParseCommandLine, AcceptsAndNormalises) {
  struct Case {
    const char* why;
    std::vector<std::string> args;
    // Rows fill this in declaration order: pipe name, tunnel mode, diagnostics target, loopback
    // target, debugger, no host route. A field inserted in the middle of Settings would shift the
    // values.
    Settings want;
  };
  // Each target is normalised by itself and compared without case, so the loopback target keeps
  // its own spelling "CS2.EXE" beside "cs2.exe". A repeated target option simply overwrites the
  // earlier value, unlike a repeated pipe option, which is refused. Option text inside a pipe name
  // is only part of the value.
  const Case cases[] = {
      {"proxy pipe alone", {"--proxy-pipe", kPipe}, {kPipe, false, "", "", false, false}},
      {"tunnel pipe alone", {"--tun-pipe", kPipe}, {kPipe, true, "", "", false, false}},
      {"bare prefix",
       {"--proxy-pipe", "\\\\.\\pipe\\tarvo-"},
       {"\\\\.\\pipe\\tarvo-", false, "", "", false, false}},
      {"full path target becomes its base name",
       {"--proxy-pipe", kPipe, "--proxy-test-diagnostics-target", "C:\\Games\\CS2\\cs2.exe"},
       {kPipe, false, "cs2.exe", "", false, false}},
      {"loopback target equal without case",
       {"--proxy-pipe", kPipe, "--proxy-test-diagnostics-target", "cs2.exe", "--proxy-test-loopback-target",
        "CS2.EXE"},
       {kPipe, false, "cs2.exe", "CS2.EXE", false, false}},
      {"later value replaces earlier",
       {"--proxy-test-diagnostics-target", "a.exe", "--proxy-pipe", kPipe, "--proxy-test-diagnostics-target",
        "b.exe"},
       {kPipe, false, "b.exe", "", false, false}},
      {"debugger with target, repeated",
       {"--proxy-pipe", kPipe, "--proxy-test-debugger", "--proxy-test-diagnostics-target", "cs2.exe",
        "--proxy-test-debugger"},
       {kPipe, false, "cs2.exe", "", true, false}},
      {"no host route for the probe in any case",
       {"--proxy-pipe", kPipe, "--proxy-test-no-host-route", "--proxy-test-diagnostics-target",
        "tarvo.abprobe.PROXIED.exe"},
       {kPipe, false, "tarvo.abprobe.PROXIED.exe", "", false, true}},
      {"pipe name taken whatever it looks like",
       {"--proxy-pipe", "\\\\.\\pipe\\tarvo---proxy-pipe"},
       {"\\\\.\\pipe\\tarvo---proxy-pipe", false, "", "", false, false}},
  };
  for (const auto& c : cases) {
    auto got = ParseCommandLine(c.args);
    // Has to be fatal, because a refused row holds no Settings for the checks below to read.
    ASSERT_TRUE(got.ok()) << c.why << ": " << got.error().Text();
    EXPECT_EQ(got->pipe_name, c.want.pipe_name) << c.why;
    EXPECT_EQ(got->tunnel_mode, c.want.tunnel_mode) << c.why;
    EXPECT_EQ(got->diagnostics_target, c.want.diagnostics_target) << c.why;
    EXPECT_EQ(got->loopback_target, c.want.loopback_target) << c.why;
    EXPECT_EQ(got->debugger, c.want.debugger) << c.why;
    EXPECT_EQ(got->no_host_route, c.want.no_host_route) << c.why;
  }
}

// An error converts to true when it holds a failure, so EXPECT_FALSE here means the combination is
// allowed. With the mode switched off even tunnel mode passes; with it on, tunnel mode is refused
// although the probe's name is right.
TEST(ValidateProxyTestNoHostRouteScope, OnlyTheProbeInProxyMode) {
  EXPECT_FALSE(ValidateProxyTestNoHostRouteScope(false, true, ""));
  EXPECT_FALSE(ValidateProxyTestNoHostRouteScope(true, false, "TARVO.ABPROBE.PROXIED.EXE"));
  auto err = ValidateProxyTestNoHostRouteScope(true, true, "Tarvo.ABProbe.Proxied.exe");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "no-host-route mode is restricted to the isolated Tarvo A/B probe");
  EXPECT_TRUE(ValidateProxyTestNoHostRouteScope(true, false, "cs2.exe"));
}

// The conflict has to be found inside a wrapping error and also as the second of two joined
// errors, where it outranks the plain failure beside it.
TEST(ExitCodeFor, FollowsTheRunsResult) {
  EXPECT_EQ(ExitCodeFor({}), 0);
  EXPECT_EQ(ExitCodeFor(corvane::Error::New("TUN_START_FAILED")), 1);
  EXPECT_EQ(ExitCodeFor(ErrTunnelConflict()), 3);
  EXPECT_EQ(ExitCodeFor(corvane::Wrap(ErrTunnelConflict(), "scan")), 3);
  EXPECT_EQ(ExitCodeFor(corvane::JoinLines({corvane::Error::New("a"), ErrTunnelConflict()})), 3);
  // The same words in another error are not the conflict.
  EXPECT_EQ(ExitCodeFor(corvane::Error::New("another Windows tunnel became active")), 1);
}

TEST(ProtectedNames, IgnoreCase) {
  for (const char* n : {"tarvo_app.exe", "TARVO-WIN-AGENT.EXE", "Vantrell_CLI.exe", "Clash-Verge-Rev.exe",
                        "mihomo.exe", "CORVANE.exe"}) {
    EXPECT_TRUE(IsProtectedProxyExecutableName(n)) << n;
  }
  // Whole names are compared, so neither a missing ".exe" nor a doubled one counts as protected.
  for (const char* n : {"cs2.exe", "mihomo", "tarvo_app.exe.exe", ""}) {
    EXPECT_FALSE(IsProtectedProxyExecutableName(n)) << n;
  }
}

TEST(TunnelDomain, TwoOrMoreLabelsOfLettersDigitsAndInnerHyphens) {
  // Sits exactly on the label limit: 63 letters before ".com" pass, and the row that adds one more
  // "a" makes 64 and fails.
  const std::string label63(63, 'a');
  struct Case {
    std::string host;
    bool ok;
  };
  // Labels made only of digits are accepted, as "1.2" shows. The row with a final newline makes
  // sure that the end of the pattern means the end of the text, not the end of a line.
  const Case cases[] = {
      {"relay.example.com", true},
      {"RELAY-1.Example.COM", true},
      {"a.b", true},
      {"1.2", true},
      {label63 + ".com", true},
      {label63 + "a.com", false},
      {"localhost", false},
      {"-relay.example.com", false},
      {"relay-.example.com", false},
      {"relay..com", false},
      {"relay.example.com.", false},
      {"relay_1.example.com", false},
      {"relay.example.com\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesTunnelDomain(c.host), c.ok) << c.host;
}

}  // namespace
}  // namespace tarvo::agent
