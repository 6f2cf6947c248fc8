/*
 * Converts duration text to signed 64-bit nanosecond counts and back. ParseDuration strips the
 * sign, then takes one number and its unit at a time, adding each to an unsigned total, and puts
 * the sign back last. FormatDuration works the other way and builds its text from the right,
 * smallest part first. The two share no state. Days are understood on input but not written, so
 * "1d" comes back as "24h0m0s".
 */
#include "engine/common/duration.h"

#include <algorithm>
#include <limits>

namespace corvane {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr uint64_t kNs = 1;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kS = 1000 * kMs;
constexpr uint64_t kM = 60 * kS;
constexpr uint64_t kH = 60 * kM;
constexpr uint64_t kD = 24 * kH;

// Names are matched whole, so the order of entries does not matter. No entry may have a factor of
// zero, because ParseDuration takes zero to mean that the unit was not found.
constexpr Unit kUnits[] = {
    {"ns", kNs}, {"us", kUs}, {"\xC2\xB5s", kUs}, {"\xCE\xBCs", kUs}, {"ms", kMs},
    {"s", kS},   {"m", kM},   {"h", kH},          {"d", kD},
};

Error Invalid(std::string_view text) { return Errorf("invalid duration \"{}\"", text); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; as the sign is already gone, "-0" and "+0"
  // pass too.
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(orig);
  // Accumulated in unsigned nanoseconds; the limit allows the most negative value.
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(IsDigit(s[0]) || s[0] == '.')) return Invalid(orig);
    // Whole part.
    uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      // Tested before multiplying, so whole * 10 plus the digit stays within kLimit.
      if (whole > (kLimit - (s[i] - '0')) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + (s[i] - '0');
    }
    if (overflow) return Invalid(orig);
    bool had_whole = i > 0;
    s.remove_prefix(i);
    // Fraction: kept as digits scaled below.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      for (; i < s.size() && IsDigit(s[i]); i++) {
        // At most 18 fraction digits are kept; further ones are consumed but do not count.
        if (frac <= (std::numeric_limits<uint64_t>::max() - 9) / 10 && scale < 1e18) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
      }
      had_frac = i > 0;
      s.remove_prefix(i);
    }
    if (!had_whole && !had_frac) return Invalid(orig);
    // Unit.
    i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) i++;
    std::string_view unit = s.substr(0, i);
    if (unit.empty()) return Errorf("missing unit in duration \"{}\"", orig);
    s.remove_prefix(i);
    uint64_t mult = 0;
    for (const auto& u : kUnits) {
      if (u.name == unit) mult = u.nanos;
    }
    if (mult == 0) return Errorf("unknown unit \"{}\" in duration \"{}\"", unit, orig);
    if (whole > kLimit / mult) return Invalid(orig);
    uint64_t v = whole * mult;
    if (frac > 0) {
      // For "1.5s", frac is 5 and scale 10, so 5 * (1e9 / 10) adds 500000000 ns. The cast drops
      // anything below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (v > kLimit) return Invalid(orig);
    }
    total += v;
    if (total > kLimit) return Invalid(orig);
  }
  // Negating while unsigned lets a total of 2^63 become the most negative value; a positive result
  // stops one lower.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Invalid(orig);
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and a bare point)
// removed; returns the integer part left over.
uint64_t FormatFraction(std::string& out, uint64_t v, int prec) {
  // With v = 1500 and prec = 3 the two zeros are skipped, ".5" goes in front of out, and 1 is
  // returned.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out = "." + digits + out;
  return v;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negated as unsigned because the most negative int64_t has no positive counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < kS) {
    // Below one second the smallest fitting unit is used, with a fraction.
    int prec;
    std::string unit;
    if (u < kUs) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < kMs) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    u = FormatFraction(out, u, prec);
    out = std::to_string(u) + out;
  } else {
    out = "s";
    u = FormatFraction(out, u, 9);
    // 3601 s gives "1s", then "0m", then "1h": a zero minute is written once hours follow.
    out = std::to_string(u % 60) + out;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return (neg ? "-" : "") + out;
}

std::chrono::seconds WholeSecondsAtLeastOne(Duration d) {
  // The maximum also lifts zero and negative durations to one second.
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(d));
}

}  // namespace corvane
