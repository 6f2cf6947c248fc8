/*
 * Carries the program from bare services to a visible home screen. The store made by
 * RegisterDesktopServices can go to ReadStoredSession, the text that answers becomes
 * initialAuthData of AppContainer, and MyApp takes the container over. A store that failed to
 * register is tolerated along the way: the read answers none and the container falls back to one
 * in memory. From then on auth drives the shell, whose listener queues a ShowHome when the
 * signed-in flag flips.
 */
#include "desktop/app/view/app_shell.h"

#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QLocale>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <exception>

#include "desktop/app/brand/brand.h"
#include "desktop/app/view/dashboard/dashboard_home.h"

namespace tarvo::app {

namespace {

// One guarded registration: a failure is one printed line, not the end.
template <typename F>
void Guarded(const char* name, F&& register_it) {
  try {
    register_it();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvo: %s plug-in failed to register: %s\n", name, e.what());
  } catch (...) {
    std::fprintf(stderr, "tarvo: %s plug-in failed to register: unknown error\n", name);
  }
}

}  // namespace

DesktopServices RegisterDesktopServices(StoreMaker store, LauncherMaker launcher) {
  DesktopServices s;
  Guarded("secure storage", [&] { s.store = store ? store() : MakeKeychainStore(); });
  Guarded("application directories", [&] {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Thrown inside the guard, so an empty location becomes a printed line and dataDir stays
    // empty.
    if (dir.isEmpty()) throw std::runtime_error("no application data location");
    s.dataDir = dir;
  });
  Guarded("URL launcher", [&] {
    s.launcher = launcher ? launcher() : UrlLauncher([](const QUrl& url) { return QDesktopServices::openUrl(url); });
  });
  return s;
}

void ReadStoredSession(const std::shared_ptr<SecureStore>& store, Done<std::optional<std::string>> done) {
  if (!store) {
    // Even without a store the answer comes from the event loop, after this call has returned, so
    // the caller needs a running loop.
    QTimer::singleShot(0, [done = std::move(done)] { done(std::nullopt); });
    return;
  }
  store->read(kStoredSessionKey, [store, done](Result<std::optional<std::string>> r) {
    if (r.ok()) return done(*r);
    // An entry that cannot be read is one nobody can use: it goes, and the
    // run starts signed out once it has gone.
    store->remove(kStoredSessionKey, [done](Error) { done(std::nullopt); });
  });
}

// Members are built in the header's declaration order, which auth relies on: pocketBase, authApi
// and plugin must be declared above it, and account below it.
AppContainer::AppContainer(std::shared_ptr<SecureStore> store, const std::optional<std::string>& initialAuthData,
                           RunnerChannels channels)
    : secureStorage(store ? std::move(store) : std::make_shared<MemorySecureStore>()),
      pocketBase(secureStorage, initialAuthData),
      plugin(channels),
      auth(pocketBase, authApi, plugin),
      account(pocketBase, auth),
      channels(channels) {}

MyApp::MyApp(std::unique_ptr<AppContainer> container, UrlLauncher launcher, QWidget* parent, TickerFactory tickers)
    : QWidget(parent), container_(std::move(container)), launcher_(std::move(launcher)), tickers_(std::move(tickers)) {
  setObjectName(QStringLiteral("app-shell"));
  setWindowTitle(QStringLiteral("Tarvo"));
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  brand::ApplyTheme(this, brand::AppTheme::darkTheme());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  std::weak_ptr<bool> alive = alive_;
  container_->auth.listen([this, alive](const AuthState& previous, const AuthState& next) {
    if (alive.expired() || previous.isAuthenticated == next.isAuthenticated) return;
    // Off the notifier's call: the screen that made the call may be the one replaced.
    QTimer::singleShot(0, this, [this, alive] {
      // The state is read again when the timer fires: if the flag went from true to false and back
      // in between, the dashboard already shown stays.
      if (!alive.expired() && container_->auth.state().isAuthenticated != dashboard_shown_)
        ShowHome(container_->auth.state().isAuthenticated);
    });
  });
  ShowHome(container_->auth.state().isAuthenticated);
}

// Left to QWidget, home_ would be deleted as a child only after container_, a member, was already
// gone.
MyApp::~MyApp() {
  // The screens go before the services they listen to.
  delete home_;
  home_ = nullptr;
}

// The old home leaves the layout and is hidden at once, but its deletion waits for the event loop;
// home_ points at the new screen by then.
void MyApp::ShowHome(bool signed_in) {
  if (home_ != nullptr) {
    layout()->removeWidget(home_);
    home_->hide();
    home_->deleteLater();
  }
  dashboard_shown_ = signed_in;
  if (signed_in) {
    home_ = new DashboardHome(*container_, this);
  } else {
    home_ = new AuthScreen(container_->auth, launcher_, tickers_, this);
  }
  layout()->addWidget(home_);
  home_->show();
  std::fprintf(stderr, "tarvo: home %s\n", signed_in ? "dashboard" : "sign-in");
}


}  // namespace tarvo::app
