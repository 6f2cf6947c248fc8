#include "vantrell/cli/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace vantrell::cli {
namespace {

using namespace std::chrono_literals;

// A console as a pipe whose reader the test controls.
struct Console {
  Console() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    out = ::fdopen(fds[1], "w");
  }
  ~Console() {
    if (reader.joinable()) reader.join();
    ::close(fds[0]);
  }
  // Fills the pipe so that the next write blocks; the filler's size.
  size_t Block() {
    int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    char junk[512];
    std::fill(std::begin(junk), std::end(junk), '#');
    size_t filled = 0;
    for (ssize_t n; (n = ::write(fds[1], junk, sizeof junk)) > 0;) filled += static_cast<size_t>(n);
    // Up to the last byte: a line of any length must block.
    for (ssize_t n; (n = ::write(fds[1], junk, 1)) > 0;) filled += static_cast<size_t>(n);
    ::fcntl(fds[1], F_SETFL, flags);
    return filled;
  }
  void StartReading() {
    reader = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    });
  }
  // Closes the writing end and waits for everything written.
  std::string Finish() {
    std::fclose(out);
    reader.join();
    return text;
  }
  int fds[2];
  FILE* out = nullptr;
  std::thread reader;
  std::string text;
};

bool WaitUntil(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(OutputRing, BlockedConsoleDropsAndCountsWhatDoesNotFit) {
  Console console;
  OutputRing ring(console.out);
  ring.set_verbosity(1);
  size_t filler = console.Block();
  ring.StartWriter();
  ring.OnLogLine("first");
  // The writer took the line and now hangs in its write: nothing else leaves
  // the ring until the console reads again.
  ASSERT_TRUE(WaitUntil([&] { return ring.Queued() == 0; }));
  for (int i = 0; i < 3000; ++i) ring.OnLogLine(("line " + std::to_string(i)).c_str());
  EXPECT_EQ(ring.Queued(), kRingSlots);

  console.StartReading();
  ASSERT_TRUE(WaitUntil([&] { return ring.Queued() == 0; }));
  ring.OnLogLine("later");
  EXPECT_TRUE(ring.StopWriter());
  std::string text = console.Finish();
  ASSERT_GE(text.size(), filler);
  std::string want = "[LOG]  first\n";
  for (int i = 0; i < 2048; ++i) want += "[LOG]  line " + std::to_string(i) + "\n";
  // The report stands where the lines went missing.
  want += "[952 output line(s) dropped - console too slow]\n";
  want += "[LOG]  later\n";
  EXPECT_EQ(text.substr(filler), want);
}

TEST(OutputRing, LinesByVerbosity) {
  const std::string long_line(600, 'x');
  struct Case {
    int verbosity;
    std::string want;
  } cases[] = {
      {1, "[LOG]  Vantrell started\n[LOG]  " + std::string(504, 'x')},
      {2, "[CONN] game.exe (PID:4242) -> 192.0.2.7:27015 via PROXY\n"},
      {3, "[LOG]  Vantrell started\n[LOG]  " + std::string(504, 'x') +
              "[CONN] game.exe (PID:4242) -> 192.0.2.7:27015 via PROXY\n"},
  };
  for (const auto& c : cases) {
    Console console;
    console.StartReading();
    OutputRing ring(console.out);
    ring.set_verbosity(c.verbosity);
    ring.StartWriter();
    ring.OnLogLine("Vantrell started");
    ring.OnLogLine(long_line.c_str());
    ring.OnConnection("game.exe", 4242, "192.0.2.7", 27015, "PROXY");
    EXPECT_TRUE(ring.StopWriter());
    EXPECT_EQ(console.Finish(), c.want) << c.verbosity;
  }
}

TEST(OutputRing, FormatsInLibraryTextStayText) {
  Console console;
  console.StartReading();
  OutputRing ring(console.out);
  ring.set_verbosity(3);
  ring.StartWriter();
  ring.OnLogLine("%s%n%x");
  ring.OnConnection("%s.exe", 1, "%n", 2, "%d");
  EXPECT_TRUE(ring.StopWriter());
  EXPECT_EQ(console.Finish(), "[LOG]  %s%n%x\n[CONN] %s.exe (PID:1) -> %n:2 via %d\n");
}

}  // namespace
}  // namespace vantrell::cli
