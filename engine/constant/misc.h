#pragma once
// Small shared numbers: DNS defaults, rule-set format versions, rate units, the
// engine version and the error of protocols that need TLS.

#include <cstdint>
#include <string_view>

#include "engine/common/error.h"

namespace corvane::constant {

// Lifetime in seconds of the answers that built-in DNS servers make themselves.
inline constexpr uint32_t DefaultDNSTTL = 600;

enum class DomainStrategy : uint8_t {};
inline constexpr DomainStrategy DomainStrategyAsIS{0};
inline constexpr DomainStrategy DomainStrategyPreferIPv4{1};
inline constexpr DomainStrategy DomainStrategyPreferIPv6{2};
inline constexpr DomainStrategy DomainStrategyIPv4Only{3};
inline constexpr DomainStrategy DomainStrategyIPv6Only{4};

// Versions of the binary rule-set format.
inline constexpr uint8_t RuleSetVersion1 = 1;
inline constexpr uint8_t RuleSetVersion2 = 2;
inline constexpr uint8_t RuleSetVersion3 = 3;
inline constexpr uint8_t RuleSetVersion4 = 4;
inline constexpr uint8_t RuleSetVersionCurrent = RuleSetVersion4;

// Megabits per second to bytes per second.
inline constexpr uint64_t MbpsToBps = 125000;

// No version is stamped into the build.
inline constexpr std::string_view Version = "unknown";

// "TLS required": one shared value, so callers can test for it with Is.
const Error& ErrTLSRequired();

// The refusal of a flow whose way out leads back into an adapter of the
// engine: its packets would come out of the adapter again as a new flow of
// the same kind, be sent on again, and so on until something runs out.
const Error& ErrLoopback();

}  // namespace corvane::constant
