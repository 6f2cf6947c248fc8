#include "desktop/runner/main_window.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>

#include "desktop/app/root_view.h"
#include "desktop/runner/other_vpn.h"
#include "platform/drives.h"

namespace tarvo::runner {

AppWindow::AppWindow(WindowOptions options) {
  setWindowTitle(QStringLiteral("Tarvo"));
  // Logical pixels: Qt's device-pixel ratio scales them for the screen.
  move(10, 10);
  resize(1280, 720);

  std::function<bool()> other_vpn = options.other_vpn_active ? options.other_vpn_active : ScanForOtherVpn;
  if (!options.controller.other_vpn_active) options.controller.other_vpn_active = other_vpn;
  windows_channel_ = std::make_unique<channel::MethodChannel>(kWindowsChannelName, this);
  controller_ = std::make_shared<WindowsVpnController>(std::move(options.controller));
  icons_ = std::make_shared<GameIconService>();
  vpn_channel_ = std::make_unique<channel::MethodChannel>(kVpnChannelName, this);
  // The handlers keep their own references: a worker they start may outlive the window.
  vpn_channel_->SetHandler([context = VpnChannelContext{controller_, other_vpn}](
                               const channel::MethodCall& call, channel::Reply reply) {
    HandleVpnCall(context, call, std::move(reply));
  });
  WindowsChannelContext windows;
  windows.controller = controller_;
  windows.icons = icons_;
  windows.steam = options.steam;
  QPointer<AppWindow> self(this);
  windows.request_exit = [self](int code) {
    if (self.isNull() || self->closed()) return ExitRequest::kWindowClosed;
    self->set_exit_code(code);
    if (!QMetaObject::invokeMethod(self.data(), &QWidget::close, Qt::QueuedConnection)) {
      self->set_exit_code(0);
      return ExitRequest::kPostFailed;
    }
    return ExitRequest::kClosing;
  };
  windows.pick_executable = [self]() -> Result<std::string> {
    if (self.isNull()) return Error::New("the window is closed");
    return self->PickExecutable();
  };
  windows_channel_->SetHandler(
      [context = std::move(windows)](const channel::MethodCall& call, channel::Reply reply) {
        HandleWindowsCall(context, call, std::move(reply));
      });

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(app::CreateRootView(this, {windows_channel_.get(), vpn_channel_.get()}, options.arguments,
                                        [this] { show(); }, options.ui));
}

AppWindow::~AppWindow() {
  // A pending icon request dies with the window, unanswered.
  icons_->Abandon();
  // The channels go before the UI's view (a child, deleted after this body),
  // the VPN channel first.
  vpn_channel_.reset();
  windows_channel_.reset();
}

Result<std::string> AppWindow::PickExecutable() {
  auto drives = platform::ReadDriveMap();
  if (!drives.ok()) return drives.error();
  QFileDialog dialog(this);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  // The drives in the side bar, opening on the first: the places a Windows
  // game can be named from.
  QList<QUrl> roots;
  for (const auto& d : drives->drives) roots.push_back(QUrl::fromLocalFile(QString::fromStdString(d.root)));
  dialog.setSidebarUrls(roots);
  if (!roots.isEmpty()) dialog.setDirectoryUrl(roots.front());
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setNameFilter(QStringLiteral("Windows applications (*.exe)"));
  dialog.setDefaultSuffix(QStringLiteral("exe"));
  if (dialog.exec() != QDialog::Accepted) return std::string();
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return Error::New("no file chosen");
  auto windows = platform::LinuxToWindowsPath(*drives, chosen.front().toStdString());
  if (!windows || windows->empty()) return Error::New("the chosen file is on no drive");
  return *windows;
}

void AppWindow::closeEvent(QCloseEvent* event) {
  // A pending icon request goes first, unanswered: its worker may finish while
  // the stop below blocks, and nothing must answer the UI of a closed window.
  icons_->Abandon();
  // The agent must not outlive the window that started it; this blocks the UI
  // thread for as long as the stop takes. A worker still running keeps the
  // controller alive through its own reference.
  if (controller_) {
    controller_->StopAgent();
    controller_.reset();
  }
  closed_ = true;
  event->accept();
}

}  // namespace tarvo::runner
