#pragma once
// The user's game choices as stored: their own executables, the executable
// paths known per catalogue game, and the games switched off. Every path that
// enters a target list, a record, an icon look-up or a restart plan is cleaned
// here first, and every stored value is cleaned again on reading, so a record
// edited by hand never brings in more than the limits allow.

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/json.h"

namespace tarvo::app {

inline constexpr const char* kGameExecutablesKey = "tarvo_windows_game_executables_v1";
inline constexpr const char* kGamePathsKey = "tarvo_windows_game_paths_v1";
inline constexpr const char* kGameDisabledKey = "tarvo_windows_game_disabled_v1";

inline constexpr size_t kMaxExecutables = 128;
inline constexpr size_t kMaxPathsPerGame = 8;
inline constexpr size_t kMaxGamePaths = 128;

// Game id to its paths, in the order the entries were made.
using GamePaths = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The entry of an id; nullptr when it has none.
const std::vector<std::string>* FindGamePaths(const GamePaths& table, std::string_view id);
std::vector<std::string>& GamePathsEntry(GamePaths& table, const std::string& id);
void EraseGamePaths(GamePaths& table, std::string_view id);

// Equal ignoring letter case, as paths and names are compared throughout.
bool SamePath(std::string_view a, std::string_view b);
bool ContainsPath(const std::vector<std::string>& list, std::string_view path);

class WindowsGameExecutableSelection {
 public:
  static std::optional<std::string> normalizePath(std::string_view text);
  // Cleaned, first form kept, at most 128; values that are not texts are skipped.
  static std::vector<std::string> normalizeAll(const corvane::JsonValue& items);
  static std::vector<std::string> normalizeAll(const std::vector<std::string>& items);
  static std::string encode(const std::vector<std::string>& paths);
  static std::vector<std::string> decode(const std::optional<std::string>& text);
};

class WindowsGameProxySelection {
 public:
  static GamePaths normalizeGamePaths(const corvane::JsonValue& table);
  static GamePaths normalizeGamePaths(const GamePaths& table);
  static std::string encodeGamePaths(const GamePaths& table);
  static GamePaths decodeGamePaths(const std::optional<std::string>& text);
  static std::string encodeDisabledGames(const std::set<std::string>& ids);
  static std::set<std::string> decodeDisabledGames(const std::optional<std::string>& text);
};

// Sorts texts by their UTF-16 code units, the order the product's lists use.
void SortByCodeUnits(std::vector<std::string>& texts);

}  // namespace tarvo::app
