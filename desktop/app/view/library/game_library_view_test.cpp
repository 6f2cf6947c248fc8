// The games section and its cards on Qt's offscreen platform: the layout
// thresholds, the route-status table, which controls are enabled when, the
// search and the filter, the states, cards made only in view, in-place
// updates, and icons from the cache.

#include "desktop/app/view/library/game_library_view.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QBuffer>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBrowser>
#include <QToolButton>

#include "desktop/app/brand/theme.h"
#include "desktop/app/dashboard/catalogue.h"
#include "desktop/app/dashboard/icon_cache.h"
#include "desktop/app/dashboard/selections.h"
#include "desktop/app/testing/widgets.h"
#include "desktop/app/view/library/game_card.h"
#include "desktop/app/view/library/library_parts.h"

namespace tarvo::app {
namespace {

using library::GameCard;
using library::GameRouteStatus;
using testing::SpinWidgets;
using testing::Widgets;

// Every catalogue title; the first `found` have a path each.
LibraryInputs Catalogue(int found, bool loaded = true) {
  // The fields not set here keep the struct's defaults: disconnected, proxy mode, no scan, no
  // edit, no library error. A test changes just the ones it is about.
  LibraryInputs in;
  in.preferencesLoaded = loaded;
  int i = 0;
  for (const auto& title : windowsPcGameTitles()) {
    DesktopGameItem item;
    item.title = title;
    // The comparison uses the old i and the path the new one. With found = 3, i is 0, 1, 2 for the
    // first three titles and their folders are numbered 1, 2, 3; with found = 0 no title gets a
    // path.
    if (i++ < found) item.paths = {"C:\\Games\\" + std::to_string(i) + "\\game.exe"};
    in.games.push_back(item);
  }
  return in;
}

// The reference points into in.games, so a write through it changes the inputs but not the view,
// which sees the change at the next update(in). An unknown title throws instead of adding an item,
// so a misspelt one fails the test.
DesktopGameItem& Item(LibraryInputs& in, const std::string& title) {
  for (auto& g : in.games) {
    if (g.title == title) return g;
  }
  throw std::runtime_error("no such title");
}

// Filled by the callbacks from Record. The vectors keep the order of the calls, so a test can
// check both that a control called back once and what it passed.
struct Calls {
  int quick = 0, deep = 0, cancel = 0;
  std::vector<std::pair<std::string, bool>> switched;
  std::vector<std::string> picked;
  std::vector<std::pair<std::string, std::string>> removed;
  // Whether a dialog was still shown when a callback ran.
  bool dialog_open_at_callback = false;
};

// Looks at visibility because a closed dialog can stay among the top-level widgets until it is
// deleted. Null therefore means that no dialog is shown, not that none exists.
QDialog* OpenDialog() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) return d;
  }
  return nullptr;
}

// Each lambda holds a reference to c, so c must outlive the view that gets these callbacks.
LibraryCallbacks Record(Calls& c) {
  LibraryCallbacks cb;
  cb.onQuickScan = [&c] { ++c.quick; };
  cb.onDeepScan = [&c] { ++c.deep; };
  cb.onCancelScan = [&c] { ++c.cancel; };
  cb.onGameEnabledChanged = [&c](const std::string& t, bool on) { c.switched.emplace_back(t, on); };
  cb.onPickGameExecutable = [&c](const std::string& t) {
    // Sampled at the moment of the call, before the test can look, and kept by the OR: one
    // callback that runs under an open dialog leaves the flag true, whatever later calls see.
    c.dialog_open_at_callback = c.dialog_open_at_callback || OpenDialog() != nullptr;
    c.picked.push_back(t);
  };
  cb.onRemoveGameExecutable = [&c](const std::string& t, const std::string& p) {
    c.dialog_open_at_callback = c.dialog_open_at_callback || OpenDialog() != nullptr;
    c.removed.emplace_back(t, p);
  };
  return cb;
}

// Gives each test its own view over recorded callbacks, with no dashboard state behind it. What
// the view shows comes from update(), and what its controls do ends in calls, so a press changes
// no input unless the test changes it.
class LibraryViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the view, because Qt needs its application object before the first widget is
    // made.
    Widgets();
    view = std::make_unique<GameLibraryView>(icons, Record(calls));
    brand::ApplyTheme(view.get(), brand::AppTheme::darkTheme());
  }
  void TearDown() override {
    // Dialogs are windows of their own, so one left open by a failed check would be found by
    // OpenDialog() in the next test. The list is a copy, so closing a dialog does not disturb the
    // loop.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QDialog*>(w)) d->close();
    }
    view.reset();
    SpinWidgets(10);
  }
  // Sizes the view before showing it and then runs the event loop, so that the layout, and the
  // cards that came into view with it, are settled when the caller looks.
  void Show(int w, int h) {
    view->resize(w, h);
    view->show();
    SpinWidgets(30);
  }
  // Null when the card has not been made, which is the normal case for a title that is filtered
  // out or has not been scrolled into view. Look it up again after a change that may make cards
  // anew.
  GameCard* Card(const std::string& title) {
    return view->findChild<GameCard*>(QString::fromStdString("desktop-game-" + title));
  }
  template <class T>
  T* Key(const QString& key) {
    return view->findChild<T*>(key);
  }

  WindowsGameIconCache* icons = nullptr;
  // Declared before the view, so it is destroyed after it and the references in the callbacks stay
  // valid.
  Calls calls;
  std::unique_ptr<GameLibraryView> view;
};

TEST(LibraryLayout, Thresholds) {
  using namespace library;
  Widgets();  // fonts for the row heights
  // The rows sit on both sides of each limit: 479 and 480 for the width, 569 and 570 for the
  // height. For the text, 14 × 1.42 = 19.88 still stays within 20.
  struct Row {
    int w, h;
    double s;
    bool compact;
  } section[] = {{479, 800, 1, true},   {480, 570, 1, false},  {480, 569, 1, true},
                 {1280, 900, 1.5, true}, {1280, 900, 1.42, false}};  // 14 × 1.5 = 21 > 20
  for (const auto& r : section) EXPECT_EQ(CompactSection(r.w, r.h, r.s), r.compact) << r.w << "x" << r.h << " " << r.s;
  // The width 694 is the gutter 14, the gap 12 and two columns of 334; one pixel less gives a
  // single column. The text limit applies however wide the area is: 14 × 1.28 = 17.92 still allows
  // two columns at 1400.
  struct Cols {
    int w;
    double s;
    int columns;
  } cols[] = {{694, 1, 2}, {693, 1, 1}, {1400, 1.28, 2}, {1400, 1.3, 1}};  // 18.2 > 18
  for (const auto& c : cols) EXPECT_EQ(GridColumns(c.w, c.s), c.columns) << c.w << " " << c.s;
  // The width here is that of one column, not of the grid area. The text is measured from a base
  // of 12: 12 × 1.41 = 16.92 stays within 17.
  struct Cards {
    int w;
    double s;
    bool compact;
  } cards[] = {{329, 1, true}, {330, 1, false}, {600, 1.41, false}, {600, 1.42, true}};  // 17.04 > 17
  for (const auto& c : cards) EXPECT_EQ(CompactCards(c.w, c.s), c.compact) << c.w << " " << c.s;
  EXPECT_TRUE(ToolbarInOneRow(660, 1));
  EXPECT_FALSE(ToolbarInOneRow(659, 1));
  EXPECT_FALSE(ToolbarInOneRow(900, 1.15));  // 16.1 > 16
  // Row floors, and rows that grow with the text.
  EXPECT_GE(RowHeight(true, LibraryFilter::all, 1), 116);
  // Large text raises the floor itself, from 116 to 224 for the same compact row. These checks are
  // lower bounds because a row may be taller than its floor when the font needs it.
  EXPECT_GE(RowHeight(true, LibraryFilter::all, 1.42), 224);
  EXPECT_GE(RowHeight(false, LibraryFilter::all, 1), 88);
  EXPECT_GE(RowHeight(false, LibraryFilter::found, 1), 74);
  EXPECT_GT(RowHeight(false, LibraryFilter::found, 1.3), RowHeight(false, LibraryFilter::found, 1));
}

TEST_F(LibraryViewTest, TheViewFollowsTheThresholdsAsItIsResized) {
  // Every title has a path, so the default filter shows them all and the first card exists at each
  // size below.
  view->update(Catalogue(101));
  struct Row {
    // The card form follows from the column left after margins and gutter: 340 − 18 − 14 = 308,
    // under 330, so compact, while 479 leaves 447 and stays wide. At scale 1.5 the text decides:
    // 12 × 1.5 = 18 is over 17 although the column is wide. At 1.3 the 18.2 text takes away the
    // second column, but the section (limit 20) and the cards (15.6) keep their normal forms.
    int w, h;
    double s;
    bool compact_section;
    int columns;
    bool compact_cards;
  } rows[] = {
      {479, 800, 1, true, 1, false}, {480, 570, 1, false, 1, false},
      // The grid area 694 wide (680 and the gutter): two columns of 334.
      {694 + library::kSideMargins, 800, 1, false, 2, false}, {693 + library::kSideMargins, 800, 1, false, 1, false}, {1280, 900, 1.5, true, 1, true}, {1280, 900, 1.3, false, 1, false},
      {340, 800, 1, true, 1, true},
  };
  for (const auto& r : rows) {
    // The scale is set before the resize, so the checks after Show() see a layout made from both
    // values of this row.
    view->setTextScale(r.s);
    Show(r.w, r.h);
    // Holds in both section forms, which is what lets the rows above give the grid area's width as
    // the view's width less the side margins.
    EXPECT_EQ(view->scrollArea()->width(), r.w - library::kSideMargins);
    SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " scale " + std::to_string(r.s));
    EXPECT_EQ(view->compactSection(), r.compact_section);
    EXPECT_EQ(view->columns(), r.columns);
    EXPECT_EQ(view->compactCards(), r.compact_cards);
    // Compact: the header scrolls away with the cards.
    auto* search = Key<QLineEdit>("desktop-game-search");
    // The same search field moves between two parents: inside the scrolled widget when the section
    // is compact, outside it otherwise. It is looked up from the view, so the key finds it in
    // either place.
    EXPECT_EQ(view->scrollArea()->widget()->isAncestorOf(search), r.compact_section);
    for (GameCard* card : view->builtCards()) {
      // Cards that were made at an earlier size and are now hidden are left out; the current form
      // is required just of those on show.
      if (card->isVisible()) EXPECT_EQ(card->compact(), r.compact_cards);
    }
    // The whole toolbar stays inside the grid area.
    EXPECT_LE(Key<QPushButton>("desktop-find-games")->mapTo(view.get(), QPoint(0, 0)).x() +
                  Key<QPushButton>("desktop-find-games")->width(),
              r.w);
    // Status lines wrap to 4 lines on compact cards, 2 otherwise.
    GameCard* first = Card(windowsPcGameTitles()[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->statusLabel()->maxLines(), r.compact_cards ? 4 : 2);
  }
}

TEST_F(LibraryViewTest, TheToolbarIsOneRowFrom660Wide) {
  view->update(Catalogue(3));
  // The toolbar's width is counted without the gutter, unlike that of GridColumns. 18 + 14 = 32,
  // so a view 692 wide gives the toolbar exactly 660.
  const int around = library::kSideMargins + library::kGutter;
  Show(660 + around, 800);
  EXPECT_EQ(view->toolbarRows(), 1);
  Show(659 + around, 800);
  EXPECT_EQ(view->toolbarRows(), 2);
  // Too narrow for the filter and the scan button side by side.
  Show(350, 800);
  EXPECT_EQ(view->toolbarRows(), 3);
  view->setTextScale(1.2);  // 16.8 > 16
  Show(1280, 800);
  EXPECT_EQ(view->toolbarRows(), 2);
}

TEST_F(LibraryViewTest, CompactCardsPutTheBadgeUnderTheTitleAndTheControlsBelow) {
  auto in = Catalogue(1);
  view->update(in);
  // The second title has no path and would be hidden by the default filter.
  view->setFilter(LibraryFilter::all);
  const auto& titles = windowsPcGameTitles();
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "wide");
    // At 340 the single column is 308 wide, so the cards are compact. At 1000 there are two
    // columns of (1000 − 18 − 14 − 12) / 2 = 478, so they are not.
    Show(compact ? 340 : 1000, 800);
    ASSERT_EQ(view->compactCards(), compact);
    GameCard* found = Card(titles[0]);
    GameCard* missing = Card(titles[1]);
    ASSERT_TRUE(found && missing);
    const int art_right = missing->artwork()->geometry().right();
    const QRect badge = missing->badge()->geometry();
    const QRect pick = missing->pickButton()->geometry();
    // Compact: the badge in the texts beside the picture, the controls under
    // both; otherwise the badge right above the pick button at the end.
    EXPECT_EQ(badge.left() < pick.left(), compact);
    EXPECT_LT(badge.bottom(), pick.top());
    EXPECT_GT(badge.left(), art_right);
    // The found card has no badge to compare with, so its button is measured against the picture:
    // below it on compact cards, beside it otherwise.
    EXPECT_EQ(found->pickButton()->geometry().top() > found->artwork()->geometry().bottom(), compact);
  }
}

TEST(LibraryOverState, ShowsTheStatesValuesAndFollowsIt) {
  Widgets();
  auto store = std::make_shared<MemorySecureStore>();
  DashboardServices services;
  services.store = store;
  auto state = DashboardState::Create(services);
  // No update() follows: the first inputs come from the state in this constructor, and they say
  // loading because the preferences are not yet read.
  GameLibraryView view(state, nullptr);
  view.resize(1000, 800);
  view.show();
  EXPECT_EQ(view.content(), GameLibraryView::Content::loading);
  state->preferencesLoaded = true;
  // The state keys its paths and its disabled games by game id, while the view and its inputs use
  // the title. The fields are written directly, so the view learns of them at the update() below.
  GamePathsEntry(state->gamePaths, windowsPcGameId("Dota 2")).push_back("C:\\Dota\\dota2.exe");
  state->disabledGames.insert(windowsPcGameId("Dota 2"));
  state->scanning = true;
  state->scanFolder = "C:\\Games";
  view.update(LibraryInputsOf(*state));
  // A game that is switched off still counts as found, since being found depends on its path or on
  // its running, not on its switch.
  EXPECT_EQ(view.shownTitles(), std::vector<std::string>{"Dota 2"});
  EXPECT_EQ(view.findChild<QPushButton*>("desktop-find-games")->text(), "Ищем игры…");
  auto* card = view.findChild<GameCard*>("desktop-game-Dota 2");
  ASSERT_NE(card, nullptr);
  EXPECT_FALSE(card->item().enabled);
  EXPECT_EQ(card->item().paths, std::vector<std::string>{"C:\\Dota\\dota2.exe"});
  // Disposed while the view still exists. The view is the last local declared, so it is destroyed
  // first, before the state and the store.
  state->dispose();
}

TEST(LibraryText, LinesAreCutToTheirNumberWithAnEllipsis) {
  Widgets();
  library::LinesLabel label(2);
  label.setText("Ускорится при подключении и ещё много слов, которые не помещаются в узкую карточку");
  label.resize(120, 100);
  auto lines = label.lines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
  label.setMaxLines(4);
  // The cut is worked out again from the whole text at each change of the limit, so raising it
  // from 2 to 4 brings back words that were hidden.
  EXPECT_EQ(label.lines().size(), 4);
  label.setMaxLines(1);
  ASSERT_EQ(label.lines().size(), 1);
  EXPECT_TRUE(label.lines()[0].endsWith(QChar(0x2026)));
  // Text that fits in its lines is returned unchanged, with no ellipsis.
  label.setText("Dota 2");
  EXPECT_EQ(label.lines(), QStringList{"Dota 2"});
}

TEST(LibraryCard, RouteStatusFirstMatchWins) {
  // While disconnected the switch alone decides; the rule and the running flag are ignored. While
  // connected, a switch that agrees with the rule gives direct, at start or accelerating,
  // depending on the switch and on whether the game runs. Where the two differ, tunnel picks the
  // wording: a change that waits for a reconnection, or a rule not yet applied.
  struct Row {
    bool connected, enabled, rule, running, tunnel;
    bool accelerating;
    QRgb color;
    const char* label;
  } rows[] = {
      {false, false, true, true, false, false, library::kStateGrey, "Напрямую (без Tarvo)"},
      {false, true, false, true, false, false, library::kStatePaleGreen, "Ускорится при подключении"},
      {true, false, false, true, true, false, library::kStateGrey, "Напрямую (без Tarvo)"},
      {true, true, true, false, false, false, library::kStatePaleGreen, "Ускорится при запуске"},
      {true, true, true, true, true, true, library::kStateGreen, "Ускоряется через Tarvo"},
      {true, false, true, true, true, false, library::kStateGrey, "Изменится при переподключении"},
      {true, true, false, false, true, false, library::kStateGrey, "Изменится при переподключении"},
      {true, false, true, true, false, false, library::kStateGrey, "Правило ещё не применено"},
      {true, true, false, true, false, false, library::kStateGrey, "Правило ещё не применено"},
  };
  for (const auto& r : rows) {
    // The item takes running before the rule, while the table's columns have the rule first.
    // Swapping the two here would still compile, as both are bool.
    DesktopGameItem item{"Dota 2", {"C:\\d\\dota2.exe"}, r.enabled, r.running, r.rule};
    auto s = GameRouteStatus(item, r.connected, r.tunnel);
    EXPECT_EQ(s.accelerating, r.accelerating) << r.label;
    EXPECT_EQ(s.color, r.color) << r.label;
    EXPECT_EQ(s.label, QString::fromUtf8(r.label));
  }
  // The colours are written without an alpha byte, so as a plain QRgb their alpha is 0. QColor's
  // constructor from a QRgb ignores that byte and gives an opaque colour.
  EXPECT_EQ(library::kStateGreen, 0x34D399u);
  EXPECT_EQ(library::kStatePaleGreen, 0x97C9B5u);
  EXPECT_EQ(library::kStateGrey, 0xB4B4BAu);
}

TEST_F(LibraryViewTest, CardsShowFoundAndMissingGames) {
  auto in = Catalogue(0);
  // Connected, so that the status texts below depend on the rule and on running, and not just on
  // the switch.
  in.connected = true;
  const auto& titles = windowsPcGameTitles();
  Item(in, titles[0]).paths = {"C:\\Games\\a.exe", "D:\\b\\a2.exe"};
  Item(in, titles[0]).ruleActive = true;  // enabled and applied, not running
  Item(in, titles[1]).running = true;     // running, no stored path
  view->update(in);
  // The third title is neither stored nor running, so its card exists only under the whole
  // catalogue.
  view->setFilter(LibraryFilter::all);
  Show(1280, 900);

  GameCard* stored = Card(titles[0]);
  ASSERT_NE(stored, nullptr);
  EXPECT_TRUE(stored->statusRow()->isVisible());
  EXPECT_EQ(stored->statusLabel()->text(), "Ускорится при запуске");
  EXPECT_FALSE(stored->tinted());
  // With stored paths the tooltip lists them one to a line under a heading; a game without any
  // gets the request for its .exe instead.
  EXPECT_EQ(stored->pickButton()->toolTip(), "Файлы игры\nC:\\Games\\a.exe\nD:\\b\\a2.exe");
  EXPECT_TRUE(stored->gameSwitch()->isVisible());
  EXPECT_EQ(stored->gameSwitch()->accessibleName(), QString::fromStdString("Ускорять " + titles[0]));
  EXPECT_EQ(stored->gameSwitch()->accessibleDescription(), "Правило маршрута настроено");
  EXPECT_EQ(stored->artwork()->opacity(), 1.0);

  // A running game with no path is found: folder button and switch, and the
  // folder goes straight to the file picker.
  GameCard* running = Card(titles[1]);
  ASSERT_NE(running, nullptr);
  EXPECT_TRUE(running->gameSwitch()->isVisible());
  EXPECT_EQ(running->pickButton()->toolTip(), QString::fromStdString("Указать .exe для " + titles[1]));
  running->pickButton()->click();
  EXPECT_EQ(calls.picked, std::vector<std::string>{titles[1]});
  EXPECT_EQ(OpenDialog(), nullptr);
  // One game counts by its paths and the other by running alone. The catalogue button beside it
  // counts every title, whatever the filter.
  EXPECT_EQ(view->foundCount(), 2);
  EXPECT_EQ(Key<QPushButton>("desktop-filter-found")->text(), "Мои игры (2)");
  EXPECT_EQ(Key<QPushButton>("desktop-filter-all")->text(), "Каталог (101)");

  // Not found: badge and "Указать .exe", no status, no switch, dimmed.
  GameCard* missing = Card(titles[2]);
  ASSERT_NE(missing, nullptr);
  EXPECT_FALSE(missing->statusRow()->isVisible());
  EXPECT_FALSE(missing->gameSwitch()->isVisible());
  EXPECT_TRUE(missing->badge()->isVisible());
  EXPECT_EQ(missing->badge()->text(), "Не установлена");
  EXPECT_EQ(missing->badge()->toolTip(), "Tarvo ещё не нашёл .exe этой игры на ПК");
  EXPECT_EQ(missing->pickButton()->text(), "Указать .exe");
  EXPECT_EQ(missing->pickButton()->objectName(), QString::fromStdString("desktop-pick-" + titles[2]));
  EXPECT_DOUBLE_EQ(missing->artwork()->opacity(), 0.65);
  EXPECT_FALSE(missing->artwork()->showsIcon());
  // This view has no icon cache, so each picture falls back to the title's first character in
  // upper case.
  EXPECT_EQ(missing->artwork()->letter(), QString::fromStdString(titles[2]).left(1).toUpper());
  missing->pickButton()->click();
  EXPECT_EQ(calls.picked.back(), titles[2]);

  // Accelerating: lightning, green frame, the rule's tooltip.
  Item(in, titles[0]).running = true;
  view->update(in);
  EXPECT_EQ(Card(titles[0]), stored);  // updated in place
  EXPECT_TRUE(stored->tinted());
  EXPECT_EQ(stored->statusLabel()->text(), "Ускоряется через Tarvo");
  EXPECT_EQ(stored->statusRow()->toolTip(), "Для запущенной игры применено правило Tarvo.");
}

TEST_F(LibraryViewTest, FileDialogActionsCloseItFirst) {
  auto in = Catalogue(0);
  // A copy, since the name is also compared with the recorded calls after the inputs have changed.
  const std::string title = windowsPcGameTitles()[0];
  Item(in, title).paths = {"C:\\Games\\a.exe", "D:\\b\\a2.exe"};
  view->update(in);
  Show(1000, 800);
  GameCard* card = Card(title);
  ASSERT_NE(card, nullptr);

  // The game has stored files, so the button opens their dialog; without any it would call the
  // file picker directly.
  card->pickButton()->click();
  QDialog* d = OpenDialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->windowTitle(), QString::fromStdString("Файлы игры: " + title));
  // There is one tool button for each path, in the order of the paths, so index 1 removes the
  // second file. A further tool button in the dialog would break this count.
  auto removes = d->findChildren<QToolButton*>();
  ASSERT_EQ(removes.size(), 2);
  EXPECT_EQ(removes[1]->toolTip(), "Удалить D:\\b\\a2.exe");
  removes[1]->click();
  EXPECT_EQ(OpenDialog(), nullptr);
  ASSERT_EQ(calls.removed.size(), 1u);
  EXPECT_EQ(calls.removed[0], std::make_pair(title, std::string("D:\\b\\a2.exe")));

  card->pickButton()->click();
  d = OpenDialog();
  ASSERT_NE(d, nullptr);
  // The click closes the dialog in the middle of the loop, and the loop goes on reading the
  // buttons that remain. Closing must therefore not delete the dialog at once.
  for (auto* b : d->findChildren<QPushButton*>()) {
    if (b->text() == "Добавить EXE") b->click();
  }
  EXPECT_EQ(OpenDialog(), nullptr);
  EXPECT_EQ(calls.picked, std::vector<std::string>{title});
  EXPECT_FALSE(calls.dialog_open_at_callback);

  // Opened while an edit runs: its remove buttons are disabled.
  in.editingExecutables = true;
  view->update(in);
  // The card's button is disabled for as long as an edit runs, so a second edit cannot be started
  // from the card. This is also why the dialog below is opened between two edits.
  EXPECT_FALSE(card->pickButton()->isEnabled());
  in.editingExecutables = false;
  view->update(in);
  card->pickButton()->click();
  in.editingExecutables = true;
  view->update(in);
  d = OpenDialog();
  ASSERT_NE(d, nullptr);
  // The dialog shows what was given when it opened.
  EXPECT_TRUE(d->findChildren<QToolButton*>()[0]->isEnabled());
  d->close();
}

TEST_F(LibraryViewTest, EnableRulesWhileLoadingScanningEditingAndRestarting) {
  const std::string title = windowsPcGameTitles()[0];
  const std::string missing = windowsPcGameTitles()[1];
  // The last three columns are the expected result. A scan can start once the preferences are
  // loaded and no scan runs; a restart of the games blocks the switch; an edit of the files blocks
  // the pick button. Each of these leaves the other controls alone, so a scan does not stop the
  // user from switching games.
  struct Row {
    const char* name;
    bool loaded, scanning, editing, restarting;
    bool scan, toggle, pick;
  } rows[] = {
      {"idle", true, false, false, false, true, true, true},
      {"not loaded", false, false, false, false, false, false, false},
      {"scanning", true, true, false, false, false, true, true},
      {"editing", true, false, true, false, true, true, false},
      {"restarting", true, false, false, true, true, false, true},
  };
  Show(1000, 800);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto in = Catalogue(0, true);
    Item(in, title).paths = {"C:\\g\\a.exe"};
    view->setFilter(LibraryFilter::all);
    // This first update puts every row at the same idle start with its cards made. The second one
    // then has to change live widgets rather than build them in the wanted state.
    view->update(in);
    in.preferencesLoaded = r.loaded;
    in.scanning = r.scanning;
    in.editingExecutables = r.editing;
    in.restartingGames = r.restarting;
    in.connected = true;  // a running connection changes none of these
    view->update(in);
    auto* scan = Key<QPushButton>("desktop-find-games");
    EXPECT_EQ(scan->isEnabled(), r.scan);
    EXPECT_EQ(scan->text(), r.scanning ? "Ищем игры…" : "Найти игры");
    // scanMenu() hands out the base type QMenu, so the cast is correct only while the view makes
    // its menu as a ScanMenu.
    EXPECT_EQ(static_cast<library::ScanMenu*>(view->scanMenu())->quick()->isEnabled(), r.scan);
    EXPECT_EQ(static_cast<library::ScanMenu*>(view->scanMenu())->deep()->isEnabled(), r.scan);
    // While loading, the grid is not shown, so the toggle and pick values of this row are not
    // checked.
    if (!r.loaded) {
      EXPECT_EQ(view->content(), GameLibraryView::Content::loading);
      continue;
    }
    GameCard* card = Card(title);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->gameSwitch()->isEnabled(), r.toggle);
    EXPECT_EQ(card->pickButton()->isEnabled(), r.pick);
    EXPECT_EQ(Card(missing)->pickButton()->isEnabled(), r.pick);
  }
  // Before the preferences are read the grid area shows only the spinner.
  auto in = Catalogue(3, false);
  view->update(in);
  EXPECT_EQ(view->content(), GameLibraryView::Content::loading);
  auto* spinner = view->findChild<QWidget*>("library-loading");
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(spinner->isVisible());
  EXPECT_EQ(spinner->accessibleName(), "Загружаем библиотеку игр");
}

TEST_F(LibraryViewTest, ASwitchPressCallsBackAndShowsTheItemUntilItChanges) {
  auto in = Catalogue(5);
  const std::string title = windowsPcGameTitles()[0];
  view->update(in);
  Show(1000, 800);
  GameCard* card = Card(title);
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(card->gameSwitch()->isChecked());
  card->gameSwitch()->click();
  ASSERT_EQ(calls.switched.size(), 1u);
  EXPECT_EQ(calls.switched[0], std::make_pair(title, false));
  // The press has only been reported. The switch shows the item's value, which is still true in
  // the inputs, so it goes back to checked until an update() brings the change. A change that the
  // state refuses thus leaves no false display.
  EXPECT_TRUE(card->gameSwitch()->isChecked());
  Item(in, title).enabled = false;
  view->update(in);
  EXPECT_FALSE(card->gameSwitch()->isChecked());
  EXPECT_EQ(card->statusLabel()->text(), "Напрямую (без Tarvo)");
  // The status is drawn, not a label's text: assistive technology reads it
  // as a label all the same.
  QAccessibleInterface* status = QAccessible::queryAccessibleInterface(card->statusLabel());
  ASSERT_NE(status, nullptr);
  // The role is checked apart from the name, because a widget that draws its own text has to
  // supply both to Qt's accessibility layer.
  EXPECT_EQ(status->role(), QAccessible::StaticText);
  EXPECT_EQ(status->text(QAccessible::Name), QStringLiteral("Напрямую (без Tarvo)"));
}

TEST_F(LibraryViewTest, SearchFilterAndStates) {
  auto in = Catalogue(0);
  view->update(in);
  Show(1000, 800);
  // Nothing found, no search: onboarding.
  EXPECT_EQ(view->content(), GameLibraryView::Content::onboarding);
  EXPECT_EQ(Key<QPushButton>("desktop-filter-found")->text(), "Мои игры (0)");
  auto* quick = Key<QPushButton>("desktop-find-games-empty");
  auto* deep = Key<QPushButton>("desktop-find-games-deep-empty");
  ASSERT_TRUE(quick && deep);
  // These buttons start the scans directly; the scan menu of the toolbar is not involved.
  quick->click();
  deep->click();
  EXPECT_EQ(calls.quick, 1);
  EXPECT_EQ(calls.deep, 1);

  // With a search: the empty state and its clear button.
  auto* search = Key<QLineEdit>("desktop-game-search");
  search->setText("  DOTA ");
  EXPECT_EQ(view->query(), "dota");
  // A search text takes precedence over onboarding, even though no game is found at all, so the
  // user is offered a way to clear the search.
  EXPECT_EQ(view->content(), GameLibraryView::Content::empty);
  auto* clear = view->findChild<QPushButton*>("library-clear-search");
  ASSERT_TRUE(clear->isVisible());
  clear->click();
  EXPECT_EQ(search->text(), "");
  EXPECT_EQ(view->content(), GameLibraryView::Content::onboarding);

  // "Открыть каталог" shows every title; the search then narrows it.
  view->findChild<QPushButton*>("library-open-catalogue")->click();
  EXPECT_EQ(view->filter(), LibraryFilter::all);
  EXPECT_TRUE(Key<QPushButton>("desktop-filter-all")->isChecked());
  EXPECT_EQ(view->shownTitles().size(), 101u);
  search->setText("  DOTA ");
  EXPECT_EQ(view->shownTitles(), std::vector<std::string>{"Dota 2"});
  // The clear button in the field is there only while the query is not empty.
  auto actions = search->actions();
  // The clear action is taken by its place, the second of the two in the field; adding one before
  // it would shift the index.
  ASSERT_EQ(actions.size(), 2);
  EXPECT_TRUE(actions[1]->isVisible());
  EXPECT_EQ(actions[1]->toolTip(), "Очистить поиск");
  // Spaces alone leave the field's text non-empty but the trimmed query empty. The query is what
  // counts: the clear action is hidden and all titles are shown.
  search->setText("   ");
  EXPECT_EQ(view->query(), "");
  EXPECT_FALSE(actions[1]->isVisible());
  EXPECT_EQ(view->shownTitles().size(), 101u);
  search->setText("no such game at all");
  EXPECT_EQ(view->content(), GameLibraryView::Content::empty);
  // Emptied so that the last search does not narrow the checks that follow.
  search->setText({});

  // A running game with no paths counts as found and stays under "Мои игры".
  Item(in, "Dota 2").running = true;
  view->update(in);
  Key<QPushButton>("desktop-filter-found")->click();
  EXPECT_EQ(view->filter(), LibraryFilter::found);
  EXPECT_EQ(Key<QPushButton>("desktop-filter-found")->text(), "Мои игры (1)");
  EXPECT_EQ(view->shownTitles(), std::vector<std::string>{"Dota 2"});
  EXPECT_EQ(view->content(), GameLibraryView::Content::grid);
  // Found games but the search matches none of them: empty, with the clear.
  search->setText("zzz");
  EXPECT_EQ(view->content(), GameLibraryView::Content::empty);
}

TEST_F(LibraryViewTest, OnlyCardsInViewAreMadeAndUpdatesKeepThem) {
  auto in = Catalogue(101);
  view->update(in);
  view->setFilter(LibraryFilter::all);
  Show(1000, 700);
  ASSERT_EQ(view->columns(), 2);
  const auto built = view->builtCards();
  const int viewport = view->scrollArea()->viewport()->height();
  // The division gives the whole rows, and 2 more allow for a row cut at the top and one at the
  // bottom. With a viewport of 600 and rows of 88, 600 / (88 + 12) = 6, plus 2 is 8 rows, so at
  // most 16 cards in two columns.
  const int rows_in_view = viewport / (view->rowHeight() + library::kGap) + 2;
  EXPECT_GT(built.size(), 2u);
  EXPECT_LE(built.size(), static_cast<size_t>(2 * rows_in_view));
  EXPECT_EQ(Card(windowsPcGameTitles().back()), nullptr);

  // New inputs with one game changed: the same cards, one updated.
  const std::string title = windowsPcGameTitles()[0];
  GameCard* card = Card(title);
  ASSERT_NE(card, nullptr);
  // Counts every object below the view, not just the cards, so an update that replaced a part or
  // left an extra one behind would show as a different number.
  const int children = static_cast<int>(view->findChildren<QObject*>().size());
  Item(in, title).enabled = false;
  view->update(in);
  EXPECT_EQ(Card(title), card);
  EXPECT_EQ(card->statusLabel()->text(), "Напрямую (без Tarvo)");
  EXPECT_EQ(static_cast<int>(view->findChildren<QObject*>().size()), children);

  // Scrolled to the end: the last cards are made then.
  auto* bar = view->scrollArea()->verticalScrollBar();
  bar->setValue(bar->maximum());
  SpinWidgets(10);
  GameCard* last = Card(windowsPcGameTitles().back());
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->isVisible());
  // The jump to the end skips the rows between, and their cards are still not made.
  EXPECT_LT(view->builtCards().size(), 101u);
  // Scroll position survives new inputs.
  const int at = bar->value();
  view->update(in);
  EXPECT_EQ(bar->value(), at);
}

TEST_F(LibraryViewTest, ScanMenuProgressAndStop) {
  auto in = Catalogue(3);
  view->update(in);
  view->move(0, 0);
  Show(760, 580);  // inside the offscreen screen, which clamps popups
  auto* button = Key<QPushButton>("desktop-find-games");
  EXPECT_EQ(button->accessibleDescription(), "Открывает выбор режима поиска");
  auto* menu = static_cast<library::ScanMenu*>(view->scanMenu());
  button->click();
  SpinWidgets(20);
  ASSERT_TRUE(menu->isVisible());
  EXPECT_LE(menu->width(), 308);
  // Focus goes to the first choice when the menu opens, so it can be used from the keyboard at
  // once.
  EXPECT_TRUE(menu->quick()->hasFocus());
  // Aligned to the button's end, below it.
  const QPoint end = button->mapToGlobal(QPoint(button->width(), button->height()));
  // QRect::right() is the last pixel inside, left + width − 1, so 1 is added to compare it with
  // the button's outer edge.
  EXPECT_EQ(menu->geometry().right() + 1, end.x());
  EXPECT_GE(menu->geometry().top(), end.y());
  // click() runs the button's handler without a mouse press that would dismiss the popup by
  // itself, so the handler must close the open menu rather than show it again.
  button->click();
  EXPECT_FALSE(menu->isVisible());
  button->click();
  SpinWidgets(20);
  menu->deep()->click();
  EXPECT_FALSE(menu->isVisible());
  EXPECT_EQ(calls.deep, 1);

  in.scanning = true;
  in.scanProgressText = "Глубокий поиск: папок 12, найдено EXE 3";
  in.scanFolder = "D:\\Games\\Now";
  view->update(in);
  auto* progress = Key<QProgressBar>("desktop-scan-progress");
  ASSERT_TRUE(progress->isVisible());
  EXPECT_EQ(progress->accessibleName(), "Идёт поиск игр");
  auto* stop = Key<QPushButton>("desktop-stop-scan");
  EXPECT_EQ(stop->text(), "Остановить");
  stop->click();
  // Stopping is a request: the row stays until the inputs say that the scan has ended, and
  // meanwhile cancellingScan changes the text and disables the button against a second request.
  EXPECT_EQ(calls.cancel, 1);
  in.cancellingScan = true;
  view->update(in);
  EXPECT_EQ(stop->text(), "Останавливаем…");
  EXPECT_FALSE(stop->isEnabled());
  // cancellingScan is still true here, so this shows that scanning alone decides whether the
  // progress row is visible.
  in.scanning = false;
  view->update(in);
  EXPECT_FALSE(progress->isVisible());
}

TEST_F(LibraryViewTest, TheLibraryNoticeShowsItsMessageOnlyInItsDialog) {
  auto in = Catalogue(2);
  in.libraryError = "Не удалось сохранить выбор игры.";
  view->update(in);
  Show(1000, 800);
  auto* notice = view->findChild<QFrame*>("library-notice");
  ASSERT_TRUE(notice->isVisible());
  // The notice may say that something failed, but the message itself must not stand in any of its
  // labels.
  for (auto* l : notice->findChildren<QLabel*>()) EXPECT_NE(l->text().toStdString(), *in.libraryError);
  // Presses whatever buttons the notice has, without relying on their text; one of them opens the
  // dialog with the message.
  for (auto* b : notice->findChildren<QPushButton*>()) b->click();
  QDialog* d = OpenDialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->windowTitle(), "Не удалось обновить библиотеку");
  EXPECT_EQ(d->findChild<QTextBrowser*>()->toPlainText().toStdString(), *in.libraryError);
  d->close();
  in.libraryError.reset();
  view->update(in);
  EXPECT_FALSE(notice->isVisible());
}

// A runner whose icon method answers from a table: bytes, or an error.
struct IconRunner {
  explicit IconRunner(QObject* ui) : windows("tarvo/windows", ui) {
    // The handler holds this, so the runner must stay at its address and outlive the reads made
    // through its channel.
    windows.SetHandler([this](const channel::MethodCall& call, channel::Reply reply) {
      // Counted before the lookup, so a read that ends in an error counts too. The check for
      // repeated reads relies on this.
      ++reads;
      const std::string* path = call.argument.AsText();
      // An argument that is not text is treated like an unknown path: both reach end() and are
      // answered with the error.
      auto it = path ? icons.find(*path) : icons.end();
      if (it == icons.end()) return reply.Error("NOT_FOUND", "no icon");
      reply.Success(channel::Value(it->second));
    });
  }
  channel::MethodChannel windows;
  std::map<std::string, channel::Bytes> icons;
  int reads = 0;
};

channel::Bytes Png(QColor color) {
  QImage image(48, 48, QImage::Format_ARGB32);
  // A new QImage of a given size has undefined pixels, so it is filled before it is saved.
  image.fill(color);
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return channel::Bytes(data.begin(), data.end());
}

TEST_F(LibraryViewTest, ArtworkComesFromTheIconCacheOrFallsBackToTheLetter) {
  // Declared before the runner and the cache, so it is destroyed after both.
  QObject ui;
  IconRunner runner(&ui);
  WindowsGameIconCache cache(&runner.windows);
  // Replaces the fixture's view, which had no cache. The new one points to a cache local to this
  // test, so it may not be left for TearDown to destroy.
  view = std::make_unique<GameLibraryView>(&cache, Record(calls));
  const auto& titles = windowsPcGameTitles();
  runner.icons["C:\\G\\a.exe"] = Png(Qt::red);
  runner.icons["C:\\G\\b.exe"] = channel::Bytes{'n', 'o', 't', ' ', 'p', 'n', 'g'};
  auto in = Catalogue(0);
  Item(in, titles[0]).paths = {"C:\\G\\a.exe"};
  Item(in, titles[1]).paths = {"C:\\G\\b.exe"};
  Item(in, titles[2]).paths = {"C:\\G\\c.exe"};
  view->update(in);
  Show(1000, 800);
  // The picture arrives through the event loop after the card is made, so this waits for it, up to
  // 5 seconds, and allows for the card not being there yet.
  ASSERT_TRUE(testing::SpinUntil([&] { return Card(titles[0]) && Card(titles[0])->artwork()->showsIcon(); }, 5000));
  auto* key = view->findChild<QWidget*>(QString::fromStdString("desktop-exe-icon-" + titles[0]));
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(key->isVisible());
  EXPECT_EQ(key->size(), QSize(34, 34));
  // Time for the answers for the other two paths; without it the two checks below could pass
  // merely because nothing had arrived.
  SpinWidgets(50);
  EXPECT_FALSE(Card(titles[1])->artwork()->showsIcon());  // bytes that do not decode
  EXPECT_FALSE(Card(titles[2])->artwork()->showsIcon());  // no icon
  const int reads = runner.reads;

  // Updates and cards made again read nothing and show the icon at once.
  view->update(in);
  view->setTextScale(1.1);
  SpinWidgets(20);
  // Looked up again because a change of scale may make new cards, and a pointer from before it
  // could be stale.
  ASSERT_NE(Card(titles[0]), nullptr);
  EXPECT_TRUE(Card(titles[0])->artwork()->showsIcon());
  // The count covers all three paths, so the undecodable bytes and the missing icon are not asked
  // for again either.
  EXPECT_EQ(runner.reads, reads);
  view.reset();  // before the cache it reads
}

}  // namespace
}  // namespace tarvo::app
