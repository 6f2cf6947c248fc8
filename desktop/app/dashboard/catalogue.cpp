/*
 * Answers look-ups over one fixed table of games: from a title to its executables, place and id,
 * and from a process name back to titles. The derived lists and indexes are function-local
 * statics, built from windowsPcGames() on first use and then handed out by const reference for the
 * rest of the run. Titles and ids keep the table's order, so one index fits the table and both
 * lists. Titles are matched byte for byte, while process names are cut to their last path piece
 * and lower-cased first.
 */
#include "desktop/app/dashboard/catalogue.h"

#include <QByteArray>
#include <QString>

namespace tarvo::app {

// Row order is visible to callers through windowsPcGameIndex() and the derived lists. A title is
// also the source of its game id, so rewording one changes the id that stored choices are kept
// under. Executables may repeat between rows: "cod.exe" stands in two, and a process of that name
// belongs to both titles.
const std::vector<CatalogueGame>& windowsPcGames() {
  static const std::vector<CatalogueGame> games = {
      {"Counter-Strike 2", {"cs2.exe"}},
      {"Dota 2", {"dota2.exe"}},
      {"League of Legends", {"League of Legends.exe"}},
      {"VALORANT", {"VALORANT-Win64-Shipping.exe"}},
      {"PUBG: BATTLEGROUNDS", {"TslGame.exe"}},
      {"Fortnite", {"FortniteClient-Win64-Shipping.exe"}},
      {"Apex Legends", {"r5apex.exe"}},
      {"Deadlock", {}},
      {"Marvel Rivals", {"Marvel-Win64-Shipping.exe"}},
      {"Overwatch 2", {"Overwatch.exe"}},
      {"Tom Clancy's Rainbow Six Siege", {"RainbowSix.exe"}},
      {"Call of Duty: Warzone", {"cod.exe"}},
      {"Call of Duty: Black Ops 6", {"cod.exe"}},
      {"Delta Force", {"DeltaForceClient-Win64-Shipping.exe"}},
      {"Escape from Tarkov", {"EscapeFromTarkov.exe"}},
      {"Escape from Tarkov: Arena", {"EscapeFromTarkovArena.exe"}},
      {"Arena Breakout: Infinite", {"UAGame-Win64-Shipping.exe"}},
      {"Rust", {"RustClient.exe"}},
      {"Rocket League", {"RocketLeague.exe"}},
      {"Team Fortress 2", {"hl2.exe"}},
      {"NARAKA: BLADEPOINT", {"NarakaBladepoint.exe"}},
      {"THE FINALS", {"Discovery.exe"}},
      {"FragPunk", {"FragPunk-Win64-Shipping.exe"}},
      {"Dead by Daylight", {"DeadByDaylight-Win64-Shipping.exe"}},
      {"World of Tanks", {"WorldOfTanks.exe"}},
      {"Мир Танков", {}},
      {"War Thunder", {"aces.exe"}},
      {"World of Warships", {"WorldOfWarships.exe"}},
      {"Hunt: Showdown 1896", {"HuntGame.exe"}},
      {"DayZ", {"DayZ_x64.exe"}},
      {"Squad", {"SquadGame.exe"}},
      {"Hell Let Loose", {"HLL-Win64-Shipping.exe"}},
      {"Arma Reforger", {"ArmaReforgerSteam.exe", "ArmaReforger.exe"}},
      {"Enlisted", {"enlisted.exe"}},
      {"Battlefield 2042", {"BF2042.exe"}},
      {"Battlefield V", {"bfv.exe"}},
      {"Battlefield 1", {"bf1.exe"}},
      {"Halo Infinite", {"HaloInfinite.exe"}},
      {"Destiny 2", {"destiny2.exe"}},
      {"Dark and Darker", {"DungeonCrawler.exe"}},
      {"Gray Zone Warfare", {"GZWClient-Win64-Shipping.exe"}},
      {"STALCRAFT: X", {"stalcraft.exe"}},
      {"Warface", {}},
      {"CrossFire", {"crossfire.exe"}},
      {"Point Blank", {"PointBlank.exe"}},
      {"Caliber", {"Caliber.exe"}},
      {"Crossout", {"crossout.exe"}},
      {"Blood Strike", {"BloodStrike.exe"}},
      {"Street Fighter 6", {"StreetFighter6.exe"}},
      {"Tekken 8", {"TEKKEN8.exe"}},
      {"Mortal Kombat 1", {"MK12.exe"}},
      {"Guilty Gear -Strive-", {"GGST-Win64-Shipping.exe"}},
      {"Brawlhalla", {"Brawlhalla.exe"}},
      {"Dragon Ball FighterZ", {}},
      {"The King of Fighters XV", {"KOFXV.exe"}},
      {"For Honor", {"ForHonor.exe"}},
      {"Chivalry 2", {"Chivalry2-Win64-Shipping.exe"}},
      {"Mordhau", {"Mordhau-Win64-Shipping.exe"}},
      {"SMITE 2", {"SMITE2.exe"}},
      {"Heroes of the Storm", {"HeroesOfTheStorm.exe"}},
      {"Eternal Return", {"EternalReturn.exe"}},
      {"SUPERVIVE", {"SUPERVIVE-Win64-Shipping.exe"}},
      {"Paladins", {"Paladins.exe"}},
      {"Strinova", {"Strinova.exe"}},
      {"Splitgate 2", {"Splitgate2-Win64-Shipping.exe"}},
      {"Quake Champions", {"QuakeChampions.exe"}},
      {"Titanfall 2", {"Titanfall2.exe"}},
      {"Insurgency: Sandstorm", {"InsurgencyClient-Win64-Shipping.exe"}},
      {"BattleBit Remastered", {"BattleBit.exe"}},
      {"Foxhole", {"FoxholeClient.exe"}},
      {"Sea of Thieves", {"SoTGame.exe"}},
      {"SCUM", {"SCUM.exe"}},
      {"Counter-Strike 1.6", {"hl.exe"}},
      {"Counter-Strike: Source", {"hl2.exe"}},
      {"Teamfight Tactics", {"League of Legends.exe"}},
      {"Hearthstone", {"Hearthstone.exe"}},
      {"Magic: The Gathering Arena", {"MTGA.exe"}},
      {"Yu-Gi-Oh! Master Duel", {"masterduel.exe"}},
      {"Marvel Snap", {"SNAP.exe"}},
      {"EA Sports FC", {"FC26.exe", "FC25.exe", "FC24.exe"}},
      {"eFootball", {"eFootball.exe"}},
      {"NBA 2K", {"NBA2K26.exe", "NBA2K25.exe", "NBA2K24.exe"}},
      {"iRacing", {"iRacingSim64DX11.exe"}},
      {"Assetto Corsa Competizione", {"AC2-Win64-Shipping.exe"}},
      {"Trackmania", {"Trackmania.exe"}},
      {"StarCraft II", {"SC2_x64.exe"}},
      {"Age of Empires II: Definitive Edition", {"AoE2DE_s.exe"}},
      {"Age of Empires IV", {"RelicCardinal.exe"}},
      {"Warcraft III: Reforged", {"Warcraft III.exe"}},
      {"Company of Heroes 3", {"RelicCoH3.exe"}},
      {"World of Warcraft", {"Wow.exe"}},
      {"Albion Online", {"Albion-Online.exe"}},
      {"Black Desert Online", {"BlackDesert64.exe"}},
      {"Throne and Liberty", {}},
      {"Guild Wars 2", {"Gw2-64.exe"}},
      {"EVE Online", {"exefile.exe"}},
      {"Minecraft", {"Minecraft.Windows.exe"}},
      {"Roblox", {"RobloxPlayerBeta.exe"}},
      {"GTA Online", {"GTA5.exe", "GTA5_Enhanced.exe"}},
      {"Fall Guys", {"FallGuys_client_game.exe"}},
      {"ARC Raiders", {"PioneerGame-Win64-Shipping.exe"}},
  };
  return games;
}

const std::vector<std::string>& windowsPcGameTitles() {
  static const std::vector<std::string> titles = [] {
    std::vector<std::string> t;
    for (const auto& g : windowsPcGames()) t.emplace_back(g.title);
    return t;
  }();
  return titles;
}

const std::vector<const char*>& windowsPcGameExecutables(std::string_view title) {
  // Static, because the function returns a reference that has to outlive the call.
  static const std::vector<const char*> none;
  for (const auto& g : windowsPcGames()) {
    if (title == g.title) return g.executables;
  }
  return none;
}

// These names stay out of the main table, so the process look-ups do not know them: "ExecPubg.exe"
// gives no title from windowsPcGameTitlesForProcessName().
const std::vector<const char*>& windowsPcGameAlternateExecutables(std::string_view title) {
  static const std::vector<const char*> none;
  static const std::vector<const char*> pubg = {"TslGame_BE.exe", "ExecPubg.exe"};
  return title == "PUBG: BATTLEGROUNDS" ? pubg : none;
}

std::string LowerText(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    // Plain char may be signed, which would make a byte such as 0xD0 negative; the cast lets it
    // compare as 208. One such byte sends the whole text through Qt, since Cyrillic letters take
    // several bytes and cannot be lower-cased one byte at a time.
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!ascii) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
  }
  std::string out(text);
  for (char& c : out) {
    // Done by arithmetic so that the result does not depend on the C locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns a view into the caller's text, which must stay alive while it is used.
// "C:\Games\cs2.exe" gives "cs2.exe", a text without separators comes back whole, and one that
// ends in a separator gives an empty piece.
std::string_view LastPathPiece(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

namespace {
// Trimming and lower-casing come before the encoding, so " Rust " and "rust" share an id: the
// bytes of "rust" encode to "cnVzdA", giving "game_cnVzdA".
std::string ComputeGameId(std::string_view title) {
  QString cleaned = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())).trimmed().toLower();
  QByteArray encoded =
      cleaned.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  return "game_" + encoded.toStdString();
}
}  // namespace

const std::vector<std::string>& windowsPcGameIds() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const auto& g : windowsPcGames()) out.push_back(ComputeGameId(g.title));
    return out;
  }();
  return ids;
}

int windowsPcGameIndex(std::string_view title) {
  static const auto index = [] {
    std::unordered_map<std::string_view, int> out;
    const auto& games = windowsPcGames();
    // The keys are views of the table's string literals, so they never dangle. emplace() keeps the
    // first entry if a title is repeated, which makes the earliest row win.
    for (size_t i = 0; i < games.size(); ++i) out.emplace(games[i].title, static_cast<int>(i));
    return out;
  }();
  auto it = index.find(title);
  return it == index.end() ? -1 : it->second;
}

std::string windowsPcGameId(std::string_view title) {
  // The catalogue's own titles are asked for on every derivation: their ids are made once.
  int i = windowsPcGameIndex(title);
  // A miss is not an error: "rust" is not a catalogue title byte for byte, yet computing its id
  // gives the same text as the stored one for "Rust".
  return i >= 0 ? windowsPcGameIds()[static_cast<size_t>(i)] : ComputeGameId(title);
}

const std::unordered_map<std::string, std::vector<std::string>>& titlesByExecutable() {
  static const auto index = [] {
    std::unordered_map<std::string, std::vector<std::string>> out;
    for (const auto& g : windowsPcGames()) {
      for (const char* name : g.executables) {
        std::string key = LowerText(name);
        // The length test comes first because size() - 4 would wrap around on a shorter name.
        // Appending in table order makes "hl2.exe" list Team Fortress 2 before Counter-Strike:
        // Source.
        if (key.size() >= 4 && key.compare(key.size() - 4, 4, ".exe") == 0) out[key].emplace_back(g.title);
      }
    }
    return out;
  }();
  return index;
}

std::vector<std::string> windowsPcGameTitlesForProcessName(std::string_view name) {
  std::string piece = LowerText(LastPathPiece(name));
  // Reached for an empty name and for a path that ends in a separator.
  if (piece.empty()) return {};
  // Every name of the table ends in ".exe", so the index answers for all of them.
  const auto& index = titlesByExecutable();
  auto it = index.find(piece);
  return it == index.end() ? std::vector<std::string>() : it->second;
}

const std::vector<std::string>& windowsPcGameProcessCandidates() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& g : windowsPcGames()) {
      for (const char* exe : g.executables) {
        std::string lower = LowerText(exe);
        // The set only detects repeats, while the vector keeps the order: insert() reports true
        // the first time, so "cod.exe" is listed once, at its first row.
        if (seen.insert(lower).second) out.push_back(lower);
      }
    }
    return out;
  }();
  return names;
}

const std::set<std::string>& knownGameIds() {
  // Both iterators must come from one container, which holds because windowsPcGameIds() returns
  // the same static vector on each call. The set sorts the ids, so catalogue order is lost here.
  static const std::set<std::string> ids(windowsPcGameIds().begin(), windowsPcGameIds().end());
  return ids;
}

}  // namespace tarvo::app
