#pragma once
// The runner's side of the controller pipe: launches the agent on a private
// pipe, hands it the profile and the targets, turns its first status into
// "running" or an error code, and drives the run (stop, target change,
// diagnostics). One mutex serialises every operation, so a start holds it for
// its whole launch and handshake; callers that must not block run it on a
// worker thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace tarvo::runner {

using std::chrono::milliseconds;

// Per-piece time-outs of the pipe transfers and the process waits.
struct ControllerTimeouts {
  milliseconds connect{90'000};  // cut short when the agent ends
  milliseconds profile{90'000};
  milliseconds target_list{15'000};
  milliseconds proxy_status{15'000};
  milliseconds tunnel_status{45'000};
  milliseconds abandon_exit{2'000};
  milliseconds stop_write{5'000};
  milliseconds stop_read{15'000};
  milliseconds stop_exit{15'000};
  milliseconds targets_write{5'000};
  milliseconds targets_list{15'000};
  milliseconds targets_read{15'000};
  milliseconds logs{5'000};
};

struct ControllerOptions {
  // Where the agent program is; empty: the runner's own directory.
  std::string agent_dir;
  std::string agent_name = "tarvo-win-agent";
  // Runs the agent with privileges when the runner has none; it must exec the
  // agent in place (same process), exiting 126 or 127 when the user refuses.
  std::string elevation_program = "/usr/bin/pkexec";
  std::function<bool()> is_elevated;  // empty: platform::IsElevated
  // Another VPN holds the network; empty: no check before a tunnel start.
  std::function<bool()> other_vpn_active;
  ControllerTimeouts timeouts;
  // Where the agent's standard output and error go; empty: nowhere. Its own
  // code writes nothing there: what lands is a crash or sanitizer report.
  std::string agent_output_file;
};

enum class AgentMode { kNone = 0, kProxy = 1, kTunnel = 2 };

class WindowsVpnController {
 public:
  explicit WindowsVpnController(ControllerOptions options = {});
  ~WindowsVpnController();
  WindowsVpnController(const WindowsVpnController&) = delete;
  WindowsVpnController& operator=(const WindowsVpnController&) = delete;

  // On false, LastError holds the reason.
  bool StartProxy(std::string_view profile, const std::vector<std::string>& executables);
  bool StartTunnel(std::string_view profile, const std::vector<std::string>& executables);
  bool StartAgent(AgentMode mode, std::string_view profile, const std::vector<std::string>& executables);

  bool StopAgent();
  // False during a tunnel run, which keeps running.
  bool StopProxy();
  bool ReplaceTargets(const std::vector<std::string>& executables);
  // The agent's diagnostic text, or a text beginning "ERR:".
  std::string FetchDiagnostics();

  // "proxy", "tunnel" or empty.
  std::string ConnectionMode();
  bool IsProxyRunning();
  bool IsTunnelRunning();
  std::vector<std::string> ProxyTargets();
  std::vector<std::string> TunnelTargets();
  std::string LastError();

 private:
  // Children die with the thread that started them, so every agent is started
  // on this one thread, which lives exactly as long as the controller.
  class Spawner {
   public:
    Spawner();
    ~Spawner();
    Result<std::unique_ptr<platform::ChildProcess>> Start(const platform::ChildOptions& options);

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool done_ = false;
    std::thread thread_;
  };

  bool LaunchAgent(AgentMode mode, std::string_view profile, const std::vector<std::string>& executables);
  void AbandonLaunch(const std::string& code, AgentMode mode, std::unique_ptr<platform::Pipe> pipe,
                     std::unique_ptr<platform::ChildProcess> agent);
  void Reap();
  // Reaps a recorded agent that has ended.
  void EndOutOfStep();
  void ReleaseIfEnded();
  bool StopAgentLocked();
  bool AgentEnded();

  const ControllerOptions options_;
  Spawner spawner_;  // declared first: it outlives the agent it started
  std::mutex mu_;
  std::unique_ptr<platform::Pipe> pipe_;
  std::unique_ptr<platform::ChildProcess> agent_;
  bool running_ = false;
  AgentMode mode_ = AgentMode::kNone;
  std::vector<std::string> targets_;
  std::string last_error_;
};

// The runner's last error for an agent status.
std::string ErrorCodeFromStatus(std::string_view status);

// The target's last path component equals name, ASCII case ignored.
bool TargetNameEquals(std::string_view target, std::string_view name);

// The directory of the runner's program file; empty when it cannot be read.
std::string RunnerDirectory();

}  // namespace tarvo::runner
