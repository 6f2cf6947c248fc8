// The dashboard view in a real window, fed the inputs of each state a person
// should look at, with a picture of the window per state:
//   dashboard_shots DIR
// Run under a virtual X screen (xvfb-run) with QT_QPA_PLATFORM=xcb, as ctest
// does. Each picture waits for the view to show its state (the widgets' texts
// and visibility, found by their object names): updates are coalesced, so a
// loaded machine may take a while. It exits 1 when a state never showed or a
// picture could not be written. Texts appear before the layout has given
// every widget its place (the window's new size comes back from the X server,
// and layouts run from posted requests), so each picture also waits for the
// layout to settle: no layout request handled over two looks in a row, and
// the same geometry of every visible widget at both.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <vector>

#include "desktop/app/brand/brand.h"
#include "desktop/app/view/dashboard/desktop_dashboard.h"

namespace {

using namespace tarvo::app;

void Spin(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// What a widget of the view shows, found by its object name: its name for
// assistive technology, else its text (a counter's text is markup), or kShown
// for a widget with neither; kHidden when no such widget is visible.
const QString kHidden = QStringLiteral("<hidden>");
const QString kShown = QStringLiteral("<shown>");

QString Showing(const QWidget* root, const char* name) {
  for (const QWidget* w : root->findChildren<const QWidget*>(QLatin1String(name))) {
    if (!w->isVisible()) continue;
    if (!w->accessibleName().isEmpty()) return w->accessibleName();
    if (const auto* label = qobject_cast<const QLabel*>(w)) return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(w)) return button->text();
    return kShown;
  }
  return kHidden;
}

struct Shows {
  const char* name;
  QString text;
};

// Spins until every widget shows what it should; false, with what showed
// instead on standard error, when 10 s were not enough.
bool WaitForState(const QWidget* root, const std::vector<Shows>& state, const std::function<bool()>& more = {}) {
  QElapsedTimer t;
  t.start();
  auto reached = [&] {
    for (const auto& s : state)
      if (Showing(root, s.name) != s.text) return false;
    return !more || more();
  };
  while (!reached()) {
    if (t.elapsed() > 10000) {
      for (const auto& s : state)
        std::fprintf(stderr, "  %s: wanted \"%s\", shows \"%s\"\n", s.name, qPrintable(s.text),
                     qPrintable(Showing(root, s.name)));
      return false;
    }
    Spin(20);
  }
  return true;
}

// Counts the layout requests the application handles.
class LayoutRequests : public QObject {
 public:
  int seen = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) ++seen;
    return QObject::eventFilter(watched, event);
  }
};

// Where every visible widget under root sits, and root's own size.
std::vector<std::pair<const QWidget*, QRect>> Geometry(const QWidget* root) {
  std::vector<std::pair<const QWidget*, QRect>> g{{root, root->geometry()}};
  for (const QWidget* w : root->findChildren<const QWidget*>())
    if (w->isVisible()) g.emplace_back(w, QRect(w->mapTo(root, QPoint()), w->size()));
  return g;
}

// Spins until the window has the size asked for and its layout has settled;
// false, after 10 s, when it never did.
bool WaitForLayout(const QWidget* window, QSize size, LayoutRequests& requests) {
  QElapsedTimer t;
  t.start();
  auto before = Geometry(window);
  int seen = requests.seen;
  while (t.elapsed() < 10000) {
    Spin(50);
    auto now = Geometry(window);
    const bool settled = window->size() == size && requests.seen == seen && now == before;
    if (settled) return true;
    before = std::move(now);
    seen = requests.seen;
  }
  return false;
}

DashboardInputs Base() {
  DashboardInputs in;
  in.profileName = "Test User";
  in.boundDevices = 2;
  in.deviceLimit = 5;
  in.preferencesLoaded = true;
  in.canToggleConnection = true;
  in.games = {{"Counter-Strike 2", {"C:\\Steam\\steamapps\\common\\cs2\\cs2.exe"}, true, false, false},
              {"Dota 2", {"D:\\SteamLibrary\\dota2.exe"}, true, false, false},
              {"Valorant", {}, true, false, false}};
  in.relay = WindowsRelay::helsinki;
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: dashboard_shots DIR\n");
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(dir);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Tarvo"));
  brand::ApplyTheme(&window, brand::AppTheme::darkTheme());
  window.setAutoFillBackground(true);
  auto* view = new WindowsDesktopDashboard(nullptr, {}, {}, &window);
  window.resize(1280, 720);
  view->resize(window.size());
  window.show();
  int failures = 0;
  LayoutRequests requests;
  app.installEventFilter(&requests);
  auto shot = [&](const char* name, int width, int height, const DashboardInputs& in,
                  const std::vector<Shows>& state, const std::function<bool()>& more = {}) {
    window.resize(width, height);
    view->resize(width, height);
    view->setInputs(in);
    if (!WaitForState(view, state, more) || view->width() != width) {
      std::fprintf(stderr, "%s: the state did not show (width %d)\n", name, view->width());
      ++failures;
    }
    if (!WaitForLayout(&window, QSize(width, height), requests)) {
      std::fprintf(stderr, "%s: the layout did not settle\n", name);
      ++failures;
    }
    Spin(100);  // painted
    const QString path = dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    if (!window.grab().save(path)) {
      std::fprintf(stderr, "could not write %s\n", qPrintable(path));
      ++failures;
    } else {
      std::printf("shot %s\n", qPrintable(path));
    }
  };

  const Shows disconnected{"desktop-connection-status", QStringLiteral("Отключено")};
  const Shows connect{"desktop-proxy-toggle", QStringLiteral("Подключить")};
  const Shows no_notice{"desktop-connection-error", kHidden};
  DashboardInputs in = Base();
  // The sidebar names the account at full width, shows icons alone below 960.
  shot("dash-01-games-1280-disconnected", 1280, 720, in,
       {disconnected, connect, no_notice, {"desktop-profile-name", QStringLiteral("Test User")}});
  shot("dash-02-games-959", 959, 720, in, {disconnected, connect, no_notice, {"desktop-profile-name", kHidden}});
  in.busy = true;
  in.canToggleConnection = false;
  // Widened again from 959: the footer's text itself (not its accessible
  // name, which is always whole) must show the whole name once more.
  shot("dash-03-connecting", 1280, 720, in,
       {{"desktop-connection-status", QStringLiteral("Подключаем…")},
        {"desktop-proxy-toggle", QStringLiteral("Подождите…")}},
       [&] { return view->profileLabel()->text() == QStringLiteral("Test User"); });
  in = Base();
  in.connected = true;
  in.games[0].running = true;
  in.games[0].ruleActive = true;
  in.relayLatencyMs = 25;
  in.relayLatencies = {{WindowsRelay::helsinki, 25}};
  shot("dash-04-connected", 1280, 720, in,
       {{"desktop-connection-status", QStringLiteral("Защита активна")},
        {"desktop-proxy-toggle", QStringLiteral("Остановить")},
        {"desktop-node-latency", QStringLiteral("25 мс")},
        {"desktop-running-count", QStringLiteral("Запущено: 1")},
        no_notice});
  in = Base();
  in.connectionError = "Не удалось подключиться: профиль подключения не найден (404)";
  shot("dash-05-failure-notice", 1280, 720, in, {disconnected, connect, {"desktop-connection-error", QStringLiteral("Не удалось подключиться")}});
  in = Base();
  in.relay = WindowsRelay::mow1;
  in.relayLatencyMs = 25;
  in.relayLatencies = {{WindowsRelay::mow1, 25}, {WindowsRelay::novosibirsk, std::nullopt},
                       {WindowsRelay::helsinki, std::nullopt}, {WindowsRelay::warsaw, std::nullopt}};
  in.relayProbeStatuses = {{WindowsRelay::novosibirsk, WindowsPacketRaceProbeStatus::profileUnavailable},
                           {WindowsRelay::helsinki, WindowsPacketRaceProbeStatus::noReply},
                           {WindowsRelay::warsaw, WindowsPacketRaceProbeStatus::failed}};
  in.latencyError = "Узел Хельсинки не ответил на проверку.";
  const Shows latency{"desktop-node-latency", QStringLiteral("25 мс")};
  shot("dash-06-latency-labels", 1280, 720, in,
       {latency, {"desktop-latency-error", QStringLiteral("Узел Хельсинки не ответил на проверку.")}, no_notice});
  // The dropdown opened over the same inputs.
  view->connectionBar()->dropdown()->showPopup();
  if (!WaitForState(view, {latency}, [&] { return view->connectionBar()->dropdown()->view()->isVisible(); })) {
    std::fprintf(stderr, "dash-07-latency-dropdown: the list did not open\n");
    ++failures;
  }
  Spin(200);  // painted
  {
    QPixmap whole = QGuiApplication::primaryScreen()->grabWindow(0);
    const QString path = dir + QStringLiteral("/dash-07-latency-dropdown.png");
    if (!whole.save(path)) ++failures;
    std::printf("shot %s\n", qPrintable(path));
  }
  view->connectionBar()->dropdown()->hidePopup();
  in.latencyError.reset();
  shot("dash-08-latency-compact-700", 700, 720, in, {latency, {"desktop-latency-error", kHidden}});
  view->navButton(DesktopSection::settings)->click();
  in = Base();
  in.customExecutables = {"D:\\Tools\\overlay.exe", "E:\\Games\\launcher.exe", "C:\\x.exe"};
  const Shows settings{"desktop-settings", kShown};
  shot("dash-09-settings", 1280, 720, in, {settings, {"desktop-connection-bar", kHidden}},
       [&] { return brand::CurrentSnackBar(view) == nullptr; });
  view->settings()->_copyProxyAddress();
  shot("dash-10-settings-after-copy", 1280, 720, in, {settings}, [&] {
    const QLabel* snack = brand::CurrentSnackBar(view);
    return snack != nullptr && snack->isVisible() && snack->text() == QStringLiteral("Адрес прокси скопирован");
  });
  return failures == 0 ? 0 : 1;
}
