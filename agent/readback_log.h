#pragma once
// A diagnostic run's record of how the engine bound its UDP sockets to the
// underlay: the dialer reports each binding it read back, "LOGS" shows the
// last 64.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "engine/common/dialer/bind_verify.h"

namespace tarvo::agent {

std::string FormatQAUDPInterfaceEvent(uint64_t sequence,
                                      const corvane::dialer::WindowsUDPInterfaceBindingEvent& e);

class UDPInterfaceReadBackLog {
 public:
  static constexpr size_t kMaxLines = 64;
  // From the engine's dialing tasks, any thread.
  void Record(const corvane::dialer::WindowsUDPInterfaceBindingEvent& e);
  // The lines joined with line feeds; empty when there are none.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  uint64_t sequence_ = 0;
  std::deque<std::string> lines_;
};

// The answer to "LOGS" and the text kept at "STOP": the redirector's console
// (when one runs), then the read-back lines under their header, trimmed.
std::string ProxyTestDiagnosticOutput(const std::string& redirector_diagnostics,
                                      const UDPInterfaceReadBackLog* log);

}  // namespace tarvo::agent
