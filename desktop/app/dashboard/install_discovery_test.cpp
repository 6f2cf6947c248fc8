// Discovery on fixture drive trees behind a test prefix: the quick folders
// with Steam libraries, the walk's limits and skips, and the worker's stop.

#include "desktop/app/dashboard/install_discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/app/dashboard/catalogue.h"
#include "desktop/app/dashboard/testing/fixture_prefix.h"
#include "desktop/app/testing/await.h"

namespace tarvo::app {
namespace {

namespace fs = std::filesystem;
using D = WindowsGameInstallDiscovery;
using Strings = std::vector<std::string>;

// Each input goes through both cleaners, which differ on purpose: the folder form keeps the letter
// case and accepts relative text, the drive form is uppercase and refuses anything beyond a root.
TEST(DiscoveryPaths, FolderAndDriveCleaning) {
  struct Row {
    const char* in;
    std::optional<std::string> folder;
    std::optional<std::string> drive;
  };
  // Two rows show the length rules. "d" is a drive to one cleaner and a relative folder to the
  // other. "CD:\" loses its backslash because it has four characters and is not a drive root,
  // which leaves "CD:".
  const Row rows[] = {
      {"C:\\", "C:\\", "C:\\"},
      {"c:", "c:\\", "C:\\"},
      {"d", "d", "D:\\"},
      {" e:/ ", "e:\\", "E:\\"},
      {"C:\\Games\\", "C:\\Games", std::nullopt},
      {"C:/Games//Steam///", "C:\\Games\\Steam", std::nullopt},
      {"\\\\server\\share", std::nullopt, std::nullopt},
      {"//server/share", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"Games", "Games", std::nullopt},
      {"CD:\\", "CD:", std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(D::_normalizeDirectoryPath(r.in), r.folder) << r.in;
    EXPECT_EQ(D::_normalizeDriveRoot(r.in), r.drive) << r.in;
  }
  // The length is given because a plain literal would end at the NUL; the six characters include
  // it and the "b" behind it.
  EXPECT_EQ(D::_normalizeDirectoryPath(std::string("C:\\a\0b", 6)), std::nullopt);
}

// Drive E exists in the fixture but is not among the default drives, so tests can show that a real
// folder there is left out. env starts empty and is not read from the process, which keeps the
// machine's own folders out of the results.
class QuickRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = prefix.Drive('c');
    d = prefix.Drive('d');
    e = prefix.Drive('e');
  }
  Strings Roots(const Strings& drives = {"C:\\", "d:"}) {
    return D::quickSearchRoots(*prefix.Files(), drives, env);
  }
  testing::FixturePrefix prefix;
  fs::path c, d, e;
  DiscoveryEnvironment env;
};

// Entry "0" repeats the Steam folder that holds the list and must not appear twice, "PATH" shows
// that the key's case is ignored, "2" lies on a drive not asked for, and the empty path in "3"
// does not match at all.
TEST_F(QuickRootsTest, SteamLibrariesFromTheVdfOnTheGivenDrivesOnly) {
  fs::path steam = c / "Program Files (x86)" / "Steam";
  prefix.Put(steam / "steamapps" / "libraryfolders.vdf",
             "\"libraryfolders\"\n{\n \"0\"\n {\n  \"path\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\"\n }\n"
             " \"1\" { \"PATH\" \"D:\\\\SteamLibrary\" }\n \"2\" { \"path\" \"E:\\\\Games\" }\n \"3\" { "
             "\"path\" \"\" }\n}\n");
  fs::create_directories(steam / "steamapps" / "common");
  fs::create_directories(d / "SteamLibrary" / "steamapps" / "common");
  // The library on E is really there, so only the drive test can keep it out.
  fs::create_directories(e / "Games" / "steamapps" / "common");
  fs::create_directories(d / "Games");
  fs::create_directories(c / "Riot Games");
  // Steam libraries of both drives come before the usual names, which are then taken drive by
  // drive: C's "Riot Games" precedes D's "Games". D:\SteamLibrary appears beside its own common
  // folder because nested roots are not merged here.
  EXPECT_EQ(Roots(), (Strings{"C:\\Program Files (x86)\\Steam\\steamapps\\common",
                              "D:\\SteamLibrary\\steamapps\\common", "C:\\Riot Games", "D:\\Games",
                              "D:\\SteamLibrary"}));
}

// "c" and "C:" are one drive, which keeps the place of its first mention, so C's folders come
// before D's.
TEST_F(QuickRootsTest, OrderCaseAndEnvironment) {
  fs::create_directories(c / "games");
  fs::create_directories(c / "Users" / "u" / "AppData" / "Local" / "Programs");
  fs::create_directories(c / "Users" / "u" / "AppData" / "Local" / "Roblox");
  fs::create_directories(d / "Epic Games");
  env.localAppData = "C:\\Users\\u\\AppData\\Local";
  // The roaming folder itself is not offered. Its parent AppData leads to Local\Roblox, the same
  // folder that localAppData gives.
  env.appData = "C:\\Users\\u\\AppData\\Roaming";
  // "Games" and "games" name one folder on a case-blind drive: taken once,
  // in the form of its first offer. The Local\Roblox folder comes twice too.
  EXPECT_EQ(Roots({"c", "D:\\", "C:"}),
            (Strings{"C:\\Games", "D:\\Epic Games", "C:\\Users\\u\\AppData\\Local\\Programs",
                     "C:\\Users\\u\\AppData\\Local\\Roblox"}));
  // A drive not given: none of its folders.
  EXPECT_EQ(Roots({"D:\\"}), (Strings{"D:\\Epic Games"}));
  // An empty list, not the default argument: with no drives, even the environment's folders are
  // refused.
  EXPECT_TRUE(Roots({}).empty());
}

// Covers a library list holding a Linux path, which must come back in Windows form as D:\Lib, and
// then lists that are refused as a whole.
TEST_F(QuickRootsTest, LinuxSteamFolderFirstAndBadVdfs) {
  // The Steam client's own folder, reached through a link as ~/.steam/steam is.
  fs::path home_steam = c / "home" / "u" / ".local" / "share" / "Steam";
  fs::create_directories(home_steam / "steamapps" / "common");
  fs::create_directories(d / "Lib" / "steamapps" / "common");
  prefix.Put(home_steam / "steamapps" / "libraryfolders.vdf", "\"path\" \"" + (d / "Lib").string() + "\"");
  fs::create_directories(c / "home" / "u" / ".steam");
  fs::create_symlink(home_steam, c / "home" / "u" / ".steam" / "steam");
  // The link and its target are both given; once resolved they are one folder, so its library is
  // expected once.
  env.linuxSteamFolders = {(c / "home" / "u" / ".steam" / "steam").string(), home_steam.string()};
  fs::create_directories(c / "Games");
  EXPECT_EQ(Roots(), (Strings{"C:\\home\\u\\.local\\share\\Steam\\steamapps\\common",
                              "D:\\Lib\\steamapps\\common", "C:\\Games"}));

  // A vdf too large, or not UTF-8, offers nothing beyond its own folder.
  env.linuxSteamFolders.clear();
  fs::path steam = c / "Steam";
  fs::create_directories(steam / "steamapps" / "common");
  std::string vdf = "\"path\" \"D:\\\\Lib\"";
  // The padding alone fills the limit, so the entry in front of it pushes the file over. The entry
  // itself is well formed, which shows that size is the reason it is ignored.
  prefix.Put(steam / "steamapps" / "libraryfolders.vdf", vdf + std::string(kMaxLibraryFoldersBytes, ' '));
  EXPECT_EQ(Roots(), (Strings{"C:\\Steam\\steamapps\\common", "C:\\Games", "C:\\Steam"}));
  // A single bad byte after a good entry discards that entry too.
  prefix.Put(steam / "steamapps" / "libraryfolders.vdf", vdf + "\xff");
  EXPECT_EQ(Roots(), (Strings{"C:\\Steam\\steamapps\\common", "C:\\Games", "C:\\Steam"}));
  // The same entry without padding or bad byte is accepted, so the two refusals above were not
  // caused by its wording.
  prefix.Put(steam / "steamapps" / "libraryfolders.vdf", vdf);
  EXPECT_EQ(Roots(), (Strings{"C:\\Steam\\steamapps\\common", "D:\\Lib\\steamapps\\common", "C:\\Games",
                              "C:\\Steam"}));
}

// Walks run synchronously on the test's own thread, with no yield given. Progress from successive
// walks gathers in one vector, so only its last element belongs to the latest walk.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = prefix.Drive('c');
    d = prefix.Drive('d');
  }
  WindowsGameScanResult Walk(
      const Strings& roots, std::optional<int> depth, std::function<bool()> stop = [] { return false; }) {
    return D::_scanLocal(
        *prefix.Files(), depth, [this](const auto& p) { progress.push_back(p); }, roots, stop);
  }
  // An unlisted title gives an empty list, so an empty answer means that nothing was found for it.
  static Strings PathsOf(const WindowsGameScanResult& r, const std::string& title) {
    for (const auto& [t, paths] : r.pathsByTitle) {
      if (t == title) return paths;
    }
    return {};
  }
  testing::FixturePrefix prefix;
  fs::path c, d;
  std::vector<WindowsGameScanProgress> progress;
};

// The first walk tests the depth limit from a root below the drive, the second the names skipped
// directly under a drive root, with no depth limit.
TEST_F(WalkTest, DepthLimitAndDriveRootSkips) {
  prefix.Put(c / "G" / "1" / "2" / "3" / "4" / "5" / "cs2.exe");
  prefix.Put(c / "G" / "1" / "2" / "3" / "4" / "5" / "6" / "dota2.exe");
  prefix.Put(c / "Windows" / "r5apex.exe");
  prefix.Put(c / "Games" / "Windows" / "Rust" / "RustClient.exe");
  prefix.Put(d / "$Recycle.Bin" / "TslGame.exe");
  prefix.Put(d / "System Volume Information" / "aces.exe");
  prefix.Put(d / "ok" / "Wow.exe");
  auto quick = Walk({"C:\\G"}, 5);
  EXPECT_EQ(PathsOf(quick, "Counter-Strike 2"), (Strings{"C:\\G\\1\\2\\3\\4\\5\\cs2.exe"}));
  EXPECT_TRUE(PathsOf(quick, "Dota 2").empty());
  // G at depth 0 and folders 1 to 5 make six. Folder 6 would be at depth 6, so it is never pushed
  // and dota2.exe stays unseen.
  EXPECT_EQ(quick.scannedDirectories, 6);

  auto deep = Walk({"C:\\", "D:\\"}, std::nullopt);
  EXPECT_EQ(PathsOf(deep, "Dota 2").size(), 1u);
  // A folder named Windows is skipped only directly under a drive root; this one lies below Games.
  EXPECT_EQ(PathsOf(deep, "Rust"), (Strings{"C:\\Games\\Windows\\Rust\\RustClient.exe"}));
  EXPECT_TRUE(PathsOf(deep, "Apex Legends").empty());
  EXPECT_TRUE(PathsOf(deep, "PUBG: BATTLEGROUNDS").empty());
  EXPECT_TRUE(PathsOf(deep, "War Thunder").empty());
  EXPECT_EQ(PathsOf(deep, "World of Warcraft"), (Strings{"D:\\ok\\Wow.exe"}));
  EXPECT_EQ(deep.errorCount, 0);
  EXPECT_FALSE(deep.cancelled);
  ASSERT_FALSE(progress.empty());
  // The walk publishes once more at its end, so its last report must agree with the result.
  EXPECT_EQ(progress.back().scannedDirectories, deep.scannedDirectories);
  EXPECT_EQ(progress.back().foundExecutables, deep.uniquePathCount());
}

TEST_F(WalkTest, EightPathsPerTitleSharedNamesAndRoots) {
  // Ten matches for a limit of eight; the two surplus files must be missing from the unique count
  // as well.
  for (int i = 0; i < 10; ++i) prefix.Put(c / "G" / ("f" + std::to_string(i)) / "Wow.exe");
  prefix.Put(c / "G" / "cod" / "COD.exe");
  prefix.Put(c / "G" / "x" / "notes.txt");
  // A link to a folder is not followed, not even into a loop.
  fs::create_symlink(c / "G", c / "G" / "loop");
  fs::create_symlink(c / "G" / "cod" / "COD.exe", c / "G" / "link.exe");
  // A root inside another root is read once; network, empty and missing roots.
  auto r = Walk({"C:\\G", "c:/g/cod/", "\\\\srv\\share", "", "D:\\missing"}, std::nullopt);
  // Only the number is checked, so the test does not depend on which eight folders were listed
  // first.
  EXPECT_EQ(PathsOf(r, "World of Warcraft").size(), 8u);
  // COD.exe is reported with the spelling reached through C:\G. That root is walked to its end
  // first, so the later "c:/g/cod/" finds its folder already visited.
  EXPECT_EQ(PathsOf(r, "Call of Duty: Warzone"), (Strings{"C:\\G\\cod\\COD.exe"}));
  EXPECT_EQ(PathsOf(r, "Call of Duty: Black Ops 6"), (Strings{"C:\\G\\cod\\COD.exe"}));
  // Eight Wow.exe paths and one COD.exe, which two titles share but which counts once.
  EXPECT_EQ(r.uniquePathCount(), 9);
  EXPECT_EQ(progress.back().foundExecutables, 9);
  EXPECT_EQ(r.errorCount, 1);           // the missing root
  EXPECT_EQ(r.scannedDirectories, 14);  // G, ten folders, cod, x, the missing root
}

TEST_F(WalkTest, StopLeavesWhatWasFound) {
  for (int i = 0; i < 20; ++i) prefix.Put(c / "G" / ("f" + std::to_string(i)) / "cs2.exe");
  // The walk asks before each folder: the fourth question stops it.
  int asked = 0;
  // The first question lets G in and the next two let in one folder each, so three folders are
  // read and two executables found. The test stays true after the fourth question, as the walk
  // asks once more to set cancelled.
  auto r = D::_scanLocal(*prefix.Files(), std::nullopt, nullptr, {"C:\\G"}, [&] { return ++asked > 3; });
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.scannedDirectories, 3);
  EXPECT_EQ(PathsOf(r, "Counter-Strike 2").size(), 2u);
}

// Checks the test that _scanLocal applies to folders below a root, by the device numbers of two
// places the Linux kernel generates.
TEST(MountKindsTest, KernelViewsAreNotLocal) {
  MountKinds mounts;
  struct stat st {};
  ASSERT_EQ(stat("/proc/self", &st), 0);
  EXPECT_FALSE(mounts.LocalFiles(st.st_dev));
  ASSERT_EQ(stat("/sys/kernel", &st), 0);
  EXPECT_FALSE(mounts.LocalFiles(st.st_dev));
}

// The scan's timer and its queued Drain calls need a Qt event loop, hence the application object
// beside the walk's fixture.
class ScanWorkerTest : public WalkTest {
 protected:
  testing::TestApp app_;
};

// One scan runs through the worker; the other two are answered inside scan before a thread is
// made.
TEST_F(ScanWorkerTest, ResultProgressAndArguments) {
  prefix.Put(c / "G" / "a" / "cs2.exe");
  std::vector<WindowsGameScanProgress> seen;
  auto r = testing::Await<Result<WindowsGameScanResult>>([&](auto done) {
    WindowsGameScan::scan(
        prefix.Files(), 5, [&](const auto& p) { seen.push_back(p); }, {"C:\\G"}, [] { return false; }, done);
  });
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ((*r)->uniquePathCount(), 1);
  EXPECT_FALSE((*r)->cancelled);
  ASSERT_FALSE(seen.empty());
  // The walk's closing report is posted before its result, and messages keep their order, so the
  // found file must have been seen by the time the scan answers.
  EXPECT_EQ(seen.back().foundExecutables, 1);

  auto negative = testing::Await<Result<WindowsGameScanResult>>([&](auto done) {
    WindowsGameScan::scan(
        prefix.Files(), -1, nullptr, {"C:\\G"}, [] { return false; }, done);
  });
  ASSERT_TRUE(negative && !negative->ok());
  EXPECT_NE(negative->error().Text().find("maxDepth"), std::string::npos);

  // A stop that is already set is not an error: the result is ok, cancelled and empty.
  auto stopped = testing::Await<Result<WindowsGameScanResult>>([&](auto done) {
    WindowsGameScan::scan(
        prefix.Files(), 5, nullptr, {"C:\\G"}, [] { return true; }, done);
  });
  ASSERT_TRUE(stopped && stopped->ok());
  EXPECT_TRUE((*stopped)->cancelled);
  EXPECT_EQ((*stopped)->scannedDirectories, 0);
}

// A worker that cannot start sends nothing: the scan fails (and lets go of
// itself) as one whose worker's messages ended without a result.
TEST_F(ScanWorkerTest, AWorkerThatCannotStartFailsTheScan) {
  prefix.Put(c / "G" / "cs2.exe");
  auto r = testing::Await<Result<WindowsGameScanResult>>(
      [&](auto done) {
        WindowsGameScan::scan(
            prefix.Files(), 5, nullptr, {"C:\\G"}, [] { return false; }, done,
            [](std::function<void()>) -> std::thread {
              // This is the exception type scan catches around the start, the same one std::thread
              // throws when it cannot start.
              throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            });
      },
      5000);
  ASSERT_TRUE(r.has_value()) << "the scan never answered";
  ASSERT_FALSE(r->ok());
  // The exact text tells this failure from the one Drain gives when a worker exits without a
  // result.
  EXPECT_EQ(r->error().Text(), "Game search worker did not return a result.");
}

TEST_F(ScanWorkerTest, StopReachesTheWalk) {
  // Enough folders that the walk is still going when the first progress has
  // come back and the stop has gone out.
  for (int i = 0; i < 200; ++i) {
    for (int j = 0; j < 100; ++j) fs::create_directories(c / "G" / std::to_string(i) / std::to_string(j));
  }
  prefix.Put(c / "G" / "0" / "0" / "cs2.exe");
  bool stop = false;
  // The first checkpoint reports at once and its callback sets stop. Drain then polls straight
  // away, and the worker picks the message up at a later yield. Callback and stop test both run on
  // the loop's thread, so a plain bool is enough.
  auto r = testing::Await<Result<WindowsGameScanResult>>([&](auto done) {
    WindowsGameScan::scan(
        prefix.Files(), std::nullopt, [&](const auto&) { stop = true; }, {"C:\\G"}, [&] { return stop; },
        done);
  });
  ASSERT_TRUE(r && r->ok());
  EXPECT_TRUE((*r)->cancelled);
  // A full walk would read 20,201 folders: G, its 200 children and their 20,000. Any smaller count
  // shows that the stop cut it short.
  EXPECT_LT((*r)->scannedDirectories, 200 * 100 + 201);
}

}  // namespace
}  // namespace tarvo::app
