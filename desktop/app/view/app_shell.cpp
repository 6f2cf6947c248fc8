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
#include "desktop/app/view/family_screen.h"
#include "desktop/app/view/traffic_demo.h"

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

AppContainer::AppContainer(std::shared_ptr<SecureStore> store, const std::optional<std::string>& initialAuthData,
                           RunnerChannels channels)
    : secureStorage(store ? std::move(store) : std::make_shared<MemorySecureStore>()),
      pocketBase(secureStorage, initialAuthData),
      plugin(channels),
      auth(pocketBase, authApi, plugin),
      account(pocketBase, auth) {}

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
      if (!alive.expired() && container_->auth.state().isAuthenticated != dashboard_shown_)
        ShowHome(container_->auth.state().isAuthenticated);
    });
  });
  ShowHome(container_->auth.state().isAuthenticated);
}

MyApp::~MyApp() {
  // The screens go before the services they listen to.
  delete home_;
  home_ = nullptr;
}

void MyApp::ShowHome(bool signed_in) {
  if (home_ != nullptr) {
    layout()->removeWidget(home_);
    home_->hide();
    home_->deleteLater();
  }
  dashboard_shown_ = signed_in;
  if (signed_in) {
    home_ = new PlaceholderDashboard(*container_, this);
  } else {
    home_ = new AuthScreen(container_->auth, launcher_, tickers_, this);
  }
  layout()->addWidget(home_);
  home_->show();
  std::fprintf(stderr, "tarvo: home %s\n", signed_in ? "dashboard" : "sign-in");
}

PlaceholderDashboard::PlaceholderDashboard(AppContainer& container, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("dashboard-placeholder"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  auto* side = new QWidget(this);
  side->setObjectName(QStringLiteral("dashboard-sidebar"));
  side->setFixedWidth(240);
  side->setAttribute(Qt::WA_StyledBackground);
  side->setStyleSheet(QStringLiteral("#dashboard-sidebar { background: %1; border-right: 1px solid %2; }")
                          .arg(brand::Color(brand::kPage).name(), brand::Color(brand::kHairline).name()));
  auto* sl = new QVBoxLayout(side);
  sl->setContentsMargins(20, 24, 20, 20);
  sl->setSpacing(14);
  auto* brand_row = new QHBoxLayout;
  brand_row->setSpacing(10);
  brand_row->addWidget(new brand::BrandMark(36, 10, side));
  brand_row->addWidget(new brand::BrandBetaBadge(side), 0, Qt::AlignVCenter);
  brand_row->addStretch();
  sl->addLayout(brand_row);
  sl->addWidget(new brand::BrandLogo(142, 42, side));
  sl->addStretch();
  auto* logout = new QPushButton(QStringLiteral("Выйти"), side);
  logout->setObjectName(QStringLiteral("dashboard-logout"));
  logout->setProperty("role", QStringLiteral("outlined"));
  logout->setIcon(brand::GlyphIcon(brand::Glyph::kBack, Qt::white));
  AuthNotifier* auth = &container.auth;
  QObject::connect(logout, &QPushButton::clicked, logout, [auth] { auth->logout([](bool) {}); });
  sl->addWidget(logout);
  row->addWidget(side);

  auto* main = new brand::BrandBackground(this);
  auto* ml = new QVBoxLayout(main);
  ml->setContentsMargins(28, 24, 28, 12);
  ml->setSpacing(14);
  auto* bar = new brand::GlassCard(main, 18);
  bar->setObjectName(QStringLiteral("connection-bar"));
  auto* head = new QHBoxLayout;
  head->addWidget(new brand::EyebrowLabel(QStringLiteral("Tarvo"), brand::Glyph::kVerified, bar), 1);
  auto* off = new QPushButton(QStringLiteral("Tarvo выключен"), bar);
  auto* on = new QPushButton(QStringLiteral("Tarvo включен"), bar);
  off->setObjectName(QStringLiteral("demo-off"));
  on->setObjectName(QStringLiteral("demo-on"));
  for (auto* b : {off, on}) {
    b->setProperty("role", QStringLiteral("segment"));
    b->setCheckable(true);
    b->setAutoExclusive(true);
    head->addWidget(b);
  }
  off->setChecked(true);
  bar->content()->addLayout(head);
  auto* demo = new WindowsTrafficDemo(false, bar);
  bar->content()->addWidget(demo);
  QObject::connect(on, &QPushButton::toggled, demo, [demo](bool checked) { demo->setActive(checked); });
  ml->addWidget(bar);
  ml->addWidget(new FamilyScreen(container.account, true, main), 1);
  row->addWidget(main, 1);
}

}  // namespace tarvo::app
