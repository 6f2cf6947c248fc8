#pragma once
// The signed-in home: the dashboard state and the account's seats driving the
// dashboard view. The view is updated in place whenever either changes; the
// state lives exactly as long as this widget.

#include <QWidget>
#include <memory>

#include "desktop/app/view/dashboard/desktop_dashboard.h"

namespace tarvo::app {

struct AppContainer;

struct DashboardHomeOptions {
  // Empty: the Wine prefix's drives and the process environment.
  std::function<Result<std::shared_ptr<const WindowsFiles>>()> files;
  std::optional<DiscoveryEnvironment> environment;
  ClipboardWriter clipboard;
};

class DashboardHome : public QWidget {
 public:
  DashboardHome(AppContainer& container, QWidget* parent = nullptr, DashboardHomeOptions options = {});
  ~DashboardHome() override;

  WindowsDesktopDashboard* view() const { return view_; }
  DashboardState& state() { return *state_; }

 private:
  // Coalesces the changes of one turn of the loop into one update.
  void Schedule();
  void Sync();

  AppContainer& container_;
  std::shared_ptr<DashboardState> state_;
  WindowsDesktopDashboard* view_ = nullptr;
  bool scheduled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvo::app
