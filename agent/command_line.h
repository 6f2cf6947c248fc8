#pragma once
// The agent's command line and the names and patterns fixed before it is read.

#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"

namespace tarvo::agent {

inline constexpr std::string_view kPipeNamePrefix = "\\\\.\\pipe\\tarvo-";
inline constexpr std::string_view kABProbeTarget = "Tarvo.ABProbe.Proxied.exe";

// Exit codes of the process.
inline constexpr int kExitClean = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitMisuse = 2;
inline constexpr int kExitTunnelConflict = 3;

struct Settings {
  std::string pipe_name;
  bool tunnel_mode = false;
  std::string diagnostics_target;
  std::string loopback_target;
  bool debugger = false;
  bool no_host_route = false;
};

// True when the lower-cased name is a protected networking process.
bool IsProtectedProxyExecutableName(std::string_view name);

// The tunnel recipe's host-name pattern: two or more labels of letters, digits
// and inner hyphens, 1 to 63 bytes each.
bool MatchesTunnelDomain(std::string_view host);

// The error a tunnel run ends with when a foreign tunnel comes up.
const corvane::Error& ErrTunnelConflict();

corvane::Error ValidateProxyTestNoHostRouteScope(bool enabled, bool tunnel_mode, std::string_view target);

// Scans and checks the arguments after the program name. Any error means exit
// code 2; its text is for tests only (the agent prints nothing).
corvane::Result<Settings> ParseCommandLine(const std::vector<std::string>& args);

// The exit code for the run's result.
int ExitCodeFor(const corvane::Error& run_error);

}  // namespace tarvo::agent
