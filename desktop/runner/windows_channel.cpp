/*
 * Dispatches one method call by name, checks its argument, and answers through the single Reply
 * that came with it. Cheap queries and bad arguments are answered on the calling thread, while
 * starts, stops, target changes and the Steam restart move the Reply into a detached worker
 * together with copies of what they need. The argument readers answer the Reply themselves when
 * they return false, so a caller must then return without touching it; on true the Reply is still
 * unanswered. A controller that refuses a start gives a successful reply holding false, and
 * getProxyError tells why.
 */
#include "desktop/runner/windows_channel.h"

#include "desktop/runner/game_processes.h"

namespace tarvo::runner {
namespace {

using channel::Reply;
using channel::Value;

channel::List TextList(const std::vector<std::string>& texts) {
  channel::List out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// The executables of a start: every entry a text, empty ones allowed.
bool ReadStartArgs(const Value& arg, std::string* config, std::vector<std::string>* executables,
                   Reply& reply) {
  // The checks run in a fixed order, config before executables, and the first failure decides the
  // message. With both missing, the caller hears about the profile.
  const Value* config_value = arg.Find("config");
  if (config_value == nullptr) {
    reply.Error("BAD_PROXY_ARGS", "Proxy profile is missing.");
    return false;
  }
  if (config_value->AsText() == nullptr) {
    reply.Error("BAD_PROXY_ARGS", "Proxy profile is invalid.");
    return false;
  }
  const Value* list_value = arg.Find("executables");
  if (list_value == nullptr) {
    reply.Error("BAD_PROXY_ARGS", "Game executable list is missing.");
    return false;
  }
  const channel::List* list = list_value->AsList();
  if (list == nullptr || list->size() > kMaxTargetEntries) {
    reply.Error("BAD_PROXY_ARGS", "Game executable list is invalid.");
    return false;
  }
  // A bad entry leaves the earlier ones in the output, so the outputs count only when the function
  // returns true.
  for (const auto& v : *list) {
    if (v.AsText() == nullptr) {
      reply.Error("BAD_PROXY_ARGS", "Game executable paths must be strings.");
      return false;
    }
    executables->push_back(*v.AsText());
  }
  *config = *config_value->AsText();
  return true;
}

// Stricter than the start's reader: an empty entry is refused here. The same contract holds, with
// the reply already answered whenever this returns false.
bool ReadTargetArgs(const Value& arg, std::vector<std::string>* executables, Reply& reply) {
  const Value* list_value = arg.Find("executables");
  if (list_value == nullptr) {
    reply.Error("BAD_PROXY_TARGET_ARGS", "The game executable list is missing.");
    return false;
  }
  const channel::List* list = list_value->AsList();
  if (list == nullptr || list->size() > kMaxTargetEntries) {
    reply.Error("BAD_PROXY_TARGET_ARGS", "The game executable list is invalid.");
    return false;
  }
  for (const auto& v : *list) {
    if (v.AsText() == nullptr || v.AsText()->empty()) {
      reply.Error("BAD_PROXY_TARGET_ARGS", "Game executable paths must be non-empty strings.");
      return false;
    }
    executables->push_back(*v.AsText());
  }
  return true;
}

void ExitWithCode(const WindowsChannelContext& context, const Value& arg, Reply reply) {
  const Value* code_value = arg.Find("code");
  // A missing code and one that is not an integer both end up as nullopt and share one error.
  std::optional<int64_t> code = code_value ? code_value->AsInteger() : std::nullopt;
  // A negative value read as unsigned is far above 255.
  if (!code || static_cast<uint64_t>(*code) > 255) {
    reply.Error("BAD_EXIT_ARGS", "The runner exit code is invalid.");
    return;
  }
  // The code is within 0 to 255 here, so narrowing to int loses nothing. Without a callback there
  // is no window to close, which is reported as already closed.
  ExitRequest r =
      context.request_exit ? context.request_exit(static_cast<int>(*code)) : ExitRequest::kWindowClosed;
  // There is no default branch: a new ExitRequest value needs its own case, or the function would
  // end without answering.
  switch (r) {
    case ExitRequest::kClosing:
      reply.Success();
      return;
    case ExitRequest::kWindowClosed:
      reply.Error("RUNNER_WINDOW_CLOSED", "The Tarvo window is already closed.");
      return;
    case ExitRequest::kPostFailed:
      reply.Error("RUNNER_SHUTDOWN_FAILED", "Windows could not close the Tarvo window.");
      return;
  }
}

void ListGameProcesses(const Value& arg, Reply reply) {
  const Value* names = arg.Find("processNames");
  if (names == nullptr) {
    reply.Error("BAD_PROCESS_ARGS", "Process catalogue is missing.");
    return;
  }
  const channel::List* list = names->AsList();
  if (list == nullptr || list->size() > kMaxProcessEntries) {
    reply.Error("BAD_PROCESS_ARGS", "Process catalogue is invalid.");
    return;
  }
  // Entries are not checked for type here; the list goes on as it came, with its size already
  // bounded.
  auto found = ListRunningGameProcesses(*list);
  if (!found.ok()) {
    reply.Error("PROCESS_SNAPSHOT_FAILED", "Windows could not read the process snapshot.");
    return;
  }
  reply.Success(Value(std::move(*found)));
}

void RestartSteam(const WindowsChannelContext& context, const Value& arg, Reply reply) {
  const Value* app_value = arg.Find("appId");
  std::optional<int64_t> app_id = app_value ? app_value->AsInteger() : std::nullopt;
  const Value* processes = arg.Find("processes");
  std::optional<SteamRestartPlan> plan = processes ? ParseSteamRestartPlan(*processes) : std::nullopt;
  // The range check must come before the cast to uint32_t below: 4294967296 would otherwise wrap
  // to 0. Zero itself is refused as well.
  if (!app_id || *app_id < 1 || *app_id > int64_t{UINT32_MAX} || !plan) {
    reply.Error("BAD_RESTART_ARGS", "A Steam restart plan is invalid.");
    return;
  }
  // The worker can outlive this call and the context reference, so the controller pointer,
  // options, id and plan are all captured by value.
  channel::RunDetached(
      std::move(reply),
      [controller = context.controller, options = context.steam, id = static_cast<uint32_t>(*app_id),
       plan = std::move(*plan)](Reply r) {
        // Passed as a callable, so the controller's targets are read when it is invoked, not when
        // the request arrived.
        auto covered = [&] { return PlanCoveredByProxyTargets(plan, *controller); };
        r.Success(Value(RestartSteamGame(id, plan, covered, options)));
      },
      context.start_worker);
}

}  // namespace

void HandleWindowsCall(const WindowsChannelContext& context, const channel::MethodCall& call, Reply reply) {
  const std::string& m = call.method;
  const Value& arg = call.argument;
  // A reference to the context's pointer, but the lambdas below capture it by value, so each
  // worker holds its own share of the controller.
  const auto& controller = context.controller;
  if (m == "exitWithCode") {
    ExitWithCode(context, arg, std::move(reply));
  } else if (m == "readGameIcon") {
    if (context.icons) {
      context.icons->Request(arg, std::move(reply));
    } else {
      // Without an icon service the answer is a null value, not an error.
      reply.Success();
    }
  } else if (m == "pickExecutable") {
    // A context without a picker takes the same error path as a picker that failed.
    auto picked =
        context.pick_executable ? context.pick_executable() : Result<std::string>(Error::New("no picker"));
    if (!picked.ok()) {
      reply.Error("FILE_PICKER_FAILED", "Windows could not open the executable picker.");
    } else if (picked->empty()) {
      // An empty path means the user cancelled, which the caller sees as null.
      reply.Success();
    } else {
      reply.Success(Value(std::move(*picked)));
    }
  } else if (m == "listFixedDrives") {
    auto drives = ListFixedDrives();
    if (!drives.ok()) {
      reply.Error("DRIVE_ENUMERATION_FAILED", "Windows could not enumerate local drives.");
    } else {
      reply.Success(Value(TextList(*drives)));
    }
  } else if (m == "listRunningGameProcesses") {
    ListGameProcesses(arg, std::move(reply));
  } else if (m == "restartWindowsProxySteamGame") {
    RestartSteam(context, arg, std::move(reply));
  } else if (m == "startProxy" || m == "startTunnel") {
    std::string config;
    std::vector<std::string> executables;
    // The reader has already answered the reply on failure, so nothing more may be sent.
    if (!ReadStartArgs(arg, &config, &executables, reply)) return;
    AgentMode mode = m == "startProxy" ? AgentMode::kProxy : AgentMode::kTunnel;
    channel::RunDetached(
        std::move(reply),
        [controller, mode, config = std::move(config), executables = std::move(executables)](Reply r) {
          // The strings were moved into the closure, so they stay valid for as long as the start
          // takes.
          r.Success(mode == AgentMode::kProxy ? controller->StartProxy(config, executables)
                                              : controller->StartTunnel(config, executables));
        },
        context.start_worker);
  } else if (m == "stopProxy") {
    channel::RunDetached(
        std::move(reply), [controller](Reply r) { r.Success(controller->StopProxy()); },
        context.start_worker);
  } else if (m == "setProxyTargets") {
    std::vector<std::string> executables;
    if (!ReadTargetArgs(arg, &executables, reply)) return;
    channel::RunDetached(
        std::move(reply),
        [controller, executables = std::move(executables)](Reply r) {
          r.Success(controller->ReplaceTargets(executables));
        },
        context.start_worker);
  } else if (m == "getProxyError") {
    reply.Success(Value(controller->LastError()));
  } else if (m == "isProxyRunning") {
    reply.Success(controller->IsProxyRunning());
  } else if (m == "getConnectionMode") {
    // Runs on a worker, unlike the plain getters around it, so the calling thread does not wait
    // for the answer.
    channel::RunDetached(
        std::move(reply), [controller](Reply r) { r.Success(Value(controller->ConnectionMode())); },
        context.start_worker);
  } else if (m == "getProxyTargets") {
    reply.Success(Value(TextList(controller->ProxyTargets())));
  } else if (m == "getTunnelTargets") {
    reply.Success(Value(TextList(controller->TunnelTargets())));
  } else if (m == "getProxyDiagnostics") {
    channel::RunDetached(
        std::move(reply), [controller](Reply r) { r.Success(Value(controller->FetchDiagnostics())); },
        context.start_worker);
  } else {
    reply.NotImplemented();
  }
}

}  // namespace tarvo::runner
