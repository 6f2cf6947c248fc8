// The games section in a UI process that is connected, with all 101 catalogue
// games found and their icons cached:
//  - memory: the resident set once every card has been in view and every
//    icon read and decoded, and its growth over 2,000 refreshes driven
//    directly into the view (inputs from the state, one game flipping);
//  - the 3-second tick: the dashboard's refresh against a runner answering a
//    snapshot of 500 processes, the matching, and the view's update with the
//    repaint it asks for; the process's CPU (user + system, getrusage) over
//    100 ticks, with nothing changed and with one card changing each tick,
//    beside the same ticks with no view as the floor.
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise:
//
//   build/release/bench/library_view_bench [--ticks=100] [--refreshes=2000]

#include <sys/resource.h>

#include <QApplication>
#include <QBuffer>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "desktop/app/brand/theme.h"
#include "desktop/app/dashboard/catalogue.h"
#include "desktop/app/dashboard/dashboard_state.h"
#include "desktop/app/dashboard/icon_cache.h"
#include "desktop/app/view/library/game_library_view.h"

namespace {

using namespace tarvo::app;
using tarvo::channel::Bytes;
using tarvo::channel::List;
using tarvo::channel::Map;
using tarvo::channel::MethodCall;
using tarvo::channel::Reply;
using tarvo::channel::Value;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double RssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

int Flag(int argc, char** argv, const char* name, int fallback) {
  const size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return std::atoi(argv[i] + n + 1);
  }
  return fallback;
}

// An icon as the runner gives it: a 32 by 32 PNG, different per game.
Bytes IconFor(size_t i) {
  QImage image(32, 32, QImage::Format_ARGB32);
  image.fill(QColor::fromHsv(static_cast<int>(i * 37 % 360), 180, 200));
  QPainter p(&image);
  p.setPen(Qt::white);
  p.drawText(image.rect(), Qt::AlignCenter, QString::number(i));
  p.end();
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return Bytes(data.begin(), data.end());
}

void Settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int ticks = Flag(argc, argv, "--ticks", 100);
  const int refreshes = Flag(argc, argv, "--refreshes", 2000);
  const double rss_start = RssMiB();

  // The runner: icons by path, and the running processes: 500, of which the
  // catalogue's own names run from the games' stored paths.
  QObject ui;
  tarvo::channel::MethodChannel windows("tarvo/windows", &ui);
  tarvo::channel::MethodChannel vpn("tarvo/vpn", &ui);
  const auto& titles = windowsPcGameTitles();
  std::map<std::string, Bytes> icons;
  GamePaths stored;
  std::vector<std::string> game_paths;
  for (size_t i = 0; i < titles.size(); ++i) {
    const auto& exes = windowsPcGameExecutables(titles[i]);
    std::string exe = exes.empty() ? "game" + std::to_string(i) + ".exe" : exes[0];
    std::string path = "C:\\Games\\" + std::to_string(i) + "\\" + exe;
    GamePathsEntry(stored, windowsPcGameId(titles[i])).push_back(path);
    icons[path] = IconFor(i);
    game_paths.push_back(path);
  }
  List snapshot;
  for (int i = 0; i < 500; ++i) {
    // Games 0-19 run, except the 4th, which starts and stops below.
    std::string path = i < 20 && i != 3 ? game_paths[i] : "C:\\Windows\\helper" + std::to_string(i) + ".exe";
    std::string image = path.substr(path.rfind('\\') + 1);
    snapshot.push_back(Map{{"pid", int64_t{i + 100}}, {"imageName", image}, {"path", path},
                           {"creationTime", int64_t{1000 + i}}});
  }
  // The 4th game, in view at the top, starts and stops at every other tick.
  List flipped = snapshot;
  flipped.push_back(Map{{"pid", int64_t{9999}},
                        {"imageName", game_paths[3].substr(game_paths[3].rfind('\\') + 1)},
                        {"path", game_paths[3]},
                        {"creationTime", int64_t{5000}}});
  bool flip = false;
  bool flipping = false;
  windows.SetHandler([&](const MethodCall& call, Reply reply) {
    if (call.method == "readGameIcon") {
      const std::string* path = call.argument.AsText();
      auto it = path ? icons.find(*path) : icons.end();
      if (it == icons.end()) return reply.Error("NOT_FOUND", "no icon");
      return reply.Success(Value(it->second));
    }
    if (call.method == "listRunningGameProcesses") {
      if (flipping) flip = !flip;
      return reply.Success(flipping && flip ? flipped : snapshot);
    }
    if (call.method == "getConnectionMode") return reply.Success(Value(std::string("proxy")));
    if (call.method == "getProxyTargets") return reply.Success(List{});
    if (call.method == "setProxyTargets") return reply.Success(Value(true));
    reply.NotImplemented();
  });

  GameLibraryView* view = nullptr;
  bool with_view = true;
  DashboardState* st = nullptr;
  DashboardServices services;
  services.channels = {&windows, &vpn};
  services.store = std::make_shared<MemorySecureStore>();
  services.changed = [&] {
    if (view != nullptr && with_view) view->update(LibraryInputsOf(*st));
  };
  auto state = DashboardState::Create(services);
  st = state.get();
  state->preferencesLoaded = true;
  state->gamePaths = stored;
  state->connected = true;
  state->activeMode = WindowsConnectionMode::proxy;
  state->mode = WindowsConnectionMode::proxy;
  state->activeTargets = state->_windowsGameTargets(false);

  WindowsGameIconCache cache(&windows);
  GameLibraryView library(&cache, LibraryCallbacksOf(state));
  view = &library;
  tarvo::app::brand::ApplyTheme(&library, tarvo::app::brand::AppTheme::darkTheme());
  library.resize(1280, 800);
  library.show();
  library.update(LibraryInputsOf(*state));
  library.setFilter(LibraryFilter::all);
  Settle();

  // Every card comes into view once; every icon is read and decoded.
  auto* bar = library.scrollArea()->verticalScrollBar();
  for (int y = 0; y <= bar->maximum(); y += 200) {
    bar->setValue(y);
    Settle();
  }
  bar->setValue(bar->maximum());
  for (int i = 0; i < 200 && library.builtCards().size() < titles.size(); ++i) Settle();
  for (int i = 0; i < 50; ++i) Settle();
  size_t with_icon = 0;
  for (auto* card : library.builtCards()) with_icon += card->artwork()->showsIcon() ? 1 : 0;
  const double rss_full = RssMiB();
  std::printf("memory: %zu cards made, %zu showing their icon, icon cache %zu entries\n", library.builtCards().size(),
              with_icon, cache.size());
  std::printf("  resident set: %.1f MiB before the view, %.1f MiB with it  (target < 150 MB)\n", rss_start,
              rss_full);

  // Refreshes driven directly: one game starts and stops, the view follows.
  const WindowsRunningGameProcess extra{9999, "extra.exe", game_paths[30], 5000};
  auto base_processes = state->runningProcesses;
  const double rss_before = RssMiB();
  for (int r = 0; r < refreshes; ++r) {
    state->runningProcesses = base_processes;
    if (r % 2 == 0) state->runningProcesses.push_back(extra);
    library.update(LibraryInputsOf(*state));
    if (r % 50 == 0) Settle();
  }
  Settle();
  const double rss_after = RssMiB();
  std::printf("  after %d refreshes: %.1f MiB, grown by %.2f MiB  (target < 5 MB)\n", refreshes, rss_after,
              rss_after - rss_before);

  // The 3-second tick, run back to back, the grid at its top.
  bar->setValue(0);
  Settle();
  int card_changes = 0;
  tarvo::app::library::GameCard* watched = nullptr;
  for (auto* card : library.builtCards()) {
    if (card->title() == titles[3]) watched = card;
  }
  auto run_ticks = [&](bool view_on, bool one_changes) {
    with_view = view_on;
    flipping = one_changes;
    flip = false;
    // A warm-up tick, not counted.
    for (int w = 0; w < 3; ++w) {
      bool done = false;
      state->_refreshWindowsGameSnapshot([&](bool) { done = true; });
      while (!done) QApplication::processEvents(QEventLoop::AllEvents);
      Settle();
    }
    const double cpu = CpuSeconds();
    for (int t = 0; t < ticks; ++t) {
      const bool was = watched->item().running;
      bool done = false;
      state->_refreshWindowsGameSnapshot([&](bool) { done = true; });
      while (!done) QApplication::processEvents(QEventLoop::AllEvents);
      Settle();  // the repaint the update asked for
      card_changes += watched->item().running != was ? 1 : 0;
    }
    return (CpuSeconds() - cpu) / ticks * 1000.0;
  };
  const double floor_same = run_ticks(false, false);
  const double same = run_ticks(true, false);
  const double floor_one = run_ticks(false, true);
  const double one = run_ticks(true, true);
  std::printf("tick (500 processes, CPU per tick over %d ticks):\n", ticks);
  std::printf("  nothing changed   with the view %.3f ms  (no view %.3f ms)  (target < 5 ms)\n", same, floor_same);
  std::printf("  one card changed  with the view %.3f ms  (no view %.3f ms)  (target < 15 ms); the card changed %d "
              "times\n",
              one, floor_one, card_changes);
  view = nullptr;
  state->dispose();
  return 0;
}
