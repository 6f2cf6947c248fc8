#pragma once
// The proxy-mode run: vet and rewrite the app's profile, choose the underlay
// and lease host routes on it, run the engine, start the redirector for the
// selected games, answer READY, then serve the runner's commands and release
// everything, newest first, on every way out.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/route_lease.h"
#include "agent/run.h"
#include "engine/common/context.h"
#include "engine/common/error.h"

namespace tarvo::agent {

// The engine as the run drives it.
class ProxyEngine {
 public:
  virtual ~ProxyEngine() = default;
  virtual corvane::Error Start() = 0;
  virtual corvane::Error Close() = 0;
};

// A running redirector for a target list.
class Redirector {
 public:
  virtual ~Redirector() = default;
  // Stops it and removes what it left behind.
  virtual corvane::Error Cleanup() = 0;
  // Its captured console output, for "LOGS" in a diagnostic run.
  virtual std::string Diagnostics() const = 0;
};

struct RedirectorStart {
  std::string proxy_address;
  std::vector<std::string> targets;
  std::string loopback_target;
  bool capture_connection_logs = false;
  bool debugger = false;
};

// What the run works on; the defaults are the system's and the real engine.
struct ProxyRunEnvironment {
  std::function<corvane::Result<std::string>()> choose_underlay;
  std::function<LeaseResult(std::string_view profile, std::string_view underlay)> install_lease;
  // Decodes the profile (the failure is the profile's) and makes the engine
  // from it (the failure is the engine's): two steps with their own statuses.
  struct Engine {
    // `ctx` is the engine's context as the run made it (the type registries,
    // and what the run puts in for the engine's components); the engine lives
    // in it, and the run cancels it before closing the engine.
    std::function<corvane::Error(const std::string& profile, corvane::ContextPtr ctx)> decode;
    std::function<corvane::Result<std::unique_ptr<ProxyEngine>>()> create;
    // Sends the decoded profile's log to `path` at warning level with time
    // stamps (the scoped race log of a test installation).
    std::function<void(const std::string& path)> log_to_file;
  };
  std::function<Engine()> engine;
  // Null with an empty target list. The error's text follows "ERR:".
  std::function<corvane::Result<std::shared_ptr<Redirector>>(const RedirectorStart&)> start_redirector;
  // Swaps the redirector for a new target list: the one now in force (the
  // same, a new one or none) and the swap's error.
  std::function<std::pair<std::shared_ptr<Redirector>, corvane::Error>(std::shared_ptr<Redirector> current,
                                                                       const RedirectorStart&)>
      replace_redirector;
  // Watches a started redirector: when it ends without being asked to, the
  // watcher closes the pipe.
  std::function<void(std::shared_ptr<Redirector>, platform::Pipe&)> watch_redirector;
  // The agent's own path (nullopt when unknown) and the user's configuration
  // directory: where a test installation's diagnostics go.
  std::function<std::optional<std::string>()> executable_path;
  std::function<corvane::Result<std::string>()> user_config_dir;
  // Keeps a diagnostic run's output when it stops; the outcome is not reported.
  std::function<void(const std::string& text)> persist_diagnostics;
};

ProxyRunEnvironment SystemProxyRunEnvironment();

// A fresh context carrying the engine's type registries, which the engine's
// context of a run derives from.
corvane::ContextPtr EngineRegistriesContext();

corvane::Error RunProxyMode(RunStart& start, const ProxyRunEnvironment& env);

// Reduces the targets to the diagnostics target; an empty target keeps them.
corvane::Result<std::vector<std::string>> RestrictProxyTestTargets(const std::vector<std::string>& targets,
                                                                   const std::string& diagnostics_target);
bool IsProxyTestLiveGame(std::string_view target);
// The A/B probe's class word for an engine creation error.
std::string ClassifyProxyInitError(const corvane::Error& err);

}  // namespace tarvo::agent
