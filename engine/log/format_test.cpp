/*
 * Pins the exact bytes of rendered lines, palette indexes and duration texts, and checks how IDs
 * and level overrides travel in a context. Entry times are offsets from kBase rather than clock
 * readings, so the expected strings are constants. The ID test alone reads the real clock, for
 * freshly made IDs. ZoneGuard is needed just where a full timestamp is rendered, since that is the
 * one output that depends on the local zone.
 */
#include "engine/log/format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "engine/log/id.h"
#include "engine/log/level.h"

namespace corvane::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2025-03-14 06:26:53 UTC.
const system_clock::time_point kBase = system_clock::from_time_t(1741933613);

// Runs the test body in a fixed zone three hours east of UTC.
class ZoneGuard {
 public:
  ZoneGuard() {
    const char* old = getenv("TZ");
    // Copied before setenv runs, because setenv may invalidate the pointer that getenv returned.
    if (old) saved_ = old;
    // Tells an unset TZ from one set to an empty value, so that the destructor can restore either.
    had_ = old != nullptr;
    // POSIX zone strings count hours west of UTC as positive, so -03:00 lies east and prints as
    // +0300.
    setenv("TZ", "XYZ-03:00", 1);
    // localtime_r isn't required to reread TZ by itself, so the change is applied here, and again
    // after the restore.
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// Starts from the defaults: colours on, short timestamp, line feed added. Tests copy it and switch
// single flags.
Formatter Console() {
  Formatter f;
  f.base_time = kBase;
  f.timestamp_format = DefaultTimestampFormat;
  return f;
}

TEST(FormatTest, LinesByteForByte) {
  ZoneGuard zone;
  Formatter console = Console();
  // Each formatter below is a copy of an earlier one, so file and file_with_time inherit the
  // disabled colours from plain.
  Formatter plain = console;
  plain.disable_colors = true;
  Formatter file = plain;
  file.disable_timestamp = true;
  Formatter file_with_time = plain;
  file_with_time.full_timestamp = true;
  Formatter console_with_time = console;
  console_with_time.full_timestamp = true;

  // Created 150 ms before the entry at 12 s, which gives the age "150ms". The ID exceeds the
  // signed 32-bit range, so printing it as signed would show up as a negative number.
  auto with_id = ContextWithID(Context::Background(), ID{3000000000u, kBase + 12s - 150ms});
  auto no_id = Context::Background();
  const std::string kTag = "inbound/mixed[game-proxy]";

  struct Case {
    const char* name;
    // A reference, like ctx below, so the formatters and contexts must be named locals that
    // outlive the table.
    const Formatter& f;
    uint8_t level;
    const ContextPtr& ctx;
    std::string tag;
    std::string message;
    system_clock::duration since_base;
    std::string want;
  };
  // 3000000000 mod 256 = 0: colour index 231.
  const Case cases[] = {
      {"console example", console, LevelInfo, with_id, kTag, "accepted", 12s,
       "\x1b[36mINFO\x1b[0m[0012] [\x1b[38;5;231m3000000000\x1b[0m 150ms] inbound/mixed[game-proxy]: "
       "accepted\n"},
      {"console example without colours", plain, LevelInfo, with_id, kTag, "accepted", 12s,
       "INFO[0012] [3000000000 150ms] inbound/mixed[game-proxy]: accepted\n"},
      {"no tag, no id", plain, LevelWarn, no_id, "", "hello", 0s, "WARN[0000] hello\n"},
      {"first second is four zeros", console, LevelError, no_id, "", "x", 999ms,
       "\x1b[31mERROR\x1b[0m[0000] x\n"},
      {"grows past four digits", plain, LevelDebug, no_id, "", "x", 10000s, "DEBUG[10000] x\n"},
      {"file without timestamp", file, LevelInfo, no_id, "router", "started", 5s, "INFO router: started\n"},
      {"file with timestamp", file_with_time, LevelWarn, no_id, "", "slow", 0s,
       "+0300 2025-03-14 09:26:53 WARN slow\n"},
      {"console with timestamp", console_with_time, LevelTrace, no_id, "", "t", 0s,
       "+0300 2025-03-14 09:26:53 \x1b[37mTRACE\x1b[0m t\n"},
      {"existing line feed kept single", plain, LevelInfo, no_id, "", "done\n", 1s, "INFO[0001] done\n"},
      {"unknown level stays plain", console, 9, no_id, "", "odd", 0s, "UNKNOWN[0000] odd\n"},
      {"panic colour", console, LevelPanic, no_id, "", "p", 0s, "\x1b[31mPANIC\x1b[0m[0000] p\n"},
      {"fatal colour", console, LevelFatal, no_id, "", "f", 0s, "\x1b[31mFATAL\x1b[0m[0000] f\n"},
      {"warn colour", console, LevelWarn, no_id, "", "w", 0s, "\x1b[33mWARN\x1b[0m[0000] w\n"},
      {"debug colour", console, LevelDebug, no_id, "", "d", 0s, "\x1b[37mDEBUG\x1b[0m[0000] d\n"},
      {"entry before base clamps", plain, LevelInfo, no_id, "", "early", -3s, "INFO[0000] early\n"},
  };
  for (const auto& c : cases) {
    // Streams the case name because all rows share this one assertion and a failure would
    // otherwise not tell which row broke.
    EXPECT_EQ(c.f.Format(c.ctx, c.level, c.tag, c.message, kBase + c.since_base), c.want) << c.name;
  }
}

TEST(FormatTest, LineBreakControlAndSimpleForm) {
  Formatter f = Console();
  f.disable_line_break = true;
  // Created 90 s before kBase and logged 2 s after it: an age of 92 s, shown as 1m32s.
  auto ctx = ContextWithID(Context::Background(), ID{42, kBase - 90s});
  system_clock::time_point t = kBase + 2s;

  // 42 % 256 = 42: row 1, column 6: rgb (51, 51, 0) is dark, mirrored to 4*36+29+16.
  const std::string colored = "\x1b[36mINFO\x1b[0m[0002] [\x1b[38;5;189m42\x1b[0m 1m32s] dns: query";
  EXPECT_EQ(f.Format(ctx, LevelInfo, "dns", "query", t), colored);
  EXPECT_EQ(f.Format(ctx, LevelInfo, "dns", "query\n", t), colored);  // one trailing LF removed
  // Just one of the two line feeds goes, so the result still ends in one.
  EXPECT_EQ(f.Format(ctx, LevelInfo, "dns", "query\n\n", t), colored + "\n");

  auto [line, simple] = f.FormatWithSimple(ctx, LevelInfo, "dns", "query", t);
  EXPECT_EQ(line, colored + "\n");  // ignores disable_line_break
  EXPECT_EQ(simple, "[42 1m32s] dns: query");

  auto [line2, simple2] = f.FormatWithSimple(Context::Background(), LevelWarn, "", "bare\n", t);
  // The message brings its own line feed, so none is added to the line.
  EXPECT_EQ(line2, "\x1b[33mWARN\x1b[0m[0002] bare\n");
  EXPECT_EQ(simple2, "bare\n");  // the message as given: no added or removed line feed
  // A null context renders like one without an ID.
  EXPECT_EQ(f.FormatWithSimple(nullptr, LevelWarn, "t", "m", t).second, "t: m");
}

TEST(FormatTest, IDColorMirrorsDarkColours) {
  struct Case {
    uint32_t id;
    int want;
  };
  // Expected values are the cube position plus 16. IDs 1 and 214 both give 230, so distinct
  // connections can share a colour. For 180 the position is row 5, column 0, mirrored to 0*36 + 35
  // = 35, hence 51.
  const Case cases[] = {
      {0, 231},                       // c = 0 is black: mirrored to white
      {215, 231},                     // 215 mod 215 = 0
      {256, 231},                     // only the low byte counts
      {214, 230},                     // bright enough to stay
      {1, 230},                       // pure dark blue mirrored
      {16, 32},                       // (0, 102, 204): luma 87.7, kept
      {36, 195},                      // (51, 0, 0) mirrored
      {0xFFFFFF00u, 231}, {180, 51},  // even pure red (255, 0, 0) has luma 54.2 and is mirrored
      {42, 189},                      // (51, 51, 0) mirrored
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IDColor(c.id), c.want) << c.id;
  }
}

TEST(FormatTest, FormatDuration) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // The rows sit on both sides of the unit changes at 1 s and 60 s and show that fractions are
  // cut. In the last minute row, 3659.999 s gives 60 whole minutes and 3659 % 60 = 59.
  const Case cases[] = {
      {0ns, "0ms"},  {250ms, "250ms"},  {999ms, "999ms"},  {999999999ns, "999ms"},
      {1s, "1.00s"}, {1500ms, "1.50s"}, {1009ms, "1.00s"}, {59999ms, "59.99s"},
      {60s, "1m0s"}, {125s, "2m5s"},    {3725s, "62m5s"},  {3600s + 59999ms, "60m59s"},
      {-5s, "0ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

TEST(IDTest, ContextCarriesIDAndOverride) {
  auto root = Context::Background();
  EXPECT_FALSE(IDFromContext(root).has_value());
  EXPECT_FALSE(IDFromContext(nullptr).has_value());

  // Taken before the ID is made, so created_at must fall between this reading and the later one.
  auto before = system_clock::now();
  auto a = ContextWithNewID(root);
  auto b = ContextWithNewID(root);
  auto ida = IDFromContext(a);
  ASSERT_TRUE(ida.has_value());
  EXPECT_GE(ida->created_at, before);
  EXPECT_LE(ida->created_at, system_clock::now());
  // Two fresh IDs colliding in 32 bits would point at a broken generator.
  EXPECT_NE(ida->id, IDFromContext(b)->id);

  ID given{7, kBase};
  // The parent already carries a generated ID; the one set nearest must hide it, creation time
  // included.
  auto c = ContextWithID(a, given);
  EXPECT_EQ(IDFromContext(c)->id, 7u);
  EXPECT_EQ(IDFromContext(c)->created_at, kBase);

  struct Case {
    // Wider than a level, so that -1 can't clash with a stored one.
    int stored;  // -1: none
    uint8_t entry;
    uint8_t want;
  };
  // Each result is the larger of the two numbers, the less severe level: a stored debug (5) turns
  // error (2) into 5 but leaves trace (6) alone.
  const Case cases[] = {
      {-1, LevelInfo, LevelInfo},           {LevelDebug, LevelInfo, LevelDebug},
      {LevelDebug, LevelTrace, LevelTrace}, {LevelDebug, LevelError, LevelDebug},
      {LevelWarn, LevelInfo, LevelInfo},  // never more severe
  };
  for (const auto& k : cases) {
    auto ctx = k.stored < 0 ? root : ContextWithOverrideLevel(root, static_cast<uint8_t>(k.stored));
    EXPECT_EQ(OverrideLevelFromContext(k.entry, ctx), k.want) << k.stored << " " << int(k.entry);
  }
  EXPECT_EQ(OverrideLevelFromContext(LevelInfo, nullptr), LevelInfo);
}

}  // namespace
}  // namespace corvane::log
