#pragma once
// Names the agent's tests share: pipe names no other test process uses, and
// IPv4 addresses written as text.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/net.h"

namespace tarvo::agent::testing {

inline std::string UniquePipeName(const std::string& tag) {
  static std::atomic<int> n{0};
  return "\\\\.\\pipe\\tarvo-{" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(n++) + "}";
}

inline uint32_t Ip(const char* s) { return *platform::ParseIpv4(s); }

}  // namespace tarvo::agent::testing
