#pragma once
// System tools the Linux backend drives (nft, ip, iptables-nft): always with
// an argument vector, never through a shell.

#include <optional>
#include <string>
#include <vector>

namespace tarvo::platform::internal {

// The tool's path in the system directories; empty when it is not installed.
std::string FindTool(const char* name);

// Runs a tool and tells whether it exited with 0; its output is discarded.
bool RunTool(const std::string& tool, const std::vector<std::string>& args);

struct ToolResult {
  bool ok = false;     // exited with 0
  std::string output;  // standard output and error together
};
// Runs a tool and keeps what it printed (empty tool path: not ok).
ToolResult RunToolOutput(const std::string& tool, const std::vector<std::string>& args);

// What the tool printed when it exited with 0; nullopt otherwise.
std::optional<std::string> ToolOutput(const std::string& tool, const std::vector<std::string>& args);

}  // namespace tarvo::platform::internal
