#pragma once
// The agent's run for one pipe: connect, receive the profile and the targets,
// then hand over to the proxy-mode or tunnel-mode run.

#include <functional>
#include <string>
#include <vector>

#include "agent/command_line.h"
#include "agent/pipe_protocol.h"
#include "engine/common/error.h"
#include "platform/pipe.h"

namespace tarvo::agent {

// What a mode's run receives once the start exchange is done. The run writes its
// own statuses; the pipe is closed after it returns.
struct RunStart {
  platform::Pipe& pipe;
  const Settings& settings;
  std::string profile;  // the configuration frame exactly as received
  std::vector<std::string> targets;
};

using ModeRun = std::function<corvane::Error(RunStart&)>;

struct ModeRuns {
  ModeRun proxy;
  ModeRun tunnel;
};

// The runs of this build: the proxy-mode and the tunnel-mode run on the
// system and the engine.
ModeRuns DefaultModeRuns();

corvane::Error Run(const Settings& settings, const ModeRuns& runs, const OpenPipeOptions& pipe_options = {});

// The process entry: command line, run, exit code.
int AgentMain(const std::vector<std::string>& args, const ModeRuns& runs);

}  // namespace tarvo::agent
