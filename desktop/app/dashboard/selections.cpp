/*
 * Cleans game executable paths and converts the user's three game records to and from JSON text.
 * Single paths go through normalizePath, lists of them through NormalizeEach, and tables per game
 * through normalizeGamePaths, so limits and duplicates are handled on the way in and on the way
 * out. Decoding starts at ParseStored and gives an empty result for a text that cannot be read, so
 * callers see no parse error. Game ids are checked against the catalogue's known ids, and an
 * unknown one is dropped.
 */
#include "desktop/app/dashboard/selections.h"

#include <QString>
#include <QStringList>
#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "base/strings.h"
#include "desktop/app/dashboard/catalogue.h"

namespace tarvo::app {
namespace {

using corvane::JsonValue;

// Programs of our own and of other proxy tools: capturing them would loop
// their traffic back into the tunnel.
bool ExcludedProgram(std::string_view lower_name) {
  // Names must be in lower case here, since the comparison below is exact and callers lower the
  // file name first.
  static const char* const kExcluded[] = {
      "tarvo_app.exe",   "tarvo-win-agent.exe", "v2ray.exe",   "v2rayn.exe",
      "xray.exe",        "corvane.exe",         "nekoray.exe", "hiddify.exe",
      "clash-verge.exe", "clash-verge-rev.exe", "mihomo.exe",
  };
  for (const char* name : kExcluded) {
    if (lower_name == name) return true;
  }
  return false;
}

// ASCII letters alone: a general letter test would also let "Я:\x.exe" through.
bool IsDriveLetter(QChar c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A text stored or decoded: none when the record is missing, blank or not JSON.
std::optional<JsonValue> ParseStored(const std::optional<std::string>& text) {
  if (!text || TrimSpace(*text).empty()) return std::nullopt;
  if (QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())).trimmed().isEmpty()) {
    return std::nullopt;
  }
  // With exceptions off, a malformed text comes back as a discarded value instead of throwing.
  JsonValue v = JsonValue::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// The caller's each walks its own container and hands texts to a callback that answers false once
// the list is full. Duplicates are judged on the lowered path while the first spelling is stored:
// "C:\a.exe" then "c:\A.EXE" keeps "C:\a.exe". The cap counts kept paths, so refused and repeated
// inputs use none of it.
template <typename Each>
std::vector<std::string> NormalizeEach(Each each) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  each([&](const std::string& text) {
    if (kept.size() >= kMaxExecutables) return false;
    auto path = WindowsGameExecutableSelection::normalizePath(text);
    if (path && seen.insert(LowerText(*path)).second) kept.push_back(std::move(*path));
    return kept.size() < kMaxExecutables;
  });
  return kept;
}

}  // namespace

// The pointer leads into the table and holds only until the table is changed.
const std::vector<std::string>* FindGamePaths(const GamePaths& table, std::string_view id) {
  for (const auto& [key, paths] : table) {
    if (key == id) return &paths;
  }
  return nullptr;
}

// Adds an empty entry at the end when the id is new. That may move the storage, so references
// taken earlier must not be used afterwards.
std::vector<std::string>& GamePathsEntry(GamePaths& table, const std::string& id) {
  for (auto& [key, paths] : table) {
    if (key == id) return paths;
  }
  return table.emplace_back(id, std::vector<std::string>()).second;
}

// Does nothing for an absent id and keeps the order of the rest. The id must not view a key inside
// this table, because entries are moved while it is still being compared.
void EraseGamePaths(GamePaths& table, std::string_view id) {
  table.erase(std::remove_if(table.begin(), table.end(), [&](const auto& e) { return e.first == id; }),
              table.end());
}

bool SamePath(std::string_view a, std::string_view b) {
  // This test can only answer yes early; a miss still goes to LowerText, which decides.
  if (a.size() == b.size() && EqualFold(a, b)) return true;
  return LowerText(a) == LowerText(b);
}

bool ContainsPath(const std::vector<std::string>& list, std::string_view path) {
  std::string lower = LowerText(path);
  return std::any_of(list.begin(), list.end(), [&](const std::string& p) { return LowerText(p) == lower; });
}

namespace {

// The range from tab to carriage return is codes 9 to 13, the ASCII white space that QString's
// trimming removes besides the space.
bool AsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The same steps on a text of ASCII characters alone, where a UTF-16 unit is a
// byte and white space and case are ASCII's: the running-game refresh cleans
// every process path through here.
std::optional<std::string> NormalizeAsciiPath(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && AsciiSpace(text[b])) ++b;
  while (e > b && AsciiSpace(text[e - 1])) --e;
  std::string_view t = text.substr(b, e - b);
  // Measured after trimming but before separators collapse, as on the QString road.
  if (t.empty() || t.size() > 32767) return std::nullopt;
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  // Demands a drive, a colon and a separator, which refuses network paths and drive-relative ones
  // such as "C:foo.exe".
  if (t.size() < 3 || !std::isalpha(static_cast<unsigned char>(t[0])) || t[1] != ':' || !slash(t[2])) {
    return std::nullopt;
  }
  // One pass: separators turned and collapsed, forbidden characters refused,
  // each piece after the drive checked as it closes.
  std::string out;
  out.reserve(t.size());
  out.append(t.substr(0, 2));
  out.push_back('\\');
  // Index 3 is just past "C:\". For "C:/Games//a.exe" the piece "Games" closes at the first slash,
  // the next piece starts at 9, the second slash is dropped, and the result is "C:\Games\a.exe".
  size_t piece_start = 3;
  auto piece_ok = [&](size_t end) {
    std::string_view piece = std::string_view(out).substr(piece_start, end - piece_start);
    return !piece.empty() && piece != "." && piece != "..";
  };
  for (size_t i = 3; i < t.size(); ++i) {
    char c = t[i];
    if (c == '\0' || c == '\n' || c == '\r') return std::nullopt;
    if (slash(c)) {
      // The drive's own backslash counts too, so extra separators right after it vanish.
      if (out.back() == '\\') continue;
      if (!piece_ok(out.size())) return std::nullopt;
      out.push_back('\\');
      piece_start = out.size();
      continue;
    }
    out.push_back(c);
  }
  // The last piece has no separator to close it. After a trailing backslash it is empty, so
  // "C:\x.exe\" is refused here.
  if (!piece_ok(out.size())) return std::nullopt;
  std::string_view last = std::string_view(out).substr(piece_start);
  // The size test keeps the subtraction from wrapping round on names shorter than four characters.
  if (last.size() < 4 || !EqualFold(last.substr(last.size() - 4), ".exe")) return std::nullopt;
  if (ExcludedProgram(ToLower(last))) return std::nullopt;
  return out;
}

bool AllAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Both roads must give the same answer for the same rules, so a change to one belongs in the other
// as well.
std::optional<std::string> WindowsGameExecutableSelection::normalizePath(std::string_view text) {
  if (AllAscii(text)) return NormalizeAsciiPath(text);
  // A path that is not UTF-8 cannot name a Windows file the same way twice.
  if (!IsValidUtf8(text)) return std::nullopt;
  // From here on lengths are in UTF-16 units, not bytes.
  QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
  s.replace('/', '\\');
  if (s.isEmpty() || s.size() > 32767) return std::nullopt;
  if (s.contains(QChar(0)) || s.contains('\n') || s.contains('\r')) return std::nullopt;
  if (s.size() < 3 || !IsDriveLetter(s[0]) || s[1] != ':' || s[2] != '\\') return std::nullopt;
  while (s.contains(QLatin1String("\\\\"))) s.replace(QLatin1String("\\\\"), QLatin1String("\\"));
  // Lowered for the suffix test alone; the returned path keeps its letter case.
  QString lower = s.toLower();
  if (!lower.endsWith(QLatin1String(".exe"))) return std::nullopt;
  const QStringList pieces = s.mid(3).split('\\');
  for (const QString& piece : pieces) {
    if (piece.isEmpty() || piece == "." || piece == "..") return std::nullopt;
  }
  if (ExcludedProgram(pieces.last().toLower().toStdString())) return std::nullopt;
  return s.toStdString();
}

std::vector<std::string> WindowsGameExecutableSelection::normalizeAll(const JsonValue& items) {
  return NormalizeEach([&](const auto& take) {
    if (!items.is_array()) return;
    for (const auto& item : items) {
      if (item.is_string() && !take(item.get_ref<const std::string&>())) return;
    }
  });
}

std::vector<std::string> WindowsGameExecutableSelection::normalizeAll(const std::vector<std::string>& items) {
  return NormalizeEach([&](const auto& take) {
    for (const auto& item : items) {
      if (!take(item)) return;
    }
  });
}

// Cleaning first also guarantees valid UTF-8, without which dump would throw.
std::string WindowsGameExecutableSelection::encode(const std::vector<std::string>& paths) {
  JsonValue out = JsonValue::array();
  for (auto& p : normalizeAll(paths)) out.push_back(std::move(p));
  return out.dump();
}

std::vector<std::string> WindowsGameExecutableSelection::decode(const std::optional<std::string>& text) {
  auto v = ParseStored(text);
  if (!v || !v->is_array()) return {};
  return normalizeAll(*v);
}

GamePaths WindowsGameProxySelection::normalizeGamePaths(const JsonValue& table) {
  GamePaths out;
  if (!table.is_object()) return out;
  size_t budget = kMaxGamePaths;
  const auto& known = knownGameIds();
  // Games are taken in table order, so once 128 paths are kept the later games are left out.
  for (auto it = table.begin(); it != table.end() && budget >= 1; ++it) {
    if (!known.count(it.key())) continue;
    // A bare value is read as a list of one.
    JsonValue list = it.value().is_array() ? it.value() : JsonValue::array({it.value()});
    auto paths = WindowsGameExecutableSelection::normalizeAll(list);
    if (paths.size() > kMaxPathsPerGame) paths.resize(kMaxPathsPerGame);
    // With 3 left in the budget, a game with 5 good paths keeps its first 3. This also keeps the
    // subtraction below from going under zero.
    if (paths.size() > budget) paths.resize(budget);
    if (paths.empty()) continue;
    budget -= paths.size();
    // A repeated key cannot come from a JSON object; a table built in code may
    // hold one, and the later entry stands as a JSON object's would.
    EraseGamePaths(out, it.key());
    out.emplace_back(it.key(), std::move(paths));
  }
  return out;
}

GamePaths WindowsGameProxySelection::normalizeGamePaths(const GamePaths& table) {
  GamePaths out;
  size_t budget = kMaxGamePaths;
  const auto& known = knownGameIds();
  for (const auto& [id, list] : table) {
    if (budget < 1) break;
    if (!known.count(id)) continue;
    auto paths = WindowsGameExecutableSelection::normalizeAll(list);
    if (paths.size() > kMaxPathsPerGame) paths.resize(kMaxPathsPerGame);
    if (paths.size() > budget) paths.resize(budget);
    if (paths.empty()) continue;
    budget -= paths.size();
    // The later entry replaces an earlier one and moves to the end; the paths of the replaced
    // entry stay counted in the budget.
    EraseGamePaths(out, id);
    out.emplace_back(id, std::move(paths));
  }
  return out;
}

std::string WindowsGameProxySelection::encodeGamePaths(const GamePaths& table) {
  JsonValue object = JsonValue::object();
  for (const auto& [id, paths] : normalizeGamePaths(table)) object[id] = paths;
  return object.dump();
}

GamePaths WindowsGameProxySelection::decodeGamePaths(const std::optional<std::string>& text) {
  auto v = ParseStored(text);
  if (!v || !v->is_object()) return {};
  return normalizeGamePaths(*v);
}

std::string WindowsGameProxySelection::encodeDisabledGames(const std::set<std::string>& ids) {
  std::vector<std::string> kept;
  for (const auto& id : ids) {
    if (knownGameIds().count(id)) kept.push_back(id);
  }
  // The set iterates in byte order, which differs from UTF-16 order for some texts.
  SortByCodeUnits(kept);
  return JsonValue(kept).dump();
}

std::set<std::string> WindowsGameProxySelection::decodeDisabledGames(const std::optional<std::string>& text) {
  auto v = ParseStored(text);
  std::set<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) {
    if (item.is_string() && knownGameIds().count(item.get_ref<const std::string&>())) {
      out.insert(item.get<std::string>());
    }
  }
  return out;
}

void SortByCodeUnits(std::vector<std::string>& texts) {
  std::vector<std::pair<std::u16string, std::string>> keyed;
  keyed.reserve(texts.size());
  for (auto& t : texts) {
    // std::move is only a cast here, so the key is built before the pair's constructor takes the
    // text, whichever argument is evaluated first.
    keyed.emplace_back(QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size())).toStdU16String(),
                       std::move(t));
  }
  // Texts whose keys are equal keep their given order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  texts.clear();
  for (auto& k : keyed) texts.push_back(std::move(k.second));
}

}  // namespace tarvo::app
