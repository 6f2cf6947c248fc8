#pragma once
// Named durations shared across the engine.

#include <chrono>

namespace corvane::constant {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds StartTimeout = 10s;  // slow-step warning around start steps
inline constexpr std::chrono::seconds StopTimeout = 5s;    // slow-step warning around close steps
inline constexpr std::chrono::seconds TCPTimeout = 15s;
inline constexpr std::chrono::seconds TCPConnectTimeout = 5s;
inline constexpr std::chrono::seconds TCPKeepAliveInitial = 300s;
inline constexpr std::chrono::seconds TCPKeepAliveInterval = 75s;
inline constexpr std::chrono::seconds UDPTimeout = 300s;  // default idle time of inbound UDP sessions
inline constexpr std::chrono::seconds DNSTimeout = 10s;
inline constexpr std::chrono::milliseconds ReadPayloadTimeout = 300ms;  // sniffing's wait for a first payload
inline constexpr std::chrono::milliseconds TLSFragmentFallbackDelay = 500ms;
inline constexpr std::chrono::seconds DefaultURLTestInterval = 180s;
inline constexpr std::chrono::seconds DefaultURLTestIdleTimeout = 1800s;
inline constexpr std::chrono::seconds FakeIPMetadataSaveInterval = 10s;

}  // namespace corvane::constant
