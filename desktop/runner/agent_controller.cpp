/*
 * Runs one agent process at a time, from launch to exit. A start checks its input, opens a pipe
 * under a random name, has the Spawner thread launch the agent, sends the profile and targets and
 * waits for a status; only a ready status keeps the pipe and sets running_. Stop, target change
 * and diagnostics then use that same pipe, one question and one answer at a time. An agent that
 * ends by itself is noticed when a later start, stop or state query polls it, and Reap then clears
 * the record.
 */
#include "desktop/runner/agent_controller.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>

#include "agent/protocol/wire.h"
#include "base/strings.h"
#include "platform/system.h"

namespace tarvo::runner {
namespace {

constexpr size_t kMaxProfileBytes = agent::kMaxProfileBytes;

// The names an agent test run may be pointed at, in the form the agent is given.
constexpr std::array<std::string_view, 3> kDiagnosticsTargets = {"TslGame.exe", "cs2.exe",
                                                                 "Tarvo.ABProbe.Proxied.exe"};

// Formats 16 random bytes as a braced GUID-style text, with dashes before bytes 4, 6, 8 and 10 to
// give groups of 8, 4, 4, 4 and 12 digits. Each rd() call fills four bytes, lowest first; a byte
// 0xA7 is written as A7.
std::string NewPipeName() {
  std::random_device rd;
  std::array<unsigned char, 16> b{};
  for (size_t i = 0; i < b.size(); i += 4) {
    uint32_t v = rd();
    for (size_t j = 0; j < 4; ++j) b[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string guid = "{";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) guid += '-';
    guid += kHex[b[i] >> 4];
    guid += kHex[b[i] & 0xF];
  }
  guid += '}';
  return "\\\\.\\pipe\\tarvo-" + guid;
}

// WriteAll's result tests true on failure, so the negation makes true mean that the word was sent.
bool WriteWord(platform::Pipe& pipe, std::string_view word, milliseconds per_piece) {
  return !pipe.WriteAll(word.data(), word.size(), per_piece);
}

// Ended and its exit code: a signal counts as a non-zero code.
int ExitCodeOf(const platform::ExitStatus& st) { return st.exited ? st.code : 128 + st.signal; }

}  // namespace

// --- Spawner ---

WindowsVpnController::Spawner::Spawner() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    for (;;) {
      // Stopping still drains the queue: the thread returns only once jobs_ is empty, so a caller
      // waiting in Start gets its result.
      cv_.wait(lock, [this] { return done_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs unlocked, so other callers can queue while a process is being started.
      lock.unlock();
      job();
      lock.lock();
    }
  });
}

WindowsVpnController::Spawner::~Spawner() {
  {
    // Set under the mutex so that the change cannot fall between the thread's check of the
    // condition and its sleep, which would lose the wake-up and hang the join.
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

Result<std::unique_ptr<platform::ChildProcess>> WindowsVpnController::Spawner::Start(
    const platform::ChildOptions& options) {
  std::promise<Result<std::unique_ptr<platform::ChildProcess>>> done;
  auto result = done.get_future();
  {
    std::lock_guard lock(mu_);
    // The job holds references to done and options; they stay valid because get() below keeps this
    // call waiting until the job has set the result.
    jobs_.push_back([&] { done.set_value(platform::ChildProcess::Start(options)); });
  }
  cv_.notify_all();
  return result.get();
}

// --- Controller ---

WindowsVpnController::WindowsVpnController(ControllerOptions options) : options_(std::move(options)) {}

// The stop runs before any member is destroyed, so the spawner thread is still alive while the
// agent is asked to end and waited for. It can block for the stop time-outs.
WindowsVpnController::~WindowsVpnController() {
  std::lock_guard lock(mu_);
  StopAgentLocked();
}

bool WindowsVpnController::StartProxy(std::string_view profile, const std::vector<std::string>& executables) {
  return StartAgent(AgentMode::kProxy, profile, executables);
}

bool WindowsVpnController::StartTunnel(std::string_view profile,
                                       const std::vector<std::string>& executables) {
  return StartAgent(AgentMode::kTunnel, profile, executables);
}

// Polls without waiting. A failed wait counts as not ended, so the agent stays recorded and keeps
// blocking new starts.
bool WindowsVpnController::AgentEnded() {
  if (!agent_) return false;
  auto st = agent_->WaitFor(milliseconds(0));
  return st.ok() && st->has_value();
}

// After a command whose exchange broke off (a time-out, a frame cut short or
// too long), the next frame on the pipe could be the late answer to it and
// would be taken for the answer to the next command. The pipe is ended
// instead: the agent sees its runner gone and releases everything, as it
// does when the runner closes.
void WindowsVpnController::EndOutOfStep() {
  // Only the pipe is shut down. running_, mode_ and agent_ stay as they are until a later call
  // finds the agent ended and reaps it, or a stop does.
  if (pipe_) pipe_->Shutdown();
}

void WindowsVpnController::ReleaseIfEnded() {
  if (AgentEnded()) Reap();
}

bool WindowsVpnController::StartAgent(AgentMode mode, std::string_view profile,
                                      const std::vector<std::string>& executables) {
  std::lock_guard lock(mu_);
  ReleaseIfEnded();
  // Cleared after the release above, because reaping an ended tunnel may have just stored that
  // run's exit error.
  last_error_.clear();
  // Also true for an agent that outlived an abandoned launch, when running_ is false.
  if (agent_) {
    last_error_ = "CONNECTION_ALREADY_RUNNING";
    return false;
  }
  if (mode == AgentMode::kTunnel && options_.other_vpn_active && options_.other_vpn_active()) {
    last_error_ = "OTHER_VPN_ACTIVE";
    return false;
  }
  bool ok = LaunchAgent(mode, profile, executables);
  if (!ok && last_error_.empty()) last_error_ = "HELPER_START_FAILED";
  return ok;
}

bool WindowsVpnController::LaunchAgent(AgentMode mode, std::string_view profile,
                                       const std::vector<std::string>& executables) {
  const bool tunnel = mode == AgentMode::kTunnel;
  targets_.clear();
  if (profile.empty() || profile.size() > kMaxProfileBytes || executables.size() > agent::kMaxTargetCount) {
    last_error_ = tunnel ? "TUN_PROFILE_INVALID" : "INVALID_PROXY_CONFIG";
    return false;
  }
  if (tunnel && executables.empty()) {
    last_error_ = "TUN_TARGETS_REQUIRED";
    return false;
  }

  // Test hooks: they read only the user's own environment and only narrow what
  // the agent does.
  std::string diagnostics_target;
  if (!tunnel) {
    const char* target_env = std::getenv("TARVO_PROXY_TEST_TARGET");
    size_t target_len = target_env != nullptr ? std::strlen(target_env) : 0;
    bool selected = false;
    if (target_len > 0 && target_len < 32) {
      for (auto name : kDiagnosticsTargets) {
        if (!EqualFold(target_env, name)) continue;
        // Only the last path component counts, so C:\Games\CS2.EXE selects cs2.exe. The agent is
        // given the spelling from the table, not the one in the environment.
        for (const auto& exe : executables) selected = selected || TargetNameEquals(exe, name);
        if (selected) diagnostics_target = std::string(name);
      }
    }
    if (const char* no_route = std::getenv("TARVO_PROXY_TEST_NO_HOST_ROUTE")) {
      // This build cannot run a start without host routes: the test it asks
      // for is refused either way, and any value but "1" is a misuse.
      last_error_ = std::string_view(no_route) == "1" ? "QA_NO_HOST_ROUTE_TEST_UNAVAILABLE"
                                                      : "INVALID_PROXY_NO_HOST_ROUTE_TEST";
      return false;
    }
    // A name that is set but too long, not in the table or not among the executables refuses the
    // start; an unset or empty one is ignored.
    if (target_len != 0 && diagnostics_target.empty()) {
      last_error_ = "INVALID_PROXY_DIAGNOSTICS_TARGET";
      return false;
    }
  }

  std::string dir = options_.agent_dir.empty() ? RunnerDirectory() : options_.agent_dir;
  if (dir.empty()) {
    last_error_ = "HELPER_PATH_UNAVAILABLE";
    return false;
  }
  std::string agent_path = dir + "/" + options_.agent_name;
  std::error_code ec;
  if (std::filesystem::status(agent_path, ec).type() != std::filesystem::file_type::regular) {
    last_error_ = "HELPER_NOT_FOUND";
    return false;
  }

  // The endpoint is private by its random name and by the peer check below;
  // "HELPER_PIPE_SECURITY_FAILED" has no cause here.
  std::string pipe_name = NewPipeName();
  // The endpoint must exist before the agent is started, since the agent gets its name as an
  // argument and connects to it.
  auto server = platform::PipeServer::Create(pipe_name);
  if (!server) {
    last_error_ = "HELPER_PIPE_CREATE_FAILED";
    return false;
  }

  std::vector<std::string> args = {tunnel ? "--tun-pipe" : "--proxy-pipe", pipe_name};
  if (!diagnostics_target.empty()) {
    args.push_back("--proxy-test-diagnostics-target");
    args.push_back(diagnostics_target);
  }
  // A tunnel needs privileges in every case, a proxy only when it has executables to target; a
  // proxy with an empty list is started directly.
  bool runas = tunnel || !executables.empty();
  bool elevated = options_.is_elevated ? options_.is_elevated() : platform::IsElevated();
  bool through_elevation = runas && !elevated;
  platform::ChildOptions child_options;
  child_options.working_dir = dir;
  child_options.discard_output = true;
  child_options.output_file = options_.agent_output_file;
  if (through_elevation) {
    child_options.path = options_.elevation_program;
    child_options.args = {agent_path};
    child_options.args.insert(child_options.args.end(), args.begin(), args.end());
  } else {
    child_options.path = agent_path;
    child_options.args = std::move(args);
  }
  auto started = spawner_.Start(child_options);
  if (!started) {
    last_error_ = "HELPER_START_FAILED";
    return false;
  }
  std::unique_ptr<platform::ChildProcess> agent = std::move(*started);
  const ControllerTimeouts& t = options_.timeouts;

  auto pipe = (*server)->Accept(t.connect, agent.get());
  // One connection is all a launch takes, so the listener is closed at once, whether or not the
  // accept succeeded.
  server->reset();
  if (!pipe) {
    std::string code = "HELPER_PIPE_CONNECT_FAILED";
    if (through_elevation) {
      auto st = agent->WaitFor(milliseconds(0));
      if (st.ok() && st->has_value() && (*st)->exited && ((*st)->code == 126 || (*st)->code == 127)) {
        code = "ELEVATION_CANCELLED";
      }
    }
    AbandonLaunch(code, mode, nullptr, std::move(agent));
    return false;
  }
  // Elevation keeps the process id because the program execs the agent in place, so the id seen on
  // the pipe must be that of the started child. An id of zero or less is refused before the
  // comparison.
  if ((*pipe)->peer().pid <= 0 || (*pipe)->peer().pid != agent->pid()) {
    AbandonLaunch("HELPER_PIPE_PEER_MISMATCH", mode, std::move(*pipe), std::move(agent));
    return false;
  }
  // Both calls test true on failure. The profile goes first, and the targets are not sent if it
  // fails.
  if ((*pipe)->WriteFrame(profile, t.profile) || agent::WriteTargetList(**pipe, executables, t.target_list)) {
    AbandonLaunch("HELPER_PIPE_WRITE_FAILED", mode, std::move(*pipe), std::move(agent));
    return false;
  }
  auto status = agent::ReadStatusFrame(**pipe, tunnel ? t.tunnel_status : t.proxy_status);
  if (!status) {
    AbandonLaunch("HELPER_NO_START_STATUS", mode, std::move(*pipe), std::move(agent));
    return false;
  }
  if (*status != agent::kStatusReady) {
    AbandonLaunch(ErrorCodeFromStatus(*status), mode, std::move(*pipe), std::move(agent));
    return false;
  }
  pipe_ = std::move(*pipe);
  agent_ = std::move(agent);
  running_ = true;
  mode_ = mode;
  targets_ = executables;
  last_error_.clear();
  return true;
}

// Closes the pipe before waiting, so that the agent sees its runner gone and can end within
// abandon_exit. pipe is null when the agent never connected.
void WindowsVpnController::AbandonLaunch(const std::string& code, AgentMode mode,
                                         std::unique_ptr<platform::Pipe> pipe,
                                         std::unique_ptr<platform::ChildProcess> agent) {
  last_error_ = code;
  pipe.reset();
  auto st = agent->WaitFor(options_.timeouts.abandon_exit);
  if (st.ok() && st->has_value()) return;
  // Still alive: later starts are refused until it has ended.
  agent_ = std::move(agent);
  mode_ = mode;
  running_ = false;
}

// Only a tunnel that was running leaves an exit error: code 3 means a network conflict, any other
// non-zero code TUN_EXITED. A tunnel killed by signal 9 counts as 128 + 9 = 137 and so gives
// TUN_EXITED; code 0 leaves last_error_ alone.
void WindowsVpnController::Reap() {
  if (agent_ && mode_ == AgentMode::kTunnel && running_) {
    auto st = agent_->Poll();
    if (st.ok() && st->has_value()) {
      int code = ExitCodeOf(**st);
      if (code == 3) {
        last_error_ = "TUN_NETWORK_CONFLICT";
      } else if (code != 0) {
        last_error_ = "TUN_EXITED";
      }
    }
  }
  agent_.reset();
  pipe_.reset();
  mode_ = AgentMode::kNone;
  running_ = false;
  targets_.clear();
}

bool WindowsVpnController::StopAgent() {
  std::lock_guard lock(mu_);
  return StopAgentLocked();
}

// The caller holds mu_, which is not recursive. True means that the agent had already ended, that
// it confirmed the stop and ended in time, or that there was nothing to stop.
bool WindowsVpnController::StopAgentLocked() {
  if (AgentEnded()) {
    Reap();
    return true;
  }
  targets_.clear();
  bool ok = true;
  if (pipe_) {
    const ControllerTimeouts& t = options_.timeouts;
    ok = false;
    if (WriteWord(*pipe_, agent::kCommandStop, t.stop_write)) {
      auto answer = agent::ReadStatusFrame(*pipe_, t.stop_read);
      ok = answer.ok() && *answer == agent::kStatusStopped;
    }
    // Dropped even when the exchange failed: closing the pipe is the second way to tell the agent
    // to end before the wait below.
    pipe_.reset();
  }
  if (agent_) {
    auto st = agent_->WaitFor(options_.timeouts.stop_exit);
    // The agent stays recorded with its mode, so new starts are still refused. The pipe is gone,
    // so a repeated stop sends nothing and only waits for the exit.
    if (!st.ok() || !st->has_value()) return false;
    Reap();
  }
  running_ = false;
  mode_ = AgentMode::kNone;
  return ok;
}

bool WindowsVpnController::StopProxy() {
  std::lock_guard lock(mu_);
  // Tests mode_ rather than running_, so a tunnel agent left over from an abandoned launch is
  // refused here too.
  if (mode_ == AgentMode::kTunnel) return false;
  return StopAgentLocked();
}

bool WindowsVpnController::ReplaceTargets(const std::vector<std::string>& executables) {
  std::lock_guard lock(mu_);
  if (!running_ || mode_ != AgentMode::kProxy || !pipe_ || !agent_) {
    last_error_ = "PROXY_NOT_RUNNING";
    return false;
  }
  if (executables.size() > agent::kMaxTargetCount) {
    last_error_ = "INVALID_TARGETS";
    return false;
  }
  // Checked before the command word is sent: a list refused after that would leave the agent
  // waiting for the rest of the command.
  if (agent::CheckTargetListLimits(executables)) {
    last_error_ = "HELPER_PIPE_WRITE_FAILED";
    return false;
  }
  const ControllerTimeouts& t = options_.timeouts;
  if (!WriteWord(*pipe_, agent::kCommandTargets, t.targets_write) ||
      agent::WriteTargetList(*pipe_, executables, t.targets_list)) {
    last_error_ = "HELPER_PIPE_WRITE_FAILED";
    EndOutOfStep();
    return false;
  }
  auto status = agent::ReadStatusFrame(*pipe_, t.targets_read);
  if (!status) {
    last_error_ = "HELPER_NO_TARGET_STATUS";
    EndOutOfStep();
    return false;
  }
  // A refusal is still a complete answer, so the pipe is in step and stays open; the run goes on
  // and targets_ keeps the old list.
  if (*status != agent::kStatusTargetsOk) {
    last_error_ = ErrorCodeFromStatus(*status);
    return false;
  }
  targets_ = executables;
  last_error_.clear();
  return true;
}

// Failures are reported in the returned text alone; last_error_ is not touched. The time-out
// applies to each transfer, so the call as a whole can take longer than it.
std::string WindowsVpnController::FetchDiagnostics() {
  std::lock_guard lock(mu_);
  if (!running_ || mode_ != AgentMode::kProxy || !pipe_) return "ERR:proxy_not_running";
  const milliseconds per_piece = options_.timeouts.logs;
  if (!WriteWord(*pipe_, agent::kCommandLogs, per_piece)) {
    EndOutOfStep();
    return "ERR:diagnostics_pipe_write_failed";
  }
  auto len = agent::ReadU32(*pipe_, per_piece);
  // The length comes from the other side, so it is bounded before it sizes the buffer. A longer
  // text would stay unread in the pipe, hence the shutdown.
  if (!len || *len > agent::kMaxDiagnosticsBytes) {
    EndOutOfStep();
    return "ERR:diagnostics_response_invalid";
  }
  std::string text(*len, '\0');
  if (*len > 0 && pipe_->ReadFull(text.data(), text.size(), per_piece)) {
    EndOutOfStep();
    return "ERR:diagnostics_pipe_read_failed";
  }
  return text;
}

// A query can change state: releasing an ended tunnel may set last_error_. While an abandoned
// agent is still ending, running_ is false and the answer is empty.
std::string WindowsVpnController::ConnectionMode() {
  std::lock_guard lock(mu_);
  ReleaseIfEnded();
  if (!running_) return "";
  return mode_ == AgentMode::kProxy ? "proxy" : mode_ == AgentMode::kTunnel ? "tunnel" : "";
}

bool WindowsVpnController::IsProxyRunning() {
  std::lock_guard lock(mu_);
  ReleaseIfEnded();
  return running_ && mode_ == AgentMode::kProxy;
}

bool WindowsVpnController::IsTunnelRunning() {
  std::lock_guard lock(mu_);
  ReleaseIfEnded();
  return running_ && mode_ == AgentMode::kTunnel;
}

std::vector<std::string> WindowsVpnController::ProxyTargets() {
  std::lock_guard lock(mu_);
  ReleaseIfEnded();
  return running_ && mode_ == AgentMode::kProxy ? targets_ : std::vector<std::string>{};
}

std::vector<std::string> WindowsVpnController::TunnelTargets() {
  std::lock_guard lock(mu_);
  ReleaseIfEnded();
  return running_ && mode_ == AgentMode::kTunnel ? targets_ : std::vector<std::string>{};
}

// Does not poll the agent, so the exit error of a tunnel that ended by itself appears only after
// another call has reaped it.
std::string WindowsVpnController::LastError() {
  std::lock_guard lock(mu_);
  return last_error_;
}

// Strips a leading "ERR:", so "ERR:INVALID_TARGETS" becomes "INVALID_TARGETS"; other texts pass
// unchanged. An empty status gives an empty code, which StartAgent replaces with
// HELPER_START_FAILED.
std::string ErrorCodeFromStatus(std::string_view status) {
  if (status == "ERR:WFP_REDIRECT_UNAVAILABLE") return "WFP_REDIRECT_UNAVAILABLE";
  if (status == "ERR:INVALID_TARGETS") return "INVALID_TARGETS";
  if (status.substr(0, 4) == "ERR:") return std::string(status.substr(4));
  return std::string(status);
}

// Accepts both separators, since targets may be Windows paths. A target ending in a separator
// leaves an empty component, which matches only an empty name.
bool TargetNameEquals(std::string_view target, std::string_view name) {
  auto slash = target.find_last_of("/\\");
  if (slash != std::string_view::npos) target.remove_prefix(slash + 1);
  return target.size() == name.size() && EqualFold(target, name);
}

std::string RunnerDirectory() {
  auto dir = platform::ExecutableDir();
  return dir.ok() ? *dir : std::string();
}

}  // namespace tarvo::runner
