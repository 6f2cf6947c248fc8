#include "desktop/runner/main_window.h"

#include <QCloseEvent>
#include <QVBoxLayout>

#include "desktop/app/root_view.h"

namespace tarvo::runner {

AppWindow::AppWindow(WindowOptions options) {
  setWindowTitle(QStringLiteral("Tarvo"));
  // Logical pixels: Qt's device-pixel ratio scales them for the screen.
  move(10, 10);
  resize(1280, 720);

  windows_channel_ = std::make_unique<channel::MethodChannel>("tarvo/windows", this);
  controller_ = std::make_shared<WindowsVpnController>(std::move(options.controller));
  vpn_channel_ = std::make_unique<channel::MethodChannel>(kVpnChannelName, this);
  // The handler keeps its own reference: a worker it starts may outlive the window.
  vpn_channel_->SetHandler(
      [context = VpnChannelContext{controller_, {}}](const channel::MethodCall& call, channel::Reply reply) {
        HandleVpnCall(context, call, std::move(reply));
      });

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(app::CreateRootView(this, {windows_channel_.get(), vpn_channel_.get()}, options.arguments,
                                        [this] { show(); }));
}

AppWindow::~AppWindow() = default;

void AppWindow::closeEvent(QCloseEvent* event) {
  // The agent must not outlive the window that started it; this blocks the UI
  // thread for as long as the stop takes.
  if (controller_) controller_->StopAgent();
  event->accept();
}

}  // namespace tarvo::runner
