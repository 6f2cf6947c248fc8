// The dashboard view in a real window, fed the inputs of each state a person
// should look at, with a picture of the window per state:
//   dashboard_shots DIR
// Run under a virtual X screen (xvfb-run) with QT_QPA_PLATFORM=xcb, as ctest
// does. It exits 1 when a picture could not be written.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>

#include "desktop/app/brand/brand.h"
#include "desktop/app/view/dashboard/desktop_dashboard.h"

namespace {

using namespace tarvo::app;

void Spin(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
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
  auto shot = [&](const char* name, int width, int height, const DashboardInputs& in) {
    window.resize(width, height);
    view->resize(width, height);
    view->setInputs(in);
    Spin(400);
    const QString path = dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    if (!window.grab().save(path)) {
      std::fprintf(stderr, "could not write %s\n", qPrintable(path));
      ++failures;
    } else {
      std::printf("shot %s\n", qPrintable(path));
    }
  };

  DashboardInputs in = Base();
  shot("dash-01-games-1280-disconnected", 1280, 720, in);
  shot("dash-02-games-959", 959, 720, in);
  in.busy = true;
  in.canToggleConnection = false;
  shot("dash-03-connecting", 1280, 720, in);
  in = Base();
  in.connected = true;
  in.games[0].running = true;
  in.games[0].ruleActive = true;
  in.relayLatencyMs = 25;
  in.relayLatencies = {{WindowsRelay::helsinki, 25}};
  shot("dash-04-connected", 1280, 720, in);
  in = Base();
  in.connectionError = "Не удалось подключиться: профиль подключения не найден (404)";
  shot("dash-05-failure-notice", 1280, 720, in);
  in = Base();
  in.relay = WindowsRelay::mow1;
  in.relayLatencyMs = 25;
  in.relayLatencies = {{WindowsRelay::mow1, 25}, {WindowsRelay::novosibirsk, std::nullopt},
                       {WindowsRelay::helsinki, std::nullopt}, {WindowsRelay::warsaw, std::nullopt}};
  in.relayProbeStatuses = {{WindowsRelay::novosibirsk, WindowsPacketRaceProbeStatus::profileUnavailable},
                           {WindowsRelay::helsinki, WindowsPacketRaceProbeStatus::noReply},
                           {WindowsRelay::warsaw, WindowsPacketRaceProbeStatus::failed}};
  in.latencyError = "Узел Хельсинки не ответил на проверку.";
  shot("dash-06-latency-labels", 1280, 720, in);
  // The dropdown opened over the same inputs.
  view->connectionBar()->dropdown()->showPopup();
  Spin(400);
  {
    QPixmap whole = QGuiApplication::primaryScreen()->grabWindow(0);
    const QString path = dir + QStringLiteral("/dash-07-latency-dropdown.png");
    if (!whole.save(path)) ++failures;
    std::printf("shot %s\n", qPrintable(path));
  }
  view->connectionBar()->dropdown()->hidePopup();
  in.latencyError.reset();
  shot("dash-08-latency-compact-700", 700, 720, in);
  view->navButton(DesktopSection::settings)->click();
  in = Base();
  in.customExecutables = {"D:\\Tools\\overlay.exe", "E:\\Games\\launcher.exe", "C:\\x.exe"};
  shot("dash-09-settings", 1280, 720, in);
  view->settings()->_copyProxyAddress();
  Spin(300);
  shot("dash-10-settings-after-copy", 1280, 720, in);
  return failures == 0 ? 0 : 1;
}
