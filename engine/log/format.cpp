/*
 * Renders one log entry as a line of text. Both public Formatter methods pass through Render,
 * which puts tag and message together, adds the connection ID found in the context, then the
 * timestamp, and settles the trailing line feed last. Optional parts depend on the formatter's
 * flags and on whether the context carries an ID. No state is kept between calls; besides the
 * arguments and the formatter, only the process time zone affects the result, and only for full
 * timestamps.
 */
#include "engine/log/format.h"

#include <fmt/format.h>
#include <time.h>

#include <iterator>

#include "engine/log/id.h"

namespace corvane::log {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

constexpr std::string_view kReset = "\x1b[0m";

// A color of 0 means no escape sequence, so Render prints the word bare.
struct LevelStyle {
  std::string_view word;
  int color;
};

// The case numbers must stay in step with the Level constants in level.h, which this switch
// doesn't refer to by name.
LevelStyle StyleOf(uint8_t level) {
  switch (level) {
    case 0:
      return {"PANIC", 31};
    case 1:
      return {"FATAL", 31};
    case 2:
      return {"ERROR", 31};
    case 3:
      return {"WARN", 33};
    case 4:
      return {"INFO", 36};
    case 5:
      return {"DEBUG", 37};
    case 6:
      return {"TRACE", 37};
    default:
      return {"UNKNOWN", 0};
  }
}

// Seconds of d as a double, as whole seconds plus the nanosecond remainder.
double Seconds(nanoseconds d) {
  // Splitting before the conversion keeps whole seconds exact; a nanosecond count beyond 2^53
  // would already be rounded as a double.
  int64_t sec = d.count() / 1'000'000'000;
  int64_t nsec = d.count() % 1'000'000'000;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

// Works as Seconds does: 125 s gives 2 whole minutes plus 5/60, about 2.083, which FormatDuration
// cuts to 2.
double Minutes(nanoseconds d) {
  int64_t min = d.count() / 60'000'000'000;
  int64_t nsec = d.count() % 60'000'000'000;
  return static_cast<double>(min) + static_cast<double>(nsec) / 60e9;
}

std::string LocalTime(system_clock::time_point t, const std::string& layout) {
  if (layout.empty()) return {};
  time_t secs = system_clock::to_time_t(t);
  struct tm tm_local {};
  // Fills the caller's struct, so threads formatting at once don't share the static buffer that
  // localtime uses.
  localtime_r(&secs, &tm_local);
  char buf[256];
  // strftime returns 0 when the text doesn't fit, leaving buf unspecified; building from n then
  // gives an empty string.
  size_t n = strftime(buf, sizeof(buf), layout.c_str(), &tm_local);
  return std::string(buf, n);
}

}  // namespace

std::string FormatDuration(nanoseconds d) {
  // A wall-clock step backwards must not print a negative age.
  if (d < nanoseconds::zero()) d = nanoseconds::zero();
  // Integer division cuts rather than rounds, so 999999999 ns prints as 999ms and never as 1000ms.
  if (d < std::chrono::seconds(1)) return fmt::format("{}ms", d.count() / 1'000'000);
  if (d < std::chrono::seconds(60)) {
    double secs = Seconds(d);
    // Hundredths are cut too: 1.009 s gives 100.9, then 100, then 100 % 100 = 0, padded to
    // "1.00s".
    return fmt::format("{}.{:02}s", static_cast<int64_t>(secs), static_cast<int64_t>(secs * 100) % 100);
  }
  // Minutes don't roll over into hours: 3725 s gives 62 minutes and 3725 % 60 = 5, so "62m5s".
  return fmt::format("{}m{}s", static_cast<int64_t>(Minutes(d)), static_cast<int64_t>(Seconds(d)) % 60);
}

int IDColor(uint32_t id) {
  // Yields 0 to 214, with low bytes 215 to 255 folding onto 0 to 40. Cube position 215, white, is
  // therefore reached only through the mirror below.
  int c = static_cast<int>(id % 256) % 215;
  int row = c / 36;
  int column = c % 36;
  float red = 51.0f * static_cast<float>(row);
  float green = 51.0f * static_cast<float>(column / 6);
  float blue = 51.0f * static_cast<float>(column % 6);
  float luma = 0.2126f * red + 0.7152f * green + 0.0722f * blue;
  // Equals 215 - c, which turns each colour component v into 255 - v and so luma into 255 - luma.
  // For c = 1 (luma 3.7) it gives 5*36 + 34 = 214, returned as 230.
  if (luma < 60.0f) c = (5 - row) * 36 + (35 - column);
  return c + 16;
}

namespace {

// Shared body of Format and FormatWithSimple; simple, when given, receives the
// plain message.
std::string Render(const Formatter& f, const ContextPtr& ctx, uint8_t level, std::string_view tag,
                   std::string_view message, system_clock::time_point time, bool strip_line_break,
                   std::string* simple) {
  LevelStyle style = StyleOf(level);
  std::string level_string;
  if (!f.disable_colors && style.color != 0) {
    level_string = fmt::format("\x1b[{}m{}{}", style.color, style.word, kReset);
  } else {
    level_string = std::string(style.word);
  }

  std::string tagged;
  if (!tag.empty()) {
    tagged.reserve(tag.size() + 2 + message.size());
    tagged.append(tag).append(": ");
  }
  tagged.append(message);

  std::string body;
  if (auto id = IDFromContext(ctx)) {
    // Age is taken at the entry's time so every rendering of one entry agrees.
    std::string age = FormatDuration(time - id->created_at);
    if (f.disable_colors) {
      body = fmt::format("[{} {}] {}", id->id, age, tagged);
    } else {
      body = fmt::format("[\x1b[38;5;{}m{}{} {}] {}", IDColor(id->id), id->id, kReset, age, tagged);
    }
    if (simple) *simple = fmt::format("[{} {}] {}", id->id, age, tagged);
  } else {
    // The copy must come before the move on the next line, which leaves tagged unspecified.
    if (simple) *simple = tagged;
    body = std::move(tagged);
  }

  std::string line;
  // disable_timestamp is tested first, so it wins when full_timestamp is set as well.
  if (f.disable_timestamp) {
    line = fmt::format("{} {}", level_string, body);
  } else if (f.full_timestamp) {
    line = fmt::format("{} {} {}", LocalTime(time, f.timestamp_format), level_string, body);
  } else {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(time - f.base_time).count();
    // An entry older than base_time shows 0000. The width of four is a minimum, so 10000 seconds
    // print in full.
    if (secs < 0) secs = 0;
    line = fmt::format("{}[{:04d}] {}", level_string, secs, body);
  }

  // At most one line feed is added or removed, so further ones at the end of a message survive.
  bool ends_with_lf = !line.empty() && line.back() == '\n';
  if (strip_line_break) {
    if (ends_with_lf) line.pop_back();
  } else if (!ends_with_lf) {
    line.push_back('\n');
  }
  return line;
}

}  // namespace

std::string Formatter::Format(const ContextPtr& ctx, uint8_t level, std::string_view tag,
                              std::string_view message, system_clock::time_point time) const {
  return Render(*this, ctx, level, tag, message, time, disable_line_break, nullptr);
}

std::pair<std::string, std::string> Formatter::FormatWithSimple(const ContextPtr& ctx, uint8_t level,
                                                                std::string_view tag,
                                                                std::string_view message,
                                                                system_clock::time_point time) const {
  std::string simple;
  // Passing false overrides disable_line_break for the line; simple is filled before that step and
  // keeps the message's own ending.
  std::string line = Render(*this, ctx, level, tag, message, time, false, &simple);
  return {std::move(line), std::move(simple)};
}

}  // namespace corvane::log
