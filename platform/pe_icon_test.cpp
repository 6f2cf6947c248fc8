// The PE icon reader on executables written by the test: which entry it picks,
// every bitmap depth, and broken files that must fail cleanly.

#include "platform/pe_icon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/testing/temp_dir.h"
#include "platform/testing/pe_writer.h"

namespace tarvo::platform {
namespace {

using testing::BuildPe;
using testing::MakeIconBitmap;
using testing::PeIconEntry;

// A pattern that tells pixels, rows and transparency apart.
uint32_t Pattern(int x, int y) {
  if ((x + y) % 5 == 0) return 0;  // transparent
  return 0xff000000u | (static_cast<uint32_t>(x * 3) << 16) | (static_cast<uint32_t>(y * 5) << 8) | 0x40;
}

Result<PeIcon> Read(const std::string& pe, int wanted = 64) {
  return ReadPeIconFromMemory(reinterpret_cast<const uint8_t*>(pe.data()), pe.size(), wanted);
}

PeIconEntry Dib(int side, int bits = 32) { return {side, bits, MakeIconBitmap(side, side, bits, Pattern)}; }

TEST(PeIcon, PicksTheEntryNearestTheWantedSize) {
  struct Row {
    std::vector<int> sides;
    int wanted;
    int picked;
  } rows[] = {
      {{16, 32, 48, 64, 256}, 64, 64},
      {{16, 48, 128}, 64, 48},
      {{32, 96}, 64, 96},  // a tie goes to the larger
      {{256, 16}, 64, 16},
      {{16}, 64, 16},
      {{256}, 64, 256},
  };
  for (const auto& row : rows) {
    std::vector<PeIconEntry> icons;
    for (int s : row.sides) icons.push_back(Dib(s));
    auto icon = Read(BuildPe(icons), row.wanted);
    ASSERT_TRUE(icon.ok()) << icon.error().Text();
    EXPECT_EQ(icon->width, row.picked);
    EXPECT_EQ(icon->height, row.picked);
  }
}

TEST(PeIcon, EveryBitmapDepthDecodesWithItsMask) {
  for (bool plus : {true, false}) {
    for (int bits : {32, 24, 8, 4, 1}) {
      SCOPED_TRACE(::testing::Message() << bits << " bits, PE32+ " << plus);
      // Few colours for the palette depths: two for one bit, a handful for four.
      auto colour = [bits](int x, int y) -> uint32_t {
        uint32_t c = bits == 1   ? ((x / 3) % 2 ? 0xffffffu : 0x102030u)
                     : bits == 4 ? 0x101010u * static_cast<uint32_t>((x + 2 * y) % 8)
                     : bits == 8 ? (0x100000u * static_cast<uint32_t>(x % 8)) |
                                       (0x1000u * static_cast<uint32_t>(y % 8))
                                 : Pattern(x, y) & 0xffffffu;
        // Transparent pixels keep a colour of the set, so the palette stays small.
        return (x + y) % 5 == 0 ? c : 0xff000000u | c;
      };
      auto icon = Read(BuildPe({{33, bits, MakeIconBitmap(33, 33, bits, colour)}}, {plus, 0, true}));
      ASSERT_TRUE(icon.ok()) << icon.error().Text();
      ASSERT_EQ(icon->width, 33);
      ASSERT_EQ(icon->pixels.size(), 33u * 33u);
      for (int y = 0; y < 33; ++y) {
        for (int x = 0; x < 33; ++x) {
          uint32_t want = colour(x, y);
          uint32_t got = icon->pixels[y * 33 + x];
          if ((want >> 24) == 0) {
            ASSERT_EQ(got >> 24, 0u) << x << "," << y;
          } else {
            ASSERT_EQ(got, want) << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(PeIcon, PngEntriesComeBackAsTheyAre) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3, 4, 5};
  auto icon = Read(BuildPe({Dib(32), {64, 32, png}}));
  ASSERT_TRUE(icon.ok());
  EXPECT_EQ(icon->png, png);
  EXPECT_TRUE(icon->pixels.empty());
}

TEST(PeIcon, FilesWithoutAnIconGroupFail) {
  EXPECT_FALSE(Read(BuildPe({Dib(32)}, {true, 0, false})).ok());
  EXPECT_FALSE(Read(BuildPe({}, {true, 0, false})).ok());
  EXPECT_FALSE(Read("MZ").ok());
  EXPECT_FALSE(Read(std::string(4096, '\0')).ok());
}

// Every cut and every single-byte change of a valid file fails or reads, but
// never reads outside the file (the sanitizers watch).
TEST(PeIcon, TruncatedAndDamagedFilesStayInBounds) {
  const std::string pe = BuildPe({Dib(16, 8), Dib(64)});
  ASSERT_TRUE(Read(pe).ok());
  for (size_t cut = 0; cut < pe.size(); cut += 7) {
    std::string part = pe.substr(0, cut);
    (void)Read(part);
  }
  for (size_t at = 0; at < pe.size(); ++at) {
    for (uint8_t v : {0x00, 0xff, 0x80}) {
      std::string bad = pe;
      bad[at] = static_cast<char>(v);
      (void)Read(bad);
    }
  }
}

TEST(PeIcon, ADirectoryThatPointsBackAtItselfFails) {
  std::string pe = BuildPe({Dib(32)});
  size_t rsrc = testing::OffsetsOf(pe).resource_raw;
  // The root's second entry (the group type) made to name the root as its
  // subdirectory: the group level then finds type entries, the language level
  // the same, and no data entry is ever reached.
  size_t group_entry = rsrc + 16 + 8;
  pe[group_entry + 4] = 0;
  pe[group_entry + 5] = 0;
  pe[group_entry + 6] = 0;
  pe[group_entry + 7] = static_cast<char>(0x80);
  EXPECT_FALSE(Read(pe).ok());
}

TEST(PeIcon, FilesAreReadOnlyWhenRegularAndNotALink) {
  tarvo::testing::TempDir dir;
  auto root = std::filesystem::canonical(dir.path);
  std::string pe = BuildPe({Dib(48)});
  tarvo::testing::WriteFile(root / "game.exe", pe);
  std::filesystem::create_symlink(root / "game.exe", root / "link.exe");
  std::filesystem::create_directory(root / "dir.exe");
  std::filesystem::create_directory(root / "real");
  tarvo::testing::WriteFile(root / "real" / "inner.exe", pe);
  std::filesystem::create_directory_symlink(root / "real", root / "junction");

  std::string seen;
  auto remember = [&](const std::string& final_path) {
    seen = final_path;
    return true;
  };
  auto icon = ReadPeIconFile((root / "game.exe").string(), remember);
  ASSERT_TRUE(icon.ok()) << icon.error().Text();
  EXPECT_EQ(icon->width, 48);
  EXPECT_EQ(seen, (root / "game.exe").string());

  EXPECT_FALSE(ReadPeIconFile((root / "link.exe").string(), remember).ok());
  EXPECT_FALSE(ReadPeIconFile((root / "dir.exe").string(), remember).ok());
  EXPECT_FALSE(ReadPeIconFile((root / "none.exe").string(), remember).ok());
  // A folder link on the way is followed, and the check sees where it led.
  ASSERT_TRUE(ReadPeIconFile((root / "junction" / "inner.exe").string(), remember).ok());
  EXPECT_EQ(seen, (root / "real" / "inner.exe").string());
  EXPECT_FALSE(ReadPeIconFile((root / "game.exe").string(), [](const std::string&) { return false; }).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The fuzzer's corpus through its own entry, so the inputs it found keep
// being checked by the ordinary builds.
TEST(PeIcon, FuzzCorpusReplays) {
  std::vector<std::filesystem::path> files;
  for (const auto& e :
       std::filesystem::directory_iterator(TARVO_SOURCE_DIR "/platform/pe_icon_fuzz_corpus")) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  ASSERT_FALSE(files.empty());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(data.data(), data.size()), 0);
  }
}

}  // namespace
}  // namespace tarvo::platform
