#pragma once
// The runner's one top-level window: it owns the two method channels and the
// agent controller, hosts the UI's root view, appears with the UI's first
// frame, and stops the agent before it closes.

#include <QWidget>
#include <memory>

#include "desktop/app/root_view.h"
#include "desktop/channel/method_channel.h"
#include "desktop/runner/agent_controller.h"
#include "desktop/runner/game_icon.h"
#include "desktop/runner/vpn_channel.h"
#include "desktop/runner/windows_channel.h"

namespace tarvo::runner {

struct WindowOptions {
  ControllerOptions controller;
  SteamRestartOptions steam;
  // Answers the other-VPN question of the UI and of a tunnel start; empty:
  // the adapter scan.
  std::function<bool()> other_vpn_active;
  QStringList arguments;  // the program's arguments after its name, for the UI
  app::RootOptions ui;    // the UI's desktop services; empty: the desktop's own
};

class AppWindow : public QWidget {
 public:
  explicit AppWindow(WindowOptions options = {});

  // The non-native file dialog for a Windows executable: its path in "X:\..."
  // form, the empty text when cancelled, a failure when the chosen file has no
  // Windows form.
  Result<std::string> PickExecutable();
  ~AppWindow() override;

  // The process's exit code once the window has closed.
  int exit_code() const { return exit_code_; }
  void set_exit_code(int code) { exit_code_ = code; }
  // The window has closed (its close event was accepted).
  bool closed() const { return closed_; }

  channel::MethodChannel& windows_channel() { return *windows_channel_; }
  channel::MethodChannel& vpn_channel() { return *vpn_channel_; }
  // Null once the window has closed.
  const std::shared_ptr<WindowsVpnController>& controller() const { return controller_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::unique_ptr<channel::MethodChannel> windows_channel_;
  std::unique_ptr<channel::MethodChannel> vpn_channel_;
  std::shared_ptr<WindowsVpnController> controller_;
  std::shared_ptr<GameIconService> icons_;
  int exit_code_ = 0;
  bool closed_ = false;
};

}  // namespace tarvo::runner
