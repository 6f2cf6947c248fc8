#pragma once
// The UI's entry: the desktop services registered each in its own guard, the
// stored session read, the container of shared services, and the shell whose
// home is the sign-in screen or the dashboard, swapped whenever the session's
// signed-in flag changes.

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/app/data/providers/account_providers.h"
#include "desktop/app/data/providers/auth_notifier.h"
#include "desktop/app/data/services/auth_api.h"
#include "desktop/app/data/services/backend_client.h"
#include "desktop/app/data/services/secure_store.h"
#include "desktop/app/domain/vpn_plugin/vpn_service_plugin.h"
#include "desktop/app/root_view.h"
#include "desktop/app/view/auth_screen.h"
#include "desktop/app/view/ticker.h"

namespace tarvo::app {

// The desktop services the UI starts with. A service whose registration
// failed is empty; the features that need it fail later on their own paths.
struct DesktopServices {
  std::shared_ptr<SecureStore> store;
  QString dataDir;
  UrlLauncher launcher;
};

using StoreMaker = std::function<std::shared_ptr<SecureStore>()>;
using LauncherMaker = std::function<UrlLauncher()>;

// Registers the secure store, the application directories and the URL
// launcher, in that order, each in its own guard: a failure prints one line
// naming the service and start-up goes on.
DesktopServices RegisterDesktopServices(StoreMaker store = {}, LauncherMaker launcher = {});

// Reads the stored session. A read that fails deletes the key (and waits for
// the deletion) and answers none.
void ReadStoredSession(const std::shared_ptr<SecureStore>& store, Done<std::optional<std::string>> done);

// The single owners of the shared services, for the whole run.
struct AppContainer {
  AppContainer(std::shared_ptr<SecureStore> store, const std::optional<std::string>& initialAuthData,
               RunnerChannels channels);
  std::shared_ptr<SecureStore> secureStorage;
  BackendClient pocketBase;
  AuthApi authApi;
  VpnServicePlugin plugin;
  AuthNotifier auth;
  AccountProviders account;
  RunnerChannels channels;
};

// The shell: title "Tarvo", the dark theme, home by the session.
class MyApp : public QWidget {
 public:
  MyApp(std::unique_ptr<AppContainer> container, UrlLauncher launcher, QWidget* parent = nullptr,
        TickerFactory tickers = QtTickers());
  ~MyApp() override;

  QWidget* home() const { return home_; }
  bool showingDashboard() const { return dashboard_shown_; }
  AppContainer& container() { return *container_; }

 private:
  void ShowHome(bool signed_in);

  std::unique_ptr<AppContainer> container_;
  UrlLauncher launcher_;
  TickerFactory tickers_;
  QWidget* home_ = nullptr;
  bool dashboard_shown_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};


}  // namespace tarvo::app
