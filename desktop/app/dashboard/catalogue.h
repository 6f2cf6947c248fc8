#pragma once
// The built-in list of PC games: titles in their fixed order, the executable
// names that recognise each one, and the game id under which every per-game
// choice is stored. Constant data with pure look-ups.

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvo::app {

struct CatalogueGame {
  const char* title;
  std::vector<const char*> executables;  // empty: recognised by the user's own paths only
};

// The 101 games in catalogue order.
const std::vector<CatalogueGame>& windowsPcGames();
const std::vector<std::string>& windowsPcGameTitles();
// The executable names of a title (empty for an unknown title or one without a row).
const std::vector<const char*>& windowsPcGameExecutables(std::string_view title);
// Names added to a title's executables only for a tunnel-mode target list.
const std::vector<const char*>& windowsPcGameAlternateExecutables(std::string_view title);

// "game_" and the unpadded base64url of the UTF-8 of the trimmed, lower-cased title.
std::string windowsPcGameId(std::string_view title);
// The ids of the catalogue's titles, in catalogue order.
const std::vector<std::string>& windowsPcGameIds();
// The place of a title in the catalogue; -1 for another text.
int windowsPcGameIndex(std::string_view title);
// The titles a process image name or a path belongs to, in catalogue order.
std::vector<std::string> windowsPcGameTitlesForProcessName(std::string_view name);
// The distinct executable names, lower-cased, first occurrence deciding the place.
const std::vector<std::string>& windowsPcGameProcessCandidates();
// Lower-cased ".exe" name to its titles, in catalogue order.
const std::unordered_map<std::string, std::vector<std::string>>& titlesByExecutable();
// The ids of all titles.
const std::set<std::string>& knownGameIds();

// Unicode lower case as the game library compares names (ASCII fast path).
std::string LowerText(std::string_view text);
// The last piece after splitting at "/" and "\".
std::string_view LastPathPiece(std::string_view path);

}  // namespace tarvo::app
