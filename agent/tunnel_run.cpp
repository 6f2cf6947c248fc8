/*
 * Carries one tunnel session from its checks to shutdown, with a helper thread that waits for the
 * runner's word. RunWindowsTunnel reaches the lock, adapter scan, underlay and engine through a
 * TunnelRunEnvironment, and SystemTunnelRunEnvironment supplies the real ones. A failure before
 * READY leaves through fail, which reports a code, and an ending after it through end. Both close
 * the engine at most once, and the lock outlives the engine.
 */
#include "agent/tunnel_run.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/command_line.h"
#include "agent/pipe_protocol.h"
#include "agent/tunnel_profile.h"
#include "agent/underlay.h"
#include "base/strings.h"
#include "engine/protocol/tun/inbound.h"
#include "platform/file_lock.h"
#include "platform/net.h"
#include "platform/process_owner.h"
#include "platform/system.h"

namespace tarvo::agent {

using corvane::Error;
using corvane::Result;

namespace {

// In a directory only root may write to: a lock any user could take first
// would block tunnel mode for good.
constexpr const char* kTunnelLockDir = "/run/tarvo";
constexpr const char* kTunnelLockPath = "/run/tarvo/tunnel.lock";

class FileRunLock final : public TunnelRunLock {
 public:
  explicit FileRunLock(std::unique_ptr<platform::FileLock> lock) : lock_(std::move(lock)) {}

 private:
  std::unique_ptr<platform::FileLock> lock_;
};

// Puts a lock held by another run apart from a lock that could not be made or opened: the flag
// goes up on the first alone, and the caller picks its error code from it.
Result<std::unique_ptr<TunnelRunLock>> AcquireFileLock(bool* held_elsewhere) {
  *held_elsewhere = false;
  if (Error err = platform::MakePrivateDirs(kTunnelLockDir)) return err;
  auto lock = platform::FileLock::Open(kTunnelLockPath);
  if (!lock) return lock.error();
  if (!(*lock)->TryExclusive()) {
    *held_elsewhere = true;
    return Error::New("tunnel lock is held");
  }
  return std::unique_ptr<TunnelRunLock>(new FileRunLock(std::move(lock).value()));
}

// A failed listing is returned as an error and not as no tunnel, so a caller cannot mistake the
// two.
Result<bool> SystemHasForeignTunnel(bool owns_tunnel) {
  auto adapters = platform::ListAdapters();
  if (!adapters) return adapters.error();
  for (const auto& a : *adapters) {
    // An adapter that is down is skipped, so an installed but unused VPN does not block the run.
    if (a.up && IsWindowsTunnelAdapter(a.if_type, a.name, a.description, owns_tunnel)) return true;
  }
  return false;
}

// One message from the pipe reader: whether the runner sent exactly STOP.
class StopSlot {
 public:
  void Put(bool stop) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = stop;
    cv_.notify_all();
  }
  std::optional<bool> WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> value_;
};

}  // namespace

bool IsWindowsTunnelAdapter(uint32_t if_type, std::string_view name, std::string_view description,
                            bool owns_tunnel) {
  // Has to come first: our own adapter is a tun link and would otherwise count as foreign by its
  // type below.
  if (EqualFold(name, kTunnelAdapterName)) return !owns_tunnel;
  static const char* kMarkers[] = {"wintun",   "wireguard",   "openvpn",     "tap-windows", "tailscale",
                                   "zerotier", "corvane_tun", "corvane-tun", "v2ray",       "xray",
                                   "nordlynx", "protonvpn",   "mullvad",     "warp"};
  // Markers are lower case. The space keeps one from matching across the end of the name and the
  // start of the description.
  std::string text = ToLower(std::string(name) + " " + std::string(description));
  for (const char* m : kMarkers) {
    if (text.find(m) != std::string::npos) return true;
  }
  if (if_type == platform::kIfTypePpp) return true;
  if (if_type == platform::kIfTypeTunnel) {
    // Teredo, ISATAP and 6to4 are IPv6 transition adapters and not VPNs.
    return text.find("teredo") == std::string::npos && text.find("isatap") == std::string::npos &&
           text.find("6to4") == std::string::npos;
  }
  // Linux's user-space tunnels (tun and tap links) stand where the Windows
  // markers name the tunnel drivers.
  return if_type == platform::kIfTypePropVirtual;
}

TunnelRunEnvironment SystemTunnelRunEnvironment() {
  TunnelRunEnvironment env;
  env.is_elevated = [] { return platform::IsElevated(); };
  env.acquire_lock = AcquireFileLock;
  env.has_foreign_tunnel = SystemHasForeignTunnel;
  env.discover_underlay = [] { return DiscoverPhysicalDefaultInterface(); };
  // Reads both tables and drops them, since being able to read them is all that is asked.
  env.check_process_lookup = []() -> Error {
    for (auto protocol : {platform::SocketProtocol::kTcp, platform::SocketProtocol::kUdp}) {
      auto table = platform::ReadSocketTable(protocol, false);
      if (!table) return table.error();
    }
    return {};
  };
  env.engine = SystemProxyRunEnvironment().engine;
  return env;
}

Error RunWindowsTunnel(platform::Pipe& pipe, std::string_view recipe, const std::vector<std::string>& targets,
                       const TunnelRunEnvironment& env) {
  // Declared before the engine, so it is destroyed after it and the next run cannot begin while
  // the engine is alive.
  std::unique_ptr<TunnelRunLock> lock;
  std::unique_ptr<ProxyEngine> engine;
  bool engine_closed = false;
  // What the engine still waits on ends before its close; empty until made.
  corvane::CancelFunc cancel_engine_context;
  auto cancel = [&] {
    if (cancel_engine_context) cancel_engine_context(Error());
  };
  auto close_engine = [&]() -> Error {
    if (!engine || engine_closed) return {};
    // Set before closing, so a close that failed is not tried again by end or fail.
    engine_closed = true;
    cancel();
    return engine->Close();
  };
  auto fail = [&](const std::string& code) {
    (void)WriteFramedStatus(pipe, "ERR:" + code);
    (void)close_engine();
    cancel();
    return Error::New(code);
  };

  if (targets.empty()) return fail("TUN_TARGETS_REQUIRED");
  if (!env.is_elevated()) return fail("TUN_ELEVATION_REQUIRED");
  auto decoded = DecodeWindowsTunnelRecipe(recipe);
  if (!decoded) return fail("TUN_PROFILE_INVALID");
  bool held_elsewhere = false;
  auto acquired = env.acquire_lock(&held_elsewhere);
  if (!acquired) return fail(held_elsewhere ? "TUN_ALREADY_RUNNING" : "TUN_NETWORK_STATUS_UNKNOWN");
  lock = std::move(acquired).value();
  auto foreign = env.has_foreign_tunnel(false);
  if (!foreign) return fail("TUN_NETWORK_STATUS_UNKNOWN");
  if (*foreign) return fail("OTHER_VPN_ACTIVE");
  auto underlay = env.discover_underlay();
  if (!underlay) return fail("physical_underlay_unavailable");
  if (env.check_process_lookup()) return fail("TUN_PROCESS_LOOKUP_UNAVAILABLE");
  auto profile = BuildWindowsTunnelProfile(targets, *underlay, *decoded);
  if (!profile) return fail("TUN_PROFILE_INVALID");
  // The TUN inbound leaves the system's DNS settings alone.
  auto [engine_context, cancel_context] = corvane::WithCancel(
      corvane::WithValue(EngineRegistriesContext(), corvane::tun::windowsPreserveSystemDNSKey, true));
  cancel_engine_context = std::move(cancel_context);
  ProxyRunEnvironment::Engine make = env.engine();
  if (make.decode(*profile, engine_context)) return fail("TUN_PROFILE_INVALID");
  auto created = make.create();
  if (!created) return fail("TUN_INITIALIZATION_FAILED");
  engine = std::move(created).value();
  if (engine->Start()) return fail("TUN_START_FAILED");
  // A runner that cannot be told READY gets no error status either; the write error is the result.
  if (Error err = WriteFramedStatus(pipe, kStatusReady)) {
    (void)close_engine();
    cancel();
    return err;
  }

  StopSlot stop;
  // The thread refers to the pipe and the slot on this stack, so each return from here on has to
  // go through end, which joins it.
  std::thread reader([&pipe, &stop] {
    char word[4];
    // A closed pipe, a short read and another word all become false.
    bool ok = !pipe.ReadFull(word, sizeof(word));
    stop.Put(ok && std::string_view(word, sizeof(word)) == kCommandStop);
  });
  // The reader may still wait on the pipe when the run ends: ending the
  // pipe here lets it go.
  auto end = [&](Error result) {
    (void)close_engine();
    cancel();
    pipe.Shutdown();
    reader.join();
    return result;
  };
  for (;;) {
    std::optional<bool> word = stop.WaitFor(env.scan_interval);
    if (!word) {
      auto found = env.has_foreign_tunnel(true);
      // A scan that fails counts as a conflict, as the run can no longer tell.
      if (!found || *found) return end(ErrTunnelConflict());
      continue;
    }
    // The engine closes before the word is looked at, so STOPPED is sent only after a close that
    // worked.
    if (close_engine()) {
      (void)WriteFramedStatus(pipe, "ERR:TUN_STOP_FAILED");
      return end(Error::New("TUN_STOP_FAILED"));
    }
    // Anything but STOP ends the run without a status, yet as a success.
    if (!*word) return end(Error());
    return end(WriteFramedStatus(pipe, kStatusStopped));
  }
}

}  // namespace tarvo::agent
