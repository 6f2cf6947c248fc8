#pragma once
// The UI's root: what the runner's window shows. It reaches the runner only
// through the two method channels.

#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>

#include "desktop/channel/method_channel.h"

namespace tarvo::app {

class SecureStore;

struct RunnerChannels {
  channel::MethodChannel* windows = nullptr;  // "tarvo/windows"
  channel::MethodChannel* vpn = nullptr;      // "tarvo/vpn"
};

// The page colour: what the root shows before and around every screen.
inline constexpr unsigned kBackgroundRgb = 0x101012;

struct RootOptions {
  // Empty: the desktop's secret service.
  std::function<std::shared_ptr<SecureStore>()> store;
  // Empty: the desktop's URL handler.
  std::function<bool(const QUrl&)> launcher;
};

// Builds the root view inside parent; on_first_frame runs once, on the UI
// thread, when the view has its first frame ready to be shown: once the
// stored session has been read and the home screen built.
//
// Arguments understood: --account-service=URL (the account service's HTTPS
// base) and --account-ca=FILE (certificates trusted beside the system's).
QWidget* CreateRootView(QWidget* parent, RunnerChannels channels, QStringList arguments,
                        std::function<void()> on_first_frame, RootOptions options = {});

}  // namespace tarvo::app
