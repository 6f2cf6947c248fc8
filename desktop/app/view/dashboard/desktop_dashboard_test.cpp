// The dashboard's frame, connection bar and settings on Qt's offscreen
// platform: the layout thresholds, the status and enabling tables, the dialogs
// that close before their actions, and the copy's two outcomes. The view is
// made once and fed inputs, as the dashboard state feeds it.

#include "desktop/app/view/dashboard/desktop_dashboard.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTextBrowser>
#include <QToolButton>

#include "desktop/app/brand/brand.h"
#include "desktop/app/testing/widgets.h"
#include "desktop/app/view/library/game_card.h"
#include "desktop/app/view/traffic_demo.h"

namespace tarvo::app {
namespace {

using testing::SpinUntil;
using testing::SpinWidgets;

// The clipboard's answer is the test's to give.
struct FakeClipboard {
  // Every text handed to the writer, in order. Answering does not clear it, so a test can compare
  // the whole list at the end.
  std::vector<QString> texts;
  // The completion callbacks not answered yet; each one is called once, by answer().
  std::vector<std::function<void(bool)>> pending;
  // The returned function captures this, so the fake must stay at the same address while the view
  // can still copy. It only records the request: nothing completes until the test calls answer(),
  // which lets a test change section or delete the view in between.
  ClipboardWriter writer() {
    return [this](const QString& text, std::function<void(bool)> done) {
      texts.push_back(text);
      pending.push_back(std::move(done));
    };
  }
  // Gives the same result to all waiting callbacks and does nothing when none wait. The list is
  // moved out first, so a callback that starts another copy adds to the emptied list and not to
  // the one being looped over; that new request waits for the next answer().
  void answer(bool ok) {
    auto p = std::move(pending);
    pending.clear();
    for (auto& d : p) d(ok);
  }
};

// What the view reported back through its callbacks. The counters show how often, the vectors also
// with which values and in which order, so one unwanted extra call fails a comparison. Assigning
// {} starts afresh between cases.
struct Calls {
  int toggles = 0, logouts = 0, measures = 0, adds = 0;
  std::vector<WindowsConnectionMode> modes;
  std::vector<WindowsRelay> relays;
  std::vector<bool> restarts;
  std::vector<std::string> removed;
};

// Builds one view inside a shown window and keeps the inputs, callbacks and recorded calls beside
// it. A test changes fields of `in`, calls Feed() and reads the widgets; in the other direction it
// clicks widgets and reads `calls`. The callbacks only record and never change `in`, so a widget
// that shows its input must keep the old value until the test feeds a new one.
class DashboardViewTest : public ::testing::Test {
 protected:
  DashboardViewTest() {
    // Must come before the first QWidget below, since Qt cannot create a widget without its
    // application object.
    testing::Widgets();
    window = std::make_unique<QWidget>();
    window->resize(1280, 800);
    // Made without a parent; the builder below gives it one, and from then on the Qt parent owns
    // it. There is just this one widget, so a second call of the builder would move it rather than
    // make another.
    auto* devices = new QWidget;
    callbacks.onToggleConnection = [this] { ++calls.toggles; };
    callbacks.onLogout = [this] { ++calls.logouts; };
    callbacks.onMeasureLatency = [this] { ++calls.measures; };
    callbacks.onModeChanged = [this](WindowsConnectionMode m) { calls.modes.push_back(m); };
    callbacks.onRelayChanged = [this](WindowsRelay r) { calls.relays.push_back(r); };
    callbacks.onAutoRestartGamesChanged = [this](bool on) { calls.restarts.push_back(on); };
    callbacks.onAddExecutable = [this] {
      // Samples the dialog while the callback is running. A check made after the click could not
      // tell whether the dialog closed before the action or after it.
      ++calls.adds;
      dialog_open_at_call = settings()->listDialog() != nullptr && settings()->listDialog()->isVisible();
    };
    callbacks.onRemoveExecutable = [this](const std::string& p) {
      calls.removed.push_back(p);
      dialog_open_at_call = settings()->listDialog() != nullptr && settings()->listDialog()->isVisible();
    };
    callbacks.devicesBuilder = [devices](QWidget* parent) {
      devices->setParent(parent);
      devices->setObjectName(QStringLiteral("family-screen"));
      return devices;
    };
    // The window owns the view through Qt's parent link, hence the raw pointer. The null channel
    // means there is no runner behind the view.
    view = new WindowsDesktopDashboard(nullptr, callbacks, clipboard.writer(), window.get());
    view->resize(1280, 800);
    // isVisible() is true only when all ancestors are shown too, so the window has to be on screen
    // for the tests that use it.
    window->show();
    in.preferencesLoaded = true;
    in.canToggleConnection = true;
    // The last test expects 2 running and 2 found out of these three games, so a change here has
    // to be carried over there.
    in.games = {{"Dota 2", {"C:\\Games\\dota2.exe"}, true, true, false},
                {"Counter-Strike 2", {}, true, false, false},
                {"Valorant", {}, true, true, false}};
    Feed();
  }

  // Changes to `in` reach the view only through this call. It passes the complete inputs each
  // time, so whatever a test set earlier stays in force until it is changed back.
  void Feed() { view->setInputs(in, callbacks); }
  // Reads through `view`, so neither this nor settings() may be used once a test has deleted the
  // view.
  ConnectionBar* bar() { return view->connectionBar(); }
  SettingsSection* settings() { return view->settings(); }

  std::unique_ptr<QWidget> window;
  // Owned by `window`. A test may delete it early, because a QObject removes itself from its
  // parent when it is destroyed.
  WindowsDesktopDashboard* view;
  DashboardInputs in;
  DashboardCallbacks callbacks;
  Calls calls;
  FakeClipboard clipboard;
  // Whether the executable list was visible during the latest add or remove callback. A test sets
  // it to false before it acts and expects it to be false still.
  bool dialog_open_at_call = true;
};

TEST_F(DashboardViewTest, SidebarIsNarrowBelow960OrWithLargeText) {
  // Either condition is enough for the narrow form. At scale 1, width 960 is still wide and 959 is
  // not. For text the limit is 20 on a base of 14: 1.43 x 14 = 20.02 is narrow even at 1600, and
  // 1.5 x 14 = 21 is too.
  struct Case {
    int width;
    double scale;
    bool narrow;
  } cases[] = {{960, 1.0, false}, {959, 1.0, true}, {1600, 1.5, true},
               {1600, 20.0 / 14, false},  // exactly 20: still wide
               {1600, 1.43, true}};
  for (const Case& c : cases) {
    // The last three rows share one size, and a resize to the same size sends no event. Between
    // them the scale alone has to trigger the new arrangement.
    view->setTextScale(c.scale);
    view->resize(c.width, 700);
    SCOPED_TRACE(std::to_string(c.width) + " x" + std::to_string(c.scale));
    EXPECT_EQ(view->narrowSidebar(), c.narrow);
    EXPECT_EQ(view->sidebar()->width(), c.narrow ? 80 : 240);
    EXPECT_EQ(view->profileLabel()->isVisibleTo(view), !c.narrow);
    EXPECT_EQ(view->badge()->isVisibleTo(view), !c.narrow);
    // Narrow: the labels move into tooltips.
    EXPECT_EQ(view->navButton(DesktopSection::games)->toolTip(), c.narrow ? QStringLiteral("Игры") : QString());
  }
}

TEST_F(DashboardViewTest, BadgeAvatarAndHeaderFollowTheInputs) {
  // A limit of 0 counts as unknown and gives the dash whatever the bound count is, so 3 of 0 is
  // never shown as "3/0". A bound count of 0 with a real limit is shown normally, as "0/1".
  struct Case {
    int64_t bound, limit;
    const char* badge;
  } badges[] = {{0, 0, "—"}, {3, 0, "—"}, {2, 5, "2/5"}, {0, 1, "0/1"}};
  for (const Case& c : badges) {
    in.boundDevices = c.bound;
    in.deviceLimit = c.limit;
    Feed();
    EXPECT_EQ(view->badge()->text(), QString::fromUtf8(c.badge));
  }
  in.boundDevices = 2;
  in.deviceLimit = 5;
  // 900 is under the 960 limit, so the badge is hidden and its "2/5" has to appear in the button's
  // tooltip.
  view->resize(900, 700);
  Feed();
  EXPECT_EQ(view->navButton(DesktopSection::devices)->toolTip(), QStringLiteral("Устройства 2/5"));

  // An empty name has no first letter, so the avatar falls back to "T".
  in.profileName = "";
  Feed();
  EXPECT_EQ(view->avatar()->text(), QStringLiteral("T"));
  // The name is UTF-8, where this first letter takes two bytes. Cutting by bytes would break it;
  // the letter has to be taken and turned to upper case as a character.
  in.profileName = "олег";
  Feed();
  EXPECT_EQ(view->avatar()->text(), QStringLiteral("О"));

  // The header's small status only outside the games section, where the bar tells it.
  EXPECT_EQ(view->headerTitle()->text(), QStringLiteral("Игры"));
  EXPECT_FALSE(view->headerStatus()->isVisibleTo(view));
  view->navButton(DesktopSection::settings)->click();
  EXPECT_EQ(view->headerTitle()->text(), QStringLiteral("Настройки"));
  EXPECT_TRUE(view->headerStatus()->isVisibleTo(view));
  EXPECT_EQ(view->headerStatusText()->text(), QStringLiteral("Отключено"));
  // Fed while the settings section is open: the header must follow the connection without a change
  // of section.
  in.connected = true;
  Feed();
  EXPECT_EQ(view->headerStatusText()->text(), QStringLiteral("Подключено"));
  // Selection moves as a pair: the new button gets the property and the old one loses it.
  EXPECT_EQ(view->navButton(DesktopSection::settings)->property("selected").toBool(), true);
  EXPECT_EQ(view->navButton(DesktopSection::games)->property("selected").toBool(), false);

  view->logoutButton()->click();
  EXPECT_EQ(calls.logouts, 1);
  EXPECT_EQ(view->logoutButton()->toolTip(), QStringLiteral("Выйти из аккаунта"));
}

// The footer's name is cut to the width the layout gives it, which is known
// only after the sidebar has turned wide: it must be cut again then, not keep
// what fitted the width the label had before.
TEST_F(DashboardViewTest, TheFooterNameFitsTheSidebarAfterItWidens) {
  const std::string long_name = "Александра Константинопольская-Верховцева";
  // The short name must come through uncut and the long one must be shortened, so a label that
  // always cuts and one that never cuts both fail.
  for (const std::string& name : {std::string("Test User"), long_name}) {
    SCOPED_TRACE(name);
    // The name is fed while the sidebar is narrow and the label hidden, which is when a cut for
    // the wrong width can arise.
    view->resize(900, 700);
    in.profileName = name;
    Feed();
    // Lets the queued layout events run, so that the widths read below are the final ones.
    SpinWidgets(50);
    ASSERT_TRUE(view->narrowSidebar());
    // No Feed() follows, so the new cut has to come from the widening itself.
    view->resize(1280, 700);
    SpinWidgets(50);
    ASSERT_FALSE(view->narrowSidebar());
    QLabel* label = view->profileLabel();
    ASSERT_TRUE(label->isVisible());
    const QString full = QString::fromStdString(name);
    const QString shown = label->text();
    // Repeats the cut with the label's own font and present width. Text kept from another width
    // differs from this result even when it happens to fit.
    EXPECT_EQ(label->fontMetrics().elidedText(full, Qt::ElideRight, label->contentsRect().width()), shown);
    EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width());
    // Screen readers get the whole name, however much of it is drawn.
    EXPECT_EQ(label->accessibleName(), full);
    if (name == long_name) {
      EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
      EXPECT_GT(shown.size(), 4);  // more than a letter and the ellipsis
    } else {
      EXPECT_EQ(shown, full);
    }
  }
}

TEST_F(DashboardViewTest, SectionsAndTheirVisualStateSurviveUpdatesAndSectionChanges) {
  // Kept to compare at the end: equal pointers show that no update replaced the sections.
  QWidget* games = view->games();
  SettingsSection* s = settings();
  view->navButton(DesktopSection::devices)->click();
  EXPECT_EQ(view->devices()->objectName(), QStringLiteral("family-screen"));
  EXPECT_TRUE(view->devices()->isVisible());
  view->navButton(DesktopSection::settings)->click();
  // A height of 300 is too little for the settings, which gives the scroll bar a range to move in.
  view->resize(1280, 300);
  SpinWidgets(50);
  // With a maximum of 0 the position would be 0 before and after, and the comparison below would
  // prove nothing.
  ASSERT_GT(s->verticalScrollBar()->maximum(), 0);
  s->verticalScrollBar()->setValue(s->verticalScrollBar()->maximum());
  const int pos = s->verticalScrollBar()->value();
  // i % 2 runs 0, 1, 0, 1, 0, so both the game and the connection switch on and off while the
  // section is scrolled.
  for (int i = 0; i < 5; ++i) {
    in.games[0].running = i % 2;
    in.connected = i % 2;
    Feed();
  }
  view->navButton(DesktopSection::games)->click();
  view->navButton(DesktopSection::settings)->click();
  EXPECT_EQ(s->verticalScrollBar()->value(), pos);
  // Same widgets: updated in place, never rebuilt.
  EXPECT_EQ(view->games(), games);
  EXPECT_EQ(view->settings(), s);
}

TEST_F(DashboardViewTest, TheStatusTableTakesTheFirstMatch) {
  const QRgb green = state_colour::kGreen, grey = state_colour::kGrey;
  // All eight combinations. The text looks at restarting first, then busy, then connected. The
  // spinner turns exactly when busy, and the colour is green exactly when connected and not busy:
  // while restarting, connected and idle it is green without a spinner, and the same with busy is
  // grey with one.
  struct Case {
    bool restarting, busy, connected;
    const char* text;
    QRgb colour;
    bool spinner;
  } cases[] = {
      {true, true, true, "Перезапускаем игры…", grey, true},
      {true, true, false, "Перезапускаем игры…", grey, true},
      {true, false, true, "Перезапускаем игры…", green, false},
      {true, false, false, "Перезапускаем игры…", grey, false},
      {false, true, false, "Подключаем…", grey, true},
      {false, true, true, "Останавливаем…", grey, true},
      {false, false, false, "Отключено", grey, false},
      {false, false, true, "Защита активна", green, false},
  };
  for (const Case& c : cases) {
    in.restartingGames = c.restarting;
    in.busy = c.busy;
    in.connected = c.connected;
    Feed();
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bar()->statusText()->text(), QString::fromUtf8(c.text));
    // The colour is looked for in the style sheet as "#rrggbb", so alpha is not compared.
    EXPECT_TRUE(bar()->statusText()->styleSheet().contains(QColor::fromRgba(c.colour).name()));
    EXPECT_EQ(StatusFor(in).spinner, c.spinner);
  }
}

TEST_F(DashboardViewTest, ConnectButtonAndOptionsEnableByState) {
  // In these rows the button follows canToggle, while its text follows busy first and connected
  // second. The options need three things at once: preferences loaded, not busy and not connected.
  // That is why they stay locked in the "connected" row although the button works.
  struct Case {
    const char* what;
    bool busy, connected, canToggle, loaded;
    const char* text;
    bool button, options;
  } cases[] = {
      {"idle", false, false, true, true, "Подключить", true, true},
      {"not loaded", false, false, false, false, "Подключить", false, false},
      {"starting or checking latency", true, false, false, true, "Подождите…", false, false},
      {"stopping", true, true, false, true, "Подождите…", false, false},
      {"connected", false, true, true, true, "Остановить", true, false},
      {"connected, toggle refused", false, true, false, true, "Остановить", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    in.busy = c.busy;
    in.connected = c.connected;
    in.canToggleConnection = c.canToggle;
    in.preferencesLoaded = c.loaded;
    Feed();
    EXPECT_EQ(bar()->toggle()->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(bar()->toggle()->isEnabled(), c.button);
    // The fill depends on connected alone, so it stays green during "stopping" too. The property
    // is compared as "#aarrggbb", alpha included.
    EXPECT_EQ(bar()->toggle()->property("fill").toString(),
              QColor::fromRgba(c.connected ? state_colour::kGreen : state_colour::kConnect).name(QColor::HexArgb));
    EXPECT_EQ(bar()->dropdown()->isEnabled(), c.options);
    EXPECT_EQ(bar()->modes()->button("proxy")->isEnabled(), c.options);
    // The hint appears for the connected state only; options locked by loading or by starting give
    // no tooltip.
    EXPECT_EQ(bar()->options()->toolTip(),
              c.connected ? QStringLiteral("Остановите ускорение, чтобы изменить выбор.") : QString());
    // The latency check waits only for busy: connected and idle it may be pressed.
    EXPECT_EQ(bar()->latencyButton()->isEnabled(), !c.busy);
  }
  in = {};
  // The inputs were just reset to their defaults, and without these two flags the controls pressed
  // below would be disabled.
  in.preferencesLoaded = true;
  in.canToggleConnection = true;
  Feed();
  bar()->toggle()->click();
  EXPECT_EQ(calls.toggles, 1);
  // A segment press calls back also for the current value.
  bar()->modes()->button("proxy")->click();
  // Both presses are reported, but nothing is fed back, so proxy must still be the checked segment
  // afterwards: the control shows the input, not the press.
  bar()->modes()->button("tunnel")->click();
  EXPECT_EQ(calls.modes, (std::vector{WindowsConnectionMode::proxy, WindowsConnectionMode::tunnel}));
  EXPECT_TRUE(bar()->modes()->button("proxy")->isChecked());
  // Emits the signal directly in place of a user's choice from the list. The relay is reported,
  // and the current entry stays on mow1 because the input has not changed.
  bar()->dropdown()->activated(bar()->dropdown()->indexOf(WindowsRelay::tokyo));
  EXPECT_EQ(calls.relays, std::vector{WindowsRelay::tokyo});
  EXPECT_EQ(bar()->dropdown()->currentIndex(), bar()->dropdown()->indexOf(WindowsRelay::mow1));
}

TEST_F(DashboardViewTest, LatencyLabelsColoursAndTheLatencyButton) {
  using S = WindowsPacketRaceProbeStatus;
  // An entry with a number shows that number, and 0 is a real result, not a missing one. An entry
  // with nullopt was tried without a number, so its label comes from the probe status below.
  in.relayLatencies = {{WindowsRelay::mow1, 25}, {WindowsRelay::novosibirsk, std::nullopt},
                       {WindowsRelay::helsinki, std::nullopt}, {WindowsRelay::warsaw, std::nullopt},
                       {WindowsRelay::frankfurt, 0}};
  in.relayProbeStatuses = {{WindowsRelay::novosibirsk, S::profileUnavailable}, {WindowsRelay::helsinki, S::noReply},
                           {WindowsRelay::warsaw, S::failed}, {WindowsRelay::tokyo, S::profileUnavailable}};
  Feed();
  struct Case {
    WindowsRelay relay;
    const char* label;
    QRgb colour;
    const char* key;
  } cases[] = {{WindowsRelay::mow1, "25 мс", state_colour::kGreen, "desktop-egress-ping-mow1"},
               {WindowsRelay::novosibirsk, "не готов", state_colour::kRed, "desktop-egress-ping-novosibirsk"},
               {WindowsRelay::helsinki, "нет ответа", state_colour::kGrey, "desktop-egress-ping-helsinki"},
               {WindowsRelay::warsaw, "ошибка", state_colour::kGrey, "desktop-egress-ping-warsaw"},
               {WindowsRelay::frankfurt, "0 мс", state_colour::kGreen, "desktop-egress-ping-frankfurt"},
               // Not measured: "—" whatever its probe status, and grey.
               {WindowsRelay::tokyo, "—", state_colour::kRed, "desktop-egress-ping-tokyo"}};
  RelayDropdown* d = bar()->dropdown();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Rows are found by relay, so the cases above need not follow the order of the list.
    int i = d->indexOf(c.relay);
    EXPECT_EQ(d->itemData(i, RelayDropdown::kPingRole).toString(), QString::fromUtf8(c.label));
    EXPECT_EQ(d->itemData(i, RelayDropdown::kPingKeyRole).toString(), QString::fromLatin1(c.key));
    EXPECT_EQ(d->itemData(i, RelayDropdown::kPingColourRole).value<QColor>(), QColor::fromRgba(c.colour));
  }
  // The dropdown lists the regions in their order.
  EXPECT_EQ(d->itemData(0, RelayDropdown::kKeyRole).toString(), QStringLiteral("desktop-egress-mow1"));
  EXPECT_EQ(d->itemData(5, RelayDropdown::kKeyRole).toString(), QStringLiteral("desktop-egress-tokyo"));

  // The button's text by form and state; the bar's own width decides the form.
  struct Form {
    // The limits lie on what is left after the padding of 36 in total. 696 leaves 660 and keeps
    // the long text, 695 leaves 659 and is compact; 216 leaves 180 and still has a short text, 215
    // leaves 179 and is tiny, with no text even though a result of 31 is there. Large text, 17 on
    // a base of 14, makes the bar compact even at 900.
    int bar_width;
    double scale;
    bool measuring;
    std::optional<int> ms;
    const char* text;
    bool compact, tiny;
  } forms[] = {// The bar pads 18 on each side: 696 leaves 660 for the options.
               {696, 1.0, false, std::nullopt, "Проверить пинг", false, false},
               {695, 1.0, false, std::nullopt, "Пинг", true, false},
               {900, 17.0 / 14, false, std::nullopt, "Пинг", true, false},
               {900, 1.0, true, std::nullopt, "Измеряем…", false, false},
               {900, 1.0, false, 31, "31 мс", false, false},
               {216, 1.0, false, std::nullopt, "Пинг", true, false},
               {215, 1.0, false, 31, "", true, true}};
  // Placed by hand in a host without a layout, so any width can be given.
  view->hide();
  QWidget host;
  host.resize(1000, 600);
  // Done before the host is shown, because setParent() hides a widget; showing the host then shows
  // the bar with it.
  bar()->setParent(&host);
  host.show();
  for (const Form& f : forms) {
    SCOPED_TRACE(f.text);
    in.measuringLatency = f.measuring;
    in.relayLatencyMs = f.ms;
    // Scale and inputs go in first and the width last, so the form read below belongs to this row
    // and not to the previous one.
    bar()->setTextScale(f.scale);
    bar()->setInputs(in, callbacks);
    bar()->setGeometry(0, 0, f.bar_width, 500);
    EXPECT_EQ(bar()->compact(), f.compact);
    EXPECT_EQ(bar()->tiny(), f.tiny);
    EXPECT_EQ(bar()->latencyButton()->text(), QString::fromUtf8(f.text));
    EXPECT_EQ(bar()->latencyButton()->isEnabled(), !f.measuring);
  }
  EXPECT_EQ(bar()->findChild<QWidget*>(QStringLiteral("desktop-node-latency-tooltip"))->toolTip(),
            QStringLiteral("Измеряется UDP echo до узла Tarvo через выбранный Packet Race маршрут. Это не пинг "
                           "игрового сервера и он может отличаться от пинга в игре."));
  // The connect button goes below the status under 420 or with large text.
  bar()->setTextScale(1.0);
  // 420 itself still has room for the button beside the status; 419 is the first width that moves
  // it below.
  bar()->setGeometry(0, 0, 420, 500);
  EXPECT_TRUE(bar()->buttonBeside());
  bar()->setGeometry(0, 0, 419, 500);
  EXPECT_FALSE(bar()->buttonBeside());
  bar()->setGeometry(0, 0, 900, 500);
  // Text of 23 on a base of 14 moves the button below even at 900, where the width alone would
  // allow it beside.
  bar()->setTextScale(23.0 / 14);
  EXPECT_FALSE(bar()->buttonBeside());
  // The host is a local object and deletes its children when it goes out of scope. The bar has to
  // go back to the view first, or the view would be left with a dangling pointer.
  bar()->setParent(view);
}

TEST_F(DashboardViewTest, NoticesShowTitlesAndOpenTheirMessageOnlyOnRequest) {
  in.connectionError = "Не удалось подключиться: сервис не ответил";
  Feed();
  dash::Notice* n = bar()->notice();
  ASSERT_TRUE(n->isVisibleTo(view));
  EXPECT_EQ(n->title(), QStringLiteral("Не удалось подключиться"));
  // The box's own texts: the title and the button, never the message.
  for (QLabel* l : n->findChildren<QLabel*>()) EXPECT_FALSE(l->text().contains(QStringLiteral("не ответил")));
  // The click returns with the dialog still open, so the test can go on and read it; a dialog that
  // ran its own event loop here would block.
  n->more()->click();
  ASSERT_NE(n->dialog(), nullptr);
  EXPECT_EQ(n->dialog()->findChild<QTextBrowser*>()->toPlainText(),
            QStringLiteral("Не удалось подключиться: сервис не ответил"));
  n->dialog()->findChild<QPushButton*>(QStringLiteral("desktop-dialog-close"))->click();
  // The dialog goes away only once events are processed, so the pointer is polled for up to two
  // seconds and not read at once.
  EXPECT_TRUE(SpinUntil([&] { return n->dialog() == nullptr; }, 2000));

  // The error text is unchanged. Being connected means that the action that failed was stopping,
  // so only the title differs.
  in.connected = true;
  Feed();
  EXPECT_EQ(n->title(), QStringLiteral("Не удалось остановить"));
  in.connectionError.reset();
  // An empty message counts as none: its label must be hidden, not shown as a blank line.
  in.restartMessage = "";
  Feed();
  EXPECT_FALSE(n->isVisibleTo(view));
  EXPECT_FALSE(bar()->restartMessage()->isVisibleTo(view));
  in.restartMessage = "Перезапущено игр: 1";
  Feed();
  EXPECT_TRUE(bar()->restartMessage()->isVisibleTo(view));
}

TEST_F(DashboardViewTest, SettingsEnableRulesFollowLoadingBusyAndEditing) {
  // Two separate rules. The restart switch needs loaded and not busy, and ignores editing; the
  // file buttons need loaded and not editing, and ignore busy. Being connected locks neither.
  struct Case {
    const char* what;
    bool loaded, busy, connected, editing;
    bool restart, edit;
  } cases[] = {{"idle", true, false, false, false, true, true},
               {"not loaded", false, false, false, false, false, false},
               {"busy", true, true, false, false, false, true},
               {"connected", true, false, true, false, true, true},
               {"editing", true, false, false, true, true, false}};
  in.customExecutables = {"D:\\Tools\\a.exe", "D:\\Tools\\b.exe", "E:\\c.exe"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    in.preferencesLoaded = c.loaded;
    in.busy = c.busy;
    in.connected = c.connected;
    in.editingExecutables = c.editing;
    Feed();
    EXPECT_EQ(settings()->autoRestart()->isEnabled(), c.restart);
    EXPECT_EQ(settings()->filesButton()->isEnabled(), c.edit);
    EXPECT_EQ(settings()->addButton()->isEnabled(), c.edit);
    EXPECT_TRUE(settings()->copyButton()->isEnabled());
  }
  EXPECT_EQ(settings()->filesButton()->text(), QStringLiteral("Файлы: 3"));
  EXPECT_FALSE(settings()->noFiles()->isVisibleTo(settings()));
  // With no files the button that opens the list gives way to a label. Editing is switched off as
  // well, since the last case left it on and it would keep the add button disabled.
  in.customExecutables.clear();
  in.editingExecutables = false;
  Feed();
  EXPECT_FALSE(settings()->filesButton()->isVisibleTo(settings()));
  EXPECT_TRUE(settings()->noFiles()->isVisibleTo(settings()));
  EXPECT_TRUE(settings()->addButton()->isEnabled());

  // The line starts with the games' switch, before its title.
  EXPECT_NE(dynamic_cast<library::GameSwitch*>(settings()->autoRestart()), nullptr);
  // The section has to be the open one and its layout finished, or the positions compared below
  // would not be real.
  view->navButton(DesktopSection::settings)->click();
  SpinWidgets(50);
  const QLabel* title = nullptr;
  for (const QLabel* l : settings()->findChildren<const QLabel*>())
    if (l->text() == QStringLiteral("Автоматически перезапускать игры")) title = l;
  ASSERT_NE(title, nullptr);
  // The two widgets may have different parents, so both rectangles are mapped to the settings
  // section before they are compared.
  const QRect sw(settings()->autoRestart()->mapTo(settings(), QPoint()), settings()->autoRestart()->size());
  const QRect tr(title->mapTo(settings(), QPoint()), title->size());
  EXPECT_LT(sw.right(), tr.left());
  EXPECT_GE(sw.bottom(), tr.top());  // on the same line

  // The switch shows the input; its change goes to the state.
  settings()->autoRestart()->click();
  // The click reports the wanted value, true, while the switch itself stays off until the inputs
  // confirm it.
  EXPECT_EQ(calls.restarts, std::vector<bool>{true});
  EXPECT_FALSE(settings()->autoRestart()->isChecked());
  in.autoRestartGames = true;
  Feed();
  EXPECT_TRUE(settings()->autoRestart()->isChecked());

  in.libraryError = "Не удалось сохранить";
  Feed();
  EXPECT_TRUE(settings()->notice()->isVisibleTo(settings()));
  EXPECT_EQ(settings()->notice()->title(), QStringLiteral("Проверьте выбранные файлы"));
}

TEST_F(DashboardViewTest, EveryActionOfTheExecutableListClosesItFirst) {
  in.customExecutables = {"D:\\Tools\\a.exe", "E:/Games/b.exe"};
  Feed();
  view->navButton(DesktopSection::settings)->click();
  // `index` picks one of several buttons with the same name: 1 is the second file's remove button,
  // which must report that file's path and no other. The close row expects no call at all.
  struct Case {
    const char* button;
    int index;
    int adds;
    std::vector<std::string> removed;
  } cases[] = {{"desktop-executable-remove", 1, 0, {"E:/Games/b.exe"}},
               {"desktop-executable-add", 0, 1, {}},
               {"desktop-dialog-close", 0, 0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    calls = {};
    // The close row runs no callback, so the flag has to start at false for it; for the other two
    // rows the callback overwrites it.
    dialog_open_at_call = false;
    settings()->filesButton()->click();
    QDialog* d = settings()->listDialog();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isVisible());
    // The label holds only the file name and the tooltip the full path. One sample path uses
    // backslashes and the other slashes, so both separators have to be understood.
    auto names = d->findChildren<QLabel*>(QStringLiteral("desktop-executable-name"));
    ASSERT_EQ(names.size(), 2);
    EXPECT_EQ(names[0]->text(), QStringLiteral("a.exe"));
    EXPECT_EQ(names[1]->toolTip(), QStringLiteral("E:/Games/b.exe"));
    // Searched by the common base class, because the remove buttons are tool buttons and the close
    // button is a push button.
    auto buttons = d->findChildren<QAbstractButton*>(QString::fromLatin1(c.button));
    ASSERT_GT(buttons.size(), c.index);
    buttons[c.index]->click();
    EXPECT_FALSE(dialog_open_at_call);
    EXPECT_EQ(calls.adds, c.adds);
    EXPECT_EQ(calls.removed, c.removed);
    // Waits until the old dialog is gone, so that the next case cannot pick it up in place of its
    // own.
    EXPECT_TRUE(SpinUntil([&] { return settings()->listDialog() == nullptr; }, 2000));
  }
  // Opened while an edit runs (as a test can force it), removing is disabled.
  settings()->filesButton()->setEnabled(true);
  in.editingExecutables = true;
  settings()->setInputs(in, callbacks);
  // Feeding the editing state has just disabled this button, and a disabled button ignores
  // click().
  settings()->filesButton()->setEnabled(true);
  settings()->filesButton()->click();
  for (auto* b : settings()->listDialog()->findChildren<QToolButton*>(QStringLiteral("desktop-executable-remove")))
    EXPECT_FALSE(b->isEnabled());
  settings()->listDialog()->reject();
}

TEST_F(DashboardViewTest, CopyingTheAddressReportsBothOutcomesWhileTheViewLives) {
  view->navButton(DesktopSection::settings)->click();
  settings()->copyButton()->click();
  // The request is handed over during the click itself; only the outcome comes later.
  EXPECT_EQ(clipboard.texts, std::vector<QString>{QStringLiteral("127.0.0.1:20808")});
  clipboard.answer(true);
  ASSERT_NE(brand::CurrentSnackBar(view), nullptr);
  EXPECT_EQ(brand::CurrentSnackBar(view)->text(), QStringLiteral("Адрес прокси скопирован"));
  // A failure, answered after a section change: the view stays, so it shows.
  settings()->copyButton()->click();
  view->navButton(DesktopSection::games)->click();
  // The message belongs to the view and not to the settings section, so it must appear while the
  // games section is open.
  clipboard.answer(false);
  EXPECT_EQ(brand::CurrentSnackBar(view)->text(), QStringLiteral("Не удалось скопировать адрес"));
  EXPECT_TRUE(brand::CurrentSnackBar(view)->isVisible());
  // The view gone before the answer (signed out): nothing is shown.
  brand::CurrentSnackBar(view)->hide();
  view->navButton(DesktopSection::settings)->click();
  settings()->copyButton()->click();
  // The fake still holds the completion callback, which now outlives the view. Answering it must
  // not touch the deleted widgets.
  delete view;
  clipboard.answer(true);
  // Searched from the window, since the view can no longer be asked. No message at all and a
  // hidden one are both accepted.
  QLabel* snack = window->findChild<QLabel*>(QStringLiteral("snack-bar"));
  EXPECT_TRUE(snack == nullptr || !snack->isVisible());
}

TEST_F(DashboardViewTest, TheTrafficDemoAndTheBarsTintFollowTheConnection) {
  auto* demo = bar()->findChild<WindowsTrafficDemo*>(QStringLiteral("desktop-traffic-demo"));
  ASSERT_NE(demo, nullptr);
  EXPECT_FALSE(demo->active());
  // One input drives both: the demo starts to run and the bar's "connected" property turns true in
  // the same update.
  in.connected = true;
  Feed();
  EXPECT_TRUE(demo->active());
  EXPECT_TRUE(bar()->property("connected").toBool());
  // Counters: running and found.
  EXPECT_EQ(bar()->findChild<QLabel*>(QStringLiteral("desktop-running-count"))->accessibleName(),
            QStringLiteral("Запущено: 2"));
  // The counts are read from the accessible names, which carry the label and the number together.
  EXPECT_EQ(bar()->findChild<QLabel*>(QStringLiteral("desktop-found-count"))->accessibleName(),
            QStringLiteral("Найдено: 2"));
}

}  // namespace
}  // namespace tarvo::app
