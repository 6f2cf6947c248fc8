#pragma once
// What the agent's tests share: pipe names no other test process uses, IPv4
// addresses written as text, and the runner's reading of status frames.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "agent/pipe_protocol.h"
#include "platform/net.h"
#include "platform/pipe.h"

namespace tarvo::agent::testing {

inline std::string UniquePipeName(const std::string& tag) {
  static std::atomic<int> n{0};
  return "\\\\.\\pipe\\tarvo-{" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(n++) + "}";
}

inline uint32_t Ip(const char* s) { return *platform::ParseIpv4(s); }

// One answer frame (a status, or LOGS text up to its limit) as a test reads
// it, or "<closed>" when none comes.
inline std::string ReadAnswerFrame(platform::Pipe& pipe) {
  auto n = ReadU32(pipe);
  if (!n.ok() || *n > kMaxDiagnosticsBytes) return "<closed>";
  std::string s(*n, '\0');
  if (pipe.ReadFull(s.data(), s.size())) return "<closed>";
  return s;
}

}  // namespace tarvo::agent::testing
