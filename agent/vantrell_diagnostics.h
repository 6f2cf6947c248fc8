#pragma once
// Evidence around the redirector child: the tail of its output, the start-up
// log file, the failure reason classifier and the relay-port probe.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "platform/process.h"

namespace tarvo::agent {

inline constexpr size_t kVantrellDiagnosticBytes = 16'384;
inline constexpr int kVantrellRelayTcpPort = 34010;
inline constexpr int kVantrellRelayUdpPort = 34011;
inline constexpr uint32_t kStatusStackOverflow = 0xC00000FD;

// The newest 16,384 bytes of the child's output; safe from any thread.
class VantrellDiagnosticBuffer {
 public:
  size_t Write(std::string_view bytes);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string content_;
};

std::string VantrellCombinedDiagnostics(const VantrellDiagnosticBuffer& buffer,
                                        const std::string& debugger_log_path);

// Writes text to vantrell-startup.log under the user's configuration directory
// and returns the file's path.
corvane::Result<std::string> PersistVantrellDiagnostics(std::string_view text);

// The reason code for a child's output and exit status (-1 when unknown).
std::string VantrellDiagnosticCode(std::string_view text, int64_t exit_status);

// How waiting for the child ended.
struct VantrellWaitResult {
  enum class Kind { kExitedZero, kExitStatus, kOther };
  Kind kind = Kind::kExitedZero;
  std::optional<uint32_t> exit_status;  // kExitStatus: the process's status, when known
  corvane::Error error;                 // kOther: the wait failure
};
VantrellWaitResult WaitResultFromExit(const platform::ExitStatus& status);

corvane::Error VantrellStartupExitError(const VantrellWaitResult& wait,
                                        const VantrellDiagnosticBuffer& buffer,
                                        const std::string& debugger_log_path);

// Fails when one of the redirector's relay ports cannot be taken exclusively.
corvane::Error ProbeVantrellRelayPorts(int tcp_port, int udp_port);

// Opens the packet capture layer's kernel interface (the netfilter queue's
// netlink family) and closes it again: what the redirector needs to capture.
// Its failure keeps the words the start-up classifier looks for.
corvane::Error ProbeCaptureLayer();

}  // namespace tarvo::agent
