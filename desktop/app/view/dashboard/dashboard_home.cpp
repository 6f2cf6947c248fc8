/*
 * Wires the app container's services into a dashboard state, gives the view callbacks that act on
 * that state, and copies the results back into the view. Changes reported by the state or by the
 * account's providers go through Schedule, which queues a single Sync. Sync merges the state, the
 * seats and the profile name into one set of inputs and passes it on only when it differs from
 * what the view holds.
 */
#include "desktop/app/view/dashboard/dashboard_home.h"

#include <QGuiApplication>
#include <QTimer>
#include <QVBoxLayout>

#include "desktop/app/brand/brand.h"
#include "desktop/app/view/app_shell.h"
#include "desktop/app/view/family_screen.h"

namespace tarvo::app {

DashboardHome::DashboardHome(AppContainer& container, QWidget* parent, DashboardHomeOptions options)
    : QWidget(parent), container_(container) {
  setObjectName(QStringLiteral("desktop-home"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The callbacks below that capture this token are held by the state and by the container's
  // providers, which may call after the widget is gone, so they check it before touching the
  // widget. The weak copy expires when the destructor resets alive_.
  std::weak_ptr<bool> alive = alive_;

  DashboardServices services;
  services.channels = container.channels;
  services.store = container.secureStorage;
  BackendClient* backend = &container.pocketBase;
  services.sessionToken = [backend] { return backend->authStore().token(); };
  AccountProviders* account = &container.account;
  services.refreshAccount = [account] {
    account->subscriptionProvider.invalidate();
    account->vpnSlotsProvider.invalidate();
  };
  services.files = options.files ? options.files : [] { return WindowsFiles::FromPrefix(); };
  services.environment = options.environment ? *options.environment : DiscoveryEnvironment::FromProcess();
  services.changed = [this, alive] {
    if (!alive.expired()) Schedule();
  };
  services.notice = [this, alive](const std::string& text) {
    if (!alive.expired()) brand::ShowSnackBar(this, QString::fromStdString(text), brand::Color(brand::kRaised));
  };
  state_ = DashboardState::Create(std::move(services));

  DashboardCallbacks callbacks = CallbacksFor(state_);
  AuthNotifier* auth = &container.auth;
  callbacks.onLogout = [auth] { auth->logout([](bool) {}); };
  callbacks.devicesBuilder = [account](QWidget* parent) -> QWidget* {
    return new FamilyScreen(*account, true, parent);
  };
  view_ = new WindowsDesktopDashboard(container.channels.windows, callbacks, std::move(options.clipboard), this);
  layout->addWidget(view_);
  // The user's text size: the screen's logical DPI, which the desktop's font
  // scaling sets, against the 96 that the sizes here are made for.
  view_->setTextScale(view_->logicalDpiY() > 0 ? view_->logicalDpiY() / 96.0 : 1.0);

  account->subscriptionProvider.listen([this, alive](const auto&) {
    if (!alive.expired()) Schedule();
  });
  account->vpnSlotsProvider.listen([this, alive](const auto&) {
    if (!alive.expired()) Schedule();
  });
  QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    state_->didChangeAppLifecycleState(s == Qt::ApplicationActive);
  });
  // The view and the listeners are in place before the state starts. The direct Sync then fills
  // the view before the constructor returns, not a loop turn later.
  state_->initState();
  Sync();
}

DashboardHome::~DashboardHome() {
  *alive_ = false;
  // alive_ holds the one strong reference, so the weak copies expire here, ahead of dispose; a
  // change reported while the state is being disposed is then ignored.
  alive_.reset();
  // Nothing the state still waits for may reach this view.
  state_->dispose();
}

void DashboardHome::Schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  std::weak_ptr<bool> alive = alive_;
  QTimer::singleShot(0, this, [this, alive] {
    if (alive.expired()) return;
    // Cleared before Sync, so a change raised while it runs queues another turn instead of being
    // dropped.
    scheduled_ = false;
    Sync();
  });
}

void DashboardHome::Sync() {
  // Starts from the view's present inputs, so a field that nothing below writes keeps its value.
  DashboardInputs in = view_->model().inputs();
  FillFromState(*state_, in);
  // The seats as the devices section reads them; a read starts the provider.
  const auto& sub = container_.account.subscriptionProvider.read();
  const auto& seats = container_.account.vpnSlotsProvider.read();
  std::string email;
  std::string display;
  if (sub.value) {
    display = sub.value->displayName;
    email = sub.value->accountEmail;
    in.deviceLimit = sub.value->visibleDeviceLimit();
    in.boundDevices = seats.value ? sub.value->countBoundDevices(*seats.value) : 0;
  } else {
    in.deviceLimit = 0;
    in.boundDevices = 0;
  }
  const auto& record = container_.auth.state().record;
  // The auth record's email is a fallback, read only when the subscription gave none.
  if (email.empty() && record && record->is_object()) {
    auto e = record->find("email");
    if (e != record->end() && e->is_string()) email = e->get<std::string>();
  }
  in.profileName = DashboardProfileName(display, email);
  if (in == view_->model().inputs()) return;
  view_->setInputs(in);
}

}  // namespace tarvo::app
