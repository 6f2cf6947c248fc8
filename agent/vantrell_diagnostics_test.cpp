/*
 * Pins down the buffer limit, the text rules, the log file and the exact wording of start-up
 * errors. Most cases sit in tables that are run through the real functions and compared with full
 * strings, so a changed message or rule order shows up here. Tests that write the log use a
 * fixture that points XDG_CONFIG_HOME at a temporary directory, which keeps them out of the user's
 * own configuration. The port and capture probes are not exercised.
 */
#include "agent/vantrell_diagnostics.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace tarvo::agent {
namespace {

TEST(VantrellDiagnosticBuffer, KeepsTheNewestBytes) {
  struct Case {
    const char* why;
    // Sizes of successive writes. 10,000 then 6,384 lands exactly on the limit, so nothing may be
    // dropped, while 10,000 twice must lose the oldest 3,616 bytes.
    std::vector<size_t> writes;
    size_t want_size;
  };
  const Case cases[] = {
      {"one large write", {20000}, 16384},        {"two writes overflow", {10000, 10000}, 16384},
      {"exactly full", {10000, 6384}, 16384},     {"small", {3, 4}, 7},
      {"one write of the limit", {16384}, 16384},
  };
  for (const auto& c : cases) {
    VantrellDiagnosticBuffer buf;
    std::string all;
    char fill = 'a';
    for (size_t n : c.writes) {
      std::string chunk;
      // Letters cycle with a period of seven, and the starting letter moves on with each write, so
      // keeping the wrong end of the data changes the string and not just its length.
      for (size_t i = 0; i < n; ++i) chunk.push_back(static_cast<char>(fill + i % 7));
      ++fill;
      EXPECT_EQ(buf.Write(chunk), n);
      all += chunk;
    }
    std::string got = buf.String();
    EXPECT_EQ(got.size(), c.want_size) << c.why;
    // The expected content is the tail of everything written, whatever the split into writes.
    EXPECT_EQ(got, all.substr(all.size() - c.want_size)) << c.why;
  }
}

// Gives each test its own configuration root and puts the environment back afterwards. The
// variable is process-wide, so these tests must not run in parallel threads of one process.
class WithConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tarvo-agent-diag-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = getenv("XDG_CONFIG_HOME");
    // Remembers whether the variable existed at all, since an unset variable must be unset again
    // and not restored as an empty one.
    had_ = old != nullptr;
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_) {
      setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::string old_;
  bool had_ = false;
};

TEST_F(WithConfigDir, CombinedTextAddsTheDebuggerLogWhenThere) {
  VantrellDiagnosticBuffer buf;
  buf.Write("\n  child output \n");
  EXPECT_EQ(VantrellCombinedDiagnostics(buf, ""), "child output");
  EXPECT_EQ(VantrellCombinedDiagnostics(buf, dir_ + "/missing.log"), "child output");
  std::string log = dir_ + "/cdb.log";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(log) << "";
  EXPECT_EQ(VantrellCombinedDiagnostics(buf, log), "child output");
  std::ofstream(log) << "frame 0\n";
  // Only the outer ends are trimmed: the space and newline after "child output" stay, because the
  // heading now follows them.
  EXPECT_EQ(VantrellCombinedDiagnostics(buf, log),
            "child output \n\n=== CDB native debugger output ===\nframe 0");
}

TEST_F(WithConfigDir, PersistWritesAPrivateLog) {
  auto path = PersistVantrellDiagnostics("first");
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(*path, dir_ + "/Tarvo/Vantrell/vantrell-startup.log");
  // The second call must replace the first text, not append to it.
  ASSERT_TRUE(PersistVantrellDiagnostics("second").ok());
  std::ifstream in(*path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "second");
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: owner only for the file, and
  // likewise for both directories below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/Tarvo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir_ + "/Tarvo/Vantrell").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(VantrellDiagnosticCode, FirstMatchingRuleDecides) {
  struct Case {
    std::string text;
    int64_t status;
    std::string want;
  };
  // Several rows fix the order of the rules: a stack overflow status beats "access is denied",
  // which in turn beats "Administrator". Others need two words together, so "failed to load"
  // without "dll" falls through to cli_exited. The .vtprofile row shows that a mere path
  // containing "profile" is enough.
  const Case cases[] = {
      {"all fine", 0xC00000FD, "stack_overflow"},
      {"access is denied", 0x1C00000FD, "stack_overflow"},
      {"Unhandled EXCEPTION C00000FD here", -1, "stack_overflow"},
      {"Stack Overflow\n(code c00000fd)", -1, "stack_overflow"},
      {"stack overflow alone", -1, "cli_exited"},
      {"ACCESS IS DENIED; run as Administrator", 5, "access_denied"},
      {"error_access_denied", -1, "access_denied"},
      {"please run with admin privileges", -1, "admin_required"},
      {"WinDivertOpen\nFailed", -1, "driver_load_failed"},
      {"failed: the driver", -1, "driver_load_failed"},
      {"Failed to load Foo.DLL", -1, "component_load_failed"},
      {"module not found", -1, "component_load_failed"},
      {"failed to load", -1, "cli_exited"},
      {"reading C:\\x\\active-1.vtprofile", -1, "profile_rejected"},
      {"bad Configuration", -1, "profile_rejected"},
      {"", 3, "cli_exited"},
  };
  for (const auto& c : cases) EXPECT_EQ(VantrellDiagnosticCode(c.text, c.status), c.want) << c.text;
}

TEST_F(WithConfigDir, StartupExitErrorNamesReasonCauseAndLog) {
  const std::string log = dir_ + "/Tarvo/Vantrell/vantrell-startup.log";
  struct Case {
    VantrellWaitResult wait;
    std::string output;
    std::string want;
  };
  VantrellWaitResult zero;
  VantrellWaitResult five{VantrellWaitResult::Kind::kExitStatus, 5u, {}};
  VantrellWaitResult overflow{VantrellWaitResult::Kind::kExitStatus, kStatusStackOverflow, {}};
  // Has no special wording, so it is printed in decimal, 3221225477, and the reason comes from the
  // output.
  VantrellWaitResult ntstatus{VantrellWaitResult::Kind::kExitStatus, 0xC0000005u, {}};
  VantrellWaitResult other{VantrellWaitResult::Kind::kOther, std::nullopt,
                           corvane::Error::New("wait failed")};
  const Case cases[] = {
      {zero, "",
       "VANTRELL_START_FAILED:cli_exited; Vantrell exited before the engine became ready; log=" + log},
      {five, "", "VANTRELL_START_FAILED:cli_exited; process exit code 5; log=" + log},
      {overflow, "",
       "VANTRELL_START_FAILED:stack_overflow; process exit 0xC00000FD (STATUS_STACK_OVERFLOW); log=" + log},
      {ntstatus, "Access denied",
       "VANTRELL_START_FAILED:access_denied; process exit code 3221225477; log=" + log},
      {other, "bad profile", "VANTRELL_START_FAILED:profile_rejected; wait failed; log=" + log},
  };
  for (const auto& c : cases) {
    VantrellDiagnosticBuffer buf;
    buf.Write(c.output);
    EXPECT_EQ(VantrellStartupExitError(c.wait, buf, "").Text(), c.want);
  }
  // A status 0 exit is classified by its output alone.
  VantrellDiagnosticBuffer buf;
  buf.Write("driver failed");
  EXPECT_EQ(
      VantrellStartupExitError(zero, buf, "").Text(),
      "VANTRELL_START_FAILED:driver_load_failed; Vantrell exited before the engine became ready; log=" + log);
  // Each call above rewrote the same file, so only the text of the last one remains.
  std::ifstream in(log);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "driver failed");
}

TEST_F(WithConfigDir, StartupExitErrorWithoutALogSaysWhy) {
  // A file where the directory should be makes the log impossible.
  std::ofstream(dir_ + "/Tarvo") << "x";
  VantrellDiagnosticBuffer buf;
  VantrellWaitResult five{VantrellWaitResult::Kind::kExitStatus, 5u, {}};
  std::string text = VantrellStartupExitError(five, buf, "").Text();
  // rfind from position 0 acts as a prefix test; the system's own error text after it is left
  // open.
  EXPECT_EQ(
      text.rfind("VANTRELL_START_FAILED:cli_exited; process exit code 5; diagnostics unavailable: create "
                 "diagnostic directory: ",
                 0),
      0u)
      << text;
}

// A signal death has no exit code, so it must arrive as kOther with the signal number in the
// error, while code 5 is kept as a status.
TEST(WaitResultFromExit, MapsTheChildsEnd) {
  EXPECT_EQ(WaitResultFromExit({true, 0, 0}).kind, VantrellWaitResult::Kind::kExitedZero);
  auto five = WaitResultFromExit({true, 5, 0});
  EXPECT_EQ(five.kind, VantrellWaitResult::Kind::kExitStatus);
  EXPECT_EQ(five.exit_status, 5u);
  auto killed = WaitResultFromExit({false, 0, 9});
  EXPECT_EQ(killed.kind, VantrellWaitResult::Kind::kOther);
  EXPECT_EQ(killed.error.Text(), "process killed by signal 9");
}

}  // namespace
}  // namespace tarvo::agent
