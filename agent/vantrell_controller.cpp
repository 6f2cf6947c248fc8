/*
 * Starts, watches, swaps and stops the redirector child that steers chosen programs into a local
 * SOCKS proxy. A start turns the target names into a JSON profile, writes it to a locked file,
 * launches the child on it and waits until its output shows that it is ready. Each child has a
 * shared record with a thread that copies output, one that waits for the exit and an optional
 * monitor, tied together by the one-shot flags stop_request and done. A swap stops the old child
 * before it launches the new one and keeps the old profile until then, so that it can go back.
 */
#include "agent/vantrell_controller.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>

#include "agent/app_json.h"
#include "agent/pipe_protocol.h"
#include "base/strings.h"
#include "base/sys_error.h"
#include "engine/common/json.h"
#include "engine/common/netaddr.h"
#include "platform/system.h"

namespace tarvo::agent {

namespace {

using corvane::Error;
using corvane::Result;

// Serves as the pause between two looks at the child, both while waiting for readiness and in the
// monitor, so a stop request reaches the monitor after about 50 ms at most.
constexpr std::chrono::milliseconds kReadinessTick(50);

// Splits "host:port" or "[v6]:port" as the address was written.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  std::string host, port;
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) return Error::New("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':')
      return Error::New("missing port in address");
    // For "[::1]:2080" the bracket closes at 4, so the host is the three characters from 1, "::1",
    // and the port starts at 6.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return Error::New("missing port in address");
    host = address.substr(0, colon);
    // A bare IPv6 address is refused, since in "::1:2080" nothing tells the port from the last
    // group of the address.
    if (host.find(':') != std::string::npos) return Error::New("too many colons in address");
    port = address.substr(colon + 1);
  }
  return std::make_pair(host, port);
}

bool LoopbackPortText(const std::string& host, const std::string& port) {
  auto ip = corvane::IPAddr::Parse(host);
  if (!ip || !ip->IsLoopback()) return false;
  // Five digits at most keep the number below 100000, so it cannot overflow before the range
  // check.
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // Any failure of stat counts as absent, including a directory that may not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

// A profile in use is held locked by the agent that wrote it, so a later
// start can tell the profiles of runs that were killed (their lock went with
// them) from those of runs still going, and sweep the former.
std::mutex g_held_mu;
// Maps a profile's path to the open descriptor that carries its lock. Guarded by g_held_mu;
// closing the descriptor gives up the lock, so an entry leaves the map only together with its
// file.
std::map<std::string, int> g_held_profiles;

void HoldProfile(const std::string& path, int fd) {
  std::lock_guard lock(g_held_mu);
  g_held_profiles[path] = fd;
}

// Deletes the file while its lock is still held and closes the descriptor last, so no other
// agent's sweep can take the lock while the name exists. An empty path is ignored, and a path that
// is not in the table is just unlinked.
void RemoveFile(const std::string& path) {
  if (path.empty()) return;
  ::unlink(path.c_str());
  int held = -1;
  {
    std::lock_guard lock(g_held_mu);
    auto it = g_held_profiles.find(path);
    if (it == g_held_profiles.end()) return;
    held = it->second;
    g_held_profiles.erase(it);
  }
  ::close(held);
}

// Accepts only the names WriteVantrellProfile makes, so the sweep leaves other files in the
// directory alone. "active-17.vtprofile" passes; "active-.vtprofile" fails because at least one
// digit is needed.
bool ProfileFileName(std::string_view name) {
  constexpr std::string_view kHead = "active-", kTail = ".vtprofile";
  if (name.size() <= kHead.size() + kTail.size() || name.substr(0, kHead.size()) != kHead ||
      name.substr(name.size() - kTail.size()) != kTail)
    return false;
  for (char c : name.substr(kHead.size(), name.size() - kHead.size() - kTail.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

// Deletes the profiles no living run holds.
void SweepDeadProfiles(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!ProfileFileName(name)) continue;
    const std::string path = entry.path().string();
    {
      std::lock_guard lock(g_held_mu);
      // Profiles of this process are known from the table and need no lock attempt.
      if (g_held_profiles.count(path)) continue;
    }
    // A symbolic link under a profile's name fails to open and is left where it is.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // The attempt must not block: a lock held elsewhere means a living run, and the file stays.
    // Once the lock is taken, the file is unlinked before the descriptor is closed.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
    ::close(fd);
  }
}

// True when the open file is still the one at the path: a sweep may have
// taken a new file away between its creation and its lock.
bool StillAtPath(int fd, const std::string& path) {
  struct stat by_fd {}, by_path {};
  // Device and inode are compared, not the name, so another file created later under the same path
  // does not pass for this one.
  return ::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
         by_fd.st_ino == by_path.st_ino;
}

}  // namespace

// Sets the flag under the mutex, so a waiter that has just found it false cannot miss the wake-up.
// Nothing here lowers it again: once raised, later waits return at once.
void OneShot::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool OneShot::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool OneShot::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping and after each wake-up, so a spurious wake-up does not
  // count. False means the time ran out with the flag still down.
  return cv_.wait_for(lock, timeout, [this] { return raised_; });
}

VantrellRuntime::~VantrellRuntime() {
  // A record let go without its clean-up takes its child with it; the threads
  // only ever touch this record, so they end before it goes.
  stop_request.Raise();
  // The stop request is raised before the kill, so the monitor does not report this exit as
  // unexpected.
  if (cmd && !done.Raised()) (void)cmd->Kill();
  // The waiter joins the copier itself, which is why the copier has no join here.
  if (waiter.joinable()) waiter.join();
  if (monitor.joinable()) monitor.join();
}

// Checks all input before it builds anything, the target names first and the address after them.
// An empty target list is valid and gives a profile without rules; the callers read that as
// nothing to run.
Result<VantrellProfile> BuildVantrellProfileWithLoopbackException(const std::string& address,
                                                                  const std::vector<std::string>& raw_targets,
                                                                  const std::string& loopback_target) {
  auto targets = ValidateProxyTargetNames(raw_targets);
  if (!targets) return targets.error();
  std::string loopback;
  if (!loopback_target.empty()) {
    auto one = ValidateProxyTargetNames({loopback_target});
    if (!one || one->size() != 1) return Error::New("loopback test target must be a valid process basename");
    loopback = (*one)[0];
  }
  auto split = SplitHostPort(address);
  if (!split) return corvane::Wrap(split.error(), "invalid local SOCKS address");
  const auto& [host, port] = *split;
  if (!LoopbackPortText(host, port))
    return Error::New("Vantrell destination must be a loopback SOCKS endpoint");

  corvane::JsonValue proxy = corvane::JsonValue::object();
  proxy["Id"] = 1;
  proxy["Type"] = "socks5";
  proxy["Host"] = host;
  // The port stays the text it was given as, and the host has lost its brackets by now.
  proxy["Port"] = port;
  proxy["Username"] = "";
  proxy["Password"] = "";
  corvane::JsonValue rules = corvane::JsonValue::array();
  for (const auto& t : *targets) {
    corvane::JsonValue rule = corvane::JsonValue::object();
    rule["ProcessName"] = t;
    rule["TargetHosts"] = "*";
    rule["TargetPorts"] = "*";
    rule["Protocol"] = "BOTH";
    rule["Action"] = "PROXY";
    rule["IsEnabled"] = true;
    // True only for the rule of the loopback test target, compared without regard to case. A
    // loopback name that is not among the targets adds no rule of its own.
    rule["LocalhostViaProxy"] = !loopback.empty() && EqualFold(loopback, t);
    // Refers to the Id of the single proxy entry above; the two numbers have to agree.
    rule["ProxyConfigId"] = 1;
    rules.push_back(std::move(rule));
  }
  corvane::JsonValue profile = corvane::JsonValue::object();
  profile["Version"] = "1.0";
  profile["IsTrafficLoggingEnabled"] = false;
  profile["ProxyConfigs"] = corvane::JsonValue::array({proxy});
  profile["ProxyRules"] = std::move(rules);
  return VantrellProfile{EscapeJSONLikeTheApp(profile.dump(2)), std::move(targets).value()};
}

// Creates a new profile file that only its user can read and returns its path with the lock held.
// The caller then has to end it with RemoveFile, which also lets go of the lock.
Result<std::string> WriteVantrellProfile(const std::string& bytes) {
  auto config = platform::UserConfigDir();
  if (!config) return corvane::Wrap(config.error(), "cannot find per-user config directory");
  std::string dir = *config + "/Tarvo/Vantrell";
  if (Error err = platform::MakePrivateDirs(dir))
    return corvane::Wrap(err, "cannot create Vantrell config directory");
  // The profile of a child that is still running survives this sweep, since its path is in the
  // table; a swap depends on that for its way back.
  SweepDeadProfiles(dir);
  std::random_device random;
  std::string path;
  int fd = -1;
  // O_EXCL never opens an existing file, so a name already taken leads to another draw, up to 100
  // of them. Any other error ends the loop, as a new name would not help.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    path = dir + "/active-" + std::to_string(random()) + ".vtprofile";
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
    // Another agent's sweep can lock and delete the file before this lock is taken. The look at
    // the path comes after the lock, when the sweep can no longer interfere, and a lost file means
    // a new name.
    if (fd >= 0 && (::flock(fd, LOCK_EX) != 0 || !StillAtPath(fd, path))) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return corvane::Wrap(SysError("open " + path, errno), "cannot create Vantrell profile");
  // Takes the error number as an argument because close and unlink may change errno before the
  // message is made.
  auto fail_write = [&](int err) {
    ::close(fd);
    ::unlink(path.c_str());
    return corvane::Wrap(SysError("write " + path, err), "cannot write Vantrell profile");
  };
  if (::fchmod(fd, 0600) != 0) return fail_write(errno);
  // A write may take only part of the bytes, so the loop goes on from where it stopped. An
  // interrupted call is repeated, and a write of zero bytes is reported as an I/O error instead of
  // looping for ever.
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_write(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // The lock belongs to the open file, which the duplicate keeps open.
  const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (held < 0) return fail_write(errno);
  // Close can still report a failed write, so the profile counts as written only after it
  // succeeds.
  if (::close(fd) != 0) {
    int err = errno;
    ::close(held);
    ::unlink(path.c_str());
    return corvane::Wrap(SysError("close " + path, err), "cannot close Vantrell profile");
  }
  HoldProfile(path, held);
  return path;
}

// All four lines must have appeared, in any order. The text is the whole output so far, so lines
// seen in earlier looks still count.
bool VantrellStartupReady(std::string_view text) {
  for (const char* marker : {"Local proxy listening on port ", "UDP ASSOCIATE established with SOCKS5 proxy ",
                             "UDP relay listening on port ", "Vantrell started"}) {
    if (text.find(marker) == std::string_view::npos) return false;
  }
  return true;
}

// Order and letter case do not matter: {"a.exe", "b.exe"} is the same as {"B.EXE", "a.exe"}.
bool SameVantrellTargets(const std::vector<std::string>& old_targets,
                         const std::vector<std::string>& new_targets) {
  if (old_targets.size() != new_targets.size()) return false;
  for (const auto& n : new_targets) {
    bool found = false;
    for (const auto& o : old_targets) found = found || ToLower(o) == ToLower(n);
    if (!found) return false;
  }
  return true;
}

// Starts the child on a profile that is already written and returns its record once it is ready.
// It never deletes the profile, on success or failure; that is left to the caller, because a swap
// may need the file again. When it fails after the start, letting go of the record ends the child
// and its threads.
Result<VantrellRuntimePtr> LaunchVantrell(const std::string& profile_path,
                                          const std::vector<std::string>& targets, bool connection_logs,
                                          bool debugger, const VantrellLaunchConfig& config) {
  std::string dir = config.runtime_dir;
  if (dir.empty()) {
    auto own = platform::ExecutableDir();
    if (!own) return corvane::Wrap(own.error(), "cannot locate Tarvo runtime directory");
    dir = *own;
  }
  for (const char* component : kVantrellComponents) {
    if (!Exists(dir + "/" + component)) {
      return Error::New(std::string("required signed process-proxy component is missing: ") + component);
    }
  }
  // Probed before the child exists, so a port in use is reported as such and does not show up
  // later as a timeout. In a swap the old child has to be gone by now.
  if (Error err = ProbeVantrellRelayPorts(config.tcp_relay_port, config.udp_relay_port)) return err;

  auto rt = std::make_shared<VantrellRuntime>();
  bool debugger_run = debugger;
  // The diagnostic target forces the debugger even when the flag is off, and it is the one case
  // that probes the capture layer first. The debugger flag alone skips the probe.
  for (const auto& t : targets) {
    if (!EqualFold(t, kVantrellNoopTarget)) continue;
    debugger_run = true;
    Error probe = config.probe_capture_layer ? config.probe_capture_layer() : ProbeCaptureLayer();
    if (probe) {
      // The error carries the probe's text in either case, so the reason is not lost when the log
      // cannot be written.
      auto log = PersistVantrellDiagnostics(probe.Text());
      if (log)
        return corvane::Errorf("VANTRELL_START_FAILED:driver_probe_failed; {}; log={}", probe.Text(), *log);
      return corvane::Errorf("VANTRELL_START_FAILED:driver_probe_failed; {}; log unavailable: {}",
                             probe.Text(), log.error().Text());
    }
    rt->diagnostics.Write("Tarvo diagnostic: WinDivertOpen(false, SNIFF) passed\n");
    break;
  }
  const std::string verbosity = connection_logs ? "3" : "1";
  const std::string program = dir + "/" + kVantrellComponents[0];
  platform::ChildOptions options;
  options.working_dir = dir;
  // When the agent dies, the redirector is asked to end rather than killed,
  // so it takes its capture rules out on its way.
  options.parent_death_signal = SIGTERM;
  if (debugger_run) {
    if (!Exists(config.debugger)) {
      return corvane::Wrap(SysError("stat " + config.debugger, ENOENT),
                           "diagnostic CDB debugger is unavailable");
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // The time in nanoseconds gives each run a log name of its own.
    rt->debugger_log_path = platform::TempDir() + "/tarvo-vantrell-cdb-" + std::to_string(ns) + ".log";
    // The debugger runs the child and, when a signal stops it, writes the
    // stack, the registers and the libraries into its log, then quits.
    options.path = config.debugger;
    // The commands run in this order: the log is set up before the program starts, and the stack
    // is asked for after it has stopped. Everything behind --args belongs to the child and not to
    // the debugger.
    options.args = {"-batch",    "-nx",
                    "-ex",       "set logging file " + rt->debugger_log_path,
                    "-ex",       "set logging overwrite on",
                    "-ex",       "set logging enabled on",
                    "-ex",       "run",
                    "-ex",       "bt",
                    "-ex",       "info registers",
                    "-ex",       "info sharedlibrary",
                    "--args",    program,
                    "--profile", profile_path,
                    "--verbose", verbosity};
    rt->diagnostics.Write("Tarvo diagnostic: Vantrell launched under CDB; log=" + rt->debugger_log_path +
                          "\n");
  } else {
    options.path = program;
    options.args = {"--profile", profile_path, "--verbose", verbosity};
  }
  auto child = platform::ChildProcess::Start(options);
  if (!child) return corvane::Wrap(child.error(), "cannot start elevated WinDivert proxy engine");
  rt->cmd = std::move(child).value();
  rt->profile_path = profile_path;
  rt->targets = targets;
  // The threads get a plain pointer. A shared one would keep the record alive from inside its own
  // threads, and the destructor that joins them would not run while they do.
  VantrellRuntime* r = rt.get();
  r->copier = std::thread([r] {
    char buf[4096];
    for (;;) {
      auto n = r->cmd->ReadOutput(buf, sizeof buf);
      // No more output, or a failed read, ends the copier, which the waiter depends on for its
      // join.
      if (!n || *n == 0) return;
      r->diagnostics.Write(std::string_view(buf, *n));
    }
  });
  r->waiter = std::thread([r] {
    auto status = r->cmd->Wait();
    // The order matters: the output is drained and the exit is filled in before done is raised, so
    // whoever sees done may read both without a further lock.
    r->copier.join();
    if (status) {
      r->exit = WaitResultFromExit(*status);
    } else {
      r->exit.kind = VantrellWaitResult::Kind::kOther;
      r->exit.error = status.error();
    }
    r->done.Raise();
  });

  const auto window = debugger_run ? config.debugger_readiness : config.readiness;
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    // This wait is also the pause of the loop, and it comes first, so an exit is noticed before
    // the output is searched for readiness.
    if (r->done.WaitFor(kReadinessTick)) {
      return VantrellStartupExitError(r->exit, r->diagnostics, r->debugger_log_path);
    }
    if (VantrellStartupReady(VantrellCombinedDiagnostics(r->diagnostics, r->debugger_log_path))) {
      // Asked of the process itself, not of the waiter, which reports an
      // exit only once the output has drained: a child that printed its
      // lines and ended is no ready child.
      auto ended = r->cmd->Poll();
      if (r->done.Raised() || (ended && *ended)) {
        // Gives the waiter time to drain the output and fill in the exit that the error is made
        // from.
        r->done.WaitFor(config.stop_wait);
        return VantrellStartupExitError(r->exit, r->diagnostics, r->debugger_log_path);
      }
      return rt;
    }
    // Tested after readiness, so a child that became ready in the last tick still counts.
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)StopVantrell(rt, config.stop_wait);
      // Collected after the stop, so the log can also hold what the child wrote while it was
      // ending.
      auto log =
          PersistVantrellDiagnostics(VantrellCombinedDiagnostics(r->diagnostics, r->debugger_log_path));
      if (log) {
        return corvane::Errorf(
            "VANTRELL_START_FAILED:startup_timeout; TCP+SOCKS5-UDP readiness was not confirmed; log={}",
            *log);
      }
      return corvane::Errorf(
          "VANTRELL_START_FAILED:startup_timeout; TCP+SOCKS5-UDP readiness was not confirmed; diagnostics "
          "unavailable: {}",
          log.error().Text());
    }
  }
}

// A null record without an error means that there were no targets and nothing was started, so
// callers have to check the pointer as well as the result.
Result<VantrellRuntimePtr> StartVantrellWithOptions(const std::string& address,
                                                    const std::vector<std::string>& raw_targets,
                                                    const std::string& loopback_target, bool connection_logs,
                                                    bool debugger, const VantrellLaunchConfig& config) {
  auto profile = BuildVantrellProfileWithLoopbackException(address, raw_targets, loopback_target);
  if (!profile) return profile.error();
  if (profile->targets.empty()) return VantrellRuntimePtr();
  auto path = WriteVantrellProfile(profile->bytes);
  if (!path) return path.error();
  auto rt = LaunchVantrell(*path, profile->targets, connection_logs, debugger, config);
  if (!rt) {
    // The profile was written for this launch alone, and no record took it over.
    RemoveFile(*path);
    return rt.error();
  }
  return rt;
}

// Watches a ready child and shuts the pipe down when it ends without having been asked to. The
// thread keeps the plain pipe pointer, so the pipe has to live until the monitor has ended. A null
// argument or a second call does nothing.
void MonitorVantrell(const VantrellRuntimePtr& runtime, platform::Pipe* pipe) {
  if (!runtime || !pipe || runtime->monitor.joinable()) return;
  VantrellRuntime* r = runtime.get();
  r->monitor = std::thread([r, pipe] {
    while (!r->stop_request.Raised() && !r->done.WaitFor(kReadinessTick)) {
    }
    // Looked at again after the loop, because the child may have ended as a result of the stop; a
    // requested exit is not reported.
    if (r->stop_request.Raised()) return;
    std::string reason;
    switch (r->exit.kind) {
      case VantrellWaitResult::Kind::kExitedZero:
        reason = "exit code 0";
        break;
      case VantrellWaitResult::Kind::kExitStatus:
        reason = r->exit.exit_status ? "exit code " + std::to_string(*r->exit.exit_status) : "exit code -1";
        break;
      case VantrellWaitResult::Kind::kOther:
        reason = r->exit.error.Text();
        break;
    }
    // The reason goes into the diagnostics first and the pipe is shut down last, so the log has
    // been attempted by the time the other side notices.
    r->diagnostics.Write("\nUnexpected Vantrell exit: " + reason + "\n");
    (void)PersistVantrellDiagnostics(VantrellCombinedDiagnostics(r->diagnostics, r->debugger_log_path));
    pipe->Shutdown();
  });
}

// Returns without an error once the child has ended, and also when there is none. It can take
// twice the given time, once after the request and once after the kill: a wait of 5 s may last 10
// s.
Error StopVantrell(const VantrellRuntimePtr& runtime, std::chrono::milliseconds wait) {
  if (!runtime || !runtime->cmd) return {};
  // Raised before the child is touched and even when it has already ended, so the monitor does not
  // take what follows for a crash.
  runtime->stop_request.Raise();
  if (runtime->done.Raised()) return {};
  // Asked first: the redirector takes its capture rules out as it ends,
  // which a kill would leave in place (letting packets pass unsteered) until
  // the next start sweeps them. Killed when it has not ended in time.
  if (Error err = runtime->cmd->Terminate())
    return corvane::Wrap(err, "cannot stop WinDivert process capture");
  if (runtime->done.WaitFor(wait)) return {};
  if (Error err = runtime->cmd->Kill()) return corvane::Wrap(err, "cannot stop WinDivert process capture");
  if (!runtime->done.WaitFor(wait)) return Error::New("WinDivert process capture did not exit after stop");
  return {};
}

Error CleanupVantrell(const VantrellRuntimePtr& runtime, std::chrono::milliseconds wait) {
  if (!runtime) return {};
  // When the stop fails the profile stays, since the child may still be running on it; the
  // clean-up can be called again later.
  if (Error err = StopVantrell(runtime, wait)) return err;
  RemoveFile(runtime->profile_path);
  return {};
}

// Swaps the targets and returns the record the caller has to keep from now on. A record together
// with an error means that the change failed but a child is still there; a null record with an
// error means that steering has ended.
std::pair<VantrellRuntimePtr, Error> ReplaceVantrellTargets(VantrellRuntimePtr current,
                                                            const std::string& address,
                                                            const std::vector<std::string>& raw_targets,
                                                            const std::string& loopback_target,
                                                            bool connection_logs, bool debugger,
                                                            const VantrellLaunchConfig& config) {
  auto profile = BuildVantrellProfileWithLoopbackException(address, raw_targets, loopback_target);
  if (!profile) return {current, profile.error()};
  // Same targets keep the child only while it is alive. One that has ended is replaced by a new
  // launch even if nothing changed.
  if (current && SameVantrellTargets(current->targets, profile->targets) && !current->done.Raised()) {
    return {current, Error()};
  }
  if (profile->targets.empty()) {
    if (current) {
      if (Error err = StopVantrell(current, config.stop_wait)) return {current, err};
      RemoveFile(current->profile_path);
    }
    return {nullptr, Error()};
  }
  // Written before the old child is stopped, so a full disk or a missing directory leaves the
  // running one untouched.
  auto path = WriteVantrellProfile(profile->bytes);
  if (!path) return {current, path.error()};
  // The old child must be gone before the launch, which probes the relay ports. Without a current
  // child this does nothing.
  if (Error err = StopVantrell(current, config.stop_wait)) {
    RemoveFile(*path);
    return {current, err};
  }
  auto next = LaunchVantrell(*path, profile->targets, connection_logs, debugger, config);
  if (next) {
    // The old profile is deleted only now, because until the new child was ready it was needed for
    // going back.
    if (current) RemoveFile(current->profile_path);
    return {*next, Error()};
  }
  RemoveFile(*path);
  if (!current) return {nullptr, next.error()};
  // Goes back to the old targets on the old profile, which is still on disk and still locked. On
  // success the new record is returned with the error of the failed update, so the caller learns
  // that the old rules are in force.
  auto restored = LaunchVantrell(current->profile_path, current->targets, connection_logs, debugger, config);
  if (restored) return {*restored, next.error()};
  // Neither child runs now, so the old profile goes as well, and the error names both failures.
  RemoveFile(current->profile_path);
  return {nullptr,
          corvane::Errorf("Vantrell update failed and previous rules could not be restored: {}; rollback: {}",
                          next.error().Text(), restored.error().Text())};
}

}  // namespace tarvo::agent
