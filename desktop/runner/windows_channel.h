#pragma once
// The "tarvo/windows" channel's handler: the agent's start and control, and
// the UI's questions about the PC (icons, the executable picker, drives,
// running games, the Steam restart).

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "desktop/channel/method_channel.h"
#include "desktop/runner/agent_controller.h"
#include "desktop/runner/game_icon.h"
#include "desktop/runner/steam_restart.h"

namespace tarvo::runner {

inline constexpr const char* kWindowsChannelName = "tarvo/windows";
inline constexpr size_t kMaxTargetEntries = 128;

enum class ExitRequest { kClosing, kWindowClosed, kPostFailed };

struct WindowsChannelContext {
  std::shared_ptr<WindowsVpnController> controller;
  // Stores the exit code and asks the window to close.
  std::function<ExitRequest(int code)> request_exit;
  // The chosen file's path, the empty text when the user cancelled, or a
  // failure.
  std::function<Result<std::string>()> pick_executable;
  std::shared_ptr<GameIconService> icons;
  SteamRestartOptions steam;
  // Starts the detached workers; empty: a plain thread.
  channel::ThreadStarter start_worker;
};

// Runs on the UI thread; blocking methods answer from a detached worker that
// holds its own reference to the controller.
void HandleWindowsCall(const WindowsChannelContext& context, const channel::MethodCall& call,
                       channel::Reply reply);

}  // namespace tarvo::runner
