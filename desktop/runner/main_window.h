#pragma once
// The runner's one top-level window: it owns the two method channels and the
// agent controller, hosts the UI's root view, appears with the UI's first
// frame, and stops the agent before it closes.

#include <QWidget>
#include <memory>

#include "desktop/channel/method_channel.h"
#include "desktop/runner/agent_controller.h"
#include "desktop/runner/vpn_channel.h"

namespace tarvo::runner {

struct WindowOptions {
  ControllerOptions controller;
  QStringList arguments;  // the program's arguments after its name, for the UI
};

class AppWindow : public QWidget {
 public:
  explicit AppWindow(WindowOptions options = {});
  ~AppWindow() override;

  // The process's exit code once the window has closed.
  int exit_code() const { return exit_code_; }
  void set_exit_code(int code) { exit_code_ = code; }

  channel::MethodChannel& windows_channel() { return *windows_channel_; }
  channel::MethodChannel& vpn_channel() { return *vpn_channel_; }
  const std::shared_ptr<WindowsVpnController>& controller() const { return controller_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::unique_ptr<channel::MethodChannel> windows_channel_;
  std::unique_ptr<channel::MethodChannel> vpn_channel_;
  std::shared_ptr<WindowsVpnController> controller_;
  int exit_code_ = 0;
};

}  // namespace tarvo::runner
