// Game icons: which paths are read, the PNG's bounds, one request at a time,
// and the same image as icoutils extract from the same file.

#include "desktop/runner/game_icon.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QThreadPool>
#include <cstdlib>
#include <filesystem>

#include "base/testing/env.h"
#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "desktop/channel/testing/reply_checker.h"
#include "platform/testing/pe_writer.h"

namespace tarvo::runner {
namespace {

namespace fs = std::filesystem;
using channel::MethodResult;
using channel::Value;
using channel::testing::ReplyChecker;
using platform::testing::BuildPe;
using platform::testing::MakeIconBitmap;

// Gives each pixel of a 64-pixel image its own colour, so a flipped, shifted or scaled image is
// noticed: red is x * 4 and green y * 4, so (10, 20) is 0xff285080. From 64 on the products
// outgrow a byte; red's excess falls into the alpha bits, which are set already, and green's into
// red.
uint32_t IconPattern(int x, int y) {
  if (x < 2 && y < 2) return 0;  // a transparent corner
  return 0xff000000u | (static_cast<uint32_t>(x * 4) << 16) | (static_cast<uint32_t>(y * 4) << 8) | 0x80;
}

// Brings the PNG to the same 32-bit format as the expected pixels. Bytes that do not decode give a
// null image, which the callers notice by its size or isNull.
QImage Decode(const std::vector<uint8_t>& png) {
  QImage image;
  image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG");
  return image.convertToFormat(QImage::Format_ARGB32);
}

// Builds a Wine prefix in a temporary directory with C: as its only drive, and puts a program with
// 32, 64 and 256 pixel icons on it. Tests add further files and links under the same root.
class GameIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first, so that the only links on a path are the ones made here and in the tests.
    root = fs::canonical(dir.path);
    prefix = root / "prefix";
    games = root / "c" / "Games";
    fs::create_directories(games);
    fs::create_directories(prefix / "dosdevices");
    fs::create_symlink(root / "c", prefix / "dosdevices" / "c:");
    env.Set("WINEPREFIX", prefix.string());
    pe = BuildPe({{32, 32, MakeIconBitmap(32, 32, 32, IconPattern)},
                  {64, 32, MakeIconBitmap(64, 64, 32, IconPattern)},
                  {256, 32, MakeIconBitmap(256, 256, 32, IconPattern)}});
    testing::WriteFile(games / "Game.exe", pe);
  }
  testing::TempDir dir;
  fs::path root, prefix, games;
  std::string pe;
  testing::ScopedEnv env;
};

TEST_F(GameIconTest, OnlyPlainLocalExecutablesAreRead) {
  fs::create_directory(games / "Folder.exe");
  // The link's target is a good file on the same drive, yet its row expects no icon: a link as the
  // last part of the path is refused, unlike a linked folder on the way to it.
  fs::create_symlink(games / "Game.exe", games / "Link.exe");
  testing::WriteFile(games / "NoIcon.exe", BuildPe({}, {true, 0, false}));
  fs::create_directory(root / "real");
  testing::WriteFile(root / "real" / "inner.exe", pe);
  fs::create_directory_symlink(root / "real", games / "Junction");
  fs::create_directory_symlink(root / "real", root / "c" / "Outside");
  testing::WriteFile(games / "game.txt", pe);
  // The rows with slashes, a "\\" start, no drive, an unmapped D: or a second colon fail in
  // IsAcceptableIconPath, before a file is opened. Those for a folder, a link or a missing file
  // pass that test and fail in the read.
  struct Row {
    std::string path;
    bool icon;
  } rows[] = {
      {"C:\\Games\\Game.exe", true},
      {"c:\\GAMES\\game.EXE", true},              // read under its final path
      {"C:\\Games\\Junction\\inner.exe", false},  // leads off every drive
      {"C:\\Games\\Folder.exe", false},
      {"C:\\Games\\Link.exe", false},
      {"C:\\Games\\NoIcon.exe", false},
      {"C:\\Games\\Missing.exe", false},
      {"C:\\Games\\game.txt", false},
      {"C:/Games/Game.exe", false},
      {"C:\\Games/Game.exe", false},
      {"\\\\?\\C:\\Games\\Game.exe", false},
      {"\\\\server\\share\\Game.exe", false},
      {"Games\\Game.exe", false},
      {"D:\\Games\\Game.exe", false},
      {"C:\\Games\\Game.exe:stream.exe", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto png = ReadGameIconPng(row.path);
    EXPECT_EQ(!png.empty(), row.icon);
  }
  // A folder link inside a drive that resolves to a place on a drive is read.
  fs::create_symlink(root / "real", prefix / "dosdevices" / "r:");
  // The same path gave nothing above. ReadGameIconPng asks for the drive map at each call, so the
  // new r: link gives the final path a Windows form and it passes the second check.
  EXPECT_FALSE(ReadGameIconPng("C:\\Games\\Junction\\inner.exe").empty());
}

TEST_F(GameIconTest, PngFitsSixtyFourPixels) {
  QImage image = Decode(ReadGameIconPng("C:\\Games\\Game.exe"));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(64, 64));
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
  // An exact match means the 64-pixel entry was used as it is; the 256-pixel one scaled down would
  // have another colour here.
  EXPECT_EQ(image.pixel(10, 20), IconPattern(10, 20));

  // 128 by 32 is halved to 64 by 16, keeping its shape; the sizes already within 64 stay
  // unchanged, even at a height of 1.
  struct Row {
    int width, height;
    QSize fitted;
  } rows[] = {{256, 256, {64, 64}}, {128, 32, {64, 16}}, {16, 16, {16, 16}}, {64, 1, {64, 1}}};
  for (const auto& row : rows) {
    platform::PeIcon icon;
    icon.width = row.width;
    icon.height = row.height;
    icon.pixels.assign(static_cast<size_t>(row.width) * row.height, 0xff336699u);
    auto png = EncodeIconPng(icon);
    ASSERT_FALSE(png.empty());
    EXPECT_LE(png.size(), kMaxIconPngBytes);
    EXPECT_EQ(Decode(png).size(), row.fitted);
  }
  // A PNG entry is scaled the same way.
  platform::PeIcon big;
  big.width = big.height = 200;
  big.pixels.assign(200 * 200, 0xff00ff00u);
  platform::PeIcon as_png;
  as_png.png = EncodeIconPng(big);
  EXPECT_EQ(Decode(EncodeIconPng(as_png)).size(), QSize(64, 64));
  // With neither PNG bytes nor a size, no image is ever made, and the result is empty.
  EXPECT_TRUE(EncodeIconPng(platform::PeIcon{}).empty());
}

// PNG bytes of a 64-pixel image of the pattern, for a PNG icon entry.
std::vector<uint8_t> PatternPng() {
  platform::PeIcon icon;
  icon.width = icon.height = 64;
  for (int y = 0; y < 64; ++y) {
    // Row by row with y outermost, the order in which EncodeIconPng copies the pixels into the
    // image.
    for (int x = 0; x < 64; ++x) icon.pixels.push_back(IconPattern(x, y));
  }
  return EncodeIconPng(icon);
}

// The 64-pixel image as icoutils extract it from the same file, for each kind
// of entry.
TEST_F(GameIconTest, SameImageAsWrestoolAndIcotool) {
  if (system("command -v wrestool >/dev/null && command -v icotool >/dev/null") != 0) {
    GTEST_SKIP() << "icoutils missing";
  }
  // Few colours for the palette depths.
  auto paletted = [](int x, int y) -> uint32_t {
    if ((x + y) % 7 == 0) return 0x00101010u;
    return 0xff000000u | (0x200000u * static_cast<uint32_t>(x % 4)) |
           (0x2000u * static_cast<uint32_t>(y % 4));
  };
  struct Row {
    const char* what;
    platform::testing::PeIconEntry entry;
  } rows[] = {
      {"32-bit bitmap", {64, 32, MakeIconBitmap(64, 64, 32, IconPattern)}},
      {"24-bit bitmap", {64, 24, MakeIconBitmap(64, 64, 24, IconPattern)}},
      {"8-bit bitmap", {64, 8, MakeIconBitmap(64, 64, 8, paletted)}},
      {"4-bit bitmap", {64, 4, MakeIconBitmap(64, 64, 4, paletted)}},
      {"PNG", {64, 32, PatternPng()}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The 16-pixel entry comes first, so taking simply the first icon would fail the size check
    // below.
    testing::WriteFile(games / "Kind.exe",
                       BuildPe({{16, 32, MakeIconBitmap(16, 16, 32, IconPattern)}, row.entry}));
    std::string exe = (games / "Kind.exe").string();
    std::string ico = (root / "group.ico").string();
    // Emptied for each row, or the search below could pick up the image of the row before.
    fs::remove_all(root / "out");
    fs::create_directory(root / "out");
    ASSERT_EQ(testing::Run("wrestool -x -t 14 -o " + ico + " " + exe).first, 0);
    ASSERT_EQ(testing::Run("icotool -x -w 64 -o " + (root / "out").string() + " " + ico).first, 0);
    fs::path extracted;
    for (const auto& e : fs::directory_iterator(root / "out")) extracted = e.path();
    ASSERT_FALSE(extracted.empty());
    QImage theirs(QString::fromStdString(extracted.string()));
    theirs = theirs.convertToFormat(QImage::Format_ARGB32);
    QImage ours = Decode(ReadGameIconPng("C:\\Games\\Kind.exe"));
    ASSERT_EQ(theirs.size(), ours.size());
    for (int y = 0; y < ours.height(); ++y) {
      for (int x = 0; x < ours.width(); ++x) {
        QRgb a = ours.pixel(x, y), b = theirs.pixel(x, y);
        // Two fully transparent pixels look alike whatever colour lies beneath, and the two
        // decoders need not agree on that colour.
        if (qAlpha(a) == 0 && qAlpha(b) == 0) continue;
        ASSERT_EQ(a, b) << x << "," << y;
      }
    }
  }
}

// Adds the event loop the service needs: its answers are queued calls, which run only while this
// thread handles events.
class IconServiceTest : public GameIconTest {
 protected:
  // Runs the UI loop until the checker has an answer or the pool is idle and
  // its posts are handled.
  void Settle(ReplyChecker& checker) {
    for (int i = 0; i < 500 && !checker.WaitForAnswer(std::chrono::milliseconds(1)); ++i) {
      QCoreApplication::processEvents();
    }
    // The worker posts before it ends, so once the pool is idle one more round of events delivers
    // a result that came after the loop.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
  }
  // QCoreApplication keeps references to argc and argv, so these are declared before it and
  // destroyed after it.
  int argc_ = 1;
  char name_[8] = "test";
  char* argv_[1] = {name_};
  QCoreApplication app_{argc_, argv_};
};

TEST_F(IconServiceTest, OneRequestAtATime) {
  GameIconService service;
  ReplyChecker first, second;
  service.Request(Value("C:\\Games\\Game.exe"), first.MakeReply());
  // Holds even if the worker is done already, since Deliver cannot run before Settle handles
  // events.
  EXPECT_FALSE(first.AnsweredOnce());  // answered later, on this thread
  service.Request(Value("C:\\Games\\Game.exe"), second.MakeReply());
  EXPECT_TRUE(second.AnsweredOnce());  // at once: one is pending
  EXPECT_TRUE(second.result().value.IsNull());
  Settle(first);
  ASSERT_TRUE(first.AnsweredOnce());
  ASSERT_NE(first.result().value.AsBytes(), nullptr);
  EXPECT_EQ(Decode(*first.result().value.AsBytes()).size(), QSize(64, 64));

  // Served again once the first is answered; bad arguments answer at once.
  for (Value arg : {Value(std::string(1040, 'a')), Value(int32_t{1}), Value(""), Value("\xff\xfe.exe")}) {
    ReplyChecker bad;
    service.Request(arg, bad.MakeReply());
    EXPECT_TRUE(bad.AnsweredOnce());
    EXPECT_TRUE(bad.result().value.IsNull());
  }
  ReplyChecker longest;
  // 3 + 1,032 + 4 bytes is one below the limit, so Request takes it; the worker then refuses it
  // for being over 259 characters, and the null comes later.
  service.Request(Value("C:\\" + std::string(1032, 'a') + ".exe"), longest.MakeReply());  // 1,039 bytes
  EXPECT_FALSE(longest.AnsweredOnce());
  Settle(longest);
  EXPECT_TRUE(longest.AnsweredOnce());
  EXPECT_TRUE(longest.result().value.IsNull());
}

TEST_F(IconServiceTest, AnAbandonedRequestIsNeverAnswered) {
  ReplyChecker pending;
  {
    GameIconService service;
    service.Request(Value("C:\\Games\\Game.exe"), pending.MakeReply());
  }
  // The worker may finish before or after the service is gone. Either it finds the window pointer
  // cleared and posts nothing, or Qt drops the call queued to the destroyed object.
  QThreadPool::globalInstance()->waitForDone();
  QCoreApplication::processEvents();
  EXPECT_FALSE(pending.WaitForAnswer(std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace tarvo::runner
