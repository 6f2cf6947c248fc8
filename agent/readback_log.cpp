/*
 * Turns the dialer's binding reports into text lines and keeps the latest of them for display.
 * Events are formatted as they arrive, under the same mutex that guards reading, and the joined
 * lines are put after the redirector's console text on request.
 */
#include "agent/readback_log.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace tarvo::agent {

std::string FormatQAUDPInterfaceEvent(uint64_t sequence,
                                      const corvane::dialer::WindowsUDPInterfaceBindingEvent& e) {
  // Only listed words are copied from the event; other text becomes the default, so it can't add
  // fields to the line: network "tcp" is written as udp.
  auto one_of = [](const std::string& v, std::initializer_list<const char*> words, const char* other) {
    for (const char* w : words) {
      if (v == w) return v;
    }
    return std::string(other);
  };
  return fmt::format(
      "udp_bind_sequence={} udp_bind_status={} family={} network={} interface_index={} "
      "expected_interface_index={}",
      sequence, one_of(e.Status, {"verified", "bind_failed", "index_mismatch", "readback_failed"}, "unknown"),
      one_of(e.Family, {"ipv4", "ipv6"}, "unknown"), one_of(e.Network, {"udp4", "udp6"}, "udp"),
      e.InterfaceIndex, e.ExpectedInterfaceIndex);
}

void UDPInterfaceReadBackLog::Record(const corvane::dialer::WindowsUDPInterfaceBindingEvent& e) {
  std::lock_guard lock(mu_);
  std::string line = FormatQAUDPInterfaceEvent(++sequence_, e);
  // The numbers go on counting past dropped lines: after 65 records the oldest line kept is number
  // 2.
  if (lines_.size() == kMaxLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::string UDPInterfaceReadBackLog::String() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

std::string ProxyTestDiagnosticOutput(const std::string& redirector_diagnostics,
                                      const UDPInterfaceReadBackLog* log) {
  std::string out = redirector_diagnostics;
  std::string lines = log ? log->String() : "";
  if (!lines.empty()) {
    if (!out.empty()) out += '\n';
    out += "=== Tarvo UDP interface read-back ===\n" + lines;
  }
  return std::string(TrimSpace(out));
}

}  // namespace tarvo::agent
