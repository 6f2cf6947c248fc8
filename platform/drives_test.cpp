// Drive letters of a test prefix: which letters count, paths both ways.

#include "platform/drives.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/testing/temp_dir.h"

namespace tarvo::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets a prefix of its own under a temporary folder. Two of its links, c: and z:, lead
// to folders and should count; d:, e: and c:: each stand for a reason an entry must be left out.
class DrivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first because the map holds resolved roots: were the temporary folder itself
    // reached through a link, the comparisons with drive_c would fail.
    root = fs::canonical(dir.path);
    prefix = root / "prefix";
    drive_c = prefix / "drive_c";
    fs::create_directories(drive_c / "Games" / "Foo");
    fs::create_directories(prefix / "dosdevices");
    testing::WriteFile(drive_c / "Games" / "Foo" / "game.exe", "x");
    testing::WriteFile(root / "plain_file", "x");
    // A relative link is followed from dosdevices, so this one ends at prefix/drive_c.
    fs::create_symlink("../drive_c", prefix / "dosdevices" / "c:");
    fs::create_symlink("/", prefix / "dosdevices" / "z:");
    fs::create_symlink(root / "missing", prefix / "dosdevices" / "d:");     // dangling
    fs::create_symlink(root / "plain_file", prefix / "dosdevices" / "e:");  // not a folder
    fs::create_symlink("/dev/null", prefix / "dosdevices" / "c::");         // a raw device entry
  }

  DriveMap Map() {
    // A failure is recorded with EXPECT, since ASSERT cannot leave a function that returns a
    // value; the caller goes on with an empty map.
    auto map = ReadDriveMap(prefix.string());
    EXPECT_TRUE(map.ok()) << map.error().Text();
    return map.ok() ? *map : DriveMap{};
  }

  testing::TempDir dir;
  fs::path root, prefix, drive_c;
};

TEST_F(DrivesTest, OnlyLettersLinkedToLocalFoldersAreFixed) {
  DriveMap map = Map();
  ASSERT_EQ(map.drives.size(), 2u);
  EXPECT_EQ(map.drives[0].letter, 'C');
  EXPECT_EQ(map.drives[0].root, drive_c.string());
  EXPECT_EQ(map.drives[1].letter, 'Z');
  EXPECT_EQ(map.drives[1].root, "/");
  EXPECT_NE(map.Find('c'), nullptr);
  EXPECT_EQ(map.Find('D'), nullptr);

  // Through the environment, as the runner reads it.
  const char* old = getenv("WINEPREFIX");
  // Copied before setenv, which may overwrite or free the text getenv pointed to.
  std::string saved = old ? old : "";
  setenv("WINEPREFIX", prefix.c_str(), 1);
  auto from_env = ReadDriveMap();
  // The variable is put back before the ASSERT below, because a failed ASSERT leaves the test at
  // once and later tests would see this prefix.
  if (old)
    setenv("WINEPREFIX", saved.c_str(), 1);
  else
    unsetenv("WINEPREFIX");
  ASSERT_TRUE(from_env.ok());
  EXPECT_EQ(from_env->drives.size(), 2u);
}

TEST_F(DrivesTest, NoPrefixMapsTheWholeTreeAndAPrefixWithoutFixedLettersFails) {
  auto none = ReadDriveMap((root / "no_such_prefix").string());
  ASSERT_TRUE(none.ok());
  ASSERT_EQ(none->drives.size(), 1u);
  EXPECT_EQ(none->drives[0].letter, 'Z');
  EXPECT_EQ(none->drives[0].root, "/");

  // What remains is d:, e: and c::, none of which counts. A prefix that exists but fixes no letter
  // is an error, while the missing one above gives Z alone.
  fs::remove(prefix / "dosdevices" / "c:");
  fs::remove(prefix / "dosdevices" / "z:");
  auto empty = ReadDriveMap(prefix.string());
  EXPECT_FALSE(empty.ok());
}

TEST_F(DrivesTest, WindowsPathsResolveExactlyThenIgnoringCase) {
  DriveMap map = Map();
  std::string game = (drive_c / "Games" / "Foo" / "game.exe").string();
  // Two spellings that differ only in case: the first in name order wins.
  testing::WriteFile(drive_c / "Games" / "Foo" / "GAME.EXE", "y");
  // With both spellings present, "game.exe" still finds its exact entry. "Game.Exe" matches
  // neither exactly, and GAME.EXE is taken because 'G' sorts before 'g' in byte order.
  struct Row {
    const char* windows;
    std::optional<std::string> linux_path;
  } rows[] = {
      {"C:\\Games\\Foo\\game.exe", game},
      {"c:\\games\\FOO\\game.exe", game},
      {"C:\\GAMES\\foo\\Game.Exe", (drive_c / "Games" / "Foo" / "GAME.EXE").string()},
      {"C:\\", drive_c.string()},
      {"C:\\Games\\", (drive_c / "Games").string()},
      {"C:\\Games\\Bar\\game.exe", std::nullopt},
      {"C:\\Games\\..\\Games\\Foo\\game.exe", std::nullopt},
      {"C:\\Games\\.\\Foo\\game.exe", std::nullopt},
      {"C:\\Games\\\\Foo", std::nullopt},
      {"D:\\anything", std::nullopt},
      {"C:/Games/Foo/game.exe", std::nullopt},
      {"\\\\?\\C:\\Games", std::nullopt},
      {"C:", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.windows);
    EXPECT_EQ(WindowsToLinuxPath(map, row.windows), row.linux_path);
  }
}

// "Z:\..." of an absolute path under the whole-tree drive.
std::string ZForm(const fs::path& p) {
  // The leading slash is dropped since "Z:\" already stands for it: "/a/b" becomes "Z:\a\b".
  std::string out = "Z:\\";
  for (char c : p.string().substr(1)) out += c == '/' ? '\\' : c;
  return out;
}

TEST_F(DrivesTest, LinuxPathsTakeTheLongestMappedRoot) {
  DriveMap map = Map();
  struct Row {
    std::string linux_path;
    std::optional<std::string> windows;
  } rows[] = {
      {(drive_c / "Games" / "Foo" / "game.exe").string(), "C:\\Games\\Foo\\game.exe"},
      {drive_c.string(), "C:\\"},
      // A sibling whose name starts like the drive's folder is not on that drive.
      {(prefix / "drive_cx" / "a").string(), ZForm(prefix / "drive_cx" / "a")},
      {"/etc/hosts", "Z:\\etc\\hosts"},
      {"/", "Z:\\"},
      {"relative/path", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.linux_path);
    EXPECT_EQ(LinuxToWindowsPath(map, row.linux_path), row.windows);
  }
  // Without Z no root is a prefix of /etc/hosts, so there is no Windows form to give.
  DriveMap c_only{{Drive{'C', drive_c.string()}}};
  EXPECT_EQ(LinuxToWindowsPath(c_only, "/etc/hosts"), std::nullopt);
}

}  // namespace
}  // namespace tarvo::platform
