/*
 * Keeps the state behind the dashboard and turns it into the view the screen draws. Stored choices
 * are loaded first; a snapshot of running processes then yields learned paths, running marks and
 * the target names handed to the proxy or tunnel. Connecting passes through identity, device
 * claim, profile and launch, one callback after another. Callbacks hold the object by shared
 * pointer and check mounted_ and, where a press matters, generation, so a late answer does not
 * overwrite newer state. The busy flags keep connecting, latency checks, snapshots and scans from
 * overlapping where they would clash.
 */
#include "desktop/app/dashboard/dashboard_state.h"

#include <cxxabi.h>

#include <QString>
#include <algorithm>
#include <cstdlib>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "desktop/app/core/log.h"
#include "desktop/app/dashboard/catalogue.h"
#include "desktop/app/data/services/tarvo_secure_config.h"
#include "engine/common/json.h"

namespace tarvo::app {
namespace {

using corvane::JsonValue;
using Sel = WindowsGameExecutableSelection;
using Proxy = WindowsGameProxySelection;

constexpr const char* kEllipsis = "…";
constexpr const char* kStepCheck = "Проверяем устройство";
constexpr const char* kStepClaim = "Закрепляем устройство";
constexpr const char* kStepDownload = "Загружаем профиль";
constexpr const char* kStepTunnel = "Запускаем туннель Windows";
constexpr const char* kStepProxy = "Запускаем прокси";
constexpr const char* kStopAskText =
    "Остановите Tarvo перед проверкой, чтобы не прерывать активное подключение.";
constexpr const char* kSnapshotNotice = "Не удалось прочитать снимок запущенных процессов Windows.";

// Searching backwards from position 0 can match at index 0 alone, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The failure's class name as the status line shows it.
std::string TypeName(const Error& e) {
  // An error without a node has no object whose type could be asked, so it gets the plain word.
  if (!e.node()) return "Error";
  const char* mangled = typeid(*e.node()).name();
  int status = 0;
  // The demangler returns a malloc'd buffer that the caller must free, or null on failure. The
  // text is copied into name before the free, and freeing null does nothing.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  // Cuts the namespaces off, so a::b::Name is shown as Name.
  size_t cut = name.rfind("::");
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

// These words are written to the stored options, and the loader compares against "tunnel", so both
// places must change together.
const char* ModeName(WindowsConnectionMode m) {
  return m == WindowsConnectionMode::tunnel ? "tunnel" : "proxy";
}

std::string StepText(const char* step) { return std::string(step) + kEllipsis; }

// The name at the end of a path, trimmed, when it names an executable.
std::optional<std::string> ExecutableName(std::string_view path_or_name) {
  std::string_view last = LastPathPiece(path_or_name);
  // Plain ASCII names are trimmed and checked in place, without building a QString. One byte of
  // 0x80 or above sends the name down the Unicode way below.
  if (std::all_of(last.begin(), last.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    size_t b = 0, e = last.size();
    // The range from '\t' to '\r' covers codes 9 to 13: tab, line feed, vertical tab, form feed
    // and carriage return.
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (b < e && space(last[b])) ++b;
    while (e > b && space(last[e - 1])) --e;
    std::string_view piece = last.substr(b, e - b);
    // The length must be tested first: size() is unsigned, and for a three-letter piece size() - 4
    // would wrap around to a huge offset.
    if (piece.size() < 4 || !EqualFold(piece.substr(piece.size() - 4), ".exe")) return std::nullopt;
    return std::string(piece);
  }
  // QString trims Unicode spaces too, such as a no-break space, which a test on single bytes would
  // not recognise.
  QString piece = QString::fromStdString(std::string(LastPathPiece(path_or_name))).trimmed();
  if (!piece.toLower().endsWith(QLatin1String(".exe"))) return std::nullopt;
  return piece.toStdString();
}

// Lower-cased catalogue names per title, in catalogue order.
const std::vector<std::vector<std::string>>& LowerCatalogueNames() {
  // Built once, on the first call, since the catalogue does not change while running. Rows are
  // fetched by title index, so windowsPcGames() and windowsPcGameTitles() must keep the same
  // order.
  static const auto names = [] {
    std::vector<std::vector<std::string>> out;
    for (const auto& g : windowsPcGames()) {
      auto& row = out.emplace_back();
      for (const char* n : g.executables) row.push_back(LowerText(n));
    }
    return out;
  }();
  return names;
}

}  // namespace

// Tries the trimmed display name, then the part of the email before '@', then a fixed name, so the
// result is not empty.
std::string DashboardProfileName(const std::string& displayName, const std::string& email) {
  QString name = QString::fromStdString(displayName).trimmed();
  if (!name.isEmpty()) return name.toStdString();
  if (!email.empty()) {
    // Without an '@' find gives npos and the whole text is kept. A text that starts with '@'
    // leaves nothing, and the fixed name is used.
    std::string local = email.substr(0, email.find('@'));
    if (!local.empty()) return local;
  }
  return "Игрок Tarvo";
}

// What one press of the connect button carries through its chain of callbacks. Mode and relay are
// copied when the press begins, so every stage works with the same choice.
struct DashboardState::Press {
  // Compared with the state's own counter by Current(); a difference means a later press has taken
  // over.
  int generation = 0;
  WindowsConnectionMode mode = WindowsConnectionMode::proxy;
  WindowsRelay relay = WindowsRelay::mow1;
  bool tunnel = false;
  // Holds for the proxy alone: the tunnel leaves it false even when the option is on.
  bool wantRestart = false;
  // The stage being worked on, without the ellipsis. FailPress quotes it, so it has to be moved on
  // before the stage's call is made.
  std::string step = kStepCheck;
  // Fixed at the start of Connect. The same list is launched and then kept as activeTargets.
  std::vector<std::string> targets;
  // The session as it was when the device was claimed; FetchProfile compares it with the current
  // one before launching.
  std::string token;
  DeviceIdentity identity;
  TarvoDeviceClaim claim;
  std::string profile;
  WindowsConnectionProfile prepared;
};

// Look-up tables made in one pass over the snapshot, so asking about a hundred titles does not
// walk the process list a hundred times. The stored pointers come from gamePaths, so a Facts is
// for immediate use and must not be kept across a change to that table.
struct DashboardState::Facts {
  // Per process of the snapshot: its cleaned path, if any.
  std::vector<std::optional<std::string>> paths;
  // Lower-cased image names and cleaned paths to the processes, in snapshot order.
  std::unordered_map<std::string, std::vector<size_t>> byName;
  std::unordered_map<std::string, std::vector<size_t>> byPath;
  // Per title: its stored paths, or nullptr.
  std::vector<const std::vector<std::string>*> stored;
};

// The methods call shared_from_this(), which needs an owning shared_ptr to exist already; creating
// the object here guarantees one.
std::shared_ptr<DashboardState> DashboardState::Create(DashboardServices services) {
  return std::shared_ptr<DashboardState>(new DashboardState(std::move(services)));
}

// The plugin is built from the member services_, as the parameter has been moved from by then.
// This needs services_ to be declared before plugin_ in the class.
DashboardState::DashboardState(DashboardServices services)
    : services_(std::move(services)), plugin_(services_.channels) {}

DashboardState::~DashboardState() = default;

// After dispose() this falls silent, so late callbacks may call it without reaching a screen that
// is gone.
void DashboardState::Changed() {
  if (mounted_ && services_.changed) services_.changed();
}

// --- lifecycle ---

void DashboardState::initState() {
  // Both calls run side by side and may finish in either order. The snapshot inside the status
  // check is refused until the preferences are in, and the loader therefore takes its own at the
  // end.
  _loadWindowsGameExecutables([](bool) {});
  _checkVpnStatus([](bool) {});
}

void DashboardState::dispose() {
  _stopWindowsGameDiscovery();
  // Callbacks still under way keep the object alive through their shared pointers; this flag is
  // what tells them to leave its state alone.
  mounted_ = false;
}

// Coming back to the foreground asks for the native status again, since the connection may have
// ended while the window was away. The timer is started here too, and that call does nothing if it
// already runs.
void DashboardState::didChangeAppLifecycleState(bool resumed) {
  if (!resumed || !mounted_) return;
  if (services_.refreshAccount) services_.refreshAccount();
  _checkVpnStatus([](bool) {});
  _startWindowsGameDiscovery();
}

DashboardView DashboardState::build() const {
  DashboardView v;
  // One set of tables serves the paths and running marks of all titles in this pass.
  const Facts facts = Index();
  const auto& titles = windowsPcGameTitles();
  for (size_t t = 0; t < titles.size(); ++t) {
    DesktopGameItem item;
    item.title = titles[t];
    item.paths = PathsForGame(t, facts);
    // Switches are stored as a list of disabled ids, so a title without an entry counts as
    // enabled.
    item.enabled = !disabledGames.count(windowsPcGameIds()[t]);
    item.running = !ProcessesForGame(t, facts).empty();
    item.ruleActive = _isWindowsGameRuleActive(titles[t]);
    v.games.push_back(std::move(item));
  }
  v.connected = connected;
  v.busy = connectionBusy || measuringLatency;
  // A live connection can be stopped even before the preferences have loaded; starting one has to
  // wait for them, as the targets depend on them.
  v.canToggleConnection = (connectionBusy || measuringLatency) ? false : connected ? true : preferencesLoaded;
  // What really runs takes precedence over what is chosen for the next start.
  v.connectionMode = activeMode ? *activeMode : mode;
  v.relay = relay;
  v.statusMessage = statusMessage;
  // The wording carries meaning here: a status that opens with these words is also put out as the
  // connection error. Rewording a failure text can thus change where it appears, and
  // _setWindowsOptions relies on the same opening.
  if (StartsWith(statusMessage, "Не удалось")) v.connectionError = statusMessage;
  // A notice about live targets outranks one about the saved list, as there is one place to show
  // both.
  v.libraryError = targetNotice ? targetNotice : executableNotice;
  v.scanProgressText = std::string(deepScan ? "Глубокий поиск" : "Быстрый поиск") + ": папок " +
                       std::to_string(scanDirectoryCount) + ", найдено EXE " + std::to_string(scanFoundCount);
  return v;
}

// --- preferences and options ---

void DashboardState::_loadWindowsGameExecutables(Done<bool> done) {
  auto self = shared_from_this();
  // Filled one after another in the order of keys below, so index 0 is the custom list, 1 the
  // disabled ids, 2 the paths per game and 3 the options.
  auto values = std::make_shared<std::vector<std::optional<std::string>>>();
  auto fail = [self, done](const Error& e) {
    Log(kGamesLog, kLevelWarning, "Could not load selected Windows game executables: " + e.Text());
    if (self->mounted_) {
      self->executableNotice = "Не удалось загрузить сохранённый список .exe.";
      // A failed read still counts as loaded. Otherwise connecting, scanning and editing, which
      // all test this flag, would stay blocked for the whole session.
      self->preferencesLoaded = true;
      self->Changed();
    }
    done(true);
  };
  auto finish = [self, values, done] {
    const auto& v = *values;
    std::optional<JsonValue> options;
    if (v[3]) {
      // With exceptions switched off, broken text comes back as a discarded value. That, and valid
      // JSON that is not an object, is replaced by an empty object below, and each option falls
      // back on its own.
      JsonValue parsed = JsonValue::parse(*v[3], nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object()) options = std::move(parsed);
    }
    if (!options) options = JsonValue::object();
    auto custom = Sel::decode(v[0]);
    auto disabled = Proxy::decodeDisabledGames(v[1]);
    auto paths = Proxy::decodeGamePaths(v[2]);
    if (!self->mounted_) return done(false);
    self->customExecutables = std::move(custom);
    self->disabledGames = std::move(disabled);
    self->gamePaths = std::move(paths);
    // The native status may have arrived before these reads and set the mode from what is running;
    // the stored choice must not overwrite it.
    if (!self->activeMode) {
      auto m = options->find("mode");
      // Only the exact text "tunnel" selects the tunnel. A missing key, another type or another
      // word means the proxy.
      bool tunnel = m != options->end() && m->is_string() && m->get<std::string>() == "tunnel";
      self->mode = tunnel ? WindowsConnectionMode::tunnel : WindowsConnectionMode::proxy;
    }
    auto r = options->find("relay");
    self->relay = fromName(r != options->end() && r->is_string() ? r->get<std::string>() : std::string());
    auto a = options->find("auto_restart_games");
    self->autoRestartGames = a != options->end() && a->is_boolean() && a->get<bool>();
    // Has to be set before the snapshot below, which is refused while the flag is false.
    self->preferencesLoaded = true;
    self->Changed();
    self->_refreshWindowsGameSnapshot([self, done](bool) {
      // If the status answer came first, its own attempt to start discovery was turned down for
      // want of preferences, so it is made again here.
      if (self->connected) self->_startWindowsGameDiscovery();
      done(true);
    });
  };
  const std::vector<std::string> keys = {kGameExecutablesKey, kGameDisabledKey, kGamePathsKey,
                                         kConnectionOptionsKey};
  // The reading loop as a function that calls itself from each answer. It sits behind a shared
  // pointer because the answers need it after this method has returned.
  auto next = std::make_shared<std::function<void()>>();
  *next = [self, keys, values, fail, finish, next] {
    // The count of values doubles as the cursor: with two values in, keys[2] is read next, and
    // with four in the loop ends.
    if (values->size() == keys.size()) {
      *next = nullptr;  // breaks the cycle of the function holding itself
      return finish();
    }
    self->services_.store->read(keys[values->size()],
                                [values, fail, next](Result<std::optional<std::string>> r) {
                                  if (!r.ok()) {
                                    // The copy keeps what the function captured alive until this
                                    // callback returns, while clearing the shared one ends the
                                    // self-reference.
                                    auto keep = *next;
                                    *next = nullptr;
                                    return fail(r.error());
                                  }
                                  values->push_back(std::move(*r));
                                  // A copy is called because the last round clears the shared
                                  // function while it is running; calling that one directly would
                                  // destroy the code's own captures under it.
                                  auto keep = *next;
                                  keep();
                                });
  };
  (*next)();
}

void DashboardState::_checkVpnStatus(Done<bool> done) {
  auto self = shared_from_this();
  // Taken before the question, so an answer that arrives after another press is recognised as
  // outdated.
  int gen = generation;
  plugin_.getWindowsConnectionMode([self, gen, done](Result<std::optional<WindowsConnectionMode>> r) {
    // A failed question is handled like the answer that no mode is running.
    std::optional<WindowsConnectionMode> m = r.ok() ? *r : std::nullopt;
    self->_acceptWindowsNativeStatus(m, gen, [self, m, done](bool) {
      if (m) self->_startWindowsGameDiscovery();
      // The snapshot's own outcome is dropped: done reports that the check has run through, not
      // that it found something.
      self->_refreshWindowsGameSnapshot([done](bool) { done(true); });
    });
  });
}

void DashboardState::_setWindowsOptions(std::optional<WindowsConnectionMode> newMode,
                                        std::optional<WindowsRelay> newRelay,
                                        std::optional<bool> autoRestart) {
  if (connectionBusy || measuringLatency || !preferencesLoaded) return;
  // During a connection a call that brings no restart choice is refused outright. One that does
  // gets through, but loses its mode and relay just below.
  if (activeMode && !autoRestart) return;
  if (activeMode) {
    // While connected only the restart choice may change.
    newMode.reset();
    newRelay.reset();
  }
  if (newMode) mode = *newMode;
  if (newRelay && *newRelay != relay) {
    auto it = relayLatencies.find(*newRelay);
    // The figure shown belongs to the chosen relay, so it is swapped for the new relay's last
    // measurement, or cleared if there is none. The error text follows in the same way.
    relayLatencyMs = it == relayLatencies.end() ? std::nullopt : it->second;
    latencyError = _windowsLatencyErrorFor(*newRelay);
    relay = *newRelay;
  }
  if (autoRestart) autoRestartGames = *autoRestart;
  // A failure of the last start no longer fits once the options change, so the plain stopped text
  // returns. A live connection keeps its status.
  if (!activeMode && StartsWith(statusMessage, "Не удалось")) statusMessage = kStoppedText;
  Changed();
  // All three options go into a single record, so each write replaces the whole of it and must
  // carry the unchanged ones as well.
  JsonValue record = {
      {"mode", ModeName(mode)}, {"relay", Info(relay).name}, {"auto_restart_games", autoRestartGames}};
  option_writes_.push_back(record.dump());
  WriteOptions();
}

void DashboardState::WriteOptions() {
  // One write at a time, in the order of the changes: two overlapping writes could finish the
  // wrong way round and leave the older choice stored.
  if (option_writing_ || option_writes_.empty()) return;
  option_writing_ = true;
  std::string text = std::move(option_writes_.front());
  option_writes_.pop_front();
  auto self = shared_from_this();
  services_.store->write(kConnectionOptionsKey, text, [self](Error e) {
    if (e) Log(kWindowsLog, kLevelWarning, "Could not save Windows connection options.");
    // Cleared before the next call, which would otherwise return at its first line. A failed write
    // is logged and the queue moves on, as a later record holds the full set of options anyway.
    self->option_writing_ = false;
    self->WriteOptions();
  });
}

// --- derivations ---

DashboardState::Facts DashboardState::Index() const {
  // Names and paths are lower-cased as keys because Windows file names are compared without regard
  // to case.
  Facts f;
  f.paths.reserve(runningProcesses.size());
  for (size_t i = 0; i < runningProcesses.size(); ++i) {
    const auto& p = runningProcesses[i];
    f.byName[LowerText(p.imageName)].push_back(i);
    // Pushed for every process, even when there is no usable path, so that paths[i] always belongs
    // to runningProcesses[i].
    f.paths.push_back(Sel::normalizePath(p.path));
    if (f.paths.back()) f.byPath[LowerText(*f.paths.back())].push_back(i);
  }
  // One entry per catalogue title, null included, so the title index can be used directly.
  for (const auto& id : windowsPcGameIds()) f.stored.push_back(FindGamePaths(gamePaths, id));
  return f;
}

// A process belongs to a title if its image name is in the catalogue row or its path is among the
// title's stored ones. Returned are indexes into runningProcesses.
std::vector<size_t> DashboardState::ProcessesForGame(size_t title, const Facts& f) const {
  std::vector<size_t> out;
  auto take = [&](const std::unordered_map<std::string, std::vector<size_t>>& index, const std::string& key) {
    auto it = index.find(key);
    if (it != index.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  };
  for (const auto& n : LowerCatalogueNames()[title]) take(f.byName, n);
  if (f.stored[title]) {
    for (const auto& p : *f.stored[title]) take(f.byPath, LowerText(p));
  }
  // A process can be found by name and by path. Sorting puts such pairs side by side, as unique
  // needs, and restores snapshot order: 3 from the names and 1, 3 from the paths become 1, 3.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Joins the stored paths with those of the title's running processes, stored ones first, so a game
// started from a new folder shows its path even before that is saved.
std::vector<std::string> DashboardState::PathsForGame(size_t title, const Facts& f) const {
  std::vector<std::string> all;
  if (f.stored[title]) all = *f.stored[title];
  for (size_t i : ProcessesForGame(title, f)) {
    if (f.paths[i]) all.push_back(*f.paths[i]);
  }
  return Sel::normalizeAll(all);
}

// Collects file names, not full paths, from the custom list, the catalogue and the known paths of
// enabled games. Names that differ only in case count as one, and the first spelling met is kept.
std::vector<std::string> DashboardState::GameTargets(bool includeAlternates, const Facts& f) const {
  std::unordered_set<std::string> keys;
  std::vector<std::string> kept;
  auto add = [&](std::string_view text) {
    auto name = ExecutableName(text);
    // insert() reports false for a key already present, so the test and the registration are one
    // step. Texts that do not end in .exe are dropped before that.
    if (name && keys.insert(LowerText(*name)).second) kept.push_back(std::move(*name));
  };
  for (const auto& p : customExecutables) add(p);
  const auto& games = windowsPcGames();
  for (size_t t = 0; t < games.size(); ++t) {
    // Skipping a title does not ban its names. With Team Fortress 2 off and Counter-Strike: Source
    // on, hl2.exe still gets in through the second one.
    if (disabledGames.count(windowsPcGameIds()[t])) continue;
    for (const char* n : games[t].executables) add(n);
    // Connect asks for the alternates when starting the tunnel; live proxy updates go without
    // them.
    if (includeAlternates) {
      for (const char* n : windowsPcGameAlternateExecutables(games[t].title)) add(n);
    }
    for (const auto& p : PathsForGame(t, f)) add(p);
  }
  // A fixed order makes the list independent of which source supplied a name first.
  SortByCodeUnits(kept);
  return kept;
}

std::vector<std::string> DashboardState::_windowsGameTargets(bool includeAlternates) const {
  return GameTargets(includeAlternates, Index());
}

// Reduces a target list to one text for comparing. Order and case drop out: {"B.exe", "a.exe"} and
// {"A.exe", "b.exe"} both give "a.exe", a line break, "b.exe".
std::string DashboardState::_windowsTargetsSignature(const std::vector<std::string>& names) {
  std::vector<std::string> lower;
  lower.reserve(names.size());
  for (const auto& n : names) lower.push_back(LowerText(n));
  // Sorting has to follow the lower-casing, since capitals come before small letters: "B" sorts
  // ahead of "a", but "b" after it.
  SortByCodeUnits(lower);
  std::string out;
  for (size_t i = 0; i < lower.size(); ++i) {
    // A line break cannot occur in a Windows file name, so two different lists cannot run together
    // into the same text.
    if (i > 0) out += '\n';
    out += lower[i];
  }
  return out;
}

std::vector<std::string> DashboardState::_windowsPathsForGame(const std::string& title) const {
  // A title the catalogue does not know has a negative index and gets an empty list; casting it to
  // size_t would read far outside the tables.
  int t = windowsPcGameIndex(title);
  return t < 0 ? std::vector<std::string>() : PathsForGame(static_cast<size_t>(t), Index());
}

std::vector<WindowsRunningGameProcess> DashboardState::_windowsProcessesForGame(
    const std::string& title) const {
  std::vector<WindowsRunningGameProcess> out;
  int t = windowsPcGameIndex(title);
  if (t < 0) return out;
  for (size_t i : ProcessesForGame(static_cast<size_t>(t), Index())) out.push_back(runningProcesses[i]);
  return out;
}

// Finds titles first by image name, then by stored path, so an executable the user assigned by
// hand is recognised although the catalogue does not list its name.
std::vector<std::string> DashboardState::_windowsTitlesForProcess(
    const WindowsRunningGameProcess& process) const {
  std::vector<std::string> out = windowsPcGameTitlesForProcessName(process.imageName);
  if (gamePaths.empty()) return out;
  if (auto path = Sel::normalizePath(process.path)) {
    std::string lower = LowerText(*path);
    const auto& titles = windowsPcGameTitles();
    for (size_t t = 0; t < titles.size(); ++t) {
      const auto* stored = FindGamePaths(gamePaths, windowsPcGameIds()[t]);
      if (!stored) continue;
      bool holds = std::any_of(stored->begin(), stored->end(),
                               [&](const std::string& p) { return LowerText(p) == lower; });
      // A title already found by name is not added again when its stored path matches as well.
      if (holds && std::find(out.begin(), out.end(), titles[t]) == out.end()) out.push_back(titles[t]);
    }
  }
  return out;
}

// Lists the file names to ask the system about: catalogue names first, then those of the custom
// list and the stored paths. Without the latter two, a hand-picked game would not turn up in the
// snapshot.
std::vector<std::string> DashboardState::_windowsProcessNamesToInspect() const {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string name) {
    // Names are compared as spelled, so Cod.exe from a stored path is asked for beside the
    // catalogue's cod.exe. An empty last piece is left out.
    if (!name.empty() && seen.insert(name).second) out.push_back(std::move(name));
  };
  for (const auto& n : windowsPcGameProcessCandidates()) add(n);
  for (const auto& p : customExecutables) add(std::string(LastPathPiece(p)));
  for (const auto& [id, paths] : gamePaths) {
    for (const auto& p : paths) add(std::string(LastPathPiece(p)));
  }
  return out;
}

// Answers whether the targets in force cover a title, judged by activeTargets and not by the
// switches.
bool DashboardState::_isWindowsGameRuleActive(const std::string& title) const {
  if (!activeTargets || activeTargets->empty()) return false;
  auto paths = _windowsPathsForGame(title);
  // Two sets, because a target may be a full path or a bare file name.
  std::unordered_set<std::string> lower_paths, names;
  for (const auto& p : paths) {
    lower_paths.insert(LowerText(p));
    names.insert(LowerText(LastPathPiece(p)));
  }
  for (const char* n : windowsPcGameExecutables(title)) names.insert(LowerText(n));
  for (const auto& target : *activeTargets) {
    std::string lower = LowerText(target);
    // For a bare name LastPathPiece returns the name itself, so one test serves both forms. A name
    // match is enough: with hl2.exe active, both titles that use it are marked.
    if (lower_paths.count(lower) || names.count(LowerText(LastPathPiece(lower)))) return true;
  }
  return false;
}

// --- connect and stop ---

bool DashboardState::Current(const Press& press) const { return mounted_ && generation == press.generation; }

// Starts or stops, depending on activeMode. The press object and the final callback are prepared
// once, and both ways report through that same callback.
void DashboardState::_toggleVpn(Done<bool> done) {
  if (connectionBusy || measuringLatency || (!activeMode && !preferencesLoaded)) return done(false);
  auto press = std::make_shared<Press>();
  // Raising the counter makes outdated every answer still on its way that carries an earlier
  // number.
  press->generation = ++generation;
  press->mode = mode;
  press->relay = relay;
  press->tunnel = mode == WindowsConnectionMode::tunnel;
  press->wantRestart = autoRestartGames && !press->tunnel;
  // From here until the final callback, further presses, option changes, latency checks and
  // snapshots are turned away.
  connectionBusy = true;
  statusMessage = StepText(kStepCheck);
  restartMessage.reset();
  Changed();
  auto self = shared_from_this();
  auto end = [self, done](bool) {
    if (self->mounted_) {
      // Must be cleared before the snapshot is asked for, since _refreshWindowsGameSnapshot
      // refuses while it is set.
      self->connectionBusy = false;
      self->Changed();
      if (self->activeMode) {
        self->_startWindowsGameDiscovery();
        self->_refreshWindowsGameSnapshot([done](bool) { done(true); });
        return;
      }
    }
    done(true);
  };
  if (activeMode) {
    // Stopping has to address what is running, so the live mode replaces the chosen one.
    press->mode = *activeMode;
    Stop(press, end);
  } else {
    Connect(press, end);
  }
}

// Words a failure by its kind. A press that is no longer current stays silent, as the status line
// belongs to a newer one by then.
void DashboardState::FailPress(const std::shared_ptr<Press>& press, const Error& error) {
  if (!Current(*press)) return;
  if (const auto* config = error.As<TarvoConfigException>()) {
    // An error that came without an HTTP status is shown as HTTP 0, followed by its code.
    statusMessage = "Не удалось получить профиль: " + config->message + " (" + press->step + ") [HTTP " +
                    std::to_string(config->statusCode.value_or(0)) + "; " + config->code + "]";
  } else if (const auto* format = error.As<FormatError>()) {
    statusMessage = "Не удалось подготовить профиль: " + format->text;
  } else {
    // Any other error shows the stage and the type of the failure, not its raw text.
    statusMessage = "Не удалось: " + press->step + " (" + TypeName(error) + ")";
  }
  Changed();
}

// For the tunnel two checks come first: there must be targets, and no other VPN may be active. The
// proxy skips both. Then identity, device claim and profile follow in turn, and each failure ends
// the chain with done(false).
void DashboardState::Connect(std::shared_ptr<Press> press, Done<bool> done) {
  auto self = shared_from_this();
  press->targets = _windowsGameTargets(press->tunnel);
  auto afterPreflight = [self, press, done] {
    // Read once for the claim and the profile request, so both are made for the same sign-in.
    press->token = self->services_.sessionToken ? self->services_.sessionToken() : std::string();
    VpnServicePlugin::getDeviceIdentity(*self->services_.store, [self, press,
                                                                 done](Result<DeviceIdentity> id) {
      if (!id.ok()) {
        self->FailPress(press, id.error());
        return done(false);
      }
      // The screen may have closed or another press begun during the wait, so this is tested
      // before anything is written.
      if (!self->Current(*press)) return done(false);
      press->identity = *id;
      // Moved on before the call, so that a failure of the claim names the claim as its stage.
      press->step = kStepClaim;
      self->statusMessage = StepText(kStepClaim);
      self->Changed();
      TarvoSecureConfig::claimDeviceSlot(press->identity.deviceId, press->identity.deviceLabel, press->token,
                                         [self, press, done](Result<TarvoDeviceClaim> claim) {
                                           if (!claim.ok()) {
                                             self->FailPress(press, claim.error());
                                             return done(false);
                                           }
                                           if (!self->Current(*press)) return done(false);
                                           press->claim = *claim;
                                           press->step = kStepDownload;
                                           self->statusMessage = StepText(kStepDownload);
                                           self->Changed();
                                           // The first request asks for the packet race;
                                           // FetchProfile decides by itself whether to go on
                                           // without it.
                                           self->FetchProfile(press, true, done);
                                         });
    });
  };
  if (!press->tunnel) return afterPreflight();
  // An empty list stops a tunnel here, before any network call, whereas a proxy may start with no
  // targets and receive them later through the live update.
  if (press->targets.empty()) {
    statusMessage = _windowsTunnelStartFailure("TUN_TARGETS_REQUIRED");
    Changed();
    return done(false);
  }
  plugin_.hasOtherVpnActive([self, press, done, afterPreflight](Result<std::optional<bool>> r) {
    if (!r.ok()) {
      self->FailPress(press, r.error());
      return done(false);
    }
    if (!self->Current(*press)) return done(false);
    // Only a definite "no" lets the start go on. An unknown state is refused like a foreign VPN,
    // but with its own text; the value is read only after has_value() has been checked.
    if (!r->has_value() || **r) {
      self->statusMessage =
          _windowsTunnelStartFailure(r->has_value() ? "OTHER_VPN_ACTIVE" : "TUN_NETWORK_STATUS_UNKNOWN");
      self->Changed();
      return done(false);
    }
    afterPreflight();
  });
}

// Requests the profile, prepares it for the mode and relay of the press and passes it to Launch.
void DashboardState::FetchProfile(std::shared_ptr<Press> press, bool race, Done<bool> done) {
  auto self = shared_from_this();
  ConfigRequest req;
  req.deviceId = press->identity.deviceId;
  req.deviceToken = press->claim.deviceToken;
  req.slotNumber = press->claim.slotNumber;
  req.mode = "kvzr";
  req.authToken = press->token;
  req.requestPacketRace = race;
  req.windowsEgress = Info(press->relay).egress;
  TarvoSecureConfig::fetchConfig(req, [self, press, race, done](Result<std::string> profile) {
    if (!profile.ok()) {
      const auto* config = profile.error().As<TarvoConfigException>();
      // If the error code allows it, the request is repeated without the packet race. The repeat
      // carries race = false and fails this test, so there is at most one second attempt.
      if (race && config && canFallbackFromWindowsPacketRaceError(config->code)) {
        if (!self->Current(*press)) return done(false);
        return self->FetchProfile(press, false, done);
      }
      self->FailPress(press, profile.error());
      return done(false);
    }
    if (!self->Current(*press)) return done(false);
    auto prepared = prepare(*profile, press->mode, press->relay);
    if (!prepared.ok()) {
      self->FailPress(press, prepared.error());
      return done(false);
    }
    press->prepared = std::move(*prepared);
    // The account may have changed while the profile was on its way. Comparing the sessions keeps
    // a profile obtained for one sign-in from being started under another.
    std::string token_now = self->services_.sessionToken ? self->services_.sessionToken() : std::string();
    if (token_now != press->token) {
      self->statusMessage = "Не удалось запустить: вход в аккаунт изменился. Проверьте вход и повторите.";
      self->Changed();
      return done(false);
    }
    self->Launch(press, done);
  });
}

// Starts the helper and sorts out three results: an error, a refusal and a success. A refusal is
// followed by a question for its reason code.
void DashboardState::Launch(std::shared_ptr<Press> press, Done<bool> done) {
  auto self = shared_from_this();
  press->step = press->tunnel ? kStepTunnel : kStepProxy;
  statusMessage = StepText(press->tunnel ? kStepTunnel : kStepProxy);
  Changed();
  auto started = [self, press, done](Result<bool> ok) {
    if (!ok.ok()) {
      self->FailPress(press, ok.error());
      return done(false);
    }
    if (!self->Current(*press)) {
      // Started for a press that is no longer current: undo it, silently.
      if (*ok) return self->_stopWindowsMode(press->mode, [done](bool) { done(false); });
      return done(false);
    }
    if (*ok) {
      // connected and activeMode are set together, here as in the other places, since the snapshot
      // and the timer look at the first and the target update at the second.
      self->connected = true;
      self->activeMode = press->mode;
      self->activeTargets = press->targets;
      // The signature serves the live update, which exists for the proxy only; a tunnel therefore
      // has none.
      self->targetsSignature =
          press->tunnel ? std::nullopt : std::optional<std::string>(_windowsTargetsSignature(press->targets));
      self->statusMessage = press->tunnel ? "Туннель включён" : "Прокси включён";
      self->Changed();
      auto afterRestart = [self, press, done](bool) {
        // The press may have been replaced while games were restarting, so this is tested again
        // before the account is refreshed.
        if (self->Current(*press) && self->services_.refreshAccount) self->services_.refreshAccount();
        done(true);
      };
      if (press->wantRestart && !press->targets.empty()) {
        return self->_restartWindowsProxyGames(press->targets, press->generation, afterRestart);
      }
      return afterRestart(true);
    }
    // The reason is asked for through the same call in both modes; the mode then decides which
    // table of texts words it.
    self->plugin_.getWindowsProxyError([self, press, done](Result<std::optional<std::string>> code) {
      if (!self->Current(*press)) return done(false);
      std::optional<std::string> c = code.ok() ? *code : std::nullopt;
      // An empty code is turned into none, so both count as "reason unknown".
      if (c && c->empty()) c.reset();
      self->statusMessage = press->tunnel ? _windowsTunnelStartFailure(c) : _windowsProxyStartFailure(c);
      self->Changed();
      done(false);
    });
  };
  if (press->tunnel) {
    plugin_.startWindowsTunnel(press->prepared.config, press->targets, started);
  } else {
    plugin_.startProxy(press->prepared.config, started, press->targets);
  }
}

// Stops the running mode and clears what depended on it. The connection counts as gone either when
// the stop is confirmed or when a second question finds nothing running.
void DashboardState::Stop(std::shared_ptr<Press> press, Done<bool> done) {
  auto self = shared_from_this();
  _stopWindowsMode(press->mode, [self, press, done](bool stopped) {
    auto apply = [self, press, done](bool gone) {
      if (!self->Current(*press)) return done(false);
      // Everything that describes the live connection is dropped together; a leftover target list
      // would go on marking rules as active.
      if (gone) {
        self->_stopWindowsGameDiscovery();
        self->activeMode.reset();
        self->connected = false;
        self->activeTargets.reset();
        self->targetsSignature.reset();
        self->statusMessage = kStoppedText;
      } else {
        self->statusMessage = "Не удалось отключить ускорение. Попробуйте ещё раз.";
      }
      self->Changed();
      // Reports that the press has run to its end, even if the connection is still there; the
      // status line tells which it was.
      done(true);
    };
    if (stopped) return apply(true);
    // A stop that was not confirmed may still have worked, or the helper may have ended by itself,
    // so the actual mode decides. A question that fails counts as nothing running.
    self->plugin_.getWindowsConnectionMode(
        [apply](Result<std::optional<WindowsConnectionMode>> m) { apply(!(m.ok() && m->has_value())); });
  });
}

void DashboardState::_stopWindowsMode(WindowsConnectionMode m, Done<bool> done) {
  // An error and a plain "no" both become false; Stop() treats them alike by asking for the mode
  // afterwards.
  auto answer = [done](Result<bool> r) { done(r.ok() && *r); };
  if (m == WindowsConnectionMode::tunnel) return plugin_.stopVpn(answer);
  plugin_.stopProxy(answer);
}

// Turns the helper's code into a text for the status line. Exact codes are tested before the
// general ending, which prints an unknown code so that it can be quoted.
std::string DashboardState::_windowsProxyStartFailure(const std::optional<std::string>& code) {
  const std::string c = code.value_or("");
  if (c == "ELEVATION_CANCELLED")
    return "Перехват не включён: для WinDivert нужно подтвердить запрос Windows UAC.";
  // The code may come bare or with a reason after a colon: "VANTRELL_START_FAILED:5" adds
  // "Причина: 5." to the text, the bare one adds nothing.
  if (c == "VANTRELL_START_FAILED" || StartsWith(c, "VANTRELL_START_FAILED:")) {
    std::string out = "Не удалось запустить WinDivert. ";
    if (c != "VANTRELL_START_FAILED")
      out += "Причина: " + c.substr(std::string("VANTRELL_START_FAILED:").size()) + ". ";
    return out + "V2Ray и системные маршруты не менялись.";
  }
  if (c == "HELPER_NOT_FOUND") return "Не найден компонент локального прокси tarvo-win-agent.exe.";
  if (c == "HELPER_PIPE_CONNECT_FAILED" || c == "HELPER_PIPE_WRITE_FAILED" || c == "HELPER_NO_START_STATUS") {
    return "Локальный компонент прокси не ответил. Перезапусти приложение и проверь комплектность файлов.";
  }
  if (c == "INVALID_PROXY_CONFIG")
    return "Сервер вернул профиль, который нельзя запустить в режиме локального прокси.";
  if (c == "HELPER_START_FAILED" || c == "HELPER_PATH_UNAVAILABLE") {
    return "Не удалось запустить локальный компонент прокси (" + c + ").";
  }
  // Without a code the sentence simply ends in a full stop; with one it reads ": CODE.".
  return "Не удалось запустить локальный SOCKS5-прокси" + (c.empty() ? std::string(".") : ": " + c + ".");
}

// Takes codes from the helper as well as those Connect passes in itself when a check before the
// start fails. An unknown code gets the general text at the end and is not shown.
std::string DashboardState::_windowsTunnelStartFailure(const std::optional<std::string>& code) {
  const std::string c = code.value_or("");
  if (c == "OTHER_VPN_ACTIVE") {
    return "Не удалось запустить туннель: включён другой VPN. Отключите его вручную или выберите «Прокси».";
  }
  if (c == "TUN_NETWORK_STATUS_UNKNOWN")
    return "Не удалось проверить состояние сети Windows. Выберите «Прокси».";
  if (c == "ELEVATION_CANCELLED" || c == "TUN_ELEVATION_REQUIRED") {
    return "Не удалось запустить туннель: подтвердите запрос Windows на права администратора.";
  }
  if (c == "TUN_TARGETS_REQUIRED") return "Не удалось запустить туннель: включите хотя бы одну игру.";
  if (c == "physical_underlay_unavailable")
    return "Не удалось найти активное соединение Wi\u2011Fi или Ethernet.";
  if (c == "TUN_PROFILE_INVALID" || c == "TUN_INITIALIZATION_FAILED") {
    return "Не удалось загрузить профиль туннеля. Попробуйте прокси или другой вход.";
  }
  if (c == "TUN_ALREADY_RUNNING" || c == "CONNECTION_ALREADY_RUNNING") {
    return "Не удалось запустить туннель: сначала остановите другое подключение Tarvo.";
  }
  if (c == "HELPER_NOT_FOUND") return "Не удалось найти компонент туннеля. Переустановите Tarvo.";
  return "Не удалось запустить туннель Windows. Проверьте права администратора или вернитесь к прокси.";
}

// Restarts running Steam games so that they begin under the proxy. It comes after a successful
// connection, and a failure here leaves that connection alone and reports through restartMessage.
void DashboardState::_restartWindowsProxyGames(std::vector<std::string> targets, int gen, Done<bool> done) {
  auto self = shared_from_this();
  // The mode is tested besides the counter, because the native status can end the proxy without a
  // new press.
  auto current = [self, gen] {
    return self->mounted_ && self->generation == gen && self->activeMode == WindowsConnectionMode::proxy;
  };
  restartingGames = true;
  Changed();
  auto finish = [self, done] {
    if (self->mounted_) {
      self->restartingGames = false;
      self->Changed();
    }
    // True on failure as well, since the press that waits for this has already connected.
    done(true);
  };
  auto fail = [self, current, finish](const Error& e) {
    Log(kGamesLog, kLevelWarning, "Windows game restart failed (" + TypeName(e) + ").");
    if (current())
      self->restartMessage = "Автоперезапуск недоступен. При необходимости перезапустите игры вручную.";
    finish();
  };
  auto wanted = std::make_shared<std::unordered_set<std::string>>();
  for (const auto& t : targets) wanted->insert(LowerText(t));
  // Asks for catalogue names only, so programs known just from the custom list are not restarted.
  plugin_.getWindowsRunningGameProcesses(
      windowsPcGameProcessCandidates(),
      [self, current, finish, fail, wanted](Result<std::vector<WindowsRunningGameProcess>> snapshot) {
        if (!snapshot.ok()) return fail(snapshot.error());
        if (!current()) return finish();
        std::vector<WindowsRunningGameProcess> chosen;
        for (const auto& p : *snapshot) {
          if (!wanted->count(LowerText(p.imageName))) continue;
          auto titles = windowsPcGameTitlesForProcessName(p.imageName);
          // A name without a title has no switch that could permit a restart.
          if (titles.empty()) continue;
          // Every title sharing the name has to be enabled, as the process does not tell which
          // game it is. hl2.exe is restarted only if Team Fortress 2 and Counter-Strike: Source
          // are both on.
          bool all_on = std::all_of(titles.begin(), titles.end(), [&](const std::string& t) {
            return !self->disabledGames.count(windowsPcGameId(t));
          });
          if (all_on) chosen.push_back(p);
        }
        // Without a files service an error result is made, so the single check below covers both
        // cases.
        auto files = self->services_.files
                         ? self->services_.files()
                         : Result<std::shared_ptr<const WindowsFiles>>(Error::New("no drive map"));
        if (!files.ok()) return fail(files.error());
        planWindowsSteamGameRestarts(*files, std::move(chosen),
                                     [self, current, finish, fail](Result<WindowsSteamRestartPlan> plan) {
                                       if (!plan.ok()) return fail(plan.error());
                                       self->RunRestarts(std::move(*plan), current, finish, fail);
                                     });
      });
}

// Works through the plan one game at a time, each answer starting the next request, and sums up in
// one message. The shared counters live as long as a callback holds them.
void DashboardState::RunRestarts(WindowsSteamRestartPlan plan, std::function<bool()> current,
                                 std::function<void()> finish, std::function<void(const Error&)> fail) {
  auto self = shared_from_this();
  struct Counters {
    int launched = 0;
    bool incomplete = false, proxyLost = false, refused = false;
    std::vector<WindowsSteamGameRestart> games;
    size_t next = 0;
  };
  auto c = std::make_shared<Counters>();
  // Processes the plan could not match to a game are already reason enough for the "not all
  // restarted" sentence.
  c->incomplete = plan.unmatched > 0;
  c->games = std::move(plan.games);
  auto conclude = [self, current, finish, c] {
    if (current()) {
      std::vector<std::string> parts;
      if (c->launched > 0)
        parts.push_back("Передано в Steam на запуск: " + std::to_string(c->launched) + ".");
      if (c->proxyLost) parts.push_back("Прокси отключился во время перезапуска.");
      if (c->refused) parts.push_back("Steam не принял запуск. Откройте игру вручную.");
      if (c->incomplete)
        parts.push_back("Часть игр не перезапущена. При необходимости перезапустите их вручную.");
      std::string text;
      // A space goes before every part except the first, where i is 0.
      for (size_t i = 0; i < parts.size(); ++i) text += (i ? " " : "") + parts[i];
      self->restartMessage = text;
    }
    finish();
  };
  auto step = std::make_shared<std::function<void()>>();
  *step = [self, current, finish, fail, conclude, c, step] {
    // A lost proxy ends the run early, since the remaining games would be closed only to start
    // again without it.
    if (c->next >= c->games.size() || c->proxyLost) {
      *step = nullptr;
      return conclude();
    }
    // Overtaken by another press or a stopped proxy: finish() clears the busy mark, but no summary
    // is written.
    if (!current()) {
      *step = nullptr;
      return finish();
    }
    // The index moves on before the request, so the answer finds the next game. The reference
    // stays valid because the list is not changed during the run.
    const auto& game = c->games[c->next++];
    self->plugin_.restartWindowsProxySteamGame(game, [c, step, fail](Result<std::string> answer) {
      // Calling a copy lets the last round clear the shared function without destroying the one
      // being executed.
      auto keep = *step;
      if (!answer.ok()) {
        *step = nullptr;
        return fail(answer.error());
      }
      if (*answer == "launch_requested") {
        ++c->launched;
      } else if (*answer == "launch_requested_without_proxy") {
        // The game did start, so it is counted, but the flag makes the next round conclude instead
        // of going on.
        ++c->launched;
        c->proxyLost = true;
      } else if (*answer == "launch_failed") {
        // A refused launch does not end the run; the remaining games are still tried.
        c->refused = true;
      } else {
        c->incomplete = true;
      }
      keep();
    });
  };
  (*step)();
}

// --- latency check ---

void DashboardState::_measureWindowsNodeLatency(Done<bool> done) {
  // A check and a connection exclude each other, as both start the helper's proxy.
  if (!mounted_ || measuringLatency || connectionBusy) return done(false);
  auto self = shared_from_this();
  // The check proper, run only after the questions further down have shown that no connection is
  // in the way.
  auto begin = [self, done] {
    self->measuringLatency = true;
    // Earlier results go first, so that a check that fails does not leave old figures looking like
    // new ones.
    self->relayLatencies.clear();
    self->relayProbeStatuses.clear();
    self->relaySamples.clear();
    self->relayLatencyMs.reset();
    self->latencyError.reset();
    self->Changed();
    auto fail = [self, done](const Error& e) {
      if (!self->mounted_) return done(false);
      self->measuringLatency = false;
      if (const auto* config = e.As<TarvoConfigException>()) {
        // Status 409 gets a text of its own; the other configuration errors bring their own
        // message.
        self->latencyError = config->statusCode == 409
                                 ? "Сервер пока не выдаёт подтверждённый Packet Race профиль."
                                 : config->message;
      } else {
        self->latencyError = "Не удалось выполнить проверку Packet Race.";
      }
      self->Changed();
      done(false);
    };
    std::string token = self->services_.sessionToken ? self->services_.sessionToken() : std::string();
    // A blank session is turned away here, before a device slot is claimed with it.
    if (QString::fromStdString(token).trimmed().isEmpty()) {
      return fail(MakeConfigError("Войдите в аккаунт Tarvo.", std::nullopt, "config_error"));
    }
    VpnServicePlugin::getDeviceIdentity(
        *self->services_.store, [self, done, fail, token](Result<DeviceIdentity> id) {
          if (!id.ok()) return fail(id.error());
          auto identity = *id;
          TarvoSecureConfig::claimDeviceSlot(
              identity.deviceId, identity.deviceLabel, token,
              [self, done, fail, token, identity](Result<TarvoDeviceClaim> claim) {
                if (!claim.ok()) return fail(claim.error());
                auto c = *claim;
                // Shared, because measureAll returns before its work is done; the last callback
                // holds a copy that keeps the object until the result arrives.
                auto probe = std::make_shared<WindowsPacketRaceLatencyProbe>(self->plugin_);
                probe->measureAll(
                    [identity, c, token](WindowsRelay region, Done<Result<std::string>> got) {
                      ConfigRequest req;
                      req.deviceId = identity.deviceId;
                      req.deviceToken = c.deviceToken;
                      req.slotNumber = c.slotNumber;
                      req.mode = "kvzr";
                      req.authToken = token;
                      req.requestPacketRace = true;
                      req.windowsEgress = Info(region).egress;
                      // Marks the request as a probe, which a normal connection does not do. Nor
                      // is there a second attempt without the packet race here, as the race is
                      // what is being measured.
                      req.windowsPacketRaceProbe = true;
                      TarvoSecureConfig::fetchConfig(req, std::move(got));
                    },
                    [self](const std::string& config, Done<Result<bool>> started) {
                      // Measuring starts the proxy itself and passes no targets, which explains
                      // why a running connection has to be stopped first.
                      self->plugin_.startProxy(config, std::move(started));
                    },
                    [self, done, probe](WindowsPacketRaceLatencyResult result) {
                      if (!self->mounted_) return done(false);
                      std::map<WindowsRelay, std::optional<int>> latencies;
                      std::map<WindowsRelay, WindowsPacketRaceProbeStatus> statuses;
                      std::map<WindowsRelay, WindowsPacketRaceLatencySample> samples;
                      for (const auto& [region, sample] : result.samples) samples[region] = sample;
                      // Every relay receives a latency entry, empty unless it was measured, but a
                      // status only if a sample exists. The view can thus tell "no figure" from
                      // "not tried".
                      for (WindowsRelay r : kAllRelays) {
                        auto it = samples.find(r);
                        latencies[r] =
                            it != samples.end() && it->second.status == WindowsPacketRaceProbeStatus::measured
                                ? it->second.milliseconds
                                : std::nullopt;
                        if (it != samples.end()) statuses[r] = it->second.status;
                      }
                      self->measuringLatency = false;
                      self->relayLatencies = std::move(latencies);
                      self->relayProbeStatuses = std::move(statuses);
                      self->relaySamples = std::move(samples);
                      // The loop above has filled in the entry, so the brackets find it; for a
                      // missing relay they would insert an empty one.
                      self->relayLatencyMs = self->relayLatencies[self->relay];
                      self->latencyError = self->_windowsLatencyErrorFor(self->relay);
                      // The general message is used only if the chosen relay has no error of its
                      // own.
                      if (!self->latencyError) self->latencyError = result.message;
                      self->Changed();
                      done(true);
                    });
              });
        });
  };
  // A connection known to this object can be refused at once, without asking the plugin.
  if (activeMode) {
    latencyError = kStopAskText;
    Changed();
    return done(false);
  }
  // The helper's proxy may be running although this object has no connection on record, so it is
  // asked directly.
  plugin_.isProxyRunning([self, done, begin](Result<bool> running) {
    // Tested once more, as a press or another check may have begun during the question.
    if (!self->mounted_ || self->measuringLatency || self->connectionBusy) return done(false);
    if (running.ok() && *running) {
      self->latencyError = kStopAskText;
      self->Changed();
      return done(false);
    }
    begin();
  });
}

// Words the last result for one relay, from the most specific to the most general: a known failure
// code, then the status, then the HTTP status. No error is returned for a relay that was measured
// or has no result.
std::optional<std::string> DashboardState::_windowsLatencyErrorFor(WindowsRelay r) const {
  static const std::map<std::string, std::string> kPhrases = {
      {"proxy_start_helper_not_found", "не найден компонент проверки"},
      {"proxy_start_helper_start_failed", "Windows не запустила компонент проверки"},
      {"proxy_start_helper_no_start_status", "компонент проверки не ответил"},
      {"proxy_start_wfp_redirect_unavailable", "не запустился сетевой перехватчик"},
      {"proxy_start_invalid_proxy_config", "профиль проверки отклонён"},
      {"proxy_start_helper_pipe_connect_failed", "не установлена связь с компонентом проверки"},
      {"proxy_start_helper_pipe_write_failed", "не установлена связь с компонентом проверки"},
      {"proxy_start_failed", "компонент проверки не запустился"},
      {"probe_profile_fetch_failed", "не удалось загрузить профиль проверки"},
      {"probe_profile_validation_failed", "профиль проверки не прошёл проверку"},
      {"probe_proxy_start_failed", "локальная проверка не запустилась"},
      {"probe_udp_echo_failed", "не завершился UDP-замер"},
  };
  auto s = relaySamples.find(r);
  const WindowsPacketRaceLatencySample* sample = s == relaySamples.end() ? nullptr : &s->second;
  // A code outside the table is not lost: it falls through and appears in brackets in one of the
  // general texts below.
  if (sample && sample->status == WindowsPacketRaceProbeStatus::failed && sample->code) {
    auto p = kPhrases.find(*sample->code);
    if (p != kPhrases.end()) return "Не удалось проверить маршрут: " + p->second + ".";
  }
  std::optional<WindowsPacketRaceProbeStatus> status;
  // The full sample is preferred; the separate status table helps only when no sample was kept.
  if (sample) {
    status = sample->status;
  } else if (auto it = relayProbeStatuses.find(r); it != relayProbeStatuses.end()) {
    status = it->second;
  }
  if (!status || *status == WindowsPacketRaceProbeStatus::measured) return std::nullopt;
  if (*status == WindowsPacketRaceProbeStatus::profileUnavailable) {
    return "Выход ещё не подключён к серверному Packet Race.";
  }
  if (*status == WindowsPacketRaceProbeStatus::noReply) return "UDP echo через выбранный маршрут не ответил.";
  std::optional<std::string> code = sample ? sample->code : std::nullopt;
  std::optional<int> http = sample ? sample->httpStatus : std::nullopt;
  if (!http) return "Не удалось проверить выбранный маршрут (" + code.value_or("probe_failed") + ").";
  std::string shown = "server_error";
  if (code) {
    // The first "server_", seven characters, is cut from a given code: "server_busy" shows as
    // "busy". The default "server_error" for a missing code is left whole.
    shown = *code;
    if (size_t at = shown.find("server_"); at != std::string::npos) shown.erase(at, 7);
  }
  return "Сервер отклонил профиль: HTTP " + std::to_string(*http) + " (" + shown + ").";
}

// --- running games and live targets ---

void DashboardState::_startWindowsGameDiscovery() {
  // A timer that already runs is left alone, as starting it again would begin its interval anew
  // and postpone the next snapshot.
  if (!mounted_ || !preferencesLoaded || !connected || refreshTimerRunning()) return;
  if (!refresh_timer_) {
    refresh_timer_ = std::make_unique<QTimer>();
    refresh_timer_->setInterval(kRefreshIntervalMs);
    // The object owns the timer and the timer owns this callback. A strong pointer in it would
    // close a circle and keep the object alive for good.
    std::weak_ptr<DashboardState> weak = shared_from_this();
    QObject::connect(refresh_timer_.get(), &QTimer::timeout, [weak] {
      if (auto self = weak.lock()) self->_refreshWindowsGameSnapshot([](bool) {});
    });
  }
  refresh_timer_->start();
  // The first snapshot is taken straight away instead of after a full interval.
  _refreshWindowsGameSnapshot([](bool) {});
}

void DashboardState::_stopWindowsGameDiscovery() {
  // The timer is only halted, not destroyed, so the next start reuses it with its connection in
  // place.
  if (refresh_timer_) refresh_timer_->stop();
}

// Adds the paths of running processes to the table passed in and tells whether something was
// added. Ownership is judged by gamePaths, not by that table, so a path learned in this pass
// cannot give a later process a new owner.
bool DashboardState::LearnPaths(GamePaths& table,
                                const std::vector<WindowsRunningGameProcess>& processes) const {
  // The stored paths by lower-cased path, each with its titles in catalogue
  // order: the titles of a process found once for the whole snapshot.
  std::unordered_map<std::string, std::vector<size_t>> stored;
  const auto& ids = windowsPcGameIds();
  for (size_t t = 0; t < ids.size() && !gamePaths.empty(); ++t) {
    if (const auto* paths = FindGamePaths(gamePaths, ids[t])) {
      for (const auto& p : *paths) stored[LowerText(p)].push_back(t);
    }
  }
  bool changed = false;
  const auto& by_name = titlesByExecutable();
  std::vector<size_t> owners;
  for (const auto& p : processes) {
    auto path = Sel::normalizePath(p.path);
    if (!path) continue;
    owners.clear();
    // A shared name belongs to every title that lists it, so the path of a running hl2.exe is
    // stored under two titles.
    if (auto it = by_name.find(LowerText(p.imageName)); it != by_name.end()) {
      for (const auto& title : it->second) owners.push_back(static_cast<size_t>(windowsPcGameIndex(title)));
    }
    std::string lower = LowerText(*path);
    if (auto it = stored.find(lower); it != stored.end()) {
      for (size_t t : it->second) {
        // Keeps a title found by name from being entered a second time through its stored path.
        if (std::find(owners.begin(), owners.end(), t) == owners.end()) owners.push_back(t);
      }
    }
    for (size_t t : owners) {
      auto& list = GamePathsEntry(table, ids[t]);
      // A full list keeps what it has; newly seen paths do not push older ones out.
      if (list.size() >= kMaxPathsPerGame) continue;
      bool known =
          std::any_of(list.begin(), list.end(), [&](const std::string& q) { return LowerText(q) == lower; });
      if (!known) {
        list.push_back(*path);
        // Stays false when every path was known, which spares the caller a write and a forced
        // update on each tick of the timer.
        changed = true;
      }
    }
  }
  // Entries made for nothing are dropped by the cleaning that follows.
  return changed;
}

// Takes a snapshot, settles the native status, learns new paths, saves them if there are some and
// then updates the proxy's targets. The steps depend on each other in this order.
void DashboardState::_refreshWindowsGameSnapshot(Done<bool> done) {
  // The refreshing flag keeps a slow snapshot from being overtaken by the next tick of the timer.
  if (!mounted_ || !preferencesLoaded || connectionBusy || refreshing) return done(false);
  refreshing = true;
  const int gen = generation;
  auto self = shared_from_this();
  // Every way out must pass through here: if the flag stayed set, later snapshots would all be
  // refused.
  auto end = [self, done](bool ok) {
    self->refreshing = false;
    done(ok);
  };
  auto fail = [self, gen, end](const Error& e) {
    Log(kGamesLog, kLevelWarning, "Could not inspect running Windows game processes: " + e.Text());
    if (self->mounted_) {
      self->targetNotice = kSnapshotNotice;
      // After a failure it is unknown which targets are in force, so they are forgotten and no
      // rule is shown as active. If another press has come in between, its list is left alone.
      if (self->generation == gen) self->activeTargets.reset();
      self->Changed();
    }
    end(false);
  };
  plugin_.getWindowsRunningGameProcesses(
      _windowsProcessNamesToInspect(),
      [self, gen, end, fail](Result<std::vector<WindowsRunningGameProcess>> snap) {
        if (!snap.ok()) return fail(snap.error());
        auto snapshot = std::make_shared<std::vector<WindowsRunningGameProcess>>(std::move(*snap));
        // Continues with the mode and target list once both are known, or with neither when
        // nothing is connected.
        auto withMode = [self, gen, end, fail, snapshot](std::optional<WindowsConnectionMode> m,
                                                         std::vector<std::string> active) {
          if (!self->mounted_) return end(false);
          self->_acceptWindowsNativeStatus(m, gen, [self, gen, end, fail, snapshot, active](bool) {
            if (!self->mounted_) return end(false);
            // Learned paths go onto the table as it is now, not onto a copy taken
            // before the waits: a path removed meanwhile stays removed.
            GamePaths learned = self->gamePaths;
            bool changed = self->LearnPaths(learned, *snapshot);
            self->runningProcesses = *snapshot;
            // A press made during the waits has its own list, which this older answer must not
            // replace.
            if (self->generation == gen && !self->connectionBusy) self->activeTargets = active;
            if (changed) self->gamePaths = Proxy::normalizeGamePaths(learned);
            self->targetNotice.reset();
            self->Changed();
            // Only a proxy that still belongs to the same press is updated. New paths force the
            // update, otherwise the signature decides whether one is needed.
            auto sync = [self, gen, end, changed] {
              if (self->mounted_ && self->generation == gen &&
                  self->activeMode == WindowsConnectionMode::proxy) {
                return self->_syncWindowsProxyTargets(changed, [end](bool) { end(true); });
              }
              end(true);
            };
            if (!changed) return sync();
            self->services_.store->write(
                kGamePathsKey, Proxy::encodeGamePaths(self->gamePaths), [sync](Error e) {
                  if (e)
                    Log(kGamesLog, kLevelWarning,
                        "Could not persist discovered Windows game paths: " + e.Text());
                  sync();
                });
          });
        };
        // Nothing is asked in this case. Without a connection the empty mode equals activeMode,
        // and after a new press the counter differs, so _acceptWindowsNativeStatus changes nothing
        // either way.
        if (!self->connected || self->generation != gen) return withMode(std::nullopt, {});
        self->plugin_.getWindowsConnectionMode(
            [self, withMode, fail](Result<std::optional<WindowsConnectionMode>> m) {
              if (!m.ok()) return fail(m.error());
              // Connected here but nothing running natively: the empty mode makes
              // _acceptWindowsNativeStatus switch to the stopped state.
              if (!m->has_value()) return withMode(std::nullopt, {});
              auto mode = **m;
              auto got = [withMode, fail, mode](Result<std::optional<std::vector<std::string>>> list) {
                if (!list.ok()) return fail(list.error());
                // No list from the plugin is treated as an empty one, which marks no rule as
                // active.
                withMode(mode, list->value_or(std::vector<std::string>()));
              };
              if (mode == WindowsConnectionMode::proxy) return self->plugin_.getActiveProxyExecutables(got);
              self->plugin_.getActiveWindowsTunnelExecutables(got);
            });
      });
}

// Brings this object into line with what really runs. done receives true if something was changed
// and false if there was nothing to do.
void DashboardState::_acceptWindowsNativeStatus(std::optional<WindowsConnectionMode> m, int gen,
                                                Done<bool> done) {
  // All four conditions must hold, and they are tested again in apply, because a press can come in
  // during the question for the error code.
  auto holds = [this, m, gen] { return mounted_ && !connectionBusy && gen == generation && m != activeMode; };
  if (!holds()) return done(false);
  auto self = shared_from_this();
  auto apply = [self, m, gen, done, holds](std::optional<std::string> code) {
    if (!holds()) return done(false);
    self->activeMode = m;
    self->connected = m.has_value();
    if (m) {
      // The chosen mode follows the running one, so the selection is right after the connection
      // ends.
      self->mode = *m;
      self->statusMessage = *m == WindowsConnectionMode::proxy ? "Прокси включён" : "Туннель включён";
    } else if (code == "TUN_NETWORK_CONFLICT") {
      self->statusMessage =
          "Не удалось оставить туннель активным: обнаружен другой VPN или Windows не подтвердила состояние "
          "сети.";
    } else if (code == "TUN_EXITED") {
      self->statusMessage = "Не удалось оставить туннель активным. Подключитесь снова.";
    } else {
      self->statusMessage = kStoppedText;
    }
    if (!m) {
      self->targetsSignature.reset();
      self->activeTargets.reset();
    }
    self->Changed();
    // The timer is stopped only when nothing runs any more; a change from one mode to the other
    // leaves it going.
    if (!m) self->_stopWindowsGameDiscovery();
    done(true);
  };
  // A tunnel that ended by itself may have left a reason, so that is fetched before the status is
  // worded. If fetching it fails, the plain stopped text is used.
  if (activeMode == WindowsConnectionMode::tunnel && !m) {
    return plugin_.getWindowsProxyError(
        [apply](Result<std::optional<std::string>> code) { apply(code.ok() ? *code : std::nullopt); });
  }
  apply(std::nullopt);
}

// Sends the current target names to the running proxy, reads back what is in force and words the
// outcome. In tunnel mode, or while a press is being handled, it does nothing.
void DashboardState::_syncWindowsProxyTargets(bool force, Done<bool> done) {
  if (activeMode != WindowsConnectionMode::proxy || connectionBusy) return done(false);
  const int gen = generation;
  auto targets = _windowsGameTargets(false);
  std::string signature = _windowsTargetsSignature(targets);
  // Without force an unchanged list is not sent. Callers force it after a change the names may not
  // show, such as a newly stored path with a known file name.
  if (!force && targetsSignature == signature) return done(true);
  // Noted before the call, so that another unforced round does not send the same list while this
  // one is under way.
  targetsSignature = signature;
  auto self = shared_from_this();
  auto fail = [self, gen, done](const Error& e) {
    Log(kGamesLog, kLevelWarning, "Could not apply live Windows game proxy targets: " + e.Text());
    if (self->mounted_ && self->generation == gen) {
      self->targetNotice =
          "Прокси работает, но не удалось обновить цели игр. Проверь, что WinDivert разрешён Windows и права "
          "администратора доступны.";
      self->Changed();
    }
    done(false);
  };
  plugin_.setWindowsProxyTargets(targets, [self, gen, done, fail](Result<bool> updated) {
    if (!updated.ok()) return fail(updated.error());
    // A plain "no" is not an error: the list in force is still read, and afterwards the reason is
    // asked for.
    bool ok = *updated;
    // Reading the list back makes the rule marks show what the helper applies and not what was
    // requested.
    self->plugin_.getActiveProxyExecutables([self, gen, done, fail,
                                             ok](Result<std::optional<std::vector<std::string>>> active) {
      if (!active.ok()) return fail(active.error());
      auto list = *active;
      auto apply = [self, gen, done, ok, list](std::optional<std::string> code) {
        if (!self->mounted_ || self->generation != gen) return done(false);
        self->activeTargets = list;
        self->targetNotice = ok ? std::nullopt : std::optional<std::string>(_windowsProxyTargetFailure(code));
        self->Changed();
        done(ok);
      };
      // Only a refused update has a reason to ask for; a successful one clears the notice
      // directly.
      if (ok) return apply(std::nullopt);
      self->plugin_.getWindowsProxyError([apply, fail](Result<std::optional<std::string>> code) {
        if (!code.ok()) return fail(code.error());
        apply(*code);
      });
    });
  });
}

std::string DashboardState::_windowsProxyTargetFailure(const std::optional<std::string>& code) {
  const std::string c = code.value_or("");
  // These two codes get a hint about permission for WinDivert; any other is shown in brackets, or
  // left out if empty.
  if (c == "VANTRELL_UPDATE_FAILED" || c == "WFP_REDIRECT_UNAVAILABLE") {
    return "Локальный прокси запущен, но автоматический перехват игр не обновился. Проверь разрешение "
           "Windows на "
           "запуск WinDivert; правила применяются к именам EXE выбранных игр.";
  }
  return "Прокси запущен, но правила перенаправления игр не применились" +
         (c.empty() ? std::string(".") : " (" + c + ").");
}

// --- switches and executables ---

void DashboardState::_persistWindowsGamePreferences(std::optional<std::set<std::string>> disabled,
                                                    std::optional<GamePaths> paths, Done<Error> done) {
  auto self = shared_from_this();
  // Both texts are made before the first write, so a change during the wait cannot mix two states.
  // An argument left out stands for the current value.
  std::string disabled_text = Proxy::encodeDisabledGames(disabled ? *disabled : disabledGames);
  std::string paths_text = Proxy::encodeGamePaths(paths ? *paths : gamePaths);
  services_.store->write(kGameDisabledKey, disabled_text, [self, paths_text, done](Error e) {
    // The second write follows only if the first succeeded, and done receives the error of the one
    // that failed.
    if (e) return done(e);
    self->services_.store->write(kGamePathsKey, paths_text, done);
  });
}

// The switch changes in memory and on screen first and is saved afterwards, so it reacts without
// waiting for the store.
void DashboardState::_setWindowsGameEnabled(const std::string& title, bool enabled, Done<bool> done) {
  auto copy = disabledGames;
  if (enabled) {
    copy.erase(windowsPcGameId(title));
  } else {
    copy.insert(windowsPcGameId(title));
  }
  disabledGames = copy;
  Changed();
  auto self = shared_from_this();
  _persistWindowsGamePreferences(copy, std::nullopt, [self, done](Error e) {
    if (e) {
      Log(kGamesLog, kLevelWarning, "Could not save Windows game proxy preference: " + e.Text());
      if (self->mounted_) {
        self->targetNotice = "Не удалось сохранить переключатель игры.";
        self->Changed();
      }
      return done(false);
    }
    // An update that fails has its own notice, so the result here speaks only for the saving.
    self->_syncWindowsProxyTargets(true, [done](bool) { done(true); });
  });
}

// Works the other way round from the switch: the list in memory changes only after the shortened
// one has been stored, so a failed write leaves the entry visible.
void DashboardState::_removeWindowsGameExecutable(const std::string& path, Done<bool> done) {
  std::vector<std::string> list;
  for (const auto& p : customExecutables) {
    if (!SamePath(p, path)) list.push_back(p);
  }
  auto self = shared_from_this();
  services_.store->write(kGameExecutablesKey, Sel::encode(list), [self, list, done](Error e) {
    if (e) {
      Log(kGamesLog, kLevelWarning, "Could not remove Windows game executable: " + e.Text());
      if (self->mounted_) {
        self->executableNotice = "Не удалось обновить сохранённый список .exe.";
        self->Changed();
      }
      return done(false);
    }
    // The removal is stored by now, so this is a success even though there is no screen left to
    // update.
    if (!self->mounted_) return done(true);
    self->customExecutables = list;
    self->executableNotice.reset();
    self->Changed();
    self->_syncWindowsProxyTargets(true, [done](bool) { done(true); });
  });
}

// The frame shared by adding a custom program and choosing one for a game. edit receives the
// cleaned path and must call either the refusal or the written callback; with neither,
// editingExecutables would stay set and block further edits.
void DashboardState::PickExecutable(const char* failure_log, ExecutableEdit edit, Done<bool> done) {
  if (editingExecutables || !preferencesLoaded) return done(false);
  editingExecutables = true;
  executableNotice.reset();
  Changed();
  auto self = shared_from_this();
  auto finish = [self, done](bool ok) {
    if (self->mounted_) {
      self->editingExecutables = false;
      self->Changed();
    }
    done(ok);
  };
  // The log gets the caller's own wording, while the user sees the same text for both kinds of
  // edit.
  auto fail = [self, finish, failure_log](const Error& e) {
    Log(kGamesLog, kLevelWarning, std::string(failure_log) + ": " + e.Text());
    if (self->mounted_) self->executableNotice = "Не удалось сохранить .exe. Повтори выбор файла.";
    finish(false);
  };
  plugin_.pickWindowsExecutables([self, edit, finish, fail](Result<std::vector<std::string>> picked) {
    if (!picked.ok()) return fail(picked.error());
    // Closing the dialog without a choice gives an empty list and ends without a notice.
    if (picked->empty()) return finish(false);
    // Only the first chosen file is used, even if the dialog returned several.
    auto path = Sel::normalizePath(picked->front());
    auto notice = [self, finish](const char* text) {
      if (self->mounted_) self->executableNotice = text;
      finish(false);
    };
    if (!path) return notice("Выбери существующий абсолютный путь к файлу .exe.");
    // A refusal is worded; a write goes on to the live update.
    edit(*path, notice, [self, finish, fail](Error e) {
      if (e) return fail(e);
      if (!self->mounted_) return finish(true);
      self->Changed();
      self->_syncWindowsProxyTargets(true, [finish](bool) { finish(true); });
    });
  });
}

void DashboardState::_addWindowsGameExecutable(Done<bool> done) {
  auto self = shared_from_this();
  PickExecutable(
      "Could not add Windows game executable",
      [self](const std::string& path, const Refuse& refuse, Done<Error> written) {
        // Tested before the limit, so that picking a known file again is explained correctly even
        // when the list is full.
        if (ContainsPath(self->customExecutables, path)) return refuse("Этот .exe уже добавлен.");
        if (self->customExecutables.size() >= kMaxExecutables)
          return refuse("Можно сохранить не более 128 файлов.");
        auto list = self->customExecutables;
        list.push_back(path);
        list = Sel::normalizeAll(list);
        self->services_.store->write(kGameExecutablesKey, Sel::encode(list), [self, list, written](Error e) {
          // The list in memory follows the store: it is replaced only once the write has
          // succeeded.
          if (!e && self->mounted_) self->customExecutables = list;
          written(e);
        });
      },
      std::move(done));
}

// Stores the chosen file under one game. The copy is edited and saved, and takes the place of
// gamePaths only when that has worked.
void DashboardState::_pickWindowsGameExecutable(const std::string& title, Done<bool> done) {
  auto self = shared_from_this();
  PickExecutable(
      "Could not select Windows game executable",
      [self, title](const std::string& path, const Refuse& refuse, Done<Error> written) {
        GamePaths copy = self->gamePaths;
        auto& list = GamePathsEntry(copy, windowsPcGameId(title));
        // A path the game already has is not refused, unlike in the custom list; the table is then
        // saved unchanged and the live update still runs.
        if (!ContainsPath(list, path)) {
          if (list.size() >= kMaxPathsPerGame)
            return refuse("Для одной игры можно сохранить не более 8 файлов.");
          list.push_back(path);
        }
        self->_persistWindowsGamePreferences(std::nullopt, copy, [self, copy, written](Error e) {
          if (!e && self->mounted_) self->gamePaths = copy;
          written(e);
        });
      },
      std::move(done));
}

void DashboardState::_removeWindowsGameExecutablePath(const std::string& title, const std::string& path,
                                                      Done<bool> done) {
  GamePaths copy = gamePaths;
  std::string id = windowsPcGameId(title);
  auto& list = GamePathsEntry(copy, id);
  list.erase(
      std::remove_if(list.begin(), list.end(), [&](const std::string& p) { return SamePath(p, path); }),
      list.end());
  // An emptied list is removed with its id, so that no entry without paths goes into the store.
  if (list.empty()) EraseGamePaths(copy, id);
  // Takes effect before the write, like the switch, so the path disappears from the screen at
  // once.
  gamePaths = copy;
  Changed();
  auto self = shared_from_this();
  _persistWindowsGamePreferences(std::nullopt, copy, [self, done](Error e) {
    if (e) {
      Log(kGamesLog, kLevelWarning, "Could not remove Windows game executable: " + e.Text());
      if (self->mounted_) {
        self->targetNotice = "Не удалось сохранить удаление EXE.";
        self->Changed();
      }
      return done(false);
    }
    self->_syncWindowsProxyTargets(true, [done](bool) { done(true); });
  });
}

// --- the game scan ---

void DashboardState::_cancelWindowsGameScan() {
  if (!scanning) return;
  // This merely asks for the end: the running scan looks at the flag through its cancel check, and
  // the scan's own finish clears it.
  cancellingScan = true;
  Changed();
}

// Searches the usual game folders, or whole drives if deep, and merges the finds into gamePaths. A
// second call during a scan is refused.
void DashboardState::_scanWindowsGameInstallations(bool deep, Done<bool> done) {
  if (scanning || !preferencesLoaded) return done(false);
  scanning = true;
  cancellingScan = false;
  deepScan = deep;
  scanDirectoryCount = 0;
  scanFoundCount = 0;
  scanFolder.reset();
  // Starting the clock now holds back the first progress report too, so a very short scan does not
  // make the counters flicker.
  lastScanProgressAt = std::chrono::steady_clock::now();
  Changed();
  auto self = shared_from_this();
  auto finish = [self, done](bool ok) {
    if (self->mounted_) {
      self->scanning = false;
      self->cancellingScan = false;
      self->scanFolder.reset();
      self->Changed();
    }
    done(ok);
  };
  // Search results are told through the notice service and not through the notice fields of the
  // state.
  auto notice = [self](const std::string& text) {
    if (self->mounted_ && self->services_.notice) self->services_.notice(text);
  };
  auto fail = [finish, notice](const Error& e) {
    Log(kGamesLog, kLevelWarning, "Windows game installation search failed: " + e.Text());
    notice("Не удалось выполнить поиск. Проверьте доступ к дискам и повторите.");
    finish(false);
  };
  plugin_.getWindowsFixedDrives([self, deep, finish, notice, fail](Result<std::vector<std::string>> drives) {
    if (!drives.ok()) return fail(drives.error());
    // A system without fixed drives gives nothing to search, so this is reported as a failure and
    // not as "no games found".
    if (drives->empty()) return fail(Error::New("Windows did not report any fixed local drives."));
    auto files = self->services_.files
                     ? self->services_.files()
                     : Result<std::shared_ptr<const WindowsFiles>>(Error::New("no drive map"));
    if (!files.ok()) return fail(files.error());
    auto roots = WindowsGameInstallDiscovery::quickSearchRoots(**files, *drives, self->services_.environment);
    if (deep) {
      for (const auto& d : *drives) {
        // The deep search adds the drive roots to the quick ones; an entry that cannot be read as
        // a drive is left out.
        if (auto root = WindowsGameInstallDiscovery::_normalizeDriveRoot(d)) roots.push_back(*root);
      }
    } else if (roots.empty()) {
      notice("Стандартные папки игр не найдены. Попробуйте глубокий поиск.");
      return finish(false);
    }
    auto progress = [self](const WindowsGameScanProgress& p) {
      auto now = std::chrono::steady_clock::now();
      // Reports closer than about 250 ms to the last one shown are dropped, which limits redrawing
      // to some four times a second however fast folders go by.
      if (!self->mounted_ || now - self->lastScanProgressAt <= std::chrono::milliseconds(249)) return;
      self->lastScanProgressAt = now;
      self->scanDirectoryCount = p.scannedDirectories;
      self->scanFoundCount = p.foundExecutables;
      self->scanFolder = p.currentPath;
      self->Changed();
    };
    // The quick search has a depth limit, while the deep one passes none.
    WindowsGameScan::scan(
        *files, deep ? std::nullopt : std::optional<int>(kQuickScanDepth), progress, roots,
        [self] { return !self->mounted_ || self->cancellingScan; },
        [self, deep, finish, notice, fail](Result<WindowsGameScanResult> result) {
          if (!self->mounted_) return finish(false);
          if (!result.ok()) return fail(result.error());
          // Merged onto the table as it is now: the user may have changed it while the scan ran.
          GamePaths merged = self->gamePaths;
          int added = 0;
          // A cancelled scan comes through here as well, so what it had found up to then is kept.
          for (const auto& [title, paths] : result->pathsByTitle) {
            auto& list = GamePathsEntry(merged, windowsPcGameId(title));
            for (const auto& p : paths) {
              // A path is taken if the game still has room and does not know it yet. added thus
              // counts real changes, and files found again do not raise it.
              if (list.size() < kMaxPathsPerGame && !ContainsPath(list, p)) {
                list.push_back(p);
                ++added;
              }
            }
          }
          merged = Proxy::normalizeGamePaths(merged);
          self->gamePaths = merged;
          // The final figures replace those of the last report shown, which may lag behind because
          // of the time limit.
          self->scanDirectoryCount = result->scannedDirectories;
          self->scanFoundCount = result->uniquePathCount();
          self->scanFolder.reset();
          self->Changed();
          auto after = [self, deep, finish, notice, result, added] {
            // After a cancelled scan an empty result proves nothing, so "not found" is not
            // claimed.
            if (!result->cancelled && result->uniquePathCount() == 0) {
              notice(deep ? "Игры не найдены. Укажите файл .exe в каталоге."
                          : "Игры не найдены. Попробуйте глубокий поиск или укажите .exe.");
            }
            self->_syncWindowsProxyTargets(added > 0, [finish](bool) { finish(true); });
          };
          // With nothing new the stored table is already right, so the write is left out.
          if (added == 0) return after();
          self->_persistWindowsGamePreferences(std::nullopt, merged, [after, fail](Error e) {
            if (e) return fail(e);
            after();
          });
        });
  });
}

}  // namespace tarvo::app
