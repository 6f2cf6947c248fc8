#pragma once
// A compatibility prefix of a test's own: drive letters linked to folders of a
// scratch directory, and the game library's file access over it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/testing/temp_dir.h"
#include "desktop/app/dashboard/windows_files.h"
#include "platform/drives.h"

namespace tarvo::app::testing {

class FixturePrefix {
 public:
  FixturePrefix() {
    root = std::filesystem::canonical(dir.path);
    std::filesystem::create_directories(root / "prefix" / "dosdevices");
  }

  // A drive letter over a folder of its own; the folder.
  std::filesystem::path Drive(char letter) {
    std::filesystem::path folder = root / (std::string("drive_") + letter);
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(folder, root / "prefix" / "dosdevices" / (std::string(1, letter) + ":"));
    return folder;
  }

  // A file under a drive folder, with its folders.
  static void Put(const std::filesystem::path& file, const std::string& content = "x") {
    std::filesystem::create_directories(file.parent_path());
    tarvo::testing::WriteFile(file, content);
  }

  std::shared_ptr<const WindowsFiles> Files() const {
    auto map = platform::ReadDriveMap((root / "prefix").string());
    EXPECT_TRUE(map.ok()) << map.error().Text();
    return std::make_shared<const WindowsFiles>(map.ok() ? *map : platform::DriveMap{});
  }

  tarvo::testing::TempDir dir;
  std::filesystem::path root;
};

}  // namespace tarvo::app::testing
