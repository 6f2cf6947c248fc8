// tarvo-win-agent: the privileged agent the desktop runner starts for one run.

#include <string>
#include <vector>

#include "agent/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarvo::agent::AgentMain(args, tarvo::agent::DefaultModeRuns());
}
