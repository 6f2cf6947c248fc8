/*
 * Checks the log factories through their public interface, comparing exact lines, published
 * entries and error texts. Most tests build Options, call New, log through the loggers it hands
 * out, and then read a capture writer, a subscription or a file in a temporary directory. Written
 * lines can be checked at once because they are emitted on the calling thread, whereas
 * subscriptions are fed by another thread and need waits with a limit. File tests call Start
 * before the lines they expect to find. The fatal and panic cases run in child processes because
 * they end the process.
 */
#include "engine/log/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"

namespace corvane::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Stores each Write call as its own string, so the tests also see that a line arrives in a single
// call. Writes returns a copy taken under the lock.
class CaptureWriter : public Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    return {};
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// Keeps the level next to the text, since the platform writer receives both.
class CapturePlatform : public PlatformWriter {
 public:
  void WriteMessage(uint8_t level, std::string message) override {
    std::lock_guard lock(mu_);
    got_.emplace_back(level, std::move(message));
  }
  std::vector<std::pair<uint8_t, std::string>> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<uint8_t, std::string>> got_;
};

// Rendered through its String member, while Colour below goes through a free String function;
// together they cover both ways a type can supply its text.
struct Struct {
  std::string String() const { return "via-String"; }
};

enum class Colour : uint8_t { kRed };
std::string String(Colour) { return "red"; }

// A factory writing plain console lines (no colours) to a capture writer.
std::pair<std::shared_ptr<ObservableFactory>, std::shared_ptr<CaptureWriter>> PlainFactory(
    std::string level = "", bool observable = false) {
  auto writer = std::make_shared<CaptureWriter>();
  Options o;
  o.options.level = std::move(level);
  o.options.disable_color = true;
  o.observable = observable;
  o.default_writer = writer;
  // An origin of now makes the elapsed field of the expected lines [0000], as long as a test logs
  // within the first second.
  o.base_time = system_clock::now();
  auto f = New(o);
  EXPECT_TRUE(f.ok()) << f.error().Text();
  return {*f, writer};
}

TEST(FactoryTest, LevelsTagsAndValueJoining) {
  // The call order below matters, because the level changes twice while lines are logged.
  auto [factory, writer] = PlainFactory("info");
  ASSERT_EQ(factory->Level(), LevelInfo);
  auto tagged = factory->NewLogger("outbound/hysteria2[game-transport]");
  auto untagged = factory->Logger();

  const char* none = nullptr;
  // Values are joined without separators, so the spaces are part of the arguments. The uint8_t
  // must print as the number 7 and not as a character, and the null string as <nil>.
  tagged->Info("dial ", 3, " paths to ", Struct{}, ": ", Error::New("refused"), ' ', true, " ", uint8_t{7},
               " ", Colour::kRed, " ", none, " ", -1.5);
  untagged->Debug("not written");
  untagged->Warn("w");
  untagged->Error("e");
  factory->SetLevel(LevelTrace);
  untagged->Trace("now written");
  factory->SetLevel(LevelError);
  // Warn is less severe than the error level just set, so the context variant is filtered as well.
  tagged->WarnContext(Context::Background(), "dropped");

  EXPECT_THAT(writer->Writes(),
              ElementsAre("INFO[0000] outbound/hysteria2[game-transport]: dial 3 paths to via-String: "
                          "refused true 7 red <nil> -1.5\n",
                          "WARN[0000] w\n", "ERROR[0000] e\n", "TRACE[0000] now written\n"));
  // A logger answers for its factory.
  auto as_factory = std::dynamic_pointer_cast<ObservableFactory>(tagged);
  // The cast works because the logger class implements both interfaces; the level set through it
  // below lands in the shared factory.
  ASSERT_NE(as_factory, nullptr);
  as_factory->SetLevel(LevelDebug);
  EXPECT_EQ(factory->Level(), LevelDebug);
}

TEST(FactoryTest, ConnectionIDAndLevelOverride) {
  auto [factory, writer] = PlainFactory("info");
  auto logger = factory->NewLogger("inbound/mixed[game-proxy]");
  // Backdated by 150 ms, so the age in the line is known: the first pattern accepts 150 to 199 ms,
  // leaving about 50 ms for a slow run.
  auto ctx = ContextWithID(Context::Background(), ID{77, system_clock::now() - 150ms});
  logger->InfoContext(ctx, "accepted");
  // The resolving dialer lowers its lookup's entries to debug: hidden at info.
  auto quiet = ContextWithOverrideLevel(ctx, LevelDebug);
  logger->InfoContext(quiet, "lookup");
  logger->ErrorContext(quiet, "lookup failed");
  factory->SetLevel(LevelDebug);
  logger->InfoContext(quiet, "lookup again");

  // The override applies to errors too: "lookup failed" became debug and stayed hidden.
  auto writes = writer->Writes();
  // Four calls, two lines: both entries logged through quiet at level info became debug and were
  // filtered.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_THAT(writes[0], MatchesRegex(R"(INFO\[0000\] \[77 1[5-9][0-9]ms\] inbound/mixed\[game-proxy\]: accepted)"
                                      "\n"));
  // Logged later than the first line, so the pattern allows any age from 100 to 199 ms.
  EXPECT_THAT(writes[1], MatchesRegex(R"(DEBUG\[0000\] \[77 1[0-9]{2}ms\] .*: lookup again)"
                                      "\n"));
}

TEST(FactoryTest, ObservableFactoryPublishesWhatItDoesNotWrite) {
  // At warn the info entry below is not written, yet the subscriber must still get it.
  auto [factory, writer] = PlainFactory("warn", true);
  auto sub = factory->Subscribe();
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  auto logger = factory->NewLogger("router");
  auto ctx = ContextWithID(Context::Background(), ID{5, system_clock::now()});
  logger->InfoContext(ctx, "routed\n");
  logger->Warn("slow");

  // Delivery happens on the dispatcher thread, so the test waits; five seconds is only the limit
  // for a failing run.
  auto first = (*sub)->ReceiveFor(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->level, LevelInfo);
  // The line feed at the end is the one passed in the message; "slow" was logged without one and
  // arrives without one.
  EXPECT_THAT(first->message, MatchesRegex(R"(\[5 [0-9]+ms\] router: routed)"
                                           "\n"));
  auto second = (*sub)->ReceiveFor(5s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->level, LevelWarn);
  EXPECT_EQ(second->message, "router: slow");
  EXPECT_THAT(writer->Writes(), ElementsAre("WARN[0000] router: slow\n"));

  // UnSubscribe fires the done signal; a second UnSubscribe is harmless.
  factory->UnSubscribe(*sub);
  EXPECT_TRUE((*sub)->Done());
  factory->UnSubscribe(*sub);
  logger->Warn("after");
  // Returns at once instead of after 100 ms, since the subscription is done and its queue is
  // empty.
  EXPECT_FALSE((*sub)->ReceiveFor(100ms).has_value());
}

TEST(FactoryTest, FullSubscriptionLosesEntriesWithoutSlowingOthers) {
  auto [factory, writer] = PlainFactory("", true);
  auto slow = *factory->Subscribe();
  auto fast = *factory->Subscribe();
  auto logger = factory->Logger();

  // Filled by the reader without a lock, so it is read here only after join; the atomic counter is
  // what the loop polls meanwhile.
  std::vector<std::string> fast_got;
  std::atomic<int> fast_count{0};
  std::thread reader([&] {
    while (auto e = fast->Receive()) {
      fast_got.push_back(e->message);
      ++fast_count;
    }
  });
  // Batches of 16 keep the reader's queue from filling, so only the slow
  // subscriber can lose entries.
  for (int i = 0; i < 100; ++i) {
    logger->Info(i);
    // Waits after entries 15, 31 and so on up to 95, then after 99 for the last four. At most 16
    // are in flight, well below the 64 a subscription holds.
    if (i % 16 == 15 || i == 99) {
      // The deadline turns a lost entry into a failed count below rather than an endless loop.
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (fast_count < i + 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_EQ(fast_count, 100);
  // The fan-out offers to subscribers in order, so the slow one has had all 100 by now.

  std::vector<std::string> slow_got;
  while (auto e = slow->ReceiveFor(0ms)) slow_got.push_back(e->message);
  // Nobody read this one during the loop, so it holds entries 0 to 63 and the other 36 were
  // refused.
  ASSERT_EQ(slow_got.size(), Subscription::kCapacity);
  for (size_t i = 0; i < slow_got.size(); ++i) EXPECT_EQ(slow_got[i], std::to_string(i));

  // Close ends the fan-out and fires every remaining subscription's done signal.
  EXPECT_TRUE(factory->Close().ok());
  // Close does not wait for the dispatcher, but the reader ends only once its subscription has
  // been fired.
  reader.join();
  // Sure to hold after the join: subscriptions are fired in the order they were made, and slow
  // came before fast.
  EXPECT_TRUE(slow->Done());
  EXPECT_TRUE(fast->Done());
  EXPECT_EQ(fast_got.size(), 100u);
  EXPECT_EQ(writer->Writes().size(), 100u);

  // Nothing is offered after Close; a late subscriber is told at once.
  logger->Info("late");
  auto late = factory->Subscribe();
  ASSERT_TRUE(late.ok());
  // Receive has no timeout, so this would hang if a late subscription were not fired.
  EXPECT_FALSE((*late)->Receive().has_value());
  // There is no file here, so the text comes from the queue alone.
  EXPECT_EQ(factory->Close().Text(), "file already closed");
}

TEST(FactoryTest, PlatformWriterGetsEveryEntry) {
  auto writer = std::make_shared<CaptureWriter>();
  auto platform = std::make_shared<CapturePlatform>();
  Options o;
  o.options.level = "error";
  o.options.disable_color = true;
  o.default_writer = writer;
  o.platform_writer = platform;
  // An origin three seconds back gives the field [0003] in both the written and the platform
  // lines, showing that they share it.
  o.base_time = system_clock::now() - 3s;
  auto factory = *New(o);
  factory->NewLogger("dns")->Debug("cached\n");
  factory->Logger()->Error("boom");

  EXPECT_THAT(writer->Writes(), ElementsAre("ERROR[0003] boom\n"));
  auto got = platform->Got();
  // The writer got one line and the platform two, because the threshold applies only to the
  // writer.
  ASSERT_EQ(got.size(), 2u);
  // Colours on, short timestamp, no line feed, whatever the factory's own settings.
  EXPECT_EQ(got[0], std::make_pair(LevelDebug, std::string("\x1b[37mDEBUG\x1b[0m[0003] dns: cached")));
  EXPECT_EQ(got[1], std::make_pair(LevelError, std::string("\x1b[31mERROR\x1b[0m[0003] boom")));
}

TEST(FactoryTest, OutputSelection) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  // Declared after dir and therefore destroyed first, so the working directory is restored before
  // the temporary one goes, even when an assertion returns early.
  struct Restore {
    std::filesystem::path p;
    ~Restore() { std::filesystem::current_path(p); }
  } restore{cwd};

  // Case matters: "Stdout" is a file in the working directory.
  auto fallback = std::make_shared<CaptureWriter>();
  Options o;
  o.options.output = "Stdout";
  o.default_writer = fallback;
  auto factory = *New(o);
  factory->Logger()->Info("before start");  // dropped: the file is not open yet
  ASSERT_TRUE(factory->Start().ok());
  factory->Logger()->Info("to file");
  ASSERT_TRUE(factory->Close().ok());
  // Only the second message is there, and without colour or elapsed time, as the output is a file.
  EXPECT_EQ(ReadFile(dir.path / "Stdout"), "INFO to file\n");
  EXPECT_TRUE(fallback->Writes().empty());

  // An empty output uses the default writer; colours stay on for consoles.
  o.options.output = "";
  factory = *New(o);
  factory->Logger()->Warn("console");
  ASSERT_EQ(fallback->Writes().size(), 1u);
  // base_time was left unset, so New took the current time and the field reads [0000].
  EXPECT_EQ(fallback->Writes()[0], "\x1b[33mWARN\x1b[0m[0000] console\n");
}

TEST(FactoryTest, FileOutputAppendsWithOptionalTimestamp) {
  TempDir dir;
  auto path = dir.path / "engine.log";
  { std::ofstream(path) << "old line\n"; }
  // Both rounds use the same path, so the second also shows that a new factory appends to what the
  // first one wrote.
  for (bool timestamp : {false, true}) {
    Options o;
    o.options.output = path.string();
    o.options.timestamp = timestamp;
    auto factory = *New(o);
    ASSERT_TRUE(factory->Start().ok());
    factory->NewLogger("service/resolved[x]")->Info(timestamp ? "with time" : "without time");
    ASSERT_TRUE(factory->Close().ok());
  }
  std::string content = ReadFile(path);
  // The full timestamp comes before the level and begins with the zone offset; the line without it
  // starts at the level.
  EXPECT_THAT(content, MatchesRegex("old line\n"
                                    "INFO service/resolved\\[x\\]: without time\n"
                                    "[+-][0-9]{4} [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                    "INFO service/resolved\\[x\\]: with time\n"));
}

TEST(FactoryTest, FileCreatedWithMode0644AndClosedOnce) {
  TempDir dir;
  auto path = dir.path / "new.log";
  // Cleared so that the mode requested by open shows unchanged. The mask belongs to the whole
  // process, so it is put back right after Start, before any assertion can return.
  mode_t old_mask = umask(0);
  Options o;
  o.options.output = path.string();
  auto factory = *New(o);
  auto start = factory->Start();
  umask(old_mask);
  ASSERT_TRUE(start.ok()) << start.Text();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_TRUE(factory->Close().ok());
  factory->Logger()->Info("after close");
  // The second Close reports both parts, the file's error first and then the queue's, joined in
  // parentheses.
  EXPECT_EQ(factory->Close().Text(),
            "(close " + path.string() + ": file already closed | file already closed)");
  EXPECT_EQ(ReadFile(path), "");
}

TEST(FactoryTest, FailuresOfNewAndStart) {
  Options bad;
  // Level names are case-sensitive, so the capital letter alone makes this one unknown.
  bad.options.level = "Info";
  auto f = New(bad);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Text(), "parse log level: unknown log level: Info");

  TempDir dir;
  Options o;
  // Opening creates a missing file but not a missing directory, so Start fails.
  o.options.output = (dir.path / "missing" / "x.log").string();
  auto factory = *New(o);
  Error err = factory->Start();
  EXPECT_EQ(err.Text(), "open " + o.options.output + ": No such file or directory");
  factory->Logger()->Error("into the sink");  // must not crash or write anywhere
  EXPECT_FALSE(std::filesystem::exists(o.options.output));
  // The file never opened, so Close skips it and only closes the queue, without an error.
  EXPECT_TRUE(factory->Close().ok());
}

TEST(FactoryTest, DisabledGivesNoOpFactory) {
  auto writer = std::make_shared<CaptureWriter>();
  Options o;
  o.options.disabled = true;
  // Would fail in New if the level were parsed before disabled is looked at.
  o.options.level = "not-even-parsed";
  o.default_writer = writer;
  auto f = New(o);
  ASSERT_TRUE(f.ok());
  auto factory = *f;
  EXPECT_TRUE(factory->Start().ok());
  EXPECT_EQ(factory->Level(), LevelTrace);
  factory->SetLevel(LevelError);
  EXPECT_EQ(factory->Level(), LevelTrace);
  factory->NewLogger("x")->Error("dropped");
  factory->Logger()->Info("dropped");
  auto sub = factory->Subscribe();
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().Text(), "invalid argument");
  EXPECT_TRUE(writer->Writes().empty());
  EXPECT_TRUE(factory->Close().ok());
  // A repeated Close succeeds here, unlike with the default factory.
  EXPECT_TRUE(factory->Close().ok());
}

TEST(FactoryTest, ConcurrentLinesStayWhole) {
  TempDir dir;
  auto path = dir.path / "busy.log";
  Options o;
  o.options.output = path.string();
  o.observable = true;
  auto factory = *New(o);
  ASSERT_TRUE(factory->Start().ok());
  // Never read, so it fills after 64 entries; the workers must still finish all their lines.
  auto sub = *factory->Subscribe();
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto logger = factory->NewLogger("worker" + std::to_string(t));
      auto ctx = ContextWithNewID(Context::Background());
      // Each message is a hundred copies of the worker's letter followed by the line's index,
      // which makes a foreign fragment visible.
      for (int i = 0; i < kLines; ++i) logger->InfoContext(ctx, std::string(100, 'a' + t), i);
    });
  }
  for (auto& th : threads) th.join();
  factory->UnSubscribe(sub);
  ASSERT_TRUE(factory->Close().ok());

  std::istringstream in(ReadFile(path));
  const auto shape = MatchesRegex(R"(INFO \[[0-9]+ [0-9.ms]+\] worker[0-7]: [a-h]{100}[0-9]+)");
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_THAT(line, shape);
    // The worker's own letter, a hundred times: no other line cut into this one.
    size_t at = line.find("worker") + 6;
    // Worker 3 logs the letter d, so the digit after "worker" tells which letter to expect.
    char letter = static_cast<char>('a' + (line[at] - '0'));
    // From the digit at position at, skipping the colon and the space puts the first letter at at
    // + 3.
    EXPECT_EQ(line.substr(at + 3, 100), std::string(100, letter)) << line;
  }
  // 8 threads with 400 lines each make 3200; the file loses none, although the subscription does.
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(FactoryDeathTest, FatalWritesThenExitsAndPanicWritesNothing) {
  TempDir dir;
  auto path = dir.path / "fatal.log";
  Options o;
  o.options.output = path.string();
  // The block runs in a child process, and what it wrote to the file stays for the parent to read.
  // The empty pattern accepts any stderr output.
  EXPECT_EXIT(
      {
        auto factory = *New(o);
        (void)factory->Start();
        factory->Logger()->Fatal("cannot go on");
        factory->Logger()->Info("unreachable");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile(path), "FATAL cannot go on\n");

  auto panic_path = dir.path / "panic.log";
  o.options.output = panic_path.string();
  // The panic line is expected on stderr even though the output is a file.
  EXPECT_DEATH(
      {
        auto factory = *New(o);
        (void)factory->Start();
        factory->NewLogger("t")->Panic("broken invariant");
      },
      "PANIC t: broken invariant");
  // Start created the file in the child, but the panic line bypassed it, so it is empty.
  EXPECT_EQ(ReadFile(panic_path), "");
}

TEST(StdLoggerTest, WritesColouredLinesToStderr) {
  ::testing::internal::CaptureStderr();
  auto ctx = ContextWithID(Context::Background(), ID{0, system_clock::now()});
  WarnContext(ctx, "bind check ", 2);
  // A null context is accepted and gives a line without the connection part.
  InfoContext(nullptr, "plain");
  std::string out = ::testing::internal::GetCapturedStderr();
  // Elapsed time counts from program start, so the value depends on the tests run before; only its
  // minimum of four digits is checked.
  EXPECT_THAT(
      out,
      MatchesRegex(
          "\x1b\\[33mWARN\x1b\\[0m\\[[0-9]{4,}\\] \\[\x1b\\[38;5;231m0\x1b\\[0m [0-9]+ms\\] bind check 2\n"
          "\x1b\\[36mINFO\x1b\\[0m\\[[0-9]{4,}\\] plain\n"));
}

}  // namespace
}  // namespace corvane::log
