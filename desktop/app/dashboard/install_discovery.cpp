/*
 * Finds catalogue games in two stages: quickSearchRoots turns drives, Steam library lists and
 * environment folders into a list of existing folders, and _scanLocal walks such a list depth
 * first, matching executable names against the catalogue. WindowsGameScan runs that walk on a
 * worker thread. Messages reach the loop through outbox_ and a queued Drain, while a stop travels
 * back through inbox_, both under one mutex. Folders are compared as lowercased Windows paths,
 * while results keep the spelling first met. A started scan answers through Finish, which joins
 * the worker before it calls done.
 */
#include "desktop/app/dashboard/install_discovery.h"

#include <QRegularExpression>
#include <QString>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "desktop/app/dashboard/catalogue.h"

namespace tarvo::app {
namespace {

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Adds the separator only when it is absent, so a drive root, which already ends in one, does not
// get two.
std::string JoinWindows(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '\\') out.push_back('\\');
  out += name;
  return out;
}

bool EndsWithExeAscii(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view tail = name.substr(name.size() - 4);
  return EqualFold(tail, ".exe");
}

// Holds only for the cleaned form with its backslash; a bare "C:" has two characters and fails.
bool IsDriveRoot(std::string_view path) { return path.size() == 3 && path[1] == ':' && path[2] == '\\'; }

// Expects a lowercased name. _scanLocal asks only for children of a drive root, so "D:\Windows" is
// passed over while "C:\Games\Windows" is walked.
bool SkippedInDriveRoot(std::string_view lower_name) {
  return lower_name == "$recycle.bin" || lower_name == "system volume information" || lower_name == "windows";
}

}  // namespace

// One executable may be listed under several titles, so the paths go through a set; adding up the
// list sizes would count it more than once.
int64_t WindowsGameScanResult::uniquePathCount() const {
  std::unordered_set<std::string> seen;
  for (const auto& [title, paths] : pathsByTitle) {
    for (const auto& p : paths) seen.insert(LowerText(p));
  }
  return static_cast<int64_t>(seen.size());
}

// The two AppData values may be set yet empty here; quickSearchRoots skips them then. Without a
// usable HOME the Steam list stays empty, since paths built on an empty one would start at the
// file system's root.
DiscoveryEnvironment DiscoveryEnvironment::FromProcess() {
  DiscoveryEnvironment env;
  if (const char* v = std::getenv("LOCALAPPDATA")) env.localAppData = v;
  if (const char* v = std::getenv("APPDATA")) env.appData = v;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    env.linuxSteamFolders = {std::string(home) + "/.steam/steam", std::string(home) + "/.local/share/Steam"};
  }
  return env;
}

// Cleans a folder path without asking the disk or changing letter case; nullopt means blank text,
// an embedded NUL or a network path. Relative text such as "Games" passes, so a caller that needs
// a drive must test for it.
std::optional<std::string> WindowsGameInstallDiscovery::_normalizeDirectoryPath(std::string_view text) {
  QString s = Q(text).trimmed();
  if (s.isEmpty() || s.contains(QChar(0))) return std::nullopt;
  // Slashes are turned first so that "//server/share" meets the network test too. That test must
  // come before runs are collapsed, which would leave "\server\share" looking like an ordinary
  // path.
  s.replace('/', '\\');
  if (s.startsWith(QLatin1String("\\\\"))) return std::nullopt;
  static const QRegularExpression runs(R"(\\+)");
  s.replace(runs, QStringLiteral("\\"));
  // A bare "c:" becomes "c:\", and the loop below stops at three characters, so a drive root keeps
  // its backslash while "C:\Games\" loses it.
  static const QRegularExpression bare_drive(R"(^[A-Za-z]:$)");
  if (bare_drive.match(s).hasMatch()) s.append('\\');
  while (s.size() > 3 && s.endsWith('\\')) s.chop(1);
  return s.toStdString();
}

// The colon and separator are optional: "d" gives "D:\" and " e:/ " gives "E:\". Longer text such
// as "C:\Games" is refused, not cut down to its drive.
std::optional<std::string> WindowsGameInstallDiscovery::_normalizeDriveRoot(std::string_view text) {
  QString s = Q(text).trimmed();
  s.replace('/', '\\');
  static const QRegularExpression root(R"(^([A-Za-z]):?\\?$)");
  auto m = root.match(s);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1).toUpper().toStdString() + ":\\";
}

// Only offers candidates; add decides whether one exists, lies on a wanted drive or was taken
// before. The folder's own library goes first, so a missing or refused list still leaves that one.
void WindowsGameInstallDiscovery::_addSteamLibraries(const WindowsFiles& files,
                                                     const std::string& steam_folder,
                                                     const std::function<void(const std::string&)>& add) {
  add(steam_folder + "\\steamapps\\common");
  auto vdf = files.ToLinux(steam_folder + "\\steamapps\\libraryfolders.vdf");
  if (!vdf) return;
  // Bounded like a manifest: a larger file is no library list the client wrote.
  auto text = WindowsFiles::ReadLinuxAtMost(*vdf, kMaxLibraryFoldersBytes + 1);
  // One byte more than the limit was asked for, so a file of exactly the limit passes and a longer
  // one shows itself by its size. A refused file gives no entries at all.
  if (!text.ok() || text->size() > kMaxLibraryFoldersBytes || !IsValidUtf8(*text)) return;
  static const QRegularExpression path_re(R"re("path"\s*"([^"]+)")re",
                                          QRegularExpression::CaseInsensitiveOption);
  auto it = path_re.globalMatch(Q(*text));
  while (it.hasNext()) {
    QString captured = it.next().captured(1);
    if (captured.isEmpty()) continue;
    // Backslashes are doubled in the list: "D:\\SteamLibrary" there means D:\SteamLibrary.
    captured.replace(QLatin1String("\\\\"), QLatin1String("\\"));
    std::string folder = captured.toStdString();
    // The Steam client on Linux writes its own libraries as Linux paths.
    if (!folder.empty() && folder[0] == '/') {
      auto windows = files.ToWindows(folder);
      if (!windows) continue;
      folder = *windows;
    }
    add(folder + "\\steamapps\\common");
  }
}

// Returns existing folders in search order, which matters because _scanLocal visits roots in turn
// and keeps at most eight paths per title. A folder and its parent may both be returned; the walk
// reads the shared part once.
std::vector<std::string> WindowsGameInstallDiscovery::quickSearchRoots(
    const WindowsFiles& files, const std::vector<std::string>& drive_texts, const DiscoveryEnvironment& env) {
  std::vector<std::string> drives;
  for (const auto& d : drive_texts) {
    auto root = _normalizeDriveRoot(d);
    if (root && std::find(drives.begin(), drives.end(), *root) == drives.end()) drives.push_back(*root);
  }
  std::vector<std::string> taken;
  std::unordered_set<std::string> keys;
  // The one gate into taken. "C:\Games" yields the drive "C:\", which must be in the list, so
  // relative text and folders on other drives drop out. A failed folder check counts as absent.
  auto addIfPresent = [&](const std::string& candidate) {
    auto folder = _normalizeDirectoryPath(candidate);
    if (!folder || folder->size() < 3) return;
    std::string drive = ToUpper(folder->substr(0, 3));
    if (std::find(drives.begin(), drives.end(), drive) == drives.end()) return;
    std::string key = LowerText(*folder);
    if (keys.count(key)) return;
    auto present = files.IsFolder(*folder);
    if (!present.ok() || !*present) return;
    keys.insert(key);
    taken.push_back(*folder);
  };

  for (const auto& linux_folder : env.linuxSteamFolders) {
    std::error_code ec;
    // Resolving links turns ~/.steam/steam and the folder it points to into one path, which
    // addIfPresent then takes once. A missing folder fails here and is skipped.
    auto real = std::filesystem::canonical(linux_folder, ec);
    if (ec) continue;
    if (auto windows = files.ToWindows(real.string())) _addSteamLibraries(files, *windows, addIfPresent);
  }
  for (const auto& d : drives) {
    for (const char* steam : {"Program Files\\Steam", "Program Files (x86)\\Steam", "Steam"}) {
      _addSteamLibraries(files, d + steam, addIfPresent);
    }
    // Offered even when no library list names it. As a root of its own, common starts at depth 0,
    // so the walk reaches two levels deeper than it would from SteamLibrary.
    addIfPresent(d + "SteamLibrary\\steamapps\\common");
  }
  static const char* const kNames[] = {"Games",      "Game",       "SteamLibrary",
                                       "Steam",      "XboxGames",  "Epic Games",
                                       "Riot Games", "Battle.net", "Ubisoft Game Launcher"};
  static const char* const kLaunchers[] = {
      "Program Files\\Epic Games",
      "Program Files (x86)\\Epic Games",
      "Program Files\\Riot Games",
      "Program Files (x86)\\Riot Games",
      "Program Files\\EA Games",
      "Program Files (x86)\\Origin Games",
      "Program Files\\Ubisoft\\Ubisoft Game Launcher\\games",
      "Program Files (x86)\\Ubisoft\\Ubisoft Game Launcher\\games",
      "Program Files\\GOG Galaxy\\Games",
      "Program Files (x86)\\GOG Galaxy\\Games",
  };
  for (const auto& d : drives) {
    for (const char* n : kNames) addIfPresent(d + n);
    for (const char* l : kLaunchers) addIfPresent(d + l);
  }
  if (env.localAppData && !env.localAppData->empty()) {
    addIfPresent(*env.localAppData + "\\Programs");
    addIfPresent(*env.localAppData + "\\Roblox");
  }
  if (env.appData && !env.appData->empty()) {
    // The parent of the roaming folder, as a path's parent is taken: the text
    // before the last separator.
    QString roaming = Q(*env.appData);
    while (roaming.size() > 1 && (roaming.endsWith('\\') || roaming.endsWith('/'))) roaming.chop(1);
    qsizetype cut = std::max(roaming.lastIndexOf('\\'), roaming.lastIndexOf('/'));
    QString parent = cut < 0 ? QStringLiteral(".") : cut == 0 ? roaming.left(1) : roaming.left(cut);
    if (parent.size() == 2 && parent[1] == ':') parent.append('\\');
    addIfPresent(JoinWindows(parent.toStdString(), "Local\\Roblox"));
  }
  return taken;
}

// Walks with an explicit stack. Folders that cannot be listed are counted in errorCount and passed
// over; roots that do not clean to a path are dropped uncounted.
WindowsGameScanResult WindowsGameInstallDiscovery::_scanLocal(
    const WindowsFiles& files, std::optional<int> maxDepth, const ProgressSink& progress,
    const std::vector<std::string>& roots, const StopTest& stop, const std::function<void()>& yield) {
  struct Entry {
    int depth;
    std::string path;   // Windows form
    std::string linux;  // empty: not reachable
  };
  std::vector<std::string> cleaned;
  std::unordered_set<std::string> root_keys;
  for (const auto& r : roots) {
    auto c = _normalizeDirectoryPath(r);
    if (!c) continue;
    if (!root_keys.insert(LowerText(*c)).second) continue;
    cleaned.push_back(*c);
  }
  std::vector<Entry> stack;
  // Pushed in reverse so that the first root is popped first. A root with no Linux form stays in
  // and becomes an error when its turn comes.
  for (auto it = cleaned.rbegin(); it != cleaned.rend(); ++it) {
    stack.push_back({0, *it, files.ToLinux(*it).value_or(std::string())});
  }

  const MountKinds mounts;
  const auto& index = titlesByExecutable();
  WindowsGameScanResult result;
  // Holds indexes into pathsByTitle, not pointers, because the vector moves its elements as it
  // grows.
  std::unordered_map<std::string, size_t> title_slot;
  std::unordered_set<std::string> found;
  std::unordered_set<std::string> visited;
  std::string current;
  int64_t entries = 0;
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  };
  // Starting at 0 makes the first checkpoint report at once, while the first yield waits for its
  // interval. Both times are looked at only in a checkpoint.
  int64_t next_progress = 0, next_yield = kScanYieldMs;
  auto publish = [&] {
    if (progress) progress({result.scannedDirectories, static_cast<int64_t>(found.size()), current});
  };
  auto checkpoint = [&] {
    int64_t now = elapsed_ms();
    if (now >= next_progress) {
      next_progress = now + kScanProgressMs;
      publish();
    }
    if (now >= next_yield) {
      next_yield = now + kScanYieldMs;
      if (yield) yield();
    }
  };

  while (!stack.empty()) {
    if (stop()) break;
    Entry e = std::move(stack.back());
    stack.pop_back();
    std::string key = LowerText(e.path);
    if (!visited.insert(key).second) continue;
    const bool is_root = root_keys.count(key) > 0;
    // A root met below another root starts again at depth 0. Otherwise it would be walked with
    // what is left of the outer root's depth, and its own stack entry would later be dropped as
    // visited.
    const int depth = is_root ? 0 : e.depth;
    const bool drive_root = IsDriveRoot(e.path);
    current = e.path;
    ++result.scannedDirectories;

    dev_t device = 0;
    auto listing = e.linux.empty() ? Result<std::vector<FolderEntry>>(Error::New("no such folder"))
                                   : WindowsFiles::ListLinux(e.linux, &device);
    if (!listing.ok()) {
      ++result.errorCount;
      checkpoint();
      continue;
    }
    // A kernel view, FUSE or network mount below a root holds no installed games.
    if (!is_root && !mounts.LocalFiles(device)) {
      checkpoint();
      continue;
    }
    for (const auto& item : *listing) {
      // Counted across folders, so even one huge folder can report, yield and be stopped midway.
      if (++entries % 256 == 0) {
        checkpoint();
        if (stop()) break;
      }
      if (item.kind == FolderEntry::Kind::file) {
        if (!EndsWithExeAscii(item.name)) continue;
        auto hit = index.find(LowerText(item.name));
        if (hit == index.end()) continue;
        std::string path = JoinWindows(e.path, item.name);
        // One executable name can belong to several titles, and each title has its own limit of
        // eight paths.
        for (const auto& title : hit->second) {
          auto [slot, fresh] = title_slot.try_emplace(title, result.pathsByTitle.size());
          if (fresh) result.pathsByTitle.emplace_back(title, std::vector<std::string>());
          auto& list = result.pathsByTitle[slot->second].second;
          if (list.size() >= 8) continue;
          std::string lower = LowerText(path);
          bool present = false;
          for (const auto& p : list) present = present || LowerText(p) == lower;
          if (!present) {
            list.push_back(path);
            found.insert(lower);
          }
        }
      } else if (item.kind == FolderEntry::Kind::folder) {
        // With a limit of 5, files in a folder at depth 5 are still matched, but its subfolders
        // are not pushed.
        if (maxDepth && depth + 1 > *maxDepth) continue;
        if (drive_root && SkippedInDriveRoot(LowerText(item.name))) continue;
        stack.push_back({depth + 1, JoinWindows(e.path, item.name), e.linux + "/" + item.name});
      }
    }
    checkpoint();
  }
  // Sent whatever the interval says, so the last progress carries the final counts.
  publish();
  // A title listed only because its slot was made before a full list turned it away.
  std::erase_if(result.pathsByTitle, [](const auto& t) { return t.second.empty(); });
  // Asked afresh, so a stop test must stay true once it has turned true.
  result.cancelled = stop();
  return result;
}

// --- the worker ---

void WindowsGameScan::scan(std::shared_ptr<const WindowsFiles> files, std::optional<int> maxDepth,
                           Progress progress, std::vector<std::string> roots, std::function<bool()> stop,
                           Done<Result<WindowsGameScanResult>> done, WorkerStarter start) {
  if (maxDepth && *maxDepth < 0) return done(Error::New("invalid argument maxDepth: must be non-negative"));
  if (stop()) {
    WindowsGameScanResult r;
    r.cancelled = true;
    return done(r);
  }
  std::shared_ptr<WindowsGameScan> s(new WindowsGameScan());
  // The object holds itself until Finish, since the caller gets no handle to it.
  s->self_ = s;
  s->progress_ = std::move(progress);
  s->stop_ = std::move(stop);
  s->done_ = std::move(done);
  s->poll_.setInterval(kScanPollMs);
  QObject::connect(&s->poll_, &QTimer::timeout, s.get(), [raw = s.get()] { raw->Poll(); });
  s->poll_.start();
  WindowsGameScan* raw = s.get();
  std::function<void()> body = [raw, files = std::move(files), maxDepth, roots = std::move(roots)] {
    raw->Post(Ready{});
    // Touched by the worker's thread alone, so it needs no lock. The yield copies the inbox's
    // state into it, so a stop takes effect at the first yield after it arrives.
    bool stop_flag = false;
    auto yield = [raw, &stop_flag] {
      std::lock_guard<std::mutex> lock(raw->mu_);
      if (!raw->inbox_.empty()) stop_flag = true;
    };
    try {
      auto result = WindowsGameInstallDiscovery::_scanLocal(
          *files, maxDepth, [raw](const WindowsGameScanProgress& p) { raw->Post(p); }, roots,
          [&stop_flag] { return stop_flag; }, yield);
      raw->Post(std::move(result));
    } catch (const std::exception& e) {
      raw->Post(Failure{e.what(), ""});
    }
    raw->Post(Exited{});
  };
  try {
    s->worker_ = start ? start(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error&) {
    // No thread exists to post anything, so the failure is delivered from here, before scan
    // returns.
    s->Finish(Error::New("Game search worker did not return a result."));
  }
}

// Destroying a joinable std::thread ends the process, so the worker is joined here if Finish has
// not done it. The lock is released first because the worker needs it to get through Post.
WindowsGameScan::~WindowsGameScan() {
  if (worker_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      inbox_.push_back(true);
    }
    worker_.join();
  }
}

// Drain is queued to the object's own thread. One Drain may take several messages, so a later one
// can find the outbox empty.
void WindowsGameScan::Post(Message m) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    outbox_.push_back(std::move(m));
  }
  QMetaObject::invokeMethod(
      this, [this] { Drain(); }, Qt::QueuedConnection);
}

// Runs the caller's stop test on the loop's thread, not in the worker, and sends at most one stop,
// none before Ready.
void WindowsGameScan::Poll() {
  if (finished_ || !ready_ || stop_sent_ || !stop_()) return;
  stop_sent_ = true;
  std::lock_guard<std::mutex> lock(mu_);
  inbox_.push_back(true);
}

// Takes messages in posting order and handles each with the lock released, because Poll locks the
// same non-recursive mutex.
void WindowsGameScan::Drain() {
  while (!finished_) {
    Message m;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (outbox_.empty()) return;
      m = std::move(outbox_.front());
      outbox_.pop_front();
    }
    if (std::holds_alternative<Ready>(m)) {
      ready_ = true;
      Poll();
    } else if (auto* p = std::get_if<WindowsGameScanProgress>(&m)) {
      if (progress_) progress_(*p);
      // Asked right away, so a stop raised by the progress callback need not wait for the timer.
      Poll();
    } else if (auto* r = std::get_if<WindowsGameScanResult>(&m)) {
      return Finish(std::move(*r));
    } else if (auto* f = std::get_if<Failure>(&m)) {
      return Finish(Error::New("Game search worker failed: " + f->what));
    } else {
      return Finish(Error::New("Game search worker exited without a result."));
    }
  }
}

// The inbox entry lets a worker that is still walking end early, and the lock is released before
// the join because the worker may be waiting for it in Post. done runs last, from a local, with no
// member used after it: self_ may already be released if done runs the event loop.
void WindowsGameScan::Finish(Result<WindowsGameScanResult> result) {
  if (finished_) return;
  finished_ = true;
  poll_.stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    inbox_.push_back(true);
  }
  if (worker_.joinable()) worker_.join();
  auto done = std::move(done_);
  // Released after this call has returned: the caller's frame still runs on it.
  QTimer::singleShot(0, [keep = std::move(self_)] {});
  done(std::move(result));
}

}  // namespace tarvo::app
