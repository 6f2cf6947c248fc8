/*
 * Checks stage names, the elapsed-time trace, the stop at the first failing start, the mapping of
 * stages to legacy hooks, and NormalizeWIFIBSSID. Small fakes write each start call into a shared
 * Journal, so a test can compare the order of calls and see that nothing ran after a failure. The
 * trace test sleeps for real on both sides of the one-second limit, so it depends on the timer
 * firing in time.
 */
#include "engine/adapter/lifecycle.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/adapter/adapter.h"
#include "engine/testing/fakes.h"
#include "engine/testing/logger.h"

namespace corvane::adapter {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(Lifecycle, StageNamesAndSeconds) {
  std::vector<std::string> names;
  for (auto s : ListStartStages()) names.push_back(StageString(s));
  EXPECT_EQ(names, (std::vector<std::string>{"initialize", "start", "post-start", "finish-start"}));
  // 4 is the first value past StartStateStarted.
  EXPECT_THROW(StageString(4), std::logic_error);

  struct Case {
    std::chrono::nanoseconds in;
    const char* out;
  } cases[] = {{1057ms, "1.05"}, {500ms, "0.50"}, {2500ms, "2.50"}, {1058300us, "1.05"}, {61999ms, "61.99"}};
  // Digits are cut, not rounded: rounding would turn 1057 ms into 1.06 and 61999 ms into 62.00.
  // Minutes are not split off.
  for (const auto& c : cases) EXPECT_EQ(FormatSeconds(c.in), c.out);
}

TEST(Lifecycle, LogElapsedTracesOnlySlowSteps) {
  auto logger = std::make_shared<CaptureLogger>();
  auto quick = LogElapsed(logger, "start", " ", "router");
  // Well under a second, so quick() cancels the timer before it fires and not even the "..." line
  // appears.
  std::this_thread::sleep_for(100ms);
  quick();
  EXPECT_TRUE(logger->Texts().empty());

  auto slow = LogElapsed(logger, "start", " ", "manager");
  // Passes the limit by 200 ms, which leaves the timer time to write its line before slow() runs.
  std::this_thread::sleep_for(1200ms);
  slow();
  auto lines = logger->Texts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "start manager...");
  // Only the whole second is compared, because a sleep may last longer than asked.
  EXPECT_TRUE(lines[1].starts_with("start manager completed (1.")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("s)")) << lines[1];
}

// Writes the call down before returning its preset error, so a failing start shows in the journal
// as well.
class Stepper : public Lifecycle {
 public:
  Stepper(std::string tag, Error err, std::shared_ptr<Journal> j) : tag_(tag), err_(err), j_(j) {}
  Error Start(StartStage stage) override {
    j_->Add(StageString(stage) + " " + tag_);
    return err_;
  }
  Error Close() override { return Error(); }

 private:
  std::string tag_;
  Error err_;
  std::shared_ptr<Journal> j_;
};

// Adds only a class name for LifecycleName to find. It is no Component, so the tag "m" stays out
// of the result.
class Manager : public Stepper {
  using Stepper::Stepper;
};

class NamedStepper : public LifecycleService {
 public:
  NamedStepper(std::string name, Error err, std::shared_ptr<Journal> j) : name_(name), err_(err), j_(j) {}
  std::string Name() const override { return name_; }
  Error Start(StartStage stage) override {
    j_->Add(StageString(stage) + " " + name_);
    return err_;
  }
  Error Close() override { return Error(); }

 private:
  std::string name_;
  Error err_;
  std::shared_ptr<Journal> j_;
};

TEST(Lifecycle, StartStopsAtTheFirstFailure) {
  auto logger = std::make_shared<CaptureLogger>();
  auto j = std::make_shared<Journal>();
  Error boom = Error::New("boom");
  EXPECT_EQ(Start(logger, StartStateInitialize,
                  {std::make_shared<Manager>("a", Error(), j), std::make_shared<Manager>("b", boom, j),
                   std::make_shared<Manager>("c", Error(), j)}),
            boom);  // unchanged
  EXPECT_EQ(j->events, (std::vector<std::string>{"initialize a", "initialize b"}));

  j->events.clear();
  Error err = StartNamed(logger, StartStateInitialize,
                         {std::make_shared<NamedStepper>("cache-file", boom, j),
                          std::make_shared<NamedStepper>("clash server", Error(), j)});
  // Wrapping changes the text, yet Is() must still find the original cause.
  EXPECT_EQ(err.Text(), "initialize cache-file: boom");
  EXPECT_TRUE(err.Is(boom));
  EXPECT_EQ(j->events, std::vector<std::string>{"initialize cache-file"});

  Manager m("m", Error(), j);
  EXPECT_EQ(LifecycleName(m), "manager");
}

// Not a Lifecycle, so LegacyStart has to fall through to the three hooks.
class OldStyle : public LegacyPreStarter, public LegacyStarter, public LegacyPostStarter {
 public:
  explicit OldStyle(std::shared_ptr<Journal> j) : j_(j) {}
  Error PreStart() override {
    j_->Add("pre");
    return Error();
  }
  Error Start() override {
    j_->Add("start");
    return Error::New("start failed");
  }
  Error PostStart() override {
    j_->Add("post");
    return Error();
  }
  std::shared_ptr<Journal> j_;
};

TEST(Lifecycle, LegacyStartMapsStagesToHooks) {
  auto j = std::make_shared<Journal>();
  OldStyle c(j);
  for (auto s : ListStartStages()) {
    Error e = LegacyStart(c, s);
    // The loop goes on after the failure at "start": LegacyStart keeps no state between calls, so
    // the later stages still reach their hooks.
    EXPECT_EQ(e.Text(), s == StartStateStart ? "start failed" : "");
  }
  EXPECT_EQ(j->events, (std::vector<std::string>{"pre", "start", "post"}));  // nothing at post-start
}

TEST(NormalizeWIFIBSSID, Forms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  AA-BB-CC-DD-EE-0F ", "aa:bb:cc:dd:ee:0f"},
      {" aabbccddee0f\t", "aa:bb:cc:dd:ee:0f"},
      {"aa:bb:cc:dd:ee:0f", "aa:bb:cc:dd:ee:0f"},
      {"aabb.ccdd.ee0f", "aa:bb:cc:dd:ee:0f"},
      {"   ", ""},
      {" my-access-point ", "my-access-point"},
      {"zzzzzzzzzzzz", "zzzzzzzzzzzz"},
      {" 00:11:22:33:44:55:66:77 ", "00:11:22:33:44:55:66:77"},
  };
  // Six-byte addresses come out in lower case with colons, whatever their separators. Other text
  // is only trimmed: twelve letters z have the right length but are not hex digits, and the
  // eight-byte form is kept as it is.
  for (const auto& c : cases) EXPECT_EQ(NormalizeWIFIBSSID(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvane::adapter
