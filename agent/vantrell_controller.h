#pragma once
// The agent's side of the redirector child: the profile it runs with, its
// launch and readiness, the watch for its own end, the swap of its target
// list with rollback, and its stop. Start, replacement, stop and clean-up run
// on the run's main thread only (the child dies with the thread that started
// it); the child's output copier, its waiter and the monitor are threads of
// their own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/vantrell_diagnostics.h"
#include "engine/common/error.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace tarvo::agent {

// The files that must sit in the agent's directory, checked in this order; the
// first is the program.
inline constexpr const char* kVantrellComponents[] = {"Vantrell_CLI", "libVantrellCore.so"};
inline constexpr const char* kVantrellNoopTarget = "Tarvo.Vantrell.DiagnosticNoop.exe";
inline constexpr const char* kVantrellDebugger = "/usr/bin/gdb";

// A signal raised once that any thread can wait on.
class OneShot {
 public:
  void Raise();
  bool Raised() const;
  // Whether it was raised within `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

// Where and how the child is launched; the defaults are the product's.
struct VantrellLaunchConfig {
  std::string runtime_dir;  // empty: the agent's own directory
  int tcp_relay_port = kVantrellRelayTcpPort;
  int udp_relay_port = kVantrellRelayUdpPort;
  std::chrono::milliseconds readiness = std::chrono::seconds(5);
  std::chrono::milliseconds debugger_readiness = std::chrono::seconds(20);
  std::chrono::milliseconds stop_wait = std::chrono::seconds(3);
  std::string debugger = kVantrellDebugger;
  std::function<corvane::Error()> probe_capture_layer = ProbeCaptureLayer;
};

// One running child, owned by the run.
struct VantrellRuntime {
  ~VantrellRuntime();
  std::unique_ptr<platform::ChildProcess> cmd;
  OneShot done;          // the child ended and all its output was copied
  OneShot stop_request;  // the first stop asked for it; never lowered
  std::once_flag stop_once;
  VantrellWaitResult exit;  // written before `done`; read only after it
  std::string profile_path;
  std::vector<std::string> targets;
  VantrellDiagnosticBuffer diagnostics;
  std::string debugger_log_path;
  std::thread copier, waiter, monitor;
};
using VantrellRuntimePtr = std::shared_ptr<VantrellRuntime>;

struct VantrellProfile {
  std::string bytes;
  std::vector<std::string> targets;  // validated, in profile order
};
corvane::Result<VantrellProfile> BuildVantrellProfileWithLoopbackException(
    const std::string& address, const std::vector<std::string>& raw_targets,
    const std::string& loopback_target);
corvane::Result<std::string> WriteVantrellProfile(const std::string& bytes);

corvane::Result<VantrellRuntimePtr> StartVantrellWithOptions(const std::string& address,
                                                             const std::vector<std::string>& raw_targets,
                                                             const std::string& loopback_target,
                                                             bool connection_logs, bool debugger,
                                                             const VantrellLaunchConfig& config = {});
// The record now in force (the same, a new one, a restored one or none) and
// the replacement's error.
std::pair<VantrellRuntimePtr, corvane::Error> ReplaceVantrellTargets(
    VantrellRuntimePtr current, const std::string& address, const std::vector<std::string>& raw_targets,
    const std::string& loopback_target, bool connection_logs, bool debugger,
    const VantrellLaunchConfig& config = {});
bool SameVantrellTargets(const std::vector<std::string>& old_targets,
                         const std::vector<std::string>& new_targets);
corvane::Result<VantrellRuntimePtr> LaunchVantrell(const std::string& profile_path,
                                                   const std::vector<std::string>& targets,
                                                   bool connection_logs, bool debugger,
                                                   const VantrellLaunchConfig& config = {});
bool VantrellStartupReady(std::string_view text);
// When the child ends on its own, notes why, keeps the diagnostics and shuts
// the pipe down, which ends the run's wait for the next command.
void MonitorVantrell(const VantrellRuntimePtr& runtime, platform::Pipe* pipe);
corvane::Error StopVantrell(const VantrellRuntimePtr& runtime,
                            std::chrono::milliseconds wait = std::chrono::seconds(3));
corvane::Error CleanupVantrell(const VantrellRuntimePtr& runtime,
                               std::chrono::milliseconds wait = std::chrono::seconds(3));

}  // namespace tarvo::agent
