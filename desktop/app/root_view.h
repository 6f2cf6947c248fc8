#pragma once
// The UI's root: what the runner's window shows. It reaches the runner only
// through the two method channels.

#include <QStringList>
#include <QWidget>
#include <functional>

#include "desktop/channel/method_channel.h"

namespace tarvo::app {

struct RunnerChannels {
  channel::MethodChannel* windows = nullptr;  // "tarvo/windows"
  channel::MethodChannel* vpn = nullptr;      // "tarvo/vpn"
};

// The background the UI draws first, before any screen is built over it.
inline constexpr unsigned kBackgroundRgb = 0x0E1624;

// Builds the root view inside parent; on_first_frame runs once, on the UI
// thread, when the view has its first frame ready to be shown.
QWidget* CreateRootView(QWidget* parent, RunnerChannels channels, QStringList arguments,
                        std::function<void()> on_first_frame);

}  // namespace tarvo::app
