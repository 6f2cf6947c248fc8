#include "desktop/app/root_view.h"

#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "desktop/app/brand/brand.h"
#include "desktop/app/core/settings.h"
#include "desktop/app/view/app_shell.h"

namespace tarvo::app {

namespace {

void ApplyArguments(const QStringList& arguments) {
  for (const QString& a : arguments) {
    if (a.startsWith(QLatin1String("--account-service=")))
      MutableSettings().account_base_url = a.section(QLatin1Char('='), 1).toStdString();
    if (a.startsWith(QLatin1String("--account-ca=")))
      MutableSettings().extra_ca_file = a.section(QLatin1Char('='), 1).toStdString();
  }
}

}  // namespace

QWidget* CreateRootView(QWidget* parent, RunnerChannels channels, QStringList arguments,
                        std::function<void()> on_first_frame, RootOptions options) {
  ApplyArguments(arguments);
  // The page colour while the stored session is read; the shell goes over it.
  auto* root = new brand::BrandBackground(parent);
  root->setObjectName(QStringLiteral("root-view"));
  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(0, 0, 0, 0);

  DesktopServices services = RegisterDesktopServices(
      options.store ? StoreMaker(options.store) : StoreMaker(),
      options.launcher ? LauncherMaker([l = options.launcher] { return UrlLauncher(l); }) : LauncherMaker());
  QPointer<QWidget> guard(root);
  ReadStoredSession(services.store, [guard, layout, channels, services, cb = std::move(on_first_frame)](
                                        std::optional<std::string> stored) mutable {
    if (guard.isNull()) return;
    auto container = std::make_unique<AppContainer>(services.store, stored, channels);
    auto* shell = new MyApp(std::move(container), services.launcher, guard.data());
    layout->addWidget(shell);
    // The first frame is ready once the event loop has laid the shell out;
    // the window is shown only then, so the user never sees an empty frame.
    QTimer::singleShot(0, guard.data(), [cb = std::move(cb)] {
      if (cb) cb();
    });
  });
  return root;
}

}  // namespace tarvo::app
