/*
 * Turns a configured speed into bytes per second and back into JSON. DecodeValue takes a
 * non-negative integer as bytes per second and hands text to ParseSpeed, which looks the unit up
 * in two constant tables, rates first, then sizes. EncodeValue writes the plain number, so an
 * encoded value decodes to the same speed whatever unit it was first written in.
 */
#include "engine/protocol/hysteria/options.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace corvane::hysteria {

namespace {

// No table entry has a factor of 0, which lets ParseSpeed use 0 for an unknown unit.
struct Unit {
  const char* name;
  uint64_t factor;
};

// With their case: bytes ("B") or bits ("b") per second.
constexpr Unit kRates[] = {
    {"Bps", 1},
    {"Kbps", 125},
    {"KBps", 1000},
    {"Mbps", 125000},
    {"MBps", 1000000},
    {"Gbps", 125000000},
    {"GBps", 1000000000},
    {"Tbps", 125000000000},
    {"TBps", 1000000000000},
    {"Pbps", 125000000000000},
    {"PBps", 1000000000000000},
    {"Ebps", 125000000000000000},
    {"EBps", 1000000000000000000},
};

// Without case, per second.
constexpr Unit kSizes[] = {
    {"b", 1},
    {"k", 1000},
    {"kb", 1000},
    {"ki", uint64_t{1} << 10},
    {"kib", uint64_t{1} << 10},
    {"m", 1000000},
    {"mb", 1000000},
    {"mi", uint64_t{1} << 20},
    {"mib", uint64_t{1} << 20},
    {"g", 1000000000},
    {"gb", 1000000000},
    {"gi", uint64_t{1} << 30},
    {"gib", uint64_t{1} << 30},
    {"t", 1000000000000},
    {"tb", 1000000000000},
    {"ti", uint64_t{1} << 40},
    {"tib", uint64_t{1} << 40},
    {"p", 1000000000000000},
    {"pb", 1000000000000000},
    {"pi", uint64_t{1} << 50},
    {"pib", uint64_t{1} << 50},
    {"e", 1000000000000000000},
    {"eb", 1000000000000000000},
    {"ei", uint64_t{1} << 60},
    {"eib", uint64_t{1} << 60},
};

}  // namespace

Result<uint64_t> ParseSpeed(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0) return Errorf("invalid format: {}", s);
  std::string digits = s.substr(0, i);
  uint64_t n = 0;
  for (char c : digits) {
    uint64_t d = uint64_t(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently: after
    // 1844674407370955161 a digit 5 still fits and gives the largest uint64_t, while a 6 is
    // refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      return Wrap(Errorf("parse integer {}: value out of range", tarvo::Quote(digits)), "parse " + digits);
    }
    n = n * 10 + d;
  }
  std::string rest = s.substr(i);
  auto b = rest.find_first_not_of(" \t\r\n");
  auto e = rest.find_last_not_of(" \t\r\n");
  std::string unit = b == std::string::npos ? std::string() : rest.substr(b, e - b + 1);
  uint64_t factor = 0;
  for (const auto& r : kRates) {
    if (unit == r.name) factor = r.factor;
  }
  // Exact case must be tried first, since "Kbps" is 125 and "KBps" 1000. "5 MB" misses the rates
  // and becomes 5 * 1000000; "mbps" is in neither table and fails, as does text with digits and no
  // unit.
  if (factor == 0) {
    std::string lower = tarvo::ToLower(unit);
    for (const auto& r : kSizes) {
      if (lower == r.name) factor = r.factor;
    }
  }
  if (factor == 0) return Errorf("unsupported unit: {}", rest);
  // The factor is at least 1 here. For "19 EBps" the quotient is 18, so 19 is refused instead of
  // wrapping.
  if (n > std::numeric_limits<uint64_t>::max() / factor) {
    return Wrap(Errorf("{} {}: value out of range", digits, unit), "parse " + digits);
  }
  return n * factor;
}

Error DecodeValue(const ContextPtr&, const option::JsonValue& j, Speed& v) {
  if (j.is_number_integer()) {
    if (!j.is_number_unsigned() && j.get<int64_t>() < 0) {
      return Errorf("json: cannot unmarshal number {} into value of type uint64", j.get<int64_t>());
    }
    v.value = j.get<uint64_t>();
    return {};
  }
  if (!j.is_string()) return Errorf("json: cannot unmarshal {} into a speed", j.type_name());
  auto r = ParseSpeed(j.get_ref<const std::string&>());
  if (!r) return r.error();
  v.value = *r;
  return {};
}

Error EncodeValue(const ContextPtr&, const Speed& v, option::JsonValue& out) {
  out = v.value;
  return {};
}

}  // namespace corvane::hysteria
