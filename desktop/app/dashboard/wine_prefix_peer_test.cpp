// The drive map of a real compatibility prefix, made by `wineboot`: the quick
// folders and a quick scan find a game put on its C: drive. Skips itself
// where the prefix tools are not installed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "desktop/app/dashboard/install_discovery.h"
#include "platform/drives.h"
#include "platform/testing/wine.h"

namespace tarvo::app {
namespace {

namespace fs = std::filesystem;

TEST(WinePrefixPeer, QuickScanOverABootedPrefix) {
  tarvo::testing::TempDir dir;
  fs::path prefix;
  {
    // The prefix's server outlives wineboot; it goes with the fixture.
    platform::testing::WinePrefixFixture wine(dir.path);
    if (!wine.missing().empty()) GTEST_SKIP() << wine.missing();
    prefix = wine.prefix();
  }

  fs::path game = prefix / "drive_c" / "Games" / "Rust" / "RustClient.exe";
  fs::create_directories(game.parent_path());
  std::ofstream(game) << "MZ";
  auto map = platform::ReadDriveMap(prefix.string());
  ASSERT_TRUE(map.ok()) << map.error().Text();
  ASSERT_NE(map->Find('C'), nullptr);
  EXPECT_EQ(map->Find('C')->root, (prefix / "drive_c").string());
  WindowsFiles files(*map);

  DiscoveryEnvironment env_none;
  auto roots = WindowsGameInstallDiscovery::quickSearchRoots(files, {"C:\\"}, env_none);
  ASSERT_EQ(roots, (std::vector<std::string>{"C:\\Games"}));
  auto result =
      WindowsGameInstallDiscovery::_scanLocal(files, kQuickScanDepth, nullptr, roots, [] { return false; });
  ASSERT_EQ(result.pathsByTitle.size(), 1u);
  EXPECT_EQ(result.pathsByTitle[0].first, "Rust");
  EXPECT_EQ(result.pathsByTitle[0].second, (std::vector<std::string>{"C:\\Games\\Rust\\RustClient.exe"}));
  // The case-blind resolution reaches the same file in another spelling.
  EXPECT_EQ(files.ToLinux("c:\\games\\RUST\\rustclient.EXE"), game.string());
}

}  // namespace
}  // namespace tarvo::app
