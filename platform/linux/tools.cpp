/*
 * Locates system tools and runs them as child processes to their end. RunToolOutput keeps the text
 * of a failed run as well, for error messages, while ToolOutput passes on the text of a successful
 * one alone.
 */
#include "platform/linux/tools.h"

#include <unistd.h>

#include "platform/process.h"

namespace tarvo::platform::internal {

// The first directory in the list with an executable match wins.
std::string FindTool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

bool RunTool(const std::string& tool, const std::vector<std::string>& args) {
  if (tool.empty()) return false;
  ChildOptions opts;
  opts.path = tool;
  opts.args = args;
  opts.discard_output = true;
  auto child = ChildProcess::Start(opts);
  if (!child.ok()) return false;
  auto status = (*child)->Wait();
  // exited is tested before code, as a child killed by a signal has no exit code.
  return status.ok() && status->exited && status->code == 0;
}

ToolResult RunToolOutput(const std::string& tool, const std::vector<std::string>& args) {
  ToolResult r;
  if (tool.empty()) return r;
  ChildOptions opts;
  opts.path = tool;
  opts.args = args;
  auto child = ChildProcess::Start(opts);
  if (!child.ok()) return r;
  char buf[4096];
  // The output is read to its end before Wait: a child blocked on a full pipe would never exit.
  for (;;) {
    auto n = (*child)->ReadOutput(buf, sizeof(buf));
    if (!n.ok() || *n == 0) break;
    r.output.append(buf, *n);
  }
  auto status = (*child)->Wait();
  r.ok = status.ok() && status->exited && status->code == 0;
  return r;
}

std::optional<std::string> ToolOutput(const std::string& tool, const std::vector<std::string>& args) {
  auto r = RunToolOutput(tool, args);
  if (!r.ok) return std::nullopt;
  // r.output is a member, so without the move it would be copied.
  return std::move(r.output);
}

}  // namespace tarvo::platform::internal
