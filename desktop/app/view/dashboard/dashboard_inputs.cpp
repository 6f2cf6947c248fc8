/*
 * Translates between the dashboard state and the view. FillFromState copies the state's values
 * into a set of inputs, and CallbacksFor turns the view's actions into operations on the state.
 * The equality test lets the caller skip an update that changes nothing, and the remaining
 * functions derive the texts, colours and counts from the inputs alone, without keeping anything
 * between calls.
 */
#include "desktop/app/view/dashboard/dashboard_inputs.h"

#include "desktop/app/view/library/game_card.h"

namespace tarvo::app {

// Two game lists match when they have the same length and agree, in order, on title, paths,
// enabled, running and ruleActive. DashboardHome::Sync drops a set that compares equal, so a newly
// shown field has to be added here or its change alone will not reach the view.
bool DashboardInputs::operator==(const DashboardInputs& o) const {
  auto same_games = [](const std::vector<DesktopGameItem>& a, const std::vector<DesktopGameItem>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].title != b[i].title || a[i].paths != b[i].paths || a[i].enabled != b[i].enabled ||
          a[i].running != b[i].running || a[i].ruleActive != b[i].ruleActive)
        return false;
    }
    return true;
  };
  return same_games(games, o.games) && profileName == o.profileName && boundDevices == o.boundDevices &&
         deviceLimit == o.deviceLimit && connected == o.connected && busy == o.busy &&
         canToggleConnection == o.canToggleConnection && connectionMode == o.connectionMode && relay == o.relay &&
         relayLatencyMs == o.relayLatencyMs && relayLatencies == o.relayLatencies &&
         relayProbeStatuses == o.relayProbeStatuses && measuringLatency == o.measuringLatency &&
         latencyError == o.latencyError && autoRestartGames == o.autoRestartGames &&
         restartingGames == o.restartingGames && restartMessage == o.restartMessage &&
         preferencesLoaded == o.preferencesLoaded && scanning == o.scanning && cancellingScan == o.cancellingScan &&
         scanProgressText == o.scanProgressText && scanFolder == o.scanFolder &&
         customExecutables == o.customExecutables && editingExecutables == o.editingExecutables &&
         connectionError == o.connectionError && libraryError == o.libraryError;
}

void FillFromState(const DashboardState& state, DashboardInputs& in) {
  DashboardView v = state.build();
  in.busy = v.busy;
  in.canToggleConnection = v.canToggleConnection;
  in.relay = v.relay;
  in.connectionError = v.connectionError;
  // Replaces only the library part of the inputs, so the profile name and the seats stay as given.
  // v is handed over here, which is why its other fields are read above.
  static_cast<LibraryInputs&>(in) = LibraryInputsOf(state, std::move(v));
  in.relayLatencyMs = state.relayLatencyMs;
  in.relayLatencies = state.relayLatencies;
  in.relayProbeStatuses = state.relayProbeStatuses;
  in.measuringLatency = state.measuringLatency;
  in.latencyError = state.latencyError;
  in.autoRestartGames = state.autoRestartGames;
  in.restartMessage = state.restartMessage;
  in.customExecutables = state.customExecutables;
}

DashboardCallbacks CallbacksFor(const std::shared_ptr<DashboardState>& state) {
  // The view may outlive the state by a queued call; a gone state does nothing.
  std::weak_ptr<DashboardState> weak = state;
  // Wraps an operation so that it locks the state for the length of the call and runs only if the
  // state still exists and reports itself mounted.
  auto with = [weak](auto f) {
    return [weak, f](auto&&... args) {
      if (auto s = weak.lock(); s && s->mounted()) f(*s, args...);
    };
  };
  DashboardCallbacks c;
  static_cast<LibraryCallbacks&>(c) = LibraryCallbacksOf(state);
  c.onToggleConnection = with([](DashboardState& s) { s._toggleVpn([](bool) {}); });
  c.onModeChanged = with([](DashboardState& s, WindowsConnectionMode m) { s._setWindowsOptions(m, {}, {}); });
  c.onRelayChanged = with([](DashboardState& s, WindowsRelay r) { s._setWindowsOptions({}, r, {}); });
  c.onAutoRestartGamesChanged = with([](DashboardState& s, bool on) { s._setWindowsOptions({}, {}, on); });
  c.onMeasureLatency = with([](DashboardState& s) { s._measureWindowsNodeLatency([](bool) {}); });
  c.onAddExecutable = with([](DashboardState& s) { s._addWindowsGameExecutable([](bool) {}); });
  c.onRemoveExecutable =
      with([](DashboardState& s, const std::string& path) { s._removeWindowsGameExecutable(path, [](bool) {}); });
  return c;
}

int FoundCount(const DashboardInputs& in) {
  int n = 0;
  for (const auto& g : in.games) n += library::Found(g) ? 1 : 0;
  return n;
}

int RunningCount(const DashboardInputs& in) {
  int n = 0;
  for (const auto& g : in.games) n += g.running ? 1 : 0;
  return n;
}

// The order decides: a restart outranks busy, and busy outranks the settled states. Busy while
// disconnected reads as connecting, busy while connected as stopping. During a restart the spinner
// follows busy, so connected and not busy gives green with no spinner.
ConnectionStatus StatusFor(const DashboardInputs& in) {
  using namespace state_colour;
  if (in.restartingGames)
    return {QStringLiteral("Перезапускаем игры…"), in.connected && !in.busy ? kGreen : kGrey, in.busy};
  if (in.busy && !in.connected) return {QStringLiteral("Подключаем…"), kGrey, true};
  if (in.busy) return {QStringLiteral("Останавливаем…"), kGrey, true};
  if (!in.connected) return {QStringLiteral("Отключено"), kGrey, false};
  return {QStringLiteral("Защита активна"), kGreen, false};
}

QString RelayLabel(WindowsRelay relay) { return QString::fromStdString(Info(relay).label); }

// A measured number wins over a probe status: an entry of 42 gives "42 мс" whatever the status
// says. The status is consulted only when the region has an entry without a number; with no entry
// at all the label is a dash.
QString RelayLatencyLabel(const DashboardInputs& in, WindowsRelay relay) {
  auto entry = in.relayLatencies.find(relay);
  if (entry == in.relayLatencies.end()) return QStringLiteral("—");
  if (entry->second) return QString::number(*entry->second) + QStringLiteral(" мс");
  auto status = in.relayProbeStatuses.find(relay);
  if (status == in.relayProbeStatuses.end()) return QStringLiteral("—");
  switch (status->second) {
    case WindowsPacketRaceProbeStatus::profileUnavailable:
      return QStringLiteral("не готов");
    case WindowsPacketRaceProbeStatus::noReply:
      return QStringLiteral("нет ответа");
    case WindowsPacketRaceProbeStatus::failed:
      return QStringLiteral("ошибка");
    default:
      return QStringLiteral("—");
  }
}

// Green means that a number was measured, however high it is. Red is kept for an unavailable
// profile; no reply and a failed probe stay grey.
QRgb RelayLatencyColor(const DashboardInputs& in, WindowsRelay relay) {
  auto entry = in.relayLatencies.find(relay);
  if (entry != in.relayLatencies.end() && entry->second) return state_colour::kGreen;
  auto status = in.relayProbeStatuses.find(relay);
  if (status != in.relayProbeStatuses.end() && status->second == WindowsPacketRaceProbeStatus::profileUnavailable)
    return state_colour::kRed;
  return state_colour::kGrey;
}

// A limit below 1 covers the account without a subscription, for which Sync passes 0. The bound
// count is not clamped, so 6 of 5 shows as "6/5".
QString DevicesBadge(int64_t bound, int64_t limit) {
  if (limit < 1) return QStringLiteral("—");
  return QString::number(bound) + QLatin1Char('/') + QString::number(limit);
}

QString AvatarLetter(const std::string& profileName) {
  QString name = QString::fromStdString(profileName);
  // The product's name stands in for a missing profile name.
  if (name.isEmpty()) return QStringLiteral("T");
  // One character as the user sees it: a surrogate pair stays whole.
  int len = name.at(0).isHighSurrogate() && name.size() > 1 ? 2 : 1;
  // "олег" gives "О"; a name that starts with a surrogate pair keeps both halves.
  return name.left(len).toUpper();
}

}  // namespace tarvo::app
