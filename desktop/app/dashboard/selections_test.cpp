// Path cleaning and the three stored records: every rejection, the limits,
// the stored forms and tolerant reading.

#include "desktop/app/dashboard/selections.h"

#include <gtest/gtest.h>

#include "desktop/app/dashboard/catalogue.h"

namespace tarvo::app {
namespace {

using Sel = WindowsGameExecutableSelection;
using Proxy = WindowsGameProxySelection;
using Paths = std::vector<std::string>;

// Rows cover both roads of normalizePath: all-ASCII inputs take the byte pass, and those with
// other letters take the QString one. A rule added to either needs a row for each.
TEST(NormalizePath, Cases) {
  struct Row {
    std::string in;
    std::optional<std::string> out;
  };
  // The row with a zero byte passes its length, 10, because a plain literal would end at that
  // byte. The row with \xff is not valid UTF-8 and is refused before any decoding.
  const Row rows[] = {
      {"  C:/Games/Foo/foo.EXE \t", "C:\\Games\\Foo\\foo.EXE"},
      {"C:\\Games\\\\\\Foo\\foo.exe", "C:\\Games\\Foo\\foo.exe"},
      {"d:\\x.exe", "d:\\x.exe"},
      {"C:\\Игры\\танки.EXE", "C:\\Игры\\танки.EXE"},
      {"\\\\server\\share\\game.exe", std::nullopt},
      {"Games\\foo.exe", std::nullopt},
      {"C:foo.exe", std::nullopt},
      {"1:\\foo.exe", std::nullopt},
      {"C:\\Games\\foo", std::nullopt},
      {"C:\\Games\\foo.exe.txt", std::nullopt},
      {"C:\\Games\\.\\foo.exe", std::nullopt},
      {"C:\\Games\\..\\foo.exe", std::nullopt},
      {"C:\\Tarvo\\Tarvo_App.EXE", std::nullopt},
      {"C:\\Tools\\Corvane.exe", std::nullopt},
      {"C:\\Tools\\tarvo-win-agent.exe", std::nullopt},
      {"C:\\Tools\\mihomo.exe", std::nullopt},
      {"C:\\Tools\\clash-verge-rev.exe", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string("C:\\a\0b.exe", 10), std::nullopt},
      {"C:\\a\nb.exe", std::nullopt},
      {"C:\\a\rb.exe", std::nullopt},
      {"C:\\a\xff.exe", std::nullopt},
      // The same steps where a letter outside ASCII takes the other road.
      {"\u00a0 D:/Игры//танки.exe\u00a0", "D:\\Игры\\танки.exe"},
      {"\\\\сервер\\игра.exe", std::nullopt},
      {"C:\\Игры\\..\\x.exe", std::nullopt},
      {"C:\\Игры\\.\\x.exe", std::nullopt},
      {"C:\\Игры\\Tarvo_App.exe", std::nullopt},
      {"C:\\Игры\\x.EXE\\", std::nullopt},
      {"Я:\\x.exe", std::nullopt},
      {"C:\\Игры\\x\n.exe", std::nullopt},
      {"C:\\Игры\\танки", std::nullopt},
      // Separators turned and collapsed before the pieces are read.
      {"c:\\\\games//x//y.exe", "c:\\games\\x\\y.exe"},
      {"C:\\x\\\\.exe", "C:\\x\\.exe"},
      {"C:\\x\\.\\\\y.exe", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(Sel::normalizePath(r.in), r.out) << r.in;
}

TEST(NormalizePath, LengthCountsUtf16Units) {
  // "C:\" + name + ".exe": 32,767 units in all is the most taken.
  std::string at_limit = "C:\\" + std::string(32767 - 7, 'a') + ".exe";
  EXPECT_TRUE(Sel::normalizePath(at_limit));
  // One letter more makes 32,768 units, the first length refused.
  EXPECT_FALSE(Sel::normalizePath("C:\\" + std::string(32768 - 7, 'a') + ".exe"));
  // Two-byte UTF-8 letters are one unit each: still at the limit.
  std::string wide = "C:\\";
  // 32,760 letters take 65,520 bytes, so a limit counted in bytes would refuse this path.
  for (int i = 0; i < 32767 - 7; ++i) wide += "я";
  EXPECT_TRUE(Sel::normalizePath(wide + ".exe"));
  // The length is taken before runs of backslashes are collapsed.
  EXPECT_FALSE(Sel::normalizePath("C:\\\\" + std::string(32767 - 7, 'a') + ".exe"));
}

TEST(NormalizeAll, FirstFormKeptAndCapped) {
  // The second text differs from the first in letter case alone, and the number, the null and the
  // text without a drive are passed over without ending the walk.
  corvane::JsonValue mixed = {"C:\\a.exe", "c:\\A.EXE", 5, "C:\\b.exe", nullptr, "bad"};
  EXPECT_EQ(Sel::normalizeAll(mixed), (Paths{"C:\\a.exe", "C:\\b.exe"}));
  Paths many;
  for (int i = 0; i < 200; ++i) many.push_back("C:\\g\\" + std::to_string(i) + ".exe");
  auto kept = Sel::normalizeAll(many);
  // Asserted, not just expected, so that back() below is not called on an empty list.
  ASSERT_EQ(kept.size(), 128u);
  // Numbering starts at 0, so the 128th path kept is 127.
  EXPECT_EQ(kept.back(), "C:\\g\\127.exe");
}

TEST(StoredRecords, ExecutablesRoundTripWithEscapedBackslashes) {
  Paths paths = {"C:\\Games\\a.exe", "D:\\Игры\\b.exe"};
  std::string text = Sel::encode(paths);
  EXPECT_EQ(text, "[\"C:\\\\Games\\\\a.exe\",\"D:\\\\Игры\\\\b.exe\"]");
  EXPECT_EQ(Sel::decode(text), paths);
  // Encoding cleans as well: the bad text goes, and the second spelling of the same path is
  // dropped.
  EXPECT_EQ(Sel::encode({"C:\\x.exe", "bad", "c:\\X.exe"}), "[\"C:\\\\x.exe\"]");
}

TEST(StoredRecords, TolerantDecoding) {
  // The last three are well-formed JSON of the wrong type: an object, a number and a single text
  // where an array is needed.
  const std::optional<std::string> broken[] = {std::nullopt, "",   "  \n", "not json",
                                               "{\"a\":",    "{}", "42",   "\"C:\\\\a.exe\""};
  for (const auto& t : broken) {
    EXPECT_TRUE(Sel::decode(t).empty()) << t.value_or("<none>");
    EXPECT_TRUE(Proxy::decodeDisabledGames(t).empty()) << t.value_or("<none>");
  }
  // An array is the right shape for the other two records but not for this one, which must be an
  // object.
  for (const auto& t : {std::optional<std::string>("[]"), std::optional<std::string>("[\"x\"]"),
                        std::optional<std::string>("null"), std::optional<std::string>("garbage")}) {
    EXPECT_TRUE(Proxy::decodeGamePaths(t).empty()) << *t;
  }
  // Deep nesting is read without recursion and dropped as the wrong shape.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  // The brackets balance, so this is an array holding an array. The list decoder skips the inner
  // one because it is not a text, and the table decoder refuses the outer one because it is not an
  // object.
  EXPECT_TRUE(Sel::decode(deep).empty());
  EXPECT_TRUE(Proxy::decodeGamePaths(deep).empty());
}

TEST(StoredRecords, GamePathsLimits) {
  const auto& titles = windowsPcGameTitles();
  // Ten paths for one game: the first eight stay; one text reads as a list.
  corvane::JsonValue one = corvane::JsonValue::object();
  // Indexing creates a null under the id, and the first push_back turns that null into an array.
  for (int i = 0; i < 10; ++i)
    one[windowsPcGameId("Dota 2")].push_back("C:\\d\\" + std::to_string(i) + ".exe");
  one["game_unknown"] = corvane::JsonValue::array({"C:\\u.exe"});
  one[windowsPcGameId("Rust")] = "C:\\r\\RustClient.exe";
  // Neither value is a path, so nothing is left for this game and it gets no entry at all. With
  // the unknown id gone too, two of the four games remain.
  one[windowsPcGameId("SCUM")] = corvane::JsonValue::array({"bad", 7});
  auto table = Proxy::decodeGamePaths(one.dump());
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].first, windowsPcGameId("Dota 2"));
  EXPECT_EQ(table[0].second.size(), 8u);
  EXPECT_EQ(table[0].second.back(), "C:\\d\\7.exe");
  EXPECT_EQ(table[1].second, (Paths{"C:\\r\\RustClient.exe"}));

  // Twenty games of eight: the budget of 128 keeps the first sixteen whole.
  corvane::JsonValue twenty = corvane::JsonValue::object();
  // 160 paths are offered, and 16 games of 8 use up the 128 exactly.
  for (int g = 0; g < 20; ++g) {
    for (int i = 0; i < 8; ++i) {
      twenty[windowsPcGameId(titles[g])].push_back("C:\\" + std::to_string(g) + "\\" + std::to_string(i) +
                                                   ".exe");
    }
  }
  auto capped = Proxy::decodeGamePaths(twenty.dump());
  ASSERT_EQ(capped.size(), 16u);
  for (const auto& [id, paths] : capped) EXPECT_EQ(paths.size(), 8u);
  // Index 15 is the sixteenth title, which shows that the games kept are the first ones in the
  // text's order.
  EXPECT_EQ(capped.back().first, windowsPcGameId(titles[15]));

  // Encoding keeps the table's order and the escapes.
  GamePaths t = {{windowsPcGameId("Rust"), {"C:\\r.exe"}}, {windowsPcGameId("Dota 2"), {"D:\\d.exe"}}};
  EXPECT_EQ(Proxy::encodeGamePaths(t), "{\"" + windowsPcGameId("Rust") + "\":[\"C:\\\\r.exe\"],\"" +
                                           windowsPcGameId("Dota 2") + "\":[\"D:\\\\d.exe\"]}");
  // Comparing the tables also compares their order, so this fails if either direction sorts the
  // games.
  EXPECT_EQ(Proxy::decodeGamePaths(Proxy::encodeGamePaths(t)), t);
}

TEST(StoredRecords, DisabledGames) {
  std::string dota = windowsPcGameId("Dota 2");
  std::string rust = windowsPcGameId("Rust");
  // The unknown id and the number are dropped without spoiling the valid id beside them.
  auto set = Proxy::decodeDisabledGames("[\"game_x\",7,\"" + dota + "\"]");
  EXPECT_EQ(set, (std::set<std::string>{dota}));
  std::string a = Proxy::encodeDisabledGames({rust, dota, "game_x"});
  std::string b = Proxy::encodeDisabledGames({dota, rust});
  // The unknown id in the first set must leave no trace in the text.
  EXPECT_EQ(a, b);
  // Min and max give the expected order without the test having to know what the ids look like.
  std::string first = std::min(dota, rust), second = std::max(dota, rust);
  EXPECT_EQ(a, "[\"" + first + "\",\"" + second + "\"]");
  EXPECT_EQ(Proxy::encodeDisabledGames({}), "[]");
}

TEST(SortByCodeUnits, OrdersAsUtf16) {
  // U+FF21 sorts after U+10000 in UTF-8 bytes but before it in UTF-16 units.
  std::vector<std::string> texts = {"\xF0\x90\x80\x80.exe", "\xEF\xBC\xA1.exe", "b.exe", "B.exe"};
  // U+10000 is the pair D800 DC00 in UTF-16, and D800 is below FF21, so it comes first. Compared
  // as bytes, F0 would put it after EF.
  SortByCodeUnits(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"B.exe", "b.exe", "\xF0\x90\x80\x80.exe", "\xEF\xBC\xA1.exe"}));
}

}  // namespace
}  // namespace tarvo::app
