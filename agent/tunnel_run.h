#pragma once
// The tunnel-mode run: check the recipe and the machine, write the engine
// profile around the agent's own adapter, run the engine, answer READY, then
// serve until STOP or the runner leaves, watching every two seconds for a
// tunnel of another product (which ends the run as a conflict).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/proxy_run.h"
#include "engine/common/error.h"
#include "platform/pipe.h"

namespace tarvo::agent {

// The one tunnel run a machine may have; released when destroyed.
class TunnelRunLock {
 public:
  virtual ~TunnelRunLock() = default;
};

struct TunnelRunEnvironment {
  std::function<bool()> is_elevated;
  // The lock, or an error; `*held_elsewhere` is set when another run holds it.
  std::function<corvane::Result<std::unique_ptr<TunnelRunLock>>(bool* held_elsewhere)> acquire_lock;
  std::function<corvane::Result<bool>(bool owns_tunnel)> has_foreign_tunnel;
  std::function<corvane::Result<std::string>()> discover_underlay;
  // Whether the owners of sockets can be looked up, which the engine's
  // process rules need.
  std::function<corvane::Error()> check_process_lookup;
  std::function<ProxyRunEnvironment::Engine()> engine;
  std::chrono::milliseconds scan_interval = std::chrono::seconds(2);
};

TunnelRunEnvironment SystemTunnelRunEnvironment();

corvane::Error RunWindowsTunnel(platform::Pipe& pipe, std::string_view recipe,
                                const std::vector<std::string>& targets, const TunnelRunEnvironment& env);

// Whether an adapter that is up is a tunnel of another product (or a
// leftover of ours, while this run's own is not up yet).
bool IsWindowsTunnelAdapter(uint32_t if_type, std::string_view name, std::string_view description,
                            bool owns_tunnel);

}  // namespace tarvo::agent
