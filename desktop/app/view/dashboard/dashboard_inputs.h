#pragma once
// What the signed-in home screen shows and what its controls call: copies of
// the dashboard state's values and the account's seats, handed to the view at
// every change. The view never changes them; it keeps only visual choices.

#include <QColor>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/dashboard/dashboard_state.h"
#include "desktop/app/view/library/game_library_view.h"

class QWidget;

namespace tarvo::app {

// The library's inputs (games, connection, scan, library failure) and the
// rest that the frame, the bar and the settings show.
struct DashboardInputs : LibraryInputs {
  std::string profileName;
  int64_t boundDevices = 0;
  int64_t deviceLimit = 0;
  bool busy = false;
  bool canToggleConnection = false;
  WindowsRelay relay = WindowsRelay::mow1;
  std::optional<int> relayLatencyMs;
  std::map<WindowsRelay, std::optional<int>> relayLatencies;
  std::map<WindowsRelay, WindowsPacketRaceProbeStatus> relayProbeStatuses;
  bool measuringLatency = false;
  std::optional<std::string> latencyError;
  bool autoRestartGames = false;
  std::optional<std::string> restartMessage;
  std::vector<std::string> customExecutables;
  std::optional<std::string> connectionError;

  bool operator==(const DashboardInputs&) const;
};

// Each starts work elsewhere and returns at once; an empty one does nothing.
// The library's own (scans, game switches and paths) come first.
struct DashboardCallbacks : LibraryCallbacks {
  std::function<void()> onToggleConnection;
  std::function<void()> onLogout;
  std::function<void(WindowsConnectionMode)> onModeChanged;
  std::function<void(WindowsRelay)> onRelayChanged;
  std::function<void(bool)> onAutoRestartGamesChanged;
  std::function<void()> onMeasureLatency;
  std::function<void()> onAddExecutable;
  std::function<void(const std::string& path)> onRemoveExecutable;
  // The devices section, built once when the view is made.
  std::function<QWidget*(QWidget* parent)> devicesBuilder;
};

// The inputs the dashboard state holds itself (the account's part is left as given).
void FillFromState(const DashboardState& state, DashboardInputs& inputs);
// The callbacks that start the dashboard state's operations.
DashboardCallbacks CallbacksFor(const std::shared_ptr<DashboardState>& state);

// Derived values.
// Found: the game has paths or runs (the library's card rule).
int FoundCount(const DashboardInputs& in);
int RunningCount(const DashboardInputs& in);
inline bool CanScan(const DashboardInputs& in) { return in.preferencesLoaded && !in.scanning; }
inline bool CanEditExecutables(const DashboardInputs& in) { return in.preferencesLoaded && !in.editingExecutables; }

// The colours that tell a state.
namespace state_colour {
inline constexpr QRgb kGreen = 0xFF34D399;      // connected, accelerated, running, measured
inline constexpr QRgb kPaleGreen = 0xFF97C9B5;  // will be accelerated
inline constexpr QRgb kGrey = 0xFFB4B4BA;       // neutral
inline constexpr QRgb kDimGrey = 0xFF85858D;    // the header's disconnected dot
inline constexpr QRgb kRed = 0xFFEF4444;        // failures, an exit that is not ready
inline constexpr QRgb kConnect = 0xFFED5552;    // the connect button while disconnected
}  // namespace state_colour

// The status line of the connection bar: first match wins.
struct ConnectionStatus {
  QString text;
  QRgb colour;
  bool spinner;
};
ConnectionStatus StatusFor(const DashboardInputs& in);

QString RelayLabel(WindowsRelay relay);
QString RelayLatencyLabel(const DashboardInputs& in, WindowsRelay relay);
QRgb RelayLatencyColor(const DashboardInputs& in, WindowsRelay relay);
// "—" until the account has a device limit, else "2/5".
QString DevicesBadge(int64_t bound, int64_t limit);
// The avatar's letter: the profile name's first character in upper case.
QString AvatarLetter(const std::string& profileName);

// Layout thresholds, by the view's width and the text scale factor.
inline bool NarrowSidebar(int width, double textScale) { return width < 960 || textScale * 14 > 20; }
inline bool CompactRelayChoice(int width, double textScale) { return width < 660 || textScale * 14 > 16; }
inline bool ButtonBesideStatus(int width, double textScale) { return width >= 420 && textScale * 14 <= 22; }

}  // namespace tarvo::app
