/*
 * Turns the agent's arguments into checked Settings, and the result of a run into an exit code.
 * ParseCommandLine scans all arguments first and checks the combination afterwards, so the options
 * may come in any order. Test targets pass through the same ValidateProxyTargetNames as the
 * runner's list, which in turn asks IsProtectedProxyExecutableName here. The name table, the host
 * pattern and the conflict error are function-local statics, built on first use.
 */
#include "agent/command_line.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "agent/pipe_protocol.h"
#include "base/strings.h"

namespace tarvo::agent {
namespace {

// Entries must be in lower case: the lookup lower-cases only the name it is given, so a mixed-case
// entry would never match.
const std::set<std::string, std::less<>>& ProtectedNames() {
  static const std::set<std::string, std::less<>> names = {
      "tarvo_app.exe",       "tarvo-win-agent.exe", "vantrell_cli.exe", "vantrell.exe",
      "vantrellsvc.exe",     "v2ray.exe",           "v2rayn.exe",       "xray.exe",
      "corvane.exe",         "nekoray.exe",         "hiddify.exe",      "clash-verge.exe",
      "clash-verge-rev.exe", "mihomo.exe"};
  return names;
}

// One leading character, up to 61 inner ones and a closing one make the 63-byte limit. The part
// after the first character is optional, which lets one-character labels such as those of "a.b"
// pass.
const RE2& TunnelDomain() {
  static const RE2 re(
      "(?i)^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+$");
  return re;
}

// One target given on the command line, checked as a one-name target list.
corvane::Result<std::string> CheckTestTarget(const std::string& value) {
  auto names = ValidateProxyTargetNames({value});
  if (!names) return names.error();
  if (names->size() != 1) return corvane::Error::New("test target must be exactly one name");
  return names->front();
}

}  // namespace

bool IsProtectedProxyExecutableName(std::string_view name) {
  return ProtectedNames().count(ToLower(name)) > 0;
}

bool MatchesTunnelDomain(std::string_view host) {
  return RE2::FullMatch(re2::StringPiece(host.data(), host.size()), TunnelDomain());
}

const corvane::Error& ErrTunnelConflict() {
  static const corvane::Error err = corvane::Error::New("another Windows tunnel became active");
  return err;
}

corvane::Error ValidateProxyTestNoHostRouteScope(bool enabled, bool tunnel_mode, std::string_view target) {
  if (!enabled) return {};
  if (!tunnel_mode && EqualFold(target, kABProbeTarget)) return {};
  return corvane::Error::New("no-host-route mode is restricted to the isolated Tarvo A/B probe");
}

corvane::Result<Settings> ParseCommandLine(const std::vector<std::string>& args) {
  Settings s;
  bool has_diag = false;
  bool has_loop = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--proxy-pipe" || a == "--tun-pipe") {
      if (!s.pipe_name.empty()) return corvane::Error::New("pipe option given twice");
      if (i + 1 >= args.size()) return corvane::Errorf("{} needs a value", a);
      // The reference a still names the option after the index moves on, so the mode below is read
      // from the option and not from its value.
      s.pipe_name = args[++i];
      s.tunnel_mode = a == "--tun-pipe";
    } else if (a == "--proxy-test-diagnostics-target" || a == "--proxy-test-loopback-target") {
      if (i + 1 >= args.size()) return corvane::Errorf("{} needs a value", a);
      if (a == "--proxy-test-diagnostics-target") {
        s.diagnostics_target = args[++i];
        has_diag = true;
      } else {
        s.loopback_target = args[++i];
        has_loop = true;
      }
    } else if (a == "--proxy-test-debugger") {
      s.debugger = true;
    } else if (a == "--proxy-test-no-host-route") {
      s.no_host_route = true;
    } else {
      return corvane::Errorf("unknown argument {}", a);
    }
  }
  // The comparison is case-sensitive, and the bare prefix passes. Arguments without any pipe
  // option also end here, with an empty name.
  if (s.pipe_name.size() < kPipeNamePrefix.size() ||
      s.pipe_name.compare(0, kPipeNamePrefix.size(), kPipeNamePrefix) != 0) {
    return corvane::Error::New("pipe name must begin with \\\\.\\pipe\\tarvo-");
  }
  // Tests the flag and not the text, so a target given as an empty string is refused instead of
  // being taken as absent.
  if (has_loop) {
    auto name = CheckTestTarget(s.loopback_target);
    if (!name) return corvane::Wrap(name.error(), "loopback target");
    s.loopback_target = *name;
  }
  if (has_diag) {
    auto name = CheckTestTarget(s.diagnostics_target);
    if (!name) return corvane::Wrap(name.error(), "diagnostics target");
    s.diagnostics_target = *name;
  }
  // Both names are already reduced to base names, so a full path and a bare name can agree.
  // Without a diagnostics target the other side is empty and never equals a checked name.
  if (has_loop && !EqualFold(s.loopback_target, s.diagnostics_target)) {
    return corvane::Error::New("loopback target must equal the diagnostics target");
  }
  if (s.debugger && !has_diag) return corvane::Error::New("debugger needs a diagnostics target");
  if (auto err = ValidateProxyTestNoHostRouteScope(s.no_host_route, s.tunnel_mode, s.diagnostics_target))
    return err;
  if (s.tunnel_mode && (has_diag || has_loop || s.debugger || s.no_host_route)) {
    return corvane::Error::New("diagnostic options are not allowed in tunnel mode");
  }
  return s;
}

int ExitCodeFor(const corvane::Error& run_error) {
  if (!run_error) return kExitClean;
  if (run_error.Is(ErrTunnelConflict())) return kExitTunnelConflict;
  return kExitFailure;
}

}  // namespace tarvo::agent
