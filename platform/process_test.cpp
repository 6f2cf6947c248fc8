/*
 * Runs real programs through ChildProcess and checks what the parent can observe: output, working
 * directory, exit status and signals. Output tests drain the pipe to its end before waiting, since
 * a child facing a full pipe would stall and never exit. The lifetime test puts a forked process
 * between the test and the child, so that the starter can die while the test looks on.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace tarvo::platform {
namespace {

// Collects output until the end of the stream, which comes once no process holds the write end any
// more. A read error also ends the loop, so callers see it merely as shorter output.
std::string ReadAll(ChildProcess& child) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = child.ReadOutput(buf, sizeof(buf));
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(ChildProcess, CapturesOutputAndErrorAndReadsNothingFromInput) {
  auto child = ChildProcess::Start(
      {"/bin/sh",
       {"-c", "echo out; echo err >&2; if read x; then echo got; else echo eof; fi; exit 7"},
       "/"});
  ASSERT_TRUE(child.ok()) << child.error().Text();
  std::string out = ReadAll(**child);
  EXPECT_NE(out.find("out\n"), std::string::npos);
  EXPECT_NE(out.find("err\n"), std::string::npos);
  EXPECT_NE(out.find("eof\n"), std::string::npos);
  auto st = (*child)->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 7);
  // The system hands out an exit status once, so a second Wait depends on the one kept from the
  // first.
  auto again = (*child)->Wait();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->code, 7);
}

TEST(ChildProcess, OutputFileTakesBothStreamsAndIsAppendedTo) {
  char path[] = "/tmp/tarvo-child-output-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (const char* word : {"one", "two"}) {
    ChildOptions options{"/bin/sh", {"-c", std::string("echo ") + word + "; echo " + word + "-err >&2"}, ""};
    // Both options are set, so the text found in the file below proves which one takes precedence.
    options.discard_output = true;  // the file wins
    options.output_file = path;
    auto child = ChildProcess::Start(options);
    ASSERT_TRUE(child.ok()) << child.error().Text();
    EXPECT_EQ(ReadAll(**child), "") << "nothing comes through the pipe";
    ASSERT_TRUE((*child)->Wait().ok());
  }
  std::string text;
  if (FILE* f = ::fopen(path, "r")) {
    char buf[256];
    size_t n;
    while ((n = ::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    ::fclose(f);
  }
  ::unlink(path);
  // The first run's lines survive the second, so the file is opened for appending and not
  // truncated.
  EXPECT_EQ(text, "one\none-err\ntwo\ntwo-err\n");
}

TEST(ChildProcess, RunsInTheGivenDirectory) {
  auto child = ChildProcess::Start({"/bin/pwd", {}, "/usr"});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(ReadAll(**child), "/usr\n");
}

TEST(ChildProcess, StartFailureIsReported) {
  // A program that cannot be executed makes Start itself fail, with the path in the message,
  // instead of yielding a child that exits at once.
  auto child = ChildProcess::Start({"/nonexistent/program", {}, ""});
  ASSERT_FALSE(child.ok());
  EXPECT_NE(child.error().Text().find("/nonexistent/program"), std::string::npos);
}

TEST(ChildProcess, KillEndsAWaitOnAnotherThread) {
  auto child = ChildProcess::Start({"/bin/sleep", {"30"}, ""});
  ASSERT_TRUE(child.ok());
  // A placeholder the waiter overwrites; if it stayed, the ok() check after the join would fail.
  Result<ExitStatus> status = Error::New("not waited");
  std::thread waiter([&] { status = (*child)->Wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE((*child)->Kill());
  waiter.join();
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGKILL);
  // Killing an ended child is harmless.
  EXPECT_FALSE((*child)->Kill());
  auto polled = (*child)->Poll();
  ASSERT_TRUE(polled.ok());
  ASSERT_TRUE(polled->has_value());
}

TEST(ChildProcess, DiesWithTheThreadThatStartedIt) {
  // An intermediate process starts a long child and then dies; the child must
  // not outlive it.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t mid = fork();
  ASSERT_GE(mid, 0);
  if (mid == 0) {
    auto child = ChildProcess::Start({"/bin/sleep", {"30"}, ""});
    // A failed start is sent as -1, which the check for a positive id catches in the test process.
    pid_t pid = child.ok() ? (*child)->pid() : -1;
    ssize_t ignored = write(report[1], &pid, sizeof(pid));
    (void)ignored;
    _exit(0);  // no destructor runs
  }
  // With the parent's copy of the write end closed, the read returns 0 instead of hanging should
  // the intermediate process die before reporting.
  close(report[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(read(report[0], &grandchild, sizeof(grandchild)), static_cast<ssize_t>(sizeof(grandchild)));
  close(report[0]);
  int ws = 0;
  waitpid(mid, &ws, 0);
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  // Up to 100 looks 20 ms apart, about 2 s, because the kill and the reaping happen
  // asynchronously.
  for (int i = 0; i < 100 && !gone; ++i) {
    // The orphan is reaped by init (or a subreaper); kill(0) fails once it is gone,
    // and a zombie shows state Z.
    std::string stat_path = "/proc/" + std::to_string(grandchild) + "/stat";
    FILE* f = fopen(stat_path.c_str(), "r");
    if (f == nullptr) {
      gone = true;
      break;
    }
    char line[512] = {};
    size_t n = fread(line, 1, sizeof(line) - 1, f);
    fclose(f);
    std::string s(line, n);
    // The program name in parentheses may itself contain a ')', so the last one counts. The state
    // letter follows two places on: in "123 (sleep) Z" the parenthesis is at 10 and Z at 12.
    auto close_paren = s.rfind(')');
    if (close_paren != std::string::npos && close_paren + 2 < s.size() && s[close_paren + 2] == 'Z')
      gone = true;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  // Keeps a failed run from leaving the sleep behind.
  if (!gone) kill(grandchild, SIGKILL);
}

TEST(ChildProcess, WaitForReturnsAtTheEndOrAfterTheTimeout) {
  auto child = ChildProcess::Start({"/bin/sh", {"-c", "sleep 0.3; exit 4"}, "", true});
  ASSERT_TRUE(child.ok());
  // 20 ms falls well inside the child's 0.3 s sleep, so no status is expected, and running out of
  // time is not an error.
  auto early = (*child)->WaitFor(std::chrono::milliseconds(20));
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->has_value());
  auto done = (*child)->WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->code, 4);
  char buf[8];
  auto n = (*child)->ReadOutput(buf, sizeof(buf));  // output was discarded
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace tarvo::platform
