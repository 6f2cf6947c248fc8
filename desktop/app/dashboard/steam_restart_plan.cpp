/*
 * Works out which Steam games can be restarted for a list of running processes. Each process path
 * is cleaned and split into a library folder and an install folder, then looked up in a table read
 * from that library's manifest files. The manifests are parsed strictly: a token out of place
 * rejects the whole file, which then adds nothing to the table. Processes are grouped by app id,
 * and a group goes into the plan when it lies in one folder and is small enough. The last function
 * does the same work on a pool thread and posts the result back.
 */
#include "desktop/app/dashboard/steam_restart_plan.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QString>
#include <QThreadPool>
#include <set>

#include "base/strings.h"
#include "desktop/app/dashboard/catalogue.h"
#include "desktop/app/dashboard/selections.h"

namespace tarvo::app {
namespace {

// Expects a path cleaned by normalizePath, with single backslashes.
// "D:\Lib\steamapps\common\Foo\bin\foo.exe" gives "D:\Lib\steamapps" as the first capture and
// "Foo" as the second.
const QRegularExpression& SteamGamePath() {
  static const QRegularExpression re(R"(^([a-z]:(?:\\[^\\]+)*\\steamapps)\\common\\([^\\]+)\\.+\.exe$)",
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

// The id may not start with a zero and has at most ten digits, so it always fits in 64 bits before
// the range test.
const QRegularExpression& ManifestFilename() {
  static const QRegularExpression re(R"(^appmanifest_([1-9][0-9]{0,9})\.acf$)",
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

// White space as the manifest format's reader knows it.
bool KvSpace(char16_t c) {
  switch (c) {
    case u'\t':
    case u'\n':
    case 0x0B:
    case 0x0C:
    case u'\r':
    case u' ':
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool LineEnd(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }

// White space and comments both come out as skip; the text field is filled for the text kind
// alone.
struct Token {
  enum class Kind { skip, text, open, close } kind;
  QString text;
};

// The token that starts at pos; none when none does.
std::optional<Token> NextToken(const QString& s, qsizetype& pos) {
  // The caller must keep pos below the size. Each token returned moves pos on by at least one, so
  // a loop over tokens ends; on failure pos stays where it was.
  const char16_t* d = reinterpret_cast<const char16_t*>(s.utf16());
  const qsizetype n = s.size();
  char16_t c = d[pos];
  if (KvSpace(c)) {
    while (pos < n && KvSpace(d[pos])) ++pos;
    return Token{Token::Kind::skip, {}};
  }
  if (c == u'/' && pos + 1 < n && d[pos + 1] == u'/') {
    while (pos < n && !LineEnd(d[pos])) ++pos;
    return Token{Token::Kind::skip, {}};
  }
  if (c == u'{' || c == u'}') {
    ++pos;
    return Token{c == u'{' ? Token::Kind::open : Token::Kind::close, {}};
  }
  // A word without quotes is refused.
  if (c != u'"') return std::nullopt;
  qsizetype i = pos + 1;
  while (i < n) {
    if (d[i] == u'"') {
      // The raw characters between the quotes, with backslashes left in. An install folder written
      // with an escape therefore fails ValidInstallDir, which forbids the backslash.
      Token t{Token::Kind::text, s.mid(pos + 1, i - pos - 1)};
      pos = i + 1;
      return t;
    }
    if (d[i] == u'\\') {
      // A backslash takes the next character along, but not a line end.
      if (i + 1 >= n || LineEnd(d[i + 1])) return std::nullopt;
      // Stepping over both keeps an escaped quote from ending the text.
      i += 2;
      continue;
    }
    ++i;
  }
  return std::nullopt;
}

bool ValidInstallDir(const QString& dir) {
  if (dir.trimmed().isEmpty()) return false;
  // This also refuses "." and "..".
  if (dir.endsWith('.') || dir.endsWith(' ')) return false;
  for (QChar c : dir) {
    if (c.unicode() < 0x20 || QStringLiteral("<>:\"/\\|?*").contains(c)) return false;
  }
  return true;
}

// Names lowered here are looked up among keys lowered by LowerText, so the two must agree on a
// name for it to be found.
std::string Lower(const QString& s) { return s.toLower().toStdString(); }

}  // namespace

std::optional<WindowsSteamManifest> parseWindowsSteamManifest(std::string_view file_name,
                                                              std::string_view text) {
  auto name_match =
      ManifestFilename().match(QString::fromUtf8(file_name.data(), static_cast<qsizetype>(file_name.size())));
  if (!name_match.hasMatch()) return std::nullopt;
  bool ok = false;
  qulonglong id = name_match.captured(1).toULongLong(&ok);
  // Ten digits can reach 9,999,999,999, while ids stop at the largest unsigned 32-bit number.
  if (!ok || id > 4294967295ULL) return std::nullopt;
  QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  qsizetype pos = (!s.isEmpty() && s[0] == QChar(0xFEFF)) ? 1 : 0;

  // Depth 0 is outside the root, 1 is directly inside it, and texts any deeper are read for their
  // syntax but otherwise ignored, so an "appid" in a nested section does not count.
  int depth = 0;
  bool root_seen = false, root_closed = false;
  // A key at depth 1 waiting for its value; texts there alternate between the two.
  std::optional<QString> pending;
  std::optional<QString> app_id, install_dir;
  while (pos < s.size()) {
    auto token = NextToken(s, pos);
    if (!token) return std::nullopt;
    if (token->kind == Token::Kind::skip) continue;
    // After the root closes, nothing but white space and comments may follow.
    if (root_closed) return std::nullopt;
    switch (token->kind) {
      case Token::Kind::text:
        if (depth == 0) {
          if (root_seen || token->text.compare(QLatin1String("appstate"), Qt::CaseInsensitive) != 0) {
            return std::nullopt;
          }
          root_seen = true;
        } else if (depth == 1) {
          if (!pending) {
            pending = token->text.toLower();
          } else {
            if (*pending == QLatin1String("appid")) {
              // A second appid is refused even when it repeats the same value, and installdir is
              // treated alike.
              if (app_id) return std::nullopt;
              app_id = token->text;
            } else if (*pending == QLatin1String("installdir")) {
              if (install_dir) return std::nullopt;
              install_dir = token->text;
            }
            pending.reset();
          }
        }
        break;
      case Token::Kind::open:
        if (depth == 0 && !root_seen) return std::nullopt;
        if (depth == 1) {
          // A section needs a key as its name, and the two wanted keys must hold texts, not
          // sections.
          if (!pending || *pending == QLatin1String("appid") || *pending == QLatin1String("installdir")) {
            return std::nullopt;
          }
          pending.reset();
        }
        ++depth;
        break;
      case Token::Kind::close:
        // Refuses a brace that closes nothing and a key left without a value.
        if (depth == 0 || (depth == 1 && pending)) return std::nullopt;
        if (depth == 1) root_closed = true;
        --depth;
        break;
      case Token::Kind::skip:
        break;
    }
  }
  // A file cut off in the middle ends up here.
  if (!root_closed) return std::nullopt;
  // The file name and the content must agree digit for digit: in appmanifest_440.acf, "440" passes
  // and "0440" does not.
  if (!app_id || *app_id != QString::number(id)) return std::nullopt;
  if (!install_dir || !ValidInstallDir(*install_dir)) return std::nullopt;
  return WindowsSteamManifest{static_cast<int64_t>(id), install_dir->toStdString()};
}

Result<WindowsSteamLibrary> readWindowsSteamLibrary(const WindowsFiles& files, std::string_view steamapps) {
  auto listing = files.List(steamapps);
  if (!listing.ok()) {
    // A file system failure counts as a library without games; other errors go back to the caller.
    if (listing.error().As<FileSystemFailure>()) return WindowsSteamLibrary{};
    return listing.error();
  }
  std::vector<std::string> manifests;
  for (const auto& e : *listing) {
    if (e.kind != FolderEntry::Kind::file) continue;
    if (ManifestFilename().match(QString::fromStdString(e.name)).hasMatch()) manifests.push_back(e.name);
  }
  // Too many manifests give an empty table, not a partial one, since a partial one could miss that
  // two apps claim the same folder.
  if (manifests.size() > kMaxLibraryManifests) return WindowsSteamLibrary{};
  auto folder = files.ToLinux(steamapps);
  if (!folder) return WindowsSteamLibrary{};

  WindowsSteamLibrary table;
  std::set<std::string> ambiguous;
  for (const auto& name : manifests) {
    // Reading one byte past the limit tells a file of exactly 524,288 bytes, which is accepted,
    // from a longer one.
    auto text = WindowsFiles::ReadLinuxAtMost(*folder + "/" + name, kMaxManifestBytes + 1);
    if (!text.ok() || text->size() > kMaxManifestBytes || !IsValidUtf8(*text)) continue;
    auto manifest = parseWindowsSteamManifest(name, *text);
    if (!manifest) continue;
    std::string key = LowerText(manifest->installDir);
    auto [it, fresh] = table.insert_or_assign(key, manifest->appId);
    if (!fresh) ambiguous.insert(key);
  }
  // Erased only after the loop: erased at once, a folder name claimed by three manifests would be
  // inserted afresh by the third.
  for (const auto& key : ambiguous) table.erase(key);
  return table;
}

Result<WindowsSteamRestartPlan> planWindowsSteamGameRestarts(
    const WindowsFiles& files, const std::vector<WindowsRunningGameProcess>& processes) {
  struct Group {
    WindowsSteamGameRestart restart;
    std::set<std::string> folders;
  };
  WindowsSteamRestartPlan plan;
  std::vector<Group> groups;
  std::set<int64_t> seen_pids;
  // Keyed by the lowered folder, so each library is read at most once per plan, empty results
  // included.
  std::map<std::string, WindowsSteamLibrary> libraries;
  for (const auto& p : processes) {
    // Invalid and repeated pids are passed over without being counted as unmatched.
    if (p.pid < 1 || !seen_pids.insert(p.pid).second) continue;
    auto path = WindowsGameExecutableSelection::normalizePath(p.path);
    if (!path || !p.creationTime || *p.creationTime <= 0) {
      ++plan.unmatched;
      continue;
    }
    auto m = SteamGamePath().match(QString::fromStdString(*path));
    if (!m.hasMatch()) {
      ++plan.unmatched;
      continue;
    }
    std::string steamapps = m.captured(1).toStdString();
    std::string steamapps_key = Lower(m.captured(1));
    std::string install_key = Lower(m.captured(2));
    auto lib = libraries.find(steamapps_key);
    if (lib == libraries.end()) {
      auto read = readWindowsSteamLibrary(files, steamapps);
      // An error here ends the whole plan, unlike a process that merely finds no match.
      if (!read.ok()) return read.error();
      lib = libraries.emplace(steamapps_key, std::move(*read)).first;
    }
    auto entry = lib->second.find(install_key);
    if (entry == lib->second.end()) {
      ++plan.unmatched;
      continue;
    }
    Group* group = nullptr;
    for (auto& g : groups) {
      if (g.restart.appId == entry->second) group = &g;
    }
    if (group == nullptr) {
      // The pointer holds until the next group is added, so it is looked up again for each
      // process.
      group = &groups.emplace_back();
      group->restart.appId = entry->second;
    }
    group->restart.processes.push_back(p);
    // The library is part of the key, so one app id running from two libraries makes two folders
    // and fails the test below.
    group->folders.insert(steamapps_key + "\\" + install_key);
  }
  for (auto& g : groups) {
    if (g.folders.size() == 1 && g.restart.processes.size() <= kMaxRestartProcesses) {
      plan.games.push_back(std::move(g.restart));
    } else {
      // A refused group adds one, whatever its size: 17 processes of one game add 1, not 17.
      ++plan.unmatched;
    }
  }
  return plan;
}

void planWindowsSteamGameRestarts(std::shared_ptr<const WindowsFiles> files,
                                  std::vector<WindowsRunningGameProcess> processes,
                                  Done<Result<WindowsSteamRestartPlan>> done) {
  // The pool is waited for when the application object goes, so the read
  // never outlives the files it holds.
  QThreadPool::globalInstance()->start([files = std::move(files), processes = std::move(processes),
                                        done = std::move(done)]() mutable {
    // Held by a shared pointer because the queued lambda's captures are const, yet the plan must
    // be moved out of it.
    auto plan =
        std::make_shared<Result<WindowsSteamRestartPlan>>(planWindowsSteamGameRestarts(*files, processes));
    // Queued, so done runs from the application thread's event loop and not on the pool thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [plan, done = std::move(done)] { done(std::move(*plan)); },
        Qt::QueuedConnection);
  });
}

}  // namespace tarvo::app
