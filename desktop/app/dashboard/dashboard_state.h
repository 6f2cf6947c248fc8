#pragma once
// The dashboard's one owner of state: connection mode and exit, the running
// connection, the user's game switches and executables, running games, the
// latency check's results and the scan's progress. The view gets copies of
// its values (build) and calls its operations; everything runs on the UI
// loop and interleaves only at its waits.
//
// The generation number: each connect-or-stop press adds one, and every
// asynchronous operation tied to the connection applies nothing after a wait
// once the number has moved on, and nothing at all once the screen is gone.

#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/app/core/async.h"
#include "desktop/app/dashboard/install_discovery.h"
#include "desktop/app/dashboard/selections.h"
#include "desktop/app/dashboard/steam_restart_plan.h"
#include "desktop/app/data/services/secure_store.h"
#include "desktop/app/domain/vpn_plugin/latency_probe.h"
#include "desktop/app/domain/vpn_plugin/vpn_service_plugin.h"
#include "desktop/app/domain/vpn_plugin/windows_connection_profile.h"

namespace tarvo::app {

inline constexpr const char* kConnectionOptionsKey = "tarvo_windows_connection_v1";
inline constexpr const char* kWindowsLog = "TARVO-WINDOWS";
inline constexpr int kRefreshIntervalMs = 3000;
inline constexpr const char* kStoppedText = "Сервис остановлен";

// What the dashboard needs from the rest of the UI.
struct DashboardServices {
  RunnerChannels channels;
  std::shared_ptr<SecureStore> store;
  // The account backend client's session token now.
  std::function<std::string()> sessionToken;
  // Loads the account data and the device seats again.
  std::function<void()> refreshAccount;
  // The PC's drives as the game library reads them; read anew for each scan
  // and plan (WindowsFiles::FromPrefix in the product).
  std::function<Result<std::shared_ptr<const WindowsFiles>>()> files;
  // DiscoveryEnvironment::FromProcess() in the product.
  DiscoveryEnvironment environment;
  // Redraw: the state changed.
  std::function<void()> changed;
  // A short notice at the bottom of the screen.
  std::function<void(const std::string&)> notice;
};

struct DesktopGameItem {
  std::string title;
  std::vector<std::string> paths;
  bool enabled = true;
  bool running = false;
  bool ruleActive = false;
};

// The view's inputs that the state itself holds.
struct DashboardView {
  std::vector<DesktopGameItem> games;
  bool connected = false;
  bool busy = false;
  bool canToggleConnection = false;
  WindowsConnectionMode connectionMode = WindowsConnectionMode::proxy;
  WindowsRelay relay = WindowsRelay::mow1;
  std::optional<std::string> connectionError;
  std::optional<std::string> libraryError;
  std::string statusMessage;
  std::string scanProgressText;
};

// The profile name shown: the display name trimmed, else the e-mail's part
// before "@", else "Игрок Tarvo".
std::string DashboardProfileName(const std::string& displayName, const std::string& email);

class DashboardState : public std::enable_shared_from_this<DashboardState> {
 public:
  static std::shared_ptr<DashboardState> Create(DashboardServices services);
  ~DashboardState();

  // Lifecycle.
  void initState();
  void dispose();
  void didChangeAppLifecycleState(bool resumed);
  bool mounted() const { return mounted_; }
  DashboardView build() const;

  // Preferences and options.
  void _loadWindowsGameExecutables(Done<bool> done);
  void _checkVpnStatus(Done<bool> done);
  void _setWindowsOptions(std::optional<WindowsConnectionMode> mode, std::optional<WindowsRelay> relay,
                          std::optional<bool> autoRestartGames);

  // Derivations.
  std::vector<std::string> _windowsGameTargets(bool includeAlternates) const;
  static std::string _windowsTargetsSignature(const std::vector<std::string>& names);
  std::vector<std::string> _windowsPathsForGame(const std::string& title) const;
  std::vector<WindowsRunningGameProcess> _windowsProcessesForGame(const std::string& title) const;
  std::vector<std::string> _windowsTitlesForProcess(const WindowsRunningGameProcess& process) const;
  std::vector<std::string> _windowsProcessNamesToInspect() const;
  bool _isWindowsGameRuleActive(const std::string& title) const;

  // Connect and stop.
  void _toggleVpn(Done<bool> done);
  void _stopWindowsMode(WindowsConnectionMode mode, Done<bool> done);
  static std::string _windowsProxyStartFailure(const std::optional<std::string>& code);
  static std::string _windowsTunnelStartFailure(const std::optional<std::string>& code);
  void _restartWindowsProxyGames(std::vector<std::string> targets, int generation, Done<bool> done);

  // Latency check.
  void _measureWindowsNodeLatency(Done<bool> done);
  std::optional<std::string> _windowsLatencyErrorFor(WindowsRelay relay) const;

  // Running games and live targets.
  void _startWindowsGameDiscovery();
  void _stopWindowsGameDiscovery();
  void _refreshWindowsGameSnapshot(Done<bool> done);
  void _acceptWindowsNativeStatus(std::optional<WindowsConnectionMode> mode, int generation, Done<bool> done);
  void _syncWindowsProxyTargets(bool force, Done<bool> done);
  static std::string _windowsProxyTargetFailure(const std::optional<std::string>& code);

  // Switches and executables.
  void _setWindowsGameEnabled(const std::string& title, bool enabled, Done<bool> done);
  void _persistWindowsGamePreferences(std::optional<std::set<std::string>> disabled,
                                      std::optional<GamePaths> paths, Done<Error> done);
  void _addWindowsGameExecutable(Done<bool> done);
  void _removeWindowsGameExecutable(const std::string& path, Done<bool> done);
  void _pickWindowsGameExecutable(const std::string& title, Done<bool> done);
  void _removeWindowsGameExecutablePath(const std::string& title, const std::string& path, Done<bool> done);

  // The game scan.
  void _scanWindowsGameInstallations(bool deep, Done<bool> done);
  void _cancelWindowsGameScan();

  // Fields (read by the view and by tests; changed only by the operations above).
  bool connected = false;
  std::string statusMessage = kStoppedText;
  bool connectionBusy = false;
  bool preferencesLoaded = false;
  std::vector<std::string> customExecutables;
  std::set<std::string> disabledGames;
  GamePaths gamePaths;
  std::vector<WindowsRunningGameProcess> runningProcesses;
  std::optional<std::vector<std::string>> activeTargets;
  std::optional<std::string> targetsSignature;
  std::optional<std::string> targetNotice;
  std::optional<std::string> executableNotice;
  bool editingExecutables = false;
  WindowsConnectionMode mode = WindowsConnectionMode::proxy;
  WindowsRelay relay = WindowsRelay::mow1;
  bool autoRestartGames = false;
  std::optional<WindowsConnectionMode> activeMode;
  bool restartingGames = false;
  std::optional<std::string> restartMessage;
  int generation = 0;
  bool refreshing = false;
  bool measuringLatency = false;
  std::optional<int> relayLatencyMs;
  std::map<WindowsRelay, std::optional<int>> relayLatencies;
  std::map<WindowsRelay, WindowsPacketRaceProbeStatus> relayProbeStatuses;
  std::map<WindowsRelay, WindowsPacketRaceLatencySample> relaySamples;
  std::optional<std::string> latencyError;
  // The scan.
  bool scanning = false;
  bool cancellingScan = false;
  bool deepScan = false;
  int64_t scanDirectoryCount = 0;
  int64_t scanFoundCount = 0;
  std::optional<std::string> scanFolder;
  std::chrono::steady_clock::time_point lastScanProgressAt = std::chrono::steady_clock::now();

  bool refreshTimerRunning() const { return refresh_timer_ && refresh_timer_->isActive(); }
  // The paths of running processes added to a table, at most 8 per game; true
  // when any was. A refresh's learning step.
  bool LearnPaths(GamePaths& table, const std::vector<WindowsRunningGameProcess>& processes) const;
  const VpnServicePlugin& plugin() const { return plugin_; }

 private:
  struct Press;
  struct Facts;
  using Refuse = std::function<void(const char* notice)>;
  // One edit from a picked, cleaned path: refuses it with a notice, or writes
  // it and applies it to the state when the write succeeded.
  using ExecutableEdit =
      std::function<void(const std::string& path, const Refuse& refuse, Done<Error> written)>;
  // The file dialog with editingExecutables held, the path cleaned, the edit
  // run and, after a successful write, the live update.
  void PickExecutable(const char* failure_log, ExecutableEdit edit, Done<bool> done);
  // Asks the runner for each planned restart in turn and words the outcome.
  void RunRestarts(WindowsSteamRestartPlan plan, std::function<bool()> current, std::function<void()> finish,
                   std::function<void(const Error&)> fail);
  explicit DashboardState(DashboardServices services);
  // The running processes and stored paths indexed once for a derivation.
  Facts Index() const;
  std::vector<std::string> PathsForGame(size_t title, const Facts& facts) const;
  std::vector<size_t> ProcessesForGame(size_t title, const Facts& facts) const;
  std::vector<std::string> GameTargets(bool includeAlternates, const Facts& facts) const;
  void Changed();
  void WriteOptions();
  void Connect(std::shared_ptr<Press> press, Done<bool> done);
  void Stop(std::shared_ptr<Press> press, Done<bool> done);
  void FetchProfile(std::shared_ptr<Press> press, bool race, Done<bool> done);
  void Launch(std::shared_ptr<Press> press, Done<bool> done);
  void FailPress(const std::shared_ptr<Press>& press, const Error& error);
  bool Current(const Press& press) const;

  DashboardServices services_;
  VpnServicePlugin plugin_;
  bool mounted_ = true;
  std::unique_ptr<QTimer> refresh_timer_;
  std::deque<std::string> option_writes_;
  bool option_writing_ = false;
};

}  // namespace tarvo::app
