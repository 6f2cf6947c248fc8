// Restart planning over fixture Steam libraries: the manifest parser's
// strictness, the library limits and the grouping of processes.

#include "desktop/app/dashboard/steam_restart_plan.h"

#include <gtest/gtest.h>

#include "desktop/app/dashboard/catalogue.h"
#include "desktop/app/dashboard/testing/fixture_prefix.h"

namespace tarvo::app {
namespace {

namespace fs = std::filesystem;

// The closing brace is added straight after the body, so a body must end with its own newline, as
// those below do.
std::string Manifest(const std::string& body) { return "\"AppState\"\n{\n" + body + "}\n"; }
// Besides the two keys the result keeps, the body carries a name and a nested object, so the valid
// rows also show that the parser passes over what it does not need.
const std::string kCs2Body =
    "\t\"appid\"\t\t\"730\"\n\t\"name\"\t\"Counter-Strike 2\"\n\t\"installdir\"\t\t\"Counter-Strike Global "
    "Offensive\"\n\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\"english\"\n\t}\n";

// Each row compares the whole optional, so a refused text must give nothing at all and not a
// manifest with one field filled.
TEST(SteamManifest, StrictParse) {
  const WindowsSteamManifest cs2{730, "Counter-Strike Global Offensive"};
  struct Row {
    const char* why;
    std::string name;
    std::string text;
    std::optional<WindowsSteamManifest> out;
  };
  // The id has to agree in two places: appmanifest_731.acf over a text with 730 gives nothing.
  // 4294967296 is 2^32, one past the largest 32-bit id, and is refused although name and text
  // agree. The second appid is spelled "AppID", so the check for repeated keys must ignore case.
  const Row rows[] = {
      {"valid", "appmanifest_730.acf", Manifest(kCs2Body), cs2},
      {"name in capitals", "APPMANIFEST_730.ACF", Manifest(kCs2Body), cs2},
      {"byte-order mark", "appmanifest_730.acf", "\xEF\xBB\xBF" + Manifest(kCs2Body), cs2},
      {"comments", "appmanifest_730.acf", "// made by hand\n" + Manifest(kCs2Body) + "// end", cs2},
      {"leading zero in the value", "appmanifest_730.acf",
       Manifest("\"appid\" \"0730\"\n\"installdir\" \"Counter-Strike Global Offensive\"\n"), std::nullopt},
      {"second appid", "appmanifest_730.acf", Manifest(kCs2Body + "\"AppID\" \"730\"\n"), std::nullopt},
      {"second installdir", "appmanifest_730.acf", Manifest(kCs2Body + "\"installdir\" \"x\"\n"),
       std::nullopt},
      {"text after the root", "appmanifest_730.acf", Manifest(kCs2Body) + "\"more\"", std::nullopt},
      {"unquoted word", "appmanifest_730.acf", Manifest(kCs2Body + "state 4\n"), std::nullopt},
      {"installdir ends in a dot", "appmanifest_730.acf",
       Manifest("\"appid\" \"730\"\n\"installdir\" \"Game.\"\n"), std::nullopt},
      {"installdir ends in a space", "appmanifest_730.acf",
       Manifest("\"appid\" \"730\"\n\"installdir\" \"Game \"\n"), std::nullopt},
      {"installdir with a colon", "appmanifest_730.acf",
       Manifest("\"appid\" \"730\"\n\"installdir\" \"a:b\"\n"), std::nullopt},
      {"installdir blank", "appmanifest_730.acf", Manifest("\"appid\" \"730\"\n\"installdir\" \"  \"\n"),
       std::nullopt},
      {"no installdir", "appmanifest_730.acf", Manifest("\"appid\" \"730\"\n"), std::nullopt},
      {"id differs from the name", "appmanifest_731.acf", Manifest(kCs2Body), std::nullopt},
      {"leading zero in the name", "appmanifest_0730.acf", Manifest(kCs2Body), std::nullopt},
      {"eleven digits", "appmanifest_12345678901.acf", Manifest(kCs2Body), std::nullopt},
      {"above 32 bits", "appmanifest_4294967296.acf",
       Manifest("\"appid\" \"4294967296\"\n\"installdir\" \"G\"\n"), std::nullopt},
      {"root not closed", "appmanifest_730.acf", "\"AppState\"\n{\n" + kCs2Body, std::nullopt},
      {"other root key", "appmanifest_730.acf", "\"Other\"\n{\n" + kCs2Body + "}", std::nullopt},
      {"object under appid", "appmanifest_730.acf", Manifest("\"appid\" { }\n" + kCs2Body), std::nullopt},
      {"unterminated string", "appmanifest_730.acf", Manifest(kCs2Body + "\"open\n"), std::nullopt},
      {"stray closing brace", "appmanifest_730.acf", "}" + Manifest(kCs2Body), std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parseWindowsSteamManifest(r.name, r.text), r.out) << r.why;
  // Escapes stay as written; the largest id is taken.
  auto escaped = parseWindowsSteamManifest("appmanifest_4294967295.acf",
                                           Manifest("\"appid\" \"4294967295\"\n\"installdir\" \"A\\\"B\"\n"));
  EXPECT_FALSE(escaped);  // the value A\"B holds a quote and a backslash
  // An escaped quote does no harm in a key that is not kept; the same escape in installdir above
  // refuses the manifest. 4294967295 is 2^32 - 1, the last id that fits.
  auto big = parseWindowsSteamManifest(
      "appmanifest_4294967295.acf",
      Manifest("\"name\" \"say \\\"hi\\\"\"\n\"appid\" \"4294967295\"\n\"installdir\" \"Big\"\n"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->appId, 4294967295LL);
}

// One library on drive D: with one app, 730, whose manifest and executable are both on disk. The
// tests then change manifests under steamapps. `files` holds the drive map as it stood when
// Files() ran, but reads contents at each call: a rewritten manifest is seen through it, a drive
// added later is not.
class SteamPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d = prefix.Drive('d');
    steamapps = d / "SteamLibrary" / "steamapps";
    prefix.Put(steamapps / "appmanifest_730.acf", Manifest(kCs2Body));
    // The folder under "common" has to match the installdir of the manifest, since that is what
    // ties a process path to the app.
    prefix.Put(steamapps / "common" / "Counter-Strike Global Offensive" / "game" / "bin" / "win64" /
               "cs2.exe");
    // Taken after Drive('d'), because the map is read here and would otherwise lack the letter.
    files = prefix.Files();
  }

  // The name is cut from the path, so the two cannot disagree. Braced initialisers run from left
  // to right, so the name is copied out before the path is moved away. Pass nullopt for a process
  // whose creation time is unknown.
  static WindowsRunningGameProcess Proc(int64_t pid, std::string path, std::optional<int64_t> created = 100) {
    return {pid, std::string(LastPathPiece(path)), std::move(path), created};
  }

  const std::string kCs2 =
      "D:\\SteamLibrary\\steamapps\\common\\Counter-Strike Global Offensive\\game\\bin\\win64\\cs2.exe";
  testing::FixturePrefix prefix;
  fs::path d, steamapps;
  std::shared_ptr<const WindowsFiles> files;
};

TEST_F(SteamPlanTest, PlacesByManifestAndCountsTheRest) {
  // Six entries go in. The repeated pid 10 is merged into one, pid 11 lacks a creation time, pid
  // 12 lies outside a library, and pid 0 is dropped without being counted. Pid 13 joins pid 10
  // despite other case and forward slashes. Its cs2.exe was never put on disk, so placing goes by
  // the path and the manifest alone.
  auto plan = planWindowsSteamGameRestarts(
      *files,
      {Proc(10, kCs2), Proc(10, kCs2), Proc(11, kCs2, std::nullopt), Proc(12, "C:\\Games\\cs2.exe"),
       Proc(0, kCs2), Proc(13, "d:/steamlibrary/STEAMAPPS/common/counter-strike global offensive/cs2.exe")});
  ASSERT_TRUE(plan.ok()) << plan.error().Text();
  ASSERT_EQ(plan->games.size(), 1u);
  EXPECT_EQ(plan->games[0].appId, 730);
  ASSERT_EQ(plan->games[0].processes.size(), 2u);
  EXPECT_EQ(plan->games[0].processes[0].pid, 10);
  EXPECT_EQ(plan->games[0].processes[1].pid, 13);
  EXPECT_EQ(plan->unmatched, 2);  // no creation time, outside a library
}

// A manifest the parser refuses must not fail the plan: the result stays ok and the process is
// counted as unmatched.
TEST_F(SteamPlanTest, ADoubtfulManifestLeavesTheProcessUnmatched) {
  const std::string bodies[] = {
      "\"appid\" \"0730\"\n\"installdir\" \"Counter-Strike Global Offensive\"\n",
      kCs2Body + "\"appid\" \"730\"\n",
      "\"appid\" \"730\"\n\"installdir\" \"Counter-Strike Global Offensive.\"\n",
      kCs2Body + "unquoted\n",
  };
  for (const auto& body : bodies) {
    // Replaces the good manifest of SetUp, so no valid one for 730 is left in the library.
    prefix.Put(steamapps / "appmanifest_730.acf", Manifest(body));
    auto plan = planWindowsSteamGameRestarts(*files, {Proc(1, kCs2)});
    ASSERT_TRUE(plan.ok());
    EXPECT_TRUE(plan->games.empty()) << body;
    EXPECT_EQ(plan->unmatched, 1) << body;
  }
  // Text after the root cannot go through the table above, as Manifest() closes the root after the
  // body.
  prefix.Put(steamapps / "appmanifest_730.acf", Manifest(kCs2Body) + "trailing");
  EXPECT_EQ(planWindowsSteamGameRestarts(*files, {Proc(1, kCs2)})->unmatched, 1);
}

// The limit is 16 processes for one game. One more gives up the whole group, which then counts
// once: not 17 times, and not as a list cut to 16.
TEST_F(SteamPlanTest, SeventeenProcessesMakeOneUnmatchedGroup) {
  std::vector<WindowsRunningGameProcess> procs;
  // Pids start at 1 and differ, since pid 0 is dropped and equal pids are merged, which would
  // bring the count under the limit.
  for (int i = 1; i <= 17; ++i) procs.push_back(Proc(i, kCs2));
  auto plan = planWindowsSteamGameRestarts(*files, procs);
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->games.empty());
  EXPECT_EQ(plan->unmatched, 1);
  procs.pop_back();
  plan = planWindowsSteamGameRestarts(*files, procs);
  ASSERT_EQ(plan->games.size(), 1u);
  EXPECT_EQ(plan->games[0].processes.size(), 16u);
}

TEST_F(SteamPlanTest, TwoFoldersOfOneAppAreUnmatched) {
  // Both folders name the same id through a second library's manifest.
  fs::path e = prefix.Drive('e');
  // The folder name differs from the one on D:, so only the app id joins the two processes. They
  // count as one unmatched group, hence 1 and not 2 below.
  prefix.Put(e / "Lib" / "steamapps" / "appmanifest_730.acf",
             Manifest("\"appid\" \"730\"\n\"installdir\" \"CS\"\n"));
  // The map from SetUp knows only D:, so it has to be read again before an E: path can resolve.
  files = prefix.Files();
  auto plan = planWindowsSteamGameRestarts(
      *files, {Proc(1, kCs2), Proc(2, "E:\\Lib\\steamapps\\common\\CS\\cs2.exe")});
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->games.empty());
  EXPECT_EQ(plan->unmatched, 1);
}

// The steps share one folder and build on each other: files left by an earlier step enter the
// later counts, so their order matters.
TEST_F(SteamPlanTest, LibraryLimits) {
  // An ambiguous folder: two manifests name it, ignoring case.
  prefix.Put(steamapps / "appmanifest_9.acf",
             Manifest("\"appid\" \"9\"\n\"installdir\" \"counter-strike global offensive\"\n"));
  auto lib = readWindowsSteamLibrary(*prefix.Files(), "D:\\SteamLibrary\\steamapps");
  ASSERT_TRUE(lib.ok());
  // Both manifests are dropped, not just the later one, as nothing tells which app owns the
  // folder.
  EXPECT_TRUE(lib->empty());
  // Makes the folder belong to 730 alone again, which the steps below count on.
  fs::remove(steamapps / "appmanifest_9.acf");

  // One manifest of 524,289 bytes is skipped; 524,288 is read.
  std::string body = Manifest("\"appid\" \"5\"\n\"installdir\" \"Five\"\n");
  // Padding with spaces after the root changes the size but not the meaning, so only the size can
  // decide the outcome.
  prefix.Put(steamapps / "appmanifest_5.acf", body + std::string(kMaxManifestBytes + 1 - body.size(), ' '));
  lib = readWindowsSteamLibrary(*prefix.Files(), "D:\\SteamLibrary\\steamapps");
  // The keys are install folders in lower case. An oversized manifest costs its own entry only;
  // the one for 730 stays.
  EXPECT_EQ(lib->count("five"), 0u);
  EXPECT_EQ(lib->count("counter-strike global offensive"), 1u);
  prefix.Put(steamapps / "appmanifest_5.acf", body + std::string(kMaxManifestBytes - body.size(), ' '));
  lib = readWindowsSteamLibrary(*prefix.Files(), "D:\\SteamLibrary\\steamapps");
  EXPECT_EQ(lib->count("five"), 1u);

  // Not UTF-8: skipped. A folder named like a manifest: not a file, not counted.
  prefix.Put(steamapps / "appmanifest_6.acf", Manifest("\"appid\" \"6\"\n\"installdir\" \"S\xff\"\n"));
  fs::create_directories(steamapps / "appmanifest_7.acf");
  lib = readWindowsSteamLibrary(*prefix.Files(), "D:\\SteamLibrary\\steamapps");
  // The two entries are the folders of 730 and 5.
  EXPECT_EQ(lib->size(), 2u);

  // 2,049 manifests: the whole library is empty; 2,048 is read.
  for (int i = 10000; i < 10000 + 2045; ++i)
    prefix.Put(steamapps / ("appmanifest_" + std::to_string(i) + ".acf"), "");
  // The 2,045 new files join 730, 5 and 6 to make 2,048. Number 6 counts although its text is
  // skipped, and the folder named like number 7 does not. The new files are empty, so they add no
  // entries and the size stays 2.
  lib = readWindowsSteamLibrary(*prefix.Files(), "D:\\SteamLibrary\\steamapps");
  EXPECT_FALSE(lib->empty());
  EXPECT_EQ(lib->size(), 2u);
  // File 2,049 is empty too: the limit is on names found, not on manifests that parse.
  prefix.Put(steamapps / "appmanifest_99999.acf", "");
  lib = readWindowsSteamLibrary(*prefix.Files(), "D:\\SteamLibrary\\steamapps");
  EXPECT_TRUE(lib->empty());
  // The planner meets the same limit, so a process it placed before is now unmatched.
  auto plan = planWindowsSteamGameRestarts(*prefix.Files(), {Proc(1, kCs2)});
  EXPECT_EQ(plan->unmatched, 1);
  EXPECT_TRUE(plan->games.empty());

  // A library that is not there reads as empty.
  lib = readWindowsSteamLibrary(*prefix.Files(), "D:\\Nowhere\\steamapps");
  ASSERT_TRUE(lib.ok());
  EXPECT_TRUE(lib->empty());
}

}  // namespace
}  // namespace tarvo::app
