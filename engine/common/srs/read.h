#pragma once
// Reader of binary rule-set files: "SRS", a version byte, then a zlib stream
// holding the rules. Domain lists, address ranges and AdGuard rules arrive as
// ready-made matchers (DomainMatcher, IPSet, AdGuardMatcher) in the headless
// rule records.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/common/error.h"
#include "engine/option/rule_set.h"

namespace corvane::srs {

inline constexpr char kMagicBytes[3] = {'S', 'R', 'S'};
inline constexpr uint8_t kMaxVersion = 4;
// Files come from users and servers: a body larger than this is refused, and
// no announced count may ask for more than what is left of it.
inline constexpr size_t kMaxBodyBytes = size_t(64) << 20;
inline constexpr int kMaxLogicalNesting = 64;

const Error& ErrEOF();            // "EOF"
const Error& ErrUnexpectedEOF();  // "unexpected EOF"
const Error& ErrInvalidArgument();
const Error& ErrBodyTooLarge();

// With recover the plain lists (domain, domain_suffix, ip_cidr, source_ip_cidr,
// AdGuard lines) are restored next to the matchers.
Result<option::PlainRuleSetCompat> Read(std::string_view data, bool recover);

}  // namespace corvane::srs
