// The main window on Qt's offscreen platform: hidden until the UI's first
// frame, where and how large it opens, and the agent stopped before it closes.

#include "desktop/runner/main_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QThreadPool>
#include <QTimer>
#include <cstdlib>
#include <filesystem>

#include "base/testing/env.h"
#include "base/testing/temp_dir.h"
#include "desktop/app/data/services/secure_store.h"
#include "desktop/app/testing/widgets.h"

// Font and desktop-bus libraries of the system keep process-lifetime caches
// that the leak checker reports at exit; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }

namespace tarvo::runner {
namespace {

class WindowTest : public ::testing::Test {
 protected:
  // The UI's secure store in memory: a test never reads the desktop's keyring.
  static WindowOptions Options(WindowOptions options = {}) {
    options.ui.store = [] { return std::make_shared<app::MemorySecureStore>(); };
    return options;
  }
  // The first frame comes once the stored session has been read, a few turns
  // of the loop after the window was made.
  static void WaitForFirstFrame(AppWindow& window) {
    QElapsedTimer t;
    t.start();
    while (!window.isVisible() && t.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  static QApplication& App() { return app::testing::Widgets(); }
};

TEST_F(WindowTest, HiddenUntilTheFirstFrameThenTarvoAtTenTen) {
  App();
  AppWindow window(Options());
  EXPECT_FALSE(window.isVisible());
  WaitForFirstFrame(window);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.windowTitle(), "Tarvo");
  EXPECT_EQ(window.pos(), QPoint(10, 10));
  EXPECT_EQ(window.size(), QSize(1280, 720));
}

TEST_F(WindowTest, ClosingStopsTheAgentFirstAndKeepsTheExitCode) {
  App();
  testing::TempDir dir;
  std::filesystem::create_symlink(TARVO_FAKE_AGENT_PATH, dir.path / "tarvo-win-agent");
  std::string log = (dir.path / "agent.log").string();
  setenv("TARVO_FAKE_AGENT_LOG", log.c_str(), 1);
  setenv("TARVO_FAKE_AGENT_SCRIPT", "connect;profile;targets;status READY;word;status STOPPED;exit 0", 1);

  WindowOptions options;
  options.controller.agent_dir = dir.path.string();
  options.controller.is_elevated = [] { return true; };
  AppWindow window(Options(std::move(options)));
  WaitForFirstFrame(window);
  std::shared_ptr<WindowsVpnController> controller = window.controller();
  ASSERT_TRUE(controller->StartProxy("{}", {"game.exe"})) << controller->LastError();
  // An icon asked for just before the close: its worker finishes around the
  // close, and its answer must never reach the UI of the closed window.
  bool icon_answered = false;
  window.windows_channel().Invoke("readGameIcon", channel::Value(std::string("C:\\Games\\missing.exe")),
                                  [&](const channel::MethodResult&) { icon_answered = true; });
  // Only the call itself reaches the handler here; the icon's own answer,
  // queued to the icon service, waits.
  QCoreApplication::sendPostedEvents(&window, QEvent::MetaCall);
  window.set_exit_code(255);
  EXPECT_TRUE(window.close());
  // The stop ran inside the close: the agent has answered and ended by now,
  // and the window holds the controller no more.
  EXPECT_THAT(testing::ReadFile(log), ::testing::HasSubstr("word STOP\n"));
  EXPECT_FALSE(controller->IsProxyRunning());
  EXPECT_EQ(window.controller(), nullptr);
  EXPECT_EQ(window.exit_code(), 255);
  QThreadPool::globalInstance()->waitForDone();
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_FALSE(icon_answered);
}

// Invokes a method the way the UI does and runs the loop until it answers.
channel::MethodResult Invoke(channel::MethodChannel& ch, const std::string& method, channel::Value arg = {}) {
  channel::MethodResult got;
  QEventLoop loop;
  ch.Invoke(method, std::move(arg), [&](const channel::MethodResult& r) {
    got = r;
    loop.quit();
  });
  QTimer::singleShot(5000, &loop, &QEventLoop::quit);
  loop.exec();
  return got;
}

TEST_F(WindowTest, ExitWithCodeClosesTheWindowWithThatCode) {
  App();
  AppWindow window(Options());
  WaitForFirstFrame(window);
  ASSERT_TRUE(window.isVisible());
  auto bad =
      Invoke(window.windows_channel(), "exitWithCode", channel::Map{{"code", channel::Value(int32_t{256})}});
  EXPECT_EQ(bad.code, "BAD_EXIT_ARGS");
  QApplication::processEvents();
  EXPECT_TRUE(window.isVisible());

  auto ok =
      Invoke(window.windows_channel(), "exitWithCode", channel::Map{{"code", channel::Value(int32_t{255})}});
  EXPECT_EQ(ok.kind, channel::MethodResult::Kind::kSuccess);
  QApplication::processEvents();
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(window.closed());
  EXPECT_EQ(window.exit_code(), 255);
  auto again =
      Invoke(window.windows_channel(), "exitWithCode", channel::Map{{"code", channel::Value(int32_t{1})}});
  EXPECT_EQ(again.code, "RUNNER_WINDOW_CLOSED");
  EXPECT_EQ(window.exit_code(), 255);
}

TEST_F(WindowTest, AnotherVpnRefusesATunnelStartAndAnswersTheUi) {
  App();
  WindowOptions options;
  options.controller.agent_dir = "/nonexistent";
  options.controller.is_elevated = [] { return true; };
  options.other_vpn_active = [] { return true; };
  AppWindow window(Options(std::move(options)));
  EXPECT_EQ(Invoke(window.vpn_channel(), "hasOtherVpnActive").value, channel::Value(true));
  auto start = Invoke(window.windows_channel(), "startTunnel",
                      channel::Map{{"config", channel::Value("{}")},
                                   {"executables", channel::List{channel::Value("g.exe")}}});
  EXPECT_EQ(start.value, channel::Value(false));
  EXPECT_EQ(Invoke(window.windows_channel(), "getProxyError").value, channel::Value("OTHER_VPN_ACTIVE"));
}

TEST_F(WindowTest, PickerAnswersTheChosenFileInWindowsFormOrNull) {
  App();
  testing::TempDir dir;
  std::filesystem::path root = std::filesystem::canonical(dir.path);
  std::filesystem::create_directories(root / "prefix" / "dosdevices");
  std::filesystem::create_directories(root / "c" / "Games");
  std::filesystem::create_symlink(root / "c", root / "prefix" / "dosdevices" / "c:");
  testing::WriteFile(root / "c" / "Games" / "game.exe", "MZ");
  testing::ScopedEnv env("WINEPREFIX", (root / "prefix").string());

  AppWindow window(Options());
  WaitForFirstFrame(window);
  // Acts on the modal dialog once it is up (its nested loop runs the timer;
  // how soon it is up depends on the machine): choose a file or cancel.
  QTimer poll;
  auto answer = [&](const QString& file) {
    QObject::disconnect(&poll, nullptr, nullptr, nullptr);
    QObject::connect(&poll, &QTimer::timeout, [&poll, file] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr || !dialog->isVisible()) return;
      poll.stop();
      EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
      EXPECT_EQ(dialog->nameFilters(), QStringList{"Windows applications (*.exe)"});
      if (file.isEmpty()) {
        dialog->reject();
      } else {
        dialog->selectFile(file);
        static_cast<QDialog*>(dialog)->accept();  // the dialog checks the file as on OK
      }
    });
    poll.start(10);
  };
  answer(QString::fromStdString((root / "c" / "Games" / "game.exe").string()));
  EXPECT_EQ(Invoke(window.windows_channel(), "pickExecutable").value, channel::Value("C:\\Games\\game.exe"));
  answer({});
  auto cancelled = Invoke(window.windows_channel(), "pickExecutable");
  EXPECT_EQ(cancelled.kind, channel::MethodResult::Kind::kSuccess);
  EXPECT_TRUE(cancelled.value.IsNull());
}

}  // namespace
}  // namespace tarvo::runner
