// The traffic demo's cost to the UI process: the chart playing in an
// otherwise idle window (25 plot repaints a second), the same window hidden,
// and beside them the same window with the chart's card but no chart, the
// floor an idle window costs. CPU is the process's own (user + system) from
// getrusage, over wall time, as a share of one core. Run on an X screen:
//
//   xvfb-run -a -s "-screen 0 1400x900x24" build/release/bench/traffic_demo_bench [--seconds=60]
//
// The X server's own drawing is not counted: it is another process.

#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/app/brand/brand.h"
#include "desktop/app/brand/theme.h"
#include "desktop/app/view/traffic_demo.h"

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

struct Sample {
  double cpu_percent;
  double frames_per_second;
};

// Runs the loop for seconds and measures it.
Sample Measure(double seconds, const int* frames) {
  const int frames_before = frames ? *frames : 0;
  const double cpu_before = CpuSeconds();
  QElapsedTimer wall;
  wall.start();
  // The loop sleeps between events, as the product's does.
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
  const double elapsed = wall.elapsed() / 1000.0;
  return {100.0 * (CpuSeconds() - cpu_before) / elapsed, frames ? (*frames - frames_before) / elapsed : 0};
}

// A dashboard-sized window with the connection bar's card, the demo in it or not.
QWidget* MakeWindow(bool with_demo, tarvo::app::TrafficDemo** demo) {
  using namespace tarvo::app;
  auto* window = new brand::BrandBackground;
  window->setWindowTitle(QStringLiteral("Tarvo"));
  brand::ApplyTheme(window, brand::AppTheme::darkTheme());
  window->resize(1280, 720);
  window->move(10, 10);
  auto* l = new QVBoxLayout(window);
  l->setContentsMargins(28, 24, 28, 24);
  auto* card = new brand::GlassCard(window, 18);
  if (with_demo) {
    *demo = new WindowsTrafficDemo(false, card);
    card->content()->addWidget(*demo);
  } else {
    card->content()->addWidget(new QLabel(QStringLiteral("Tarvo"), card));
    card->setMinimumHeight(150);
  }
  l->addWidget(card);
  l->addStretch();
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atof(argv[i] + 10);
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "traffic_demo_bench: needs an X screen (run it under xvfb-run)\n");
    return 2;
  }
  QApplication app(argc, argv);
  const double hidden_seconds = std::max(5.0, seconds / 3);

  tarvo::app::TrafficDemo* demo = nullptr;
  QWidget* window = MakeWindow(true, &demo);
  int frames = 0;
  demo->trace().listen([&frames] { ++frames; });
  PaintCounter window_paints;
  window->installEventFilter(&window_paints);
  window->show();
  Measure(2, nullptr);  // first paints, fonts, the style
  std::printf("traffic demo, window 1280x720 on %s, %.0f s per row\n",
              qPrintable(QGuiApplication::platformName()), seconds);
  std::printf("%-34s %10s %10s\n", "case", "CPU %", "frames/s");
  Sample playing = Measure(seconds, &frames);
  std::printf("%-34s %10.2f %10.1f\n", "demo playing (off)", playing.cpu_percent, playing.frames_per_second);
  std::printf("  (the window behind the plot was painted %d times)\n", window_paints.paints);
  demo->setActive(true);
  Sample on = Measure(seconds / 3, &frames);
  std::printf("%-34s %10.2f %10.1f\n", "demo playing (on, after the blend)", on.cpu_percent, on.frames_per_second);
  window->hide();
  Sample hidden = Measure(hidden_seconds, &frames);
  std::printf("%-34s %10.2f %10.1f\n", "window hidden", hidden.cpu_percent, hidden.frames_per_second);
  delete window;

  QWidget* idle = MakeWindow(false, nullptr);
  idle->show();
  Measure(2, nullptr);
  Sample floor = Measure(seconds / 3, nullptr);
  std::printf("%-34s %10.2f %10s\n", "same window, no demo (floor)", floor.cpu_percent, "-");
  delete idle;

  const bool ok = playing.cpu_percent < 3.0 && hidden.frames_per_second == 0;
  std::printf("target: under 3 %% of one core playing, no frames hidden: %s\n", ok ? "met" : "NOT met");
  return ok ? 0 : 1;
}
