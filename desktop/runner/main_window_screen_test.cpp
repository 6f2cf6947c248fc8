// The runner's window on a virtual X screen at a device-pixel ratio of 1.5:
// a screenshot of the whole screen (saved to $TARVO_SCREENSHOT for a person to
// look at) must show the window's 1280x720 logical pixels as 1920x1080 screen
// pixels at 15,15, the sign-in screen in it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWindow>
#include <cstdlib>

#include "desktop/app/data/services/secure_store.h"
#include "desktop/app/root_view.h"
#include "desktop/runner/main_window.h"

// Font and desktop-bus libraries of the system keep process-lifetime caches
// that the leak checker reports at exit; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }

namespace tarvo::runner {
namespace {

void Spin(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

TEST(RunnerScreen, WindowOnVirtualScreen) {
  int argc = 1;
  char name[] = "tarvo_app";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  WindowOptions options;
  options.ui.store = [] { return std::make_shared<app::MemorySecureStore>(); };
  AppWindow window(std::move(options));
  QElapsedTimer t;
  t.start();
  while (!(window.isVisible() && window.windowHandle() && window.windowHandle()->isExposed()) &&
         t.elapsed() < 10000) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  ASSERT_TRUE(window.isVisible());
  Spin(500);  // let the first paint reach the screen

  QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  if (const char* path = std::getenv("TARVO_SCREENSHOT")) shot.save(QString::fromUtf8(path));
  ASSERT_EQ(shot.size(), QSize(2048, 1200));  // screen pixels, whatever the ratio

  // The page colour fills the window's bottom corners (the glow lights only
  // its top); the screen around the window is another colour.
  const QRgb background = app::kBackgroundRgb | 0xFF000000u;
  auto at = [&](int x, int y) { return shot.pixel(x, y) | 0xFF000000u; };
  EXPECT_EQ(at(15, 15 + 1079), background);
  EXPECT_EQ(at(15 + 1919, 15 + 1079), background);
  EXPECT_NE(at(14, 15 + 1079), background);
  EXPECT_NE(at(15 + 1920, 15 + 1080), background);
  EXPECT_NE(at(15 + 1920, 500), background);
  EXPECT_NE(at(500, 15 + 1080), background);
  window.close();
}

}  // namespace
}  // namespace tarvo::runner
