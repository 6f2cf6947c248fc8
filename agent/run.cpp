/*
 * Takes one agent run from command line to exit code. The pipe is read in a fixed order, profile
 * frame first and target names second, and only then does the chosen mode take over. Failures
 * before that point end the run, with a status written to the pipe where there is one to send.
 */
#include "agent/run.h"

#include "agent/proxy_run.h"
#include "agent/tunnel_run.h"
#include "platform/system.h"

namespace tarvo::agent {
namespace {

// Writes a failure status; the run is ending anyway, so a failed write changes
// nothing.
void ReportStartFailure(platform::Pipe& pipe, std::string_view status) {
  (void)WriteFramedStatus(pipe, status);
}

}  // namespace

ModeRuns DefaultModeRuns() {
  return {[](RunStart& start) { return RunProxyMode(start, SystemProxyRunEnvironment()); },
          [](RunStart& start) {
            return RunWindowsTunnel(start.pipe, start.profile, start.targets, SystemTunnelRunEnvironment());
          }};
}

corvane::Error Run(const Settings& settings, const ModeRuns& runs, const OpenPipeOptions& pipe_options) {
  auto pipe = OpenPipe(settings.pipe_name, pipe_options);
  if (!pipe) return pipe.error();
  platform::Pipe& p = **pipe;

  ProfileFrame frame = ReadProfileFrame(p);
  if (frame.error) {
    if (!frame.status.empty()) ReportStartFailure(p, frame.status);
    return frame.error;
  }
  auto targets = ReadProxyTargetNames(p);
  if (!targets) {
    ReportStartFailure(p, "ERR:invalid selected executable list");
    return targets.error();
  }
  // Holds references to the pipe and settings, so it is valid only during the mode's call; the
  // profile and targets are moved in.
  RunStart start{p, settings, std::move(frame.text), std::move(*targets)};
  const ModeRun& mode = settings.tunnel_mode ? runs.tunnel : runs.proxy;
  return mode(start);
}

int AgentMain(const std::vector<std::string>& args, const ModeRuns& runs) {
  auto settings = ParseCommandLine(args);
  if (!settings) return kExitMisuse;
  return ExitCodeFor(Run(*settings, runs));
}

}  // namespace tarvo::agent
