/*
 * Runs one proxy session, from vetting the profile to a full teardown, driven by four-byte
 * commands on a pipe. RunProxyMode obtains a route lease, an engine and a redirector through the
 * ProxyRunEnvironment hooks, stores each in a Held record once it exists, and returns through its
 * release step, so an early failure undoes just what was taken. SystemProxyRunEnvironment fills
 * the hooks with the real engine and the Vantrell redirector. The engine hooks share one state
 * object and must be called in order: decode, optionally log_to_file, then create.
 */
#include "agent/proxy_run.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "agent/pipe_protocol.h"
#include "agent/proxy_profile.h"
#include "agent/qa_diagnostics.h"
#include "agent/readback_log.h"
#include "agent/underlay.h"
#include "agent/vantrell_controller.h"
#include "agent/vantrell_diagnostics.h"
#include "base/event_loops.h"
#include "base/strings.h"
#include "engine/adapter/service_map.h"
#include "engine/common/dialer/bind_verify.h"
#include "engine/common/listener/listener.h"
#include "engine/include/registry.h"
#include "engine/instance/corvane.h"
#include "engine/option/options.h"
#include "engine/route/router.h"
#include "platform/system.h"

namespace tarvo::agent {

using corvane::Error;
using corvane::Result;

namespace {

constexpr std::string_view kNoopTarget = "Tarvo.Vantrell.DiagnosticNoop.exe";

// hardware_concurrency may return 0 when the count is unknown, so the floor of 2 also covers that
// case: 0 gives 2, 8 gives 8. SystemEngine halves the result for its lanes, and the floor keeps
// that at 1 or more.
unsigned EngineThreads() { return std::max(2u, std::thread::hardware_concurrency()); }

// The engine on an io_context of its own, run by a few threads, beside lanes
// (one-thread loops) that keep a game's UDP association and its race flows
// on one thread each, so no datagram wakes a second thread on its way; the
// run's main thread only starts and closes it.
class CorvaneEngine final : public ProxyEngine {
 public:
  CorvaneEngine(std::shared_ptr<tarvo::EventLoops> lanes, std::shared_ptr<boost::asio::io_context> io,
                std::unique_ptr<corvane::Corvane> box)
      : lanes_(std::move(lanes)), io_(std::move(io)), work_(boost::asio::make_work_guard(*io_)), box_(std::move(box)) {
    // The lanes run before any io_context thread does, so work that hops from the io_context to a
    // lane finds its loop started.
    lanes_->Start();
    unsigned n = EngineThreads();
    // The work guard made above keeps run() from returning while nothing is queued yet. Each
    // thread holds its own share of the io_context.
    for (unsigned i = 0; i < n; i++) threads_.emplace_back([io = io_] { io->run(); });
  }
  // The order matters: the box closes while the threads can still run its handlers, then the guard
  // goes and the io_context stops so that run() returns and the joins end. The lanes stop last,
  // after the last thread that could post to them. A joinable std::thread left in threads_ would
  // terminate the process.
  ~CorvaneEngine() override {
    (void)Close();
    work_.reset();
    io_->stop();
    for (auto& t : threads_) t.join();
    lanes_->Stop();
  }
  Error Start() override { return box_->Start(); }
  Error Close() override {
    if (closed_) return {};
    // Set before the attempt, so the box is closed once at most. A later call, such as the
    // destructor's, returns success even if the first one failed.
    closed_ = true;
    return box_->Close();
  }

 private:
  // Before the io_context, so it goes after it: the io_context's queued work
  // may hold the lanes' objects.
  std::shared_ptr<tarvo::EventLoops> lanes_;
  std::shared_ptr<boost::asio::io_context> io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // Declared after io_, so it is destroyed before it, at a point where the destructor has already
  // joined the threads.
  std::unique_ptr<corvane::Corvane> box_;
  std::vector<std::thread> threads_;
  bool closed_ = false;
};

// Builds the three engine hooks around one shared State, which lives as long as any of the hooks
// does. The finished engine takes its own shares of the lanes and the io_context, so it may
// outlive the hooks.
ProxyRunEnvironment::Engine SystemEngine() {
  struct State {
    // Before the io_context, as in the engine.
    std::shared_ptr<tarvo::EventLoops> lanes = std::make_shared<tarvo::EventLoops>(EngineThreads() / 2);
    std::shared_ptr<boost::asio::io_context> io = std::make_shared<boost::asio::io_context>();
    corvane::ContextPtr ctx;
    corvane::Options options;
  };
  auto state = std::make_shared<State>();
  ProxyRunEnvironment::Engine engine;
  engine.decode = [state](const std::string& profile, corvane::ContextPtr ctx) -> Error {
    state->ctx = std::move(ctx);
    // The io_context and the lanes go into the context before the profile is parsed with it. The
    // same context is then passed on in options.context, so parsing and creation see the same
    // services.
    corvane::adapter::RegisterService<boost::asio::io_context>(state->ctx, state->io);
    corvane::listener::RegisterLanes(state->ctx, state->lanes->Executors());
    auto parsed = corvane::option::ParseOptions(state->ctx, profile);
    if (!parsed.ok()) return parsed.error();
    state->options.options = std::move(parsed).value();
    state->options.context = state->ctx;
    return {};
  };
  engine.log_to_file = [state](const std::string& path) {
    // Replaces the whole log section that decode produced, so this has to run after decode, which
    // would overwrite it, and before create, which moves the options out.
    corvane::option::LogOptions log;
    log.level = "warn";
    log.output = path;
    log.timestamp = true;
    state->options.options.log = std::move(log);
  };
  engine.create = [state]() -> Result<std::unique_ptr<ProxyEngine>> {
    // The options are moved from here, so create works once per decode.
    auto box = corvane::Corvane::New(std::move(state->options));
    if (!box.ok()) return box.error();
    return std::unique_ptr<ProxyEngine>(new CorvaneEngine(state->lanes, state->io, std::move(box).value()));
  };
  return engine;
}

// Everything a run took, released newest first on every way out.
struct Held {
  std::unique_ptr<ProxyTransportHostRouteLease> lease;
  // Ends what the engine still waits on (dials, handshakes) before it is
  // closed, so its close does not wait for them; empty until made.
  corvane::CancelFunc cancel_engine_context;
  std::unique_ptr<ProxyEngine> engine;
  // Set only by a close that succeeded, so a failed one is passed to the engine again at the end
  // of the run.
  bool engine_closed = false;
  std::shared_ptr<Redirector> redirector;
  // Starts true because there is nothing to clean until a redirector start has succeeded; the run
  // then sets it to false.
  bool redirector_cleaned = true;

  // A step that failed is tried again by the end-of-run release.
  Error CleanupRedirector() {
    if (redirector_cleaned) return {};
    // A run without a redirector counts as cleaned: the empty Error turns the flag true.
    Error err = redirector ? redirector->Cleanup() : Error();
    redirector_cleaned = !err;
    return err;
  }
  void CancelEngineContext() {
    // The function is kept after the call, so a run that cancels early cancels again in its
    // release.
    if (cancel_engine_context) cancel_engine_context(Error());
  }
  Error CloseEngine() {
    if (!engine || engine_closed) return {};
    Error err = engine->Close();
    engine_closed = !err;
    return err;
  }
};

}  // namespace

corvane::ContextPtr EngineRegistriesContext() {
  corvane::route::RegisterCoreConstructors();
  return corvane::include::Context(corvane::Context::Background());
}

Result<std::vector<std::string>> RestrictProxyTestTargets(const std::vector<std::string>& targets,
                                                          const std::string& diagnostics_target) {
  // An empty diagnostics target means an ordinary run, where the list passes unchanged, even if it
  // is empty.
  if (diagnostics_target.empty()) return targets;
  for (const auto& t : targets) {
    // Returns the diagnostics spelling, not the list's: {"a.exe", "CS2.EXE"} with "cs2.exe" gives
    // {"cs2.exe"}. A list without the target is an error rather than an empty result.
    if (EqualFold(t, diagnostics_target)) return std::vector<std::string>{diagnostics_target};
  }
  return Error::New("diagnostic target is not selected");
}

// Decides whether a diagnostic run is validated with fixture routes: the games named here are not.
// The comparison ignores case.
bool IsProxyTestLiveGame(std::string_view target) {
  return EqualFold(target, "TslGame.exe") || EqualFold(target, "cs2.exe");
}

// Matches lower-case words anywhere in the lowered text, and the first hit wins, so the order of
// the tests is part of the result. "bind: permission denied" gives socket_bind, because the bind
// test comes before the permission one, and "outbound: bind failed" gives socket_bind too. An
// empty error has no text and falls through to init_failure.
std::string ClassifyProxyInitError(const Error& err) {
  std::string text = ToLower(err ? err.Text() : "");
  auto has = [&text](const char* word) { return text.find(word) != std::string::npos; };
  if (has("interface")) return "interface_binding";
  if (has("bind") || has("listen")) return "socket_bind";
  if (has("permission") || has("access is denied")) return "permission";
  if (has("unsupported")) return "unsupported_config";
  if (has("inbound")) return "inbound_config";
  if (has("outbound")) return "outbound_config";
  if (has("route")) return "route_config";
  if (has("dns")) return "dns_config";
  if (has("log")) return "log_config";
  return "init_failure";
}

// The redirector child as the run drives it.
class VantrellRedirector final : public Redirector {
 public:
  // The runtime must not be null, since Diagnostics dereferences it; both hooks that build this
  // class check for that first.
  explicit VantrellRedirector(VantrellRuntimePtr runtime) : runtime_(std::move(runtime)) {}
  Error Cleanup() override { return CleanupVantrell(runtime_); }
  std::string Diagnostics() const override {
    return VantrellCombinedDiagnostics(runtime_->diagnostics, runtime_->debugger_log_path);
  }
  const VantrellRuntimePtr& runtime() const { return runtime_; }

 private:
  VantrellRuntimePtr runtime_;
};

ProxyRunEnvironment SystemProxyRunEnvironment() {
  ProxyRunEnvironment env;
  env.choose_underlay = [] { return PreferredPhysicalProxyUnderlay(); };
  env.install_lease = [](std::string_view profile, std::string_view underlay) {
    return InstallProxyTransportRouteLease(profile, underlay);
  };
  env.engine = SystemEngine;
  env.start_redirector = [](const RedirectorStart& start) -> Result<std::shared_ptr<Redirector>> {
    auto rt = StartVantrellWithOptions(start.proxy_address, start.targets, start.loopback_target,
                                       start.capture_connection_logs, start.debugger);
    if (!rt) return rt.error();
    // No runtime without an error is a valid outcome, passed on as a null redirector.
    if (!*rt) return std::shared_ptr<Redirector>();
    return std::shared_ptr<Redirector>(std::make_shared<VantrellRedirector>(*rt));
  };
  env.replace_redirector = [](std::shared_ptr<Redirector> current,
                              const RedirectorStart& start) -> std::pair<std::shared_ptr<Redirector>, Error> {
    // The cast gives null both for no current redirector and for one of another class; either way
    // the replacement starts with no runtime.
    auto* own = dynamic_cast<VantrellRedirector*>(current.get());
    VantrellRuntimePtr now = own ? own->runtime() : nullptr;
    auto [next, err] = ReplaceVantrellTargets(now, start.proxy_address, start.targets, start.loopback_target,
                                              start.capture_connection_logs, start.debugger);
    // An unchanged runtime must come back in the same wrapper: the run compares redirector
    // pointers, and a new wrapper would make it start a second watcher on the same runtime.
    if (next == now) return {current, err};
    if (!next) return {nullptr, err};
    // The error travels with the new redirector, so the caller has to keep the redirector even
    // when the swap reports a failure.
    return {std::make_shared<VantrellRedirector>(next), err};
  };
  env.watch_redirector = [](std::shared_ptr<Redirector> redirector, platform::Pipe& pipe) {
    if (auto* own = dynamic_cast<VantrellRedirector*>(redirector.get()))
      MonitorVantrell(own->runtime(), &pipe);
  };
  env.executable_path = []() -> std::optional<std::string> {
    auto exe = platform::ExecutablePath();
    if (!exe) return std::nullopt;
    return *exe;
  };
  env.user_config_dir = [] { return platform::UserConfigDir(); };
  env.persist_diagnostics = [](const std::string& text) { (void)PersistVantrellDiagnostics(text); };
  return env;
}

// Sets up in order of dependence, answers READY, then serves commands until STOP, a pipe failure
// or an unreadable target list. The optional hooks are executable_path, user_config_dir,
// log_to_file and persist_diagnostics, which are tested before use; the setup calls the others it
// needs untested.
Error RunProxyMode(RunStart& start, const ProxyRunEnvironment& env) {
  platform::Pipe& pipe = start.pipe;
  const Settings& settings = start.settings;
  const std::string& target = settings.diagnostics_target;
  const bool diagnostic = !target.empty();
  Held held;
  Error result;

  // The end-of-run release; the pipe is closed by the caller.
  auto release = [&](Error run_error) {
    (void)held.CleanupRedirector();
    (void)held.CloseEngine();
    // Destroyed even if its close failed, and before the lease is closed, so the engine's threads
    // are gone by the time the host routes are given up.
    held.engine.reset();
    held.CancelEngineContext();
    if (held.lease) {
      if (Error err = held.lease->Close()) {
        // A route failure must not hide why the run ended, so the two errors are joined; alone, it
        // becomes the run's result.
        run_error = run_error ? corvane::Join({run_error, err}) : err;
        (void)WriteFramedStatus(pipe, "ERR:proxy_transport_route_cleanup_failed");
      } else {
        held.lease.reset();
      }
    }
    return run_error;
  };
  auto fail = [&](const std::string& status, Error err) {
    (void)WriteFramedStatus(pipe, status);
    // The status is already written, so the runner need not wait for the teardown to learn the
    // reason. Cancelling comes before release because release closes the engine before its own
    // cancel.
    held.CancelEngineContext();
    return release(std::move(err));
  };

  auto targets = RestrictProxyTestTargets(start.targets, target);
  if (!targets) return fail("ERR:diagnostic target must be selected", targets.error());
  const bool ab_probe = EqualFold(target, kABProbeTarget);
  // True only for a diagnostic run whose target is neither a live game nor the no-op program:
  // "fixture.exe" gives true, while "cs2.exe" or an empty target gives false.
  const bool fixture_routes = diagnostic && !IsProxyTestLiveGame(target) && !EqualFold(target, kNoopTarget);

  // Checks the profile as the app sent it, before any rewriting. The detailed reason goes to the
  // runner only in a diagnostic run.
  if (Error err = ValidateProxyProfileForRuntime(start.profile, {fixture_routes, false})) {
    return fail(
        diagnostic ? ErrorStatus("proxy profile rejected: " + err.Text()) : "ERR:proxy profile rejected",
        err);
  }
  auto underlay = env.choose_underlay();
  if (!underlay) return fail("ERR:proxy_route_unavailable", underlay.error());
  auto effective = PrepareProxyProfileForSystemRouteWithUnderlay(start.profile, *underlay);
  if (!effective) return fail("ERR:proxy_route_unavailable", effective.error());
  // An empty underlay is not an error; the run then goes on without a lease, as it does when
  // settings turn host routes off. Later steps therefore test held.lease.
  if (!settings.no_host_route && !underlay->empty()) {
    LeaseResult lease = env.install_lease(start.profile, *underlay);
    if (lease.error) return fail("ERR:proxy_transport_route_unavailable", lease.error);
    held.lease = std::move(lease.lease);
  }
  // A test installation turns on the race outbound's own diagnostics for the
  // game under test.
  const std::optional<std::string> executable =
      env.executable_path ? env.executable_path() : std::optional<std::string>();
  auto local = EnableLocalQACS2RaceDiagnostics(
      *effective, diagnostic ? target : SelectedQACS2Target(*targets), executable);
  if (!local) return fail("ERR:local QA diagnostics profile rejected", local.error());
  *effective = std::move(local->profile);
  if (ab_probe) {
    // The profile has been rewritten since the first check, so the probe validates the rewritten
    // text, this time with the second option on.
    if (Error err = ValidateProxyProfileForRuntime(*effective, {fixture_routes, true}))
      return fail("ERR:proxy profile rejected", err);
  }
  (void)WriteQARaceProfileMetadata(start.profile, *effective, local->override_flag, executable,
                                   std::chrono::system_clock::now());
  auto [engine_context, cancel_engine_context] = corvane::WithCancel(EngineRegistriesContext());
  held.cancel_engine_context = std::move(cancel_engine_context);
  if (held.lease) {
    // The callback releases nothing itself. It shuts the pipe down, and the run's teardown follows
    // once a read or write on that pipe fails.
    held.lease->StartRefresh([&pipe](const Error&) {
      (void)WriteFramedStatus(pipe, "ERR:proxy_transport_route_lease_expired");
      pipe.Shutdown();
    });
  }
  std::shared_ptr<UDPInterfaceReadBackLog> readback;
  if (diagnostic) {
    // Shared with the observer below, so the log stays valid for as long as the engine's context
    // can report a binding. Outside a diagnostic run it stays null, and that null is what the
    // diagnostics output receives.
    readback = std::make_shared<UDPInterfaceReadBackLog>();
    // Wrapped around the cancellable context and done before decode, which hands the context to
    // the engine; an observer added later would not reach it.
    engine_context = corvane::dialer::WithWindowsUDPInterfaceBindingObserver(
        engine_context,
        [readback](corvane::dialer::WindowsUDPInterfaceBindingEvent e) { readback->Record(e); });
  }
  ProxyRunEnvironment::Engine engine = env.engine();
  if (Error err = engine.decode(*effective, engine_context)) return fail("ERR:invalid corvane profile", err);
  std::function<Result<std::string>()> user_config_dir = env.user_config_dir;
  if (!user_config_dir) user_config_dir = [] { return platform::UserConfigDir(); };
  auto scoped = CreateScopedRaceDiagnosticsLog(*effective, executable, user_config_dir,
                                               std::chrono::system_clock::now());
  if (!scoped) return fail("ERR:scoped race diagnostics unavailable", scoped.error());
  // The outer Result holds an optional path; without one, the log settings decoded from the
  // profile stay in force.
  if (*scoped && engine.log_to_file) engine.log_to_file(**scoped);
  auto created = engine.create();
  if (!created) {
    std::string status = "ERR:could not initialize proxy";
    // Only the A/B probe gets the class word, for example "ERR:could not initialize
    // proxy;kind=socket_bind".
    if (ab_probe) status += ";kind=" + ClassifyProxyInitError(created.error());
    return fail(status, created.error());
  }
  // Stored before Start, so a failed start is still closed and destroyed by the release.
  held.engine = std::move(created).value();
  if (Error err = held.engine->Start()) return fail("ERR:could not start proxy", err);
  auto address = ProxyAddressFromProfile(*effective);
  if (!address) return fail("ERR:invalid proxy address", address.error());

  // Filled by position: the last two values are capture_connection_logs, on in a diagnostic run,
  // and debugger. The address comes from the rewritten profile, the one the engine was started
  // with.
  RedirectorStart redirect{*address, *targets, settings.loopback_target, diagnostic, settings.debugger};
  auto redirector = env.start_redirector(redirect);
  if (!redirector) return fail(ErrorStatus(redirector.error().Text()), redirector.error());
  held.redirector = *redirector;
  held.redirector_cleaned = false;
  if (held.redirector) env.watch_redirector(held.redirector, pipe);
  // READY goes out only when the engine and the redirector are up. If it cannot be written, there
  // is no runner to serve and the run ends.
  if (Error err = WriteFramedStatus(pipe, kStatusReady)) {
    (void)held.CleanupRedirector();
    held.CancelEngineContext();
    return release(err);
  }

  for (;;) {
    char word[4];
    // A failed read, such as the runner closing its end, ends the run without being reported as an
    // error itself: the result is the engine's close error or none, plus a lease failure from the
    // release.
    if (pipe.ReadFull(word, sizeof(word))) {
      (void)held.CleanupRedirector();
      held.CancelEngineContext();
      Error closed = held.CloseEngine();
      return release(closed);
    }
    // The four bytes have no terminator, so the length is given explicitly.
    std::string_view command(word, sizeof(word));
    std::string answer;
    if (command == kCommandLogs) {
      std::string output =
          ProxyTestDiagnosticOutput(held.redirector ? held.redirector->Diagnostics() : "", readback.get());
      answer = diagnostic ? std::string(TailForDiagnostics(output)) : "ERR:diagnostics_not_enabled";
    } else if (command == kCommandStop) {
      // The redirector goes first, so games are no longer sent to the proxy when the engine
      // closes. The object is kept after its cleanup, because its diagnostics are read next and
      // can then include the output of its shutdown.
      Error redirector_err = held.CleanupRedirector();
      if (diagnostic && env.persist_diagnostics) {
        std::string output =
            ProxyTestDiagnosticOutput(held.redirector ? held.redirector->Diagnostics() : "", readback.get());
        if (!output.empty()) env.persist_diagnostics(output);
      }
      held.CancelEngineContext();
      Error engine_err = held.CloseEngine();
      Error lease_err;
      if (held.lease) {
        // Closed here rather than left to the release, so that a failure can appear in the answer.
        // Resetting it after success keeps the release from closing it twice; a failed one is
        // tried again there.
        lease_err = held.lease->Close();
        if (!lease_err) held.lease.reset();
      }
      Error first;
      // One answer covers three steps, so the earliest failure in teardown order wins: if both the
      // redirector and the lease fail, the runner sees the redirector's status.
      if (redirector_err) {
        answer = "ERR:VANTRELL_STOP_FAILED", first = redirector_err;
      } else if (engine_err) {
        answer = "ERR:proxy shutdown failed", first = engine_err;
      } else if (lease_err) {
        answer = "ERR:proxy transport route cleanup failed", first = lease_err;
      } else {
        answer = std::string(kStatusStopped);
      }
      Error written = WriteFramedStatus(pipe, answer);
      return release(first ? first : written);
    } else if (command == kCommandTargets) {
      auto names = ReadProxyTargetNames(pipe);
      if (!names) {
        (void)WriteFramedStatus(pipe, "ERR:INVALID_TARGETS");
        // Ends the run instead of answering and going on, because after a half-read list the next
        // bytes can no longer be taken for a command word.
        return release(names.error());
      }
      auto restricted = RestrictProxyTestTargets(*names, target);
      if (!restricted) {
        // A refused list leaves the current redirector and its targets running, and the loop
        // continues.
        answer = "ERR:diagnostic target must remain selected";
      } else if (!settings.loopback_target.empty() &&
                 (restricted->size() != 1 || !EqualFold((*restricted)[0], settings.loopback_target))) {
        // The new list must be exactly the loopback target: adding a second name is refused even
        // when the loopback target is still in it.
        answer = "ERR:loopback test target cannot be changed";
      } else {
        RedirectorStart next{*address, *restricted, settings.loopback_target, diagnostic, settings.debugger};
        auto [now, err] = env.replace_redirector(held.redirector, next);
        // Only a redirector that is really new gets a watcher; the unchanged one already has its
        // own.
        if (now != held.redirector && now) env.watch_redirector(now, pipe);
        held.redirector = now;
        // Taken over even when the swap failed, so the release cleans up whatever is now in force;
        // with none left, there is nothing to clean.
        held.redirector_cleaned = !now;
        answer = err ? "ERR:VANTRELL_UPDATE_FAILED" : std::string(kStatusTargetsOk);
      }
    } else {
      answer = "ERR:UNKNOWN_COMMAND";
    }
    // Commands that keep the run going are answered here, one status each, so requests and answers
    // stay paired.
    if (Error err = WriteFramedStatus(pipe, answer)) return release(err);
  }
}

}  // namespace tarvo::agent
