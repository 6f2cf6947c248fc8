// Pictures of the games section for a person to look at: the library under
// both filters, onboarding, the empty state of a search, a scan in progress,
// a narrow window with compact cards, cards with icons and with letters. Each
// is grabbed offscreen into a PNG beside the build.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QAbstractButton>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>

#include "desktop/app/brand/theme.h"
#include "desktop/app/dashboard/catalogue.h"
#include "desktop/app/dashboard/icon_cache.h"
#include "desktop/app/testing/widgets.h"
#include "desktop/app/view/library/game_library_view.h"

namespace tarvo::app {
namespace {

using testing::SpinWidgets;

// A made-up game icon: a coloured tile with a shape on it.
channel::Bytes IconPng(QColor color, int shape) {
  // Shapes 0, 1 and 2 add an ellipse, a triangle or a square; another number leaves the tile
  // plain. The canvas starts transparent, so what lies outside the rounded tile stays clear in the
  // PNG.
  QImage image(64, 64, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 64, 64);
  g.setColorAt(0, color.lighter(140));
  g.setColorAt(1, color.darker(160));
  p.setBrush(g);
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
  p.setBrush(QColor(255, 255, 255, 220));
  if (shape == 0) p.drawEllipse(QRectF(18, 18, 28, 28));
  if (shape == 1) p.drawPolygon(QPolygonF{QPointF(32, 12), QPointF(52, 50), QPointF(12, 50)});
  if (shape == 2) p.drawRect(QRectF(18, 18, 28, 28));
  // The painter has to let go of the image before it is saved.
  p.end();
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return channel::Bytes(data.begin(), data.end());
}

// Library() fills the icon map and the channel handler answers from it, so a picture can show an
// icon only after Library() has run for that fixture.
class LibraryScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::Widgets();
    QDir().mkpath(QString::fromLatin1(TARVO_LIBRARY_SHOTS));
    windows.SetHandler([this](const channel::MethodCall& call, channel::Reply reply) {
      // An argument that is not text gives a null path and takes the same NOT_FOUND answer as a
      // path without an icon.
      const std::string* path = call.argument.AsText();
      auto it = path ? icons.find(*path) : icons.end();
      if (it == icons.end()) return reply.Error("NOT_FOUND", "no icon");
      reply.Success(channel::Value(it->second));
    });
  }

  // Eight found games: three with icons, the rest with letters; two running,
  // one switched off, one whose switch waits for the live update.
  LibraryInputs Library(bool connected) {
    LibraryInputs in;
    in.preferencesLoaded = true;
    in.connected = connected;
    const QColor colors[] = {QColor(0xE0, 0x8A, 0x1E), QColor(0xC0, 0x30, 0x30), QColor(0x3A, 0x7B, 0xD5)};
    int i = 0;
    for (const auto& title : windowsPcGameTitles()) {
      DesktopGameItem item;
      item.title = title;
      if (i < 8) {
        item.paths = {"C:\\Games\\" + std::to_string(i) + "\\game.exe"};
        // Games 0, 3 and 6 get an icon: i / 3 gives 0, 1 and 2, which picks both the colour and
        // the shape, so the three differ.
        if (i % 3 == 0) icons[item.paths[0]] = IconPng(colors[i % 3 == 0 ? (i / 3) % 3 : 0], i / 3);
        // Game 5 is enabled below but never has an active rule; without a connection no game has
        // one.
        item.ruleActive = connected && i != 5;
        item.running = i == 0 || i == 4;
        item.enabled = i != 2;
        if (i == 5) item.enabled = true;  // on, not yet applied
      }
      // Titles from the ninth on are added without paths, so they stand in the catalogue as games
      // not found.
      in.games.push_back(item);
      ++i;
    }
    return in;
  }

  void Shoot(GameLibraryView& view, const char* name, QSize size) {
    brand::ApplyTheme(&view, brand::AppTheme::darkTheme());
    view.setAutoFillBackground(true);
    view.resize(size);
    view.show();
    // The condition never holds, so this runs the event loop for the whole 150 ms and lets queued
    // work such as icon replies arrive before the grab.
    testing::SpinUntil([&] { return false; }, 150);
    const QString file = QString::fromLatin1(TARVO_LIBRARY_SHOTS) + "/" + name + ".png";
    // A failed save ends only this helper; the test goes on to its next picture.
    ASSERT_TRUE(view.grab().save(file)) << file.toStdString();
  }

  // The order of these members matters: the cache holds a pointer to the channel and the channel
  // one to ui, and members are destroyed last to first.
  QObject ui;
  channel::MethodChannel windows{"tarvo/windows", &ui};
  std::map<std::string, channel::Bytes> icons;
  WindowsGameIconCache cache{&windows};
};

// Each block makes a fresh view, while the icon cache and the icon map last through the whole
// test.
TEST_F(LibraryScreens, Shots) {
  {
    GameLibraryView view(&cache, {});
    view.update(Library(true));
    Shoot(view, "library_found_connected", {1280, 760});
  }
  {
    GameLibraryView view(&cache, {});
    view.update(Library(false));
    view.setFilter(LibraryFilter::all);
    Shoot(view, "library_catalogue", {1280, 760});
  }
  {
    GameLibraryView view(&cache, {});
    auto in = Library(false);
    // With no paths left, no game counts as found.
    for (auto& g : in.games) g.paths.clear(), g.running = false;
    view.update(in);
    Shoot(view, "library_onboarding", {1040, 700});
  }
  {
    GameLibraryView view(&cache, {});
    view.update(Library(false));
    // The picture shows the empty state only as long as no title matches this text.
    view.setSearchText("  zzz ");
    Shoot(view, "library_empty_search", {1040, 700});
  }
  {
    GameLibraryView view(&cache, {});
    auto in = Library(false);
    in.scanning = true;
    in.scanProgressText = "Глубокий поиск: папок 1534, найдено EXE 12";
    in.scanFolder = "D:\\SteamLibrary\\steamapps\\common";
    in.libraryError = "Не удалось сохранить выбор игры.";
    view.update(in);
    Shoot(view, "library_scanning", {1040, 700});
  }
  {
    GameLibraryView view(&cache, {});
    view.update(Library(true));
    view.setFilter(LibraryFilter::all);
    Shoot(view, "library_narrow_compact", {470, 760});
  }
  {
    GameLibraryView view(&cache, {});
    view.update(Library(true));
    view.setFilter(LibraryFilter::all);
    Shoot(view, "library_compact_cards", {350, 760});
  }
  {
    GameLibraryView view(&cache, {});
    view.update(Library(false));
    view.move(0, 0);
    Shoot(view, "library_scan_menu", {760, 580});
    auto* button = view.findChild<QWidget*>("desktop-find-games");
    // The cast relies on the widget of this name being a button; click() emits the same signal as
    // a press by hand.
    static_cast<QAbstractButton*>(button)->click();
    SpinWidgets(100);
    ASSERT_TRUE(view.scanMenu()->isVisible());
    // The menu is a window of its own, so a grab of the view would not contain it.
    ASSERT_TRUE(view.scanMenu()->grab().save(QString::fromLatin1(TARVO_LIBRARY_SHOTS) + "/library_scan_menu_open.png"));
    view.scanMenu()->close();
  }
  {
    GameLibraryView view(&cache, {});
    view.setTextScale(1.5);
    view.update(Library(true));
    Shoot(view, "library_text_scale_1_5", {1100, 760});
  }
}

}  // namespace
}  // namespace tarvo::app
