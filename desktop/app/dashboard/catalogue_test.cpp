// The catalogue's tables: ids, look-ups by name and path, the candidates.

#include "desktop/app/dashboard/catalogue.h"

#include <gtest/gtest.h>

#include <QByteArray>

namespace tarvo::app {
namespace {

using Titles = std::vector<std::string>;

TEST(Catalogue, HoldsTheTitlesAndRowsInOrder) {
  const auto& titles = windowsPcGameTitles();
  ASSERT_EQ(titles.size(), 101u);
  EXPECT_EQ(titles.front(), "Counter-Strike 2");
  EXPECT_EQ(titles[25], "Мир Танков");
  EXPECT_EQ(titles.back(), "ARC Raiders");
  size_t rows = 0, names = 0;
  for (const auto& g : windowsPcGames()) {
    rows += g.executables.empty() ? 0 : 1;
    names += g.executables.size();
  }
  // Five titles carry no executables, 101 - 96 = 5, and the loop below names those five.
  EXPECT_EQ(rows, 96u);
  EXPECT_EQ(names, 102u);
  for (const char* none :
       {"Deadlock", "Мир Танков", "Warface", "Dragon Ball FighterZ", "Throne and Liberty"}) {
    EXPECT_TRUE(windowsPcGameExecutables(none).empty()) << none;
  }
  EXPECT_EQ(knownGameIds().size(), 101u);
  ASSERT_EQ(windowsPcGameAlternateExecutables("PUBG: BATTLEGROUNDS").size(), 2u);
  EXPECT_TRUE(windowsPcGameAlternateExecutables("Dota 2").empty());
}

TEST(Catalogue, GameIds) {
  struct Row {
    const char* title;
    std::string id;
  };
  // Built from the lower-cased title, so the rows below prove that case is folded before encoding;
  // the literal further down pins the same id against a change in the encoding itself.
  const std::string tanks =
      "game_" + QByteArray("мир танков")
                    .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                    .toStdString();
  // Outer spaces, tabs and letter case must not change an id, Cyrillic included: "  Dota 2 \t" and
  // "DOTA 2" both give game_ZG90YSAy.
  const Row rows[] = {
      {"Dota 2", "game_ZG90YSAy"}, {"  Dota 2 \t", "game_ZG90YSAy"},
      {"DOTA 2", "game_ZG90YSAy"}, {"Мир Танков", tanks},
      {"МИР ТАНКОВ", tanks},       {"Counter-Strike 2", "game_Y291bnRlci1zdHJpa2UgMg"},
  };
  for (const auto& r : rows) EXPECT_EQ(windowsPcGameId(r.title), r.id) << r.title;
  EXPECT_EQ(tanks, "game_0LzQuNGAINGC0LDQvdC60L7Qsg");
  for (const auto& id : knownGameIds()) {
    // The URL alphabet of Base64 swaps '+' and '/' for '-' and '_', and '=' padding is left off.
    EXPECT_EQ(id.find_first_of("+/="), std::string::npos) << id;
  }
}

TEST(Catalogue, TitlesForProcessName) {
  const Titles cod = {"Call of Duty: Warzone", "Call of Duty: Black Ops 6"};
  struct Row {
    const char* name;
    Titles titles;
  };
  // The last piece after either kind of slash is looked up without regard to case. A path ending
  // in a slash has no such piece, and "cs2" without its extension finds nothing.
  const Row rows[] = {
      {"COD.EXE", cod},
      {"C:\\Games\\cod.exe", cod},
      {"D:/x/Cod.exe", cod},
      {"", {}},
      {"C:\\Games\\", {}},
      {"TslGame_BE.exe", {}},
      {"hl2.exe", {"Team Fortress 2", "Counter-Strike: Source"}},
      {"league of legends.EXE", {"League of Legends", "Teamfight Tactics"}},
      {"cs2", {}},
      {"FC24.exe", {"EA Sports FC"}},
  };
  for (const auto& r : rows) EXPECT_EQ(windowsPcGameTitlesForProcessName(r.name), r.titles) << r.name;
}

TEST(Catalogue, ProcessCandidates) {
  const auto& names = windowsPcGameProcessCandidates();
  // The rows hold 102 names, but hl2.exe, cod.exe and league of legends.exe each serve two titles,
  // so 102 - 3 = 99 remain.
  ASSERT_EQ(names.size(), 99u);
  EXPECT_EQ(names.front(), "cs2.exe");
  EXPECT_EQ(titlesByExecutable().size(), 99u);
  for (const char* once : {"hl2.exe", "cod.exe", "league of legends.exe"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), once), 1) << once;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "armareforgersteam.exe"), names.end());
  for (const auto& n : names) EXPECT_EQ(n, LowerText(n));
  // The first occurrence places a shared name: hl2.exe comes with Team Fortress 2.
  auto hl2 = std::find(names.begin(), names.end(), "hl2.exe");
  auto rocket = std::find(names.begin(), names.end(), "rocketleague.exe");
  // A distance of 1 also fails the test if both names are missing, since two end iterators differ
  // by 0.
  EXPECT_EQ(hl2 - rocket, 1);
}

}  // namespace
}  // namespace tarvo::app
