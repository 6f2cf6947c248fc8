#pragma once
// Domain names and AdGuard-style host rules as reversed keys in a SuccinctSet.
// A domain key is the name written back to front; a suffix carries a marker
// byte at its end: kDotSuffix when it was written with a leading ".", kSuffix
// when it also matches the name itself.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/srs/succinct_set.h"

namespace corvane::srs {

inline constexpr uint8_t kDotSuffix = 13;   // also: AdGuard rule without anchor
inline constexpr uint8_t kSuffix = 10;      // also: AdGuard "||" rule
inline constexpr uint8_t kAdGuardOpen = 8;  // AdGuard rule without "^"
// Wildcards of an AdGuard rule nested deeper than this along one path are not tried.
inline constexpr int kAdGuardWildcardLimit = 100;

class DomainMatcher {
 public:
  explicit DomainMatcher(SuccinctSet set) : set_(std::move(set)) {}
  static DomainMatcher Build(const std::vector<std::string>& domains,
                             const std::vector<std::string>& suffixes);
  // host is already lowered.
  bool Match(std::string_view host) const;
  // The plain lists back: full names, and suffixes (with a leading "." for
  // dot-suffix keys), each sorted. A legacy pair reads as one suffix.
  Error Restore(std::vector<std::string>& domains, std::vector<std::string>& suffixes,
                size_t max_bytes) const;
  const SuccinctSet& set() const { return set_; }

 private:
  SuccinctSet set_;
};

class AdGuardMatcher {
 public:
  explicit AdGuardMatcher(SuccinctSet set) : set_(std::move(set)) {}
  static AdGuardMatcher Build(const std::vector<std::string>& lines);
  bool Match(std::string_view host) const;
  Result<std::vector<std::string>> Lines(size_t max_bytes) const;
  const SuccinctSet& set() const { return set_; }
  // The key a rule line becomes.
  static std::string Key(std::string_view line);

 private:
  class Lookup;
  SuccinctSet set_;
};

}  // namespace corvane::srs
