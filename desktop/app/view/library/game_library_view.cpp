/*
 * Shows the game library: a toolbar with search, filter and scan, and a scrolling grid whose cards
 * are made only when their row comes into view. New data enters through update and ApplyInputs;
 * ApplyFilterAndSearch then picks the games to show as indices into the inputs. PlaceCards
 * positions the cards that exist and BuildVisibleCards makes the ones still lacking. A change of
 * size, filter or text scale goes through Relayout, which fixes columns, card width and row height
 * before those two steps. User actions leave through LibraryCallbacks, and their effect comes back
 * with a later update.
 */
#include "desktop/app/view/library/game_library_view.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>

#include "desktop/app/brand/brand.h"
#include "desktop/app/dashboard/icon_cache.h"
#include "desktop/app/view/library/game_card.h"
#include "desktop/app/view/library/library_parts.h"
#include "desktop/app/view/pieces.h"

namespace tarvo::app {

using brand::Color;
using library::GameCard;

// --- inputs and callbacks from the state ---

LibraryInputs LibraryInputsOf(const DashboardState& state, DashboardView built) {
  // The built view is taken by value so that its game list and texts can be moved out; what comes
  // from the state is copied and leaves the state untouched.
  LibraryInputs in;
  in.games = std::move(built.games);
  in.connected = built.connected;
  in.connectionMode = built.connectionMode;
  in.preferencesLoaded = state.preferencesLoaded;
  in.restartingGames = state.restartingGames;
  in.editingExecutables = state.editingExecutables;
  in.scanning = state.scanning;
  in.cancellingScan = state.cancellingScan;
  in.scanProgressText = std::move(built.scanProgressText);
  in.scanFolder = state.scanFolder;
  in.libraryError = std::move(built.libraryError);
  return in;
}

LibraryInputs LibraryInputsOf(const DashboardState& state) { return LibraryInputsOf(state, state.build()); }

// The callbacks hold the state weakly, so a view that keeps them does not keep the state alive,
// and a press after the state is gone does nothing. The result handlers are empty: this view
// learns of an outcome only from the inputs it is given next.
LibraryCallbacks LibraryCallbacksOf(const std::shared_ptr<DashboardState>& state) {
  std::weak_ptr<DashboardState> weak = state;
  LibraryCallbacks c;
  c.onQuickScan = [weak] {
    if (auto s = weak.lock()) s->_scanWindowsGameInstallations(false, [](bool) {});
  };
  c.onDeepScan = [weak] {
    if (auto s = weak.lock()) s->_scanWindowsGameInstallations(true, [](bool) {});
  };
  c.onCancelScan = [weak] {
    if (auto s = weak.lock()) s->_cancelWindowsGameScan();
  };
  c.onGameEnabledChanged = [weak](const std::string& title, bool enabled) {
    if (auto s = weak.lock()) s->_setWindowsGameEnabled(title, enabled, [](bool) {});
  };
  c.onPickGameExecutable = [weak](const std::string& title) {
    if (auto s = weak.lock()) s->_pickWindowsGameExecutable(title, [](bool) {});
  };
  c.onRemoveGameExecutable = [weak](const std::string& title, const std::string& path) {
    if (auto s = weak.lock()) s->_removeWindowsGameExecutablePath(title, path, [](bool) {});
  };
  return c;
}

// --- layout rules ---

namespace library {

// The text limit is reached at a scale just under 1.43 (20 / 14). Low height alone is enough too,
// since a fixed header would then leave little room for the grid.
bool CompactSection(int width, int height, double textScale) {
  return textScale * 14 > 20 || width < 480 || height < 570;
}

// The width passed in still includes the scrollbar's gutter, which is taken off here: two columns
// need 680 without it and a text scale of at most about 1.28.
int GridColumns(int width, double textScale) { return width - kGutter >= 680 && textScale * 14 <= 18 ? 2 : 1; }

bool CompactCards(int columnWidth, double textScale) { return columnWidth < 330 || textScale * 12 > 17; }

// Given the width left after margins and gutter. At 660 the toolbar stays in one row up to a text
// scale of about 1.14 (16 / 14).
bool ToolbarInOneRow(int width, double textScale) { return width >= 660 && textScale * 14 <= 16; }

int RowHeight(bool compactCards, LibraryFilter filter, double textScale) {
  // What a card's texts need at this scale (title, the status's lines, the
  // controls on compact cards), never below the floor for its kind.
  const int title = QFontMetrics(brand::Font(10.5 * textScale, 700)).lineSpacing();
  const int status = QFontMetrics(brand::Font(9 * textScale, 600)).lineSpacing();
  // The constants follow GameCard's layout: 22 and 20 are its vertical margins, 4 the gap under
  // the title, and 4 or 2 the status lines allowed. With a title line of 17 and a status line of
  // 15 a compact card needs 22 + 17 + 4 + 60 + 6 + 30 = 139, above the floor of 116; a wide one
  // needs 71, so its floor applies.
  if (compactCards) {
    const int floor = textScale * 12 > 17 ? 224 : 116;
    return std::max(floor, 22 + title + 4 + 4 * status + 6 + 30);
  }
  // Only the catalogue lists games that were not found, whose cards stack a badge above the button
  // and need the higher floor.
  const int floor = filter == LibraryFilter::all ? 88 : 74;
  return std::max(floor, 20 + title + 4 + 2 * status);
}

// The grid's canvas: cards are placed on it by hand, the rows it stands for
// are its height.
class GridCanvas : public QWidget {
 public:
  explicit GridCanvas(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  void setRowsHeight(int h) {
    // An unchanged height is not set again, which spares a layout pass, as PlaceCards calls this
    // at each relayout.
    if (h != height_) {
      height_ = h;
      setFixedHeight(h);
    }
  }

 private:
  // No real height is negative, so the first call takes effect even when it asks for 0.
  int height_ = -1;
};

}  // namespace library

namespace {

constexpr int kLibraryPad = 16;

// Returns the panel and passes out the box its content goes into. The stretches above and below
// the column keep that content centred vertically.
QWidget* LibraryStatePanel(QWidget* parent, QVBoxLayout** inner) {
  auto* panel = new QWidget(parent);
  panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  auto* outer = new QVBoxLayout(panel);
  outer->setContentsMargins(kLibraryPad, 24, kLibraryPad, 24);
  outer->addStretch(1);
  // Wrapped texts take the column's width, which stays readable.
  auto* row = new QHBoxLayout();
  auto* column = new QWidget(panel);
  column->setMaximumWidth(520);
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* box = new QVBoxLayout(column);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(10);
  row->addStretch(1);
  // A stretch of 100 against 1 on each side gives the column nearly the whole width until it
  // reaches its maximum of 520; beyond that the rest goes to the sides.
  row->addWidget(column, 100);
  row->addStretch(1);
  outer->addLayout(row);
  outer->addStretch(1);
  *inner = box;
  return panel;
}

QLabel* LibraryStateText(const QString& text, const char* role, double points, int weight, QWidget* parent) {
  auto* l = brand::Text(text, role, points, weight, parent);
  l->setAlignment(Qt::AlignHCenter);
  l->setWordWrap(true);
  return l;
}

QLabel* LibraryStatePicture(brand::Glyph glyph, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setPixmap(brand::GlyphPixmap(glyph, Color(brand::kMuted), 40, parent->devicePixelRatioF()));
  l->setAlignment(Qt::AlignHCenter);
  return l;
}

}  // namespace

// --- the view ---

GameLibraryView::GameLibraryView(WindowsGameIconCache* icons, LibraryCallbacks callbacks, QWidget* parent)
    : QWidget(parent),
      icons_(icons),
      callbacks_(std::move(callbacks)),
      images_(std::make_unique<library::IconImages>()) {
  setObjectName(QStringLiteral("games-section"));
  // Cards are given the address of card_actions_, not a copy, so it is filled here, before the
  // first card can be made, and has to stay in place as long as there are cards.
  card_actions_.onGameEnabledChanged = callbacks_.onGameEnabledChanged;
  card_actions_.onPickGameExecutable = callbacks_.onPickGameExecutable;
  card_actions_.onRemoveGameExecutable = callbacks_.onRemoveGameExecutable;
  root_ = new QVBoxLayout(this);
  // The left and right margins add up to kSideMargins, the amount ArrangeToolbar takes off the
  // view's width.
  root_->setContentsMargins(kLibraryPad, 0, library::kSideMargins - kLibraryPad, 0);
  root_->setSpacing(0);
  // The section takes the size it is given: narrow sizes have layouts of
  // their own rather than a floor.
  root_->setSizeConstraint(QLayout::SetNoConstraint);

  header_ = new QWidget(this);
  header_layout_ = new QVBoxLayout(header_);
  header_layout_->setContentsMargins(0, 12, library::kGutter, 10);
  header_layout_->setSpacing(10);
  BuildControls();
  header_layout_->addWidget(controls_);
  root_->addWidget(header_);

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("desktop-games-grid"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The scrollbar stays, in its own gutter: the grid's width never jumps.
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll_->verticalScrollBar()->setStyleSheet(
      QStringLiteral("QScrollBar:vertical { width: %1px; margin: 2px 3px; background: transparent; }"
                     "QScrollBar::handle:vertical { background: #3A3A40; border-radius: 4px; min-height: 24px; }"
                     "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }")
          .arg(library::kGutter));
  scroll_content_ = new QWidget(scroll_);
  scroll_layout_ = new QVBoxLayout(scroll_content_);
  scroll_layout_->setContentsMargins(0, 0, 0, 12);
  scroll_layout_->setSpacing(0);
  BuildStates();
  grid_ = new library::GridCanvas(scroll_content_);
  scroll_layout_->addWidget(loading_, 1);
  scroll_layout_->addWidget(onboarding_, 1);
  scroll_layout_->addWidget(empty_, 1);
  scroll_layout_->addWidget(grid_);
  scroll_layout_->addStretch(0);
  scroll_->setWidget(scroll_content_);
  root_->addWidget(scroll_, 1);

  // Card widths are computed from the viewport, so its resizes are watched in addition to those of
  // the view itself.
  scroll_->viewport()->installEventFilter(this);
  // Scrolling is what brings new rows into view, so each move of the bar builds the cards still
  // lacking there.
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { BuildVisibleCards(); });
  // Needs the buttons of both BuildControls and BuildStates to exist. ApplyInputs then runs once
  // on the default inputs, so that the view is consistent before its first update.
  ApplyFonts();
  ApplyInputs();
}

GameLibraryView::GameLibraryView(const std::shared_ptr<DashboardState>& state, WindowsGameIconCache* icons,
                                 QWidget* parent)
    : GameLibraryView(icons, LibraryCallbacksOf(state), parent) {
  // The delegated constructor has only seen default inputs; this brings in the state's current
  // ones.
  update(LibraryInputsOf(*state));
}

GameLibraryView::~GameLibraryView() = default;

void GameLibraryView::BuildControls() {
  controls_ = new QWidget(header_);
  auto* col = new QVBoxLayout(controls_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);

  search_ = new QLineEdit(controls_);
  search_->setObjectName(QStringLiteral("desktop-game-search"));
  search_->setPlaceholderText(QStringLiteral("Поиск игры"));
  search_->setAccessibleName(QStringLiteral("Поиск игры"));
  search_->addAction(brand::GlyphIcon(brand::Glyph::kSearch, Color(brand::kMuted), 18, Color(brand::kHint)),
                     QLineEdit::LeadingPosition);
  clear_action_ = search_->addAction(brand::GlyphIcon(brand::Glyph::kClear, Color(brand::kMuted), 18, Color(brand::kHint)),
                                     QLineEdit::TrailingPosition);
  clear_action_->setToolTip(QStringLiteral("Очистить поиск"));
  clear_action_->setVisible(false);
  connect(clear_action_, &QAction::triggered, this, [this] { setSearchText({}); });
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    // The query is compared trimmed and lower-cased: typing a blank after "abc" changes the text
    // but not the query, and the list is not filtered again. A text of blanks alone counts as no
    // search and hides the clear button.
    const QString q = text.trimmed().toLower();
    clear_action_->setVisible(!q.isEmpty());
    if (q == query_) return;
    query_ = q;
    ApplyFilterAndSearch();
  });

  auto segment = [this](const char* key, LibraryFilter f) {
    auto* b = brand::RoleButton({}, "segment", controls_);
    b->setObjectName(QString::fromLatin1(key));
    b->setCheckable(true);
    // The two segments are kept exclusive by setFilter, which sets both from the filter.
    b->setAutoExclusive(false);
    // A checkable button toggles before clicked arrives, so pressing the chosen segment would
    // leave neither checked. The handler puts the old state back first, and setFilter then marks
    // the right one.
    connect(b, &QPushButton::clicked, this, [this, b, f] {
      b->setChecked(filter_ == f);  // the filter, not the press, decides
      setFilter(f);
    });
    return b;
  };
  filter_found_ = segment("desktop-filter-found", LibraryFilter::found);
  filter_all_ = segment("desktop-filter-all", LibraryFilter::all);
  filter_found_->setChecked(true);

  scan_button_ = brand::RoleButton(QStringLiteral("Найти игры"), "outlined", controls_);
  scan_button_->setObjectName(QStringLiteral("desktop-find-games"));
  scan_button_->setAccessibleDescription(QStringLiteral("Открывает выбор режима поиска"));
  scan_button_->setIcon(brand::GlyphIcon(brand::Glyph::kRadar, Qt::white, 18, Color(brand::kHint)));
  scan_menu_ = new library::ScanMenu(
      [this] {
        if (callbacks_.onQuickScan) callbacks_.onQuickScan();
      },
      [this] {
        if (callbacks_.onDeepScan) callbacks_.onDeepScan();
      },
      this);
  // The closing time is kept for ToggleScanMenu, which has to tell a press that has just closed
  // the menu from one meant to open it.
  connect(scan_menu_, &QMenu::aboutToHide, this, [this] { scan_menu_closed_.start(); });
  connect(scan_button_, &QPushButton::clicked, this, [this] { ToggleScanMenu(); });

  row1_ = new QHBoxLayout();
  row1_->setSpacing(8);
  row2_ = new QHBoxLayout();
  row2_->setSpacing(8);
  row3_ = new QHBoxLayout();
  row3_->setSpacing(8);
  col->addLayout(row1_);
  col->addLayout(row2_);
  col->addLayout(row3_);
  // The search field stays in the first row in every arrangement; ArrangeToolbar moves only the
  // other three.
  row1_->addWidget(search_, 1);
  row1_->addWidget(filter_found_);
  row1_->addWidget(filter_all_);
  row1_->addWidget(scan_button_);

  progress_row_ = new QWidget(controls_);
  auto* progress_col = new QVBoxLayout(progress_row_);
  progress_col->setContentsMargins(0, 2, 0, 0);
  progress_col->setSpacing(6);
  progress_ = new QProgressBar(progress_row_);
  progress_->setObjectName(QStringLiteral("desktop-scan-progress"));
  progress_->setAccessibleName(QStringLiteral("Идёт поиск игр"));
  // An empty range makes Qt show a busy bar with no percentage, as the inputs carry a progress
  // text but no total.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(3);
  progress_col->addWidget(progress_);
  auto* progress_line = new QHBoxLayout();
  progress_text_ = new library::LinesLabel(1, progress_row_);
  progress_text_->setColor(Color(brand::kMuted));
  progress_line->addWidget(progress_text_, 1);
  stop_button_ = brand::RoleButton(QStringLiteral("Остановить"), "text", progress_row_);
  stop_button_->setObjectName(QStringLiteral("desktop-stop-scan"));
  connect(stop_button_, &QPushButton::clicked, this, [this] {
    if (callbacks_.onCancelScan) callbacks_.onCancelScan();
  });
  progress_line->addWidget(stop_button_);
  progress_col->addLayout(progress_line);
  progress_row_->hide();
  col->addWidget(progress_row_);

  notice_ = new dash::Notice(controls_);
  notice_->setObjectName(QStringLiteral("library-notice"));
  notice_->setFramed(true);
  notice_->hide();
  col->addWidget(notice_);
}

void GameLibraryView::BuildStates() {
  // Each LibraryStatePanel call points this at a new panel's box, so a panel has to be filled
  // before the next one is made.
  QVBoxLayout* box = nullptr;
  loading_ = LibraryStatePanel(scroll_content_, &box);
  auto* spinner = new brand::Spinner(36, Color(brand::kAccent), loading_);
  spinner->setAccessibleName(QStringLiteral("Загружаем библиотеку игр"));
  spinner->setObjectName(QStringLiteral("library-loading"));
  box->addWidget(spinner, 0, Qt::AlignHCenter);

  onboarding_ = LibraryStatePanel(scroll_content_, &box);
  onboarding_->setObjectName(QStringLiteral("library-onboarding"));
  box->addWidget(LibraryStatePicture(brand::Glyph::kGamepad, onboarding_), 0, Qt::AlignHCenter);
  box->addWidget(LibraryStateText(QStringLiteral("Добавьте игры"), "titleLarge", 16, 800, onboarding_));
  box->addWidget(LibraryStateText(QStringLiteral("Быстрый поиск проверит библиотеки и типовые папки. Глубокий — "
                                            "остальные папки на локальных дисках."),
                             "bodyMedium", 10, 400, onboarding_));
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  onboarding_quick_ = brand::RoleButton(QStringLiteral("Быстрый поиск"), "outlined", onboarding_);
  onboarding_quick_->setObjectName(QStringLiteral("desktop-find-games-empty"));
  // The filled look of the first action.
  onboarding_quick_->setStyleSheet(QStringLiteral(
      "QPushButton { background: #DD3534; border: 1px solid #DD3534; color: white; }"
      "QPushButton:hover { background: #E54846; } QPushButton:disabled { background: #2B2B2F; border-color: #2B2B2F;"
      " color: #85858D; } QPushButton:focus { border: 2px solid #FFADAB; }"));
  onboarding_quick_->setIcon(brand::GlyphIcon(brand::Glyph::kRadar, Qt::white, 18, Color(brand::kHint)));
  connect(onboarding_quick_, &QPushButton::clicked, this, [this] {
    if (callbacks_.onQuickScan) callbacks_.onQuickScan();
  });
  onboarding_deep_ = brand::RoleButton(QStringLiteral("Глубокий поиск"), "outlined", onboarding_);
  onboarding_deep_->setObjectName(QStringLiteral("desktop-find-games-deep-empty"));
  onboarding_deep_->setIcon(brand::GlyphIcon(brand::Glyph::kDrive, Qt::white, 18, Color(brand::kHint)));
  connect(onboarding_deep_, &QPushButton::clicked, this, [this] {
    if (callbacks_.onDeepScan) callbacks_.onDeepScan();
  });
  auto* catalogue = brand::RoleButton(QStringLiteral("Открыть каталог"), "text", onboarding_);
  catalogue->setObjectName(QStringLiteral("library-open-catalogue"));
  // Switching to the catalogue also leaves this panel, since onboarding is shown only under the
  // found filter.
  connect(catalogue, &QPushButton::clicked, this, [this] { setFilter(LibraryFilter::all); });
  buttons->addStretch(1);
  buttons->addWidget(onboarding_quick_);
  buttons->addWidget(onboarding_deep_);
  buttons->addWidget(catalogue);
  buttons->addStretch(1);
  box->addSpacing(6);
  box->addLayout(buttons);

  empty_ = LibraryStatePanel(scroll_content_, &box);
  empty_->setObjectName(QStringLiteral("library-empty"));
  box->addWidget(LibraryStatePicture(brand::Glyph::kSearch, empty_), 0, Qt::AlignHCenter);
  box->addWidget(LibraryStateText(QStringLiteral("Ничего не найдено"), "titleLarge", 16, 800, empty_));
  box->addWidget(LibraryStateText(QStringLiteral("Попробуйте другое название или очистите поиск."), "bodyMedium", 10,
                             400, empty_));
  empty_clear_ = brand::RoleButton(QStringLiteral("Очистить поиск"), "outlined", empty_);
  empty_clear_->setObjectName(QStringLiteral("library-clear-search"));
  connect(empty_clear_, &QPushButton::clicked, this, [this] { setSearchText({}); });
  box->addWidget(empty_clear_, 0, Qt::AlignHCenter);
}

void GameLibraryView::setHeader(QWidget* header) {
  // Passing the current header again must stop here: the next line would delete the very widget
  // that is then inserted.
  if (bar_ == header) return;
  delete bar_;
  bar_ = header;
  // The layout gives the inserted widget a parent in this view, so the view owns it from here on.
  // A null header just removes the old bar.
  if (header) header_layout_->insertWidget(0, header);
}

void GameLibraryView::setTextScale(double scale) {
  if (scale <= 0 || scale == text_scale_) return;
  text_scale_ = scale;
  // Fonts are changed before Relayout, because ArrangeToolbar measures the buttons by their size
  // hints.
  ApplyFonts();
  // Cards carry their fonts from when they were made.
  for (auto& [title, card] : cards_) delete card;
  // The map has to be emptied together with the deletions: Relayout would otherwise use the
  // deleted cards, and BuildVisibleCards makes none for a title still in it.
  cards_.clear();
  Relayout();
}

void GameLibraryView::ApplyFonts() {
  // Set on each control: a style sheet above them stops a parent's font from
  // reaching them.
  setFont(brand::Font(10 * text_scale_));
  search_->setFont(brand::Font(10 * text_scale_));
  for (QPushButton* b : {filter_found_, filter_all_, scan_button_, stop_button_, onboarding_quick_, onboarding_deep_,
                         empty_clear_}) {
    b->setFont(brand::Font(10 * text_scale_, 700));
  }
  progress_text_->setFont(brand::Font(9 * text_scale_));
}

void GameLibraryView::setFilter(LibraryFilter filter) {
  // The buttons are set before the early return, so a press on the segment already chosen restores
  // its checked look even though the filter does not change.
  filter_found_->setChecked(filter == LibraryFilter::found);
  filter_all_->setChecked(filter == LibraryFilter::all);
  filter_found_->setAccessibleDescription(filter == LibraryFilter::found ? QStringLiteral("выбрано") : QString());
  filter_all_->setAccessibleDescription(filter == LibraryFilter::all ? QStringLiteral("выбрано") : QString());
  if (filter == filter_) return;
  filter_ = filter;
  // Rows have another height under the other filter.
  Relayout();
  // Has to follow Relayout, which sets the row height for the new filter; the cards built in this
  // step are sized by it.
  ApplyFilterAndSearch();
}

// Goes through the field, whose textChanged handler updates the query, so a text set from code and
// one typed by hand take the same path.
void GameLibraryView::setSearchText(const QString& text) { search_->setText(text); }

void GameLibraryView::update(const LibraryInputs& inputs) {
  inputs_ = inputs;
  has_inputs_ = true;
  ApplyInputs();
}

void GameLibraryView::ApplyInputs() {
  const auto& games = inputs_.games;
  // The lower-cased titles run parallel to the game list, index by index, and are rebuilt only if
  // a title, the order or the count changed. An update that merely flips a game's running flag
  // reuses them. QString does the lower-casing because it also covers Cyrillic letters.
  if (lower_titles_.size() != games.size() ||
      !std::equal(games.begin(), games.end(), cards_titles_.begin(), cards_titles_.end(),
                  [](const DesktopGameItem& g, const std::string& t) { return g.title == t; })) {
    cards_titles_.clear();
    lower_titles_.clear();
    for (const auto& g : games) {
      cards_titles_.push_back(g.title);
      lower_titles_.push_back(QString::fromStdString(g.title).toLower().toStdString());
    }
  }
  // Counted over all games and not over the shown ones, so searching does not change the label,
  // and ApplyFilterAndSearch can tell an empty library from an empty search.
  found_count_ = 0;
  for (const auto& g : games) found_count_ += library::Found(g) ? 1 : 0;
  filter_found_->setText(QStringLiteral("Мои игры (%1)").arg(found_count_));
  filter_all_->setText(QStringLiteral("Каталог (%1)").arg(games.size()));
  ArrangeToolbar();  // the labels' widths may have changed

  const bool can_scan = inputs_.preferencesLoaded && !inputs_.scanning;
  scan_button_->setText(inputs_.scanning ? QStringLiteral("Ищем игры…") : QStringLiteral("Найти игры"));
  scan_button_->setEnabled(can_scan);
  scan_menu_->setItemsEnabled(can_scan);
  // The menu may be open when a scan starts by another way, such as the onboarding button; it is
  // closed, as none of its items can be used now.
  if (!can_scan && scan_menu_->isVisible()) scan_menu_->close();
  onboarding_quick_->setEnabled(can_scan);
  onboarding_deep_->setEnabled(can_scan);

  progress_row_->setVisible(inputs_.scanning);
  if (inputs_.scanning) {
    progress_text_->setText(QString::fromStdString(inputs_.scanProgressText));
    progress_text_->setToolTip(inputs_.scanFolder ? QString::fromStdString(*inputs_.scanFolder) : QString());
    stop_button_->setText(inputs_.cancellingScan ? QStringLiteral("Останавливаем…") : QStringLiteral("Остановить"));
    // After a cancel request the button stays visible but disabled until the scan ends, so the
    // request is not sent twice.
    stop_button_->setEnabled(!inputs_.cancellingScan);
  }
  notice_->showOrHide(QStringLiteral("Не удалось обновить библиотеку"),
                      inputs_.libraryError ? std::optional<QString>(QString::fromStdString(*inputs_.libraryError))
                                           : std::nullopt);
  ApplyFilterAndSearch();
}

void GameLibraryView::ApplyFilterAndSearch() {
  std::vector<size_t> shown;
  const std::string q = query_.toStdString();
  // A game has to pass both tests, and the indices are gathered in rising order, so the grid keeps
  // the order of the inputs.
  for (size_t i = 0; i < inputs_.games.size(); ++i) {
    if (filter_ == LibraryFilter::found && !library::Found(inputs_.games[i])) continue;
    if (!q.empty() && lower_titles_[i].find(q) == std::string::npos) continue;
    shown.push_back(i);
  }
  Content content = Content::grid;
  // Loading comes before all other states. The list is cleared as well, so no card is built from
  // inputs that are not ready.
  if (!inputs_.preferencesLoaded) {
    content = Content::loading;
    shown.clear();
  } else if (shown.empty()) {
    // Onboarding is for a library with nothing found and no search typed. With the same empty
    // library and a query of "abc" the empty panel is shown instead, and clearing the query brings
    // onboarding back.
    content = filter_ == LibraryFilter::found && found_count_ == 0 && query_.isEmpty() ? Content::onboarding
                                                                                       : Content::empty;
  }
  loading_->setVisible(content == Content::loading);
  onboarding_->setVisible(content == Content::onboarding);
  empty_->setVisible(content == Content::empty);
  empty_clear_->setVisible(filter_ == LibraryFilter::found || !query_.isEmpty());
  // Visibility has to be set before the call at the end: BuildVisibleCards returns at once while
  // the grid is hidden.
  grid_->setVisible(content == Content::grid);
  content_ = content;
  if (shown != shown_) {
    shown_ = std::move(shown);
    PlaceCards();
  }
  const library::CardContext ctx = CardCtx();
  // Only shown cards are refreshed here. A card hidden by the filter keeps its old item until
  // PlaceCards updates it on its return.
  for (size_t i : shown_) {
    auto it = cards_.find(inputs_.games[i].title);
    if (it != cards_.end()) it->second->update(inputs_.games[i], ctx);
  }
  BuildVisibleCards();
}

library::CardContext GameLibraryView::CardCtx() const {
  library::CardContext ctx;
  ctx.connected = inputs_.connected;
  // Cards need only this one distinction between modes: it decides whether a pending change is
  // explained by a reconnect or by a rule not yet applied.
  ctx.tunnelSelected = inputs_.connectionMode == WindowsConnectionMode::tunnel;
  ctx.preferencesLoaded = inputs_.preferencesLoaded;
  ctx.restartingGames = inputs_.restartingGames;
  ctx.editingExecutables = inputs_.editingExecutables;
  return ctx;
}

GameLibraryView::Content GameLibraryView::content() const { return content_; }

std::vector<std::string> GameLibraryView::shownTitles() const {
  std::vector<std::string> out;
  for (size_t i : shown_) out.push_back(inputs_.games[i].title);
  return out;
}

// Includes cards that the filter has hidden or that were scrolled out of view, as those stay in
// the map.
std::vector<library::GameCard*> GameLibraryView::builtCards() const {
  std::vector<library::GameCard*> out;
  for (const auto& [title, card] : cards_) out.push_back(card);
  return out;
}

QMenu* GameLibraryView::scanMenu() const { return scan_menu_; }

void GameLibraryView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Relayout();
}

bool GameLibraryView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) Relayout();
  // The resize is only observed; passing it on lets the scroll area handle it as usual.
  return QWidget::eventFilter(watched, event);
}

// The order inside matters: the header's place affects the room left for the grid, the column
// count gives the card width, the width decides whether cards are compact, and that decides the
// row height. Only then can cards be placed and built.
void GameLibraryView::Relayout() {
  const bool compact = library::CompactSection(width(), height(), text_scale_);
  // The header is moved only when the mode changes. In a compact section it sits inside the
  // scrolled content and scrolls away with the grid; otherwise it stays fixed above the scroll
  // area.
  if (compact != compact_section_ || header_->parentWidget() == nullptr) {
    compact_section_ = compact;
    if (compact) {
      root_->removeWidget(header_);
      scroll_layout_->insertWidget(0, header_);
    } else {
      scroll_layout_->removeWidget(header_);
      root_->insertWidget(0, header_);
    }
  }
  // Inside the scroll area the bar already takes the gutter off the width, so the header adds its
  // own only when it stands outside.
  header_layout_->setContentsMargins(0, 12, compact ? 0 : library::kGutter, 10);
  ArrangeToolbar();
  const int grid_width = scroll_->width();
  columns_ = library::GridColumns(grid_width, text_scale_);
  const int inner = scroll_->viewport()->width();
  // The gaps come off before the division: two columns share the viewport's width less one gap.
  // Rounding down keeps a row from running past the edge, and the floor of 0 makes
  // BuildVisibleCards build nothing.
  card_width_ = std::max(0, (inner - library::kGap * (columns_ - 1)) / columns_);
  const bool compact_cards = library::CompactCards(card_width_, text_scale_);
  if (compact_cards != compact_cards_) {
    compact_cards_ = compact_cards;
    // Another arrangement: the cards are made again as they come into view.
    for (auto& [title, card] : cards_) delete card;
    cards_.clear();
  }
  // Comes after compact_cards_ is settled, because the two kinds of card have different heights.
  row_height_ = library::RowHeight(compact_cards_, filter_, text_scale_);
  PlaceCards();
  BuildVisibleCards();
}

void GameLibraryView::ArrangeToolbar() {
  const int width_now = width() - library::kSideMargins - library::kGutter;
  int rows = 1;
  if (!library::ToolbarInOneRow(width_now, text_scale_)) {
    // The filter and the scan button share the second row while they fit,
    // else the button wraps to a row of its own.
    const int need = filter_found_->sizeHint().width() + filter_all_->sizeHint().width() +
                     scan_button_->sizeHint().width() + 2 * row2_->spacing() + 16;
    // The 16 is slack on top of the hints and spacings. If the three buttons need 420, a width of
    // 430 gives two rows and a width of 400 gives three.
    rows = need <= width_now ? 2 : 3;
  }
  // This runs at each update and resize, so buttons are moved only when the number of rows
  // changes.
  if (rows == toolbar_rows_) return;
  toolbar_rows_ = rows;
  one_row_toolbar_ = rows == 1;
  for (QWidget* w : {static_cast<QWidget*>(filter_found_), static_cast<QWidget*>(filter_all_),
                     static_cast<QWidget*>(scan_button_)}) {
    // Removing a widget from a layout that does not hold it does nothing, so there is no need to
    // know which row each button was in.
    row1_->removeWidget(w);
    row2_->removeWidget(w);
    row3_->removeWidget(w);
  }
  // With the buttons gone only stretches remain in these rows. They have to go too, or they would
  // pile up at each change, and an item taken from a layout belongs to the caller, hence the
  // delete.
  for (QHBoxLayout* row : {row2_, row3_}) {
    while (QLayoutItem* item = row->takeAt(0)) delete item;
  }
  QHBoxLayout* filters = rows == 1 ? row1_ : row2_;
  filters->addWidget(filter_found_);
  filters->addWidget(filter_all_);
  if (rows == 2) filters->addStretch(1);
  // With two rows the stretch added above pushes the scan button to the right end; with three it
  // starts its own row at the left.
  QHBoxLayout* scan = rows == 3 ? row3_ : filters;
  scan->addWidget(scan_button_);
  if (rows == 3) {
    row2_->addStretch(1);
    row3_->addStretch(1);
  }
}

void GameLibraryView::PlaceCards() {
  // Division rounding up: 5 games in 2 columns give (5 + 2 - 1) / 2 = 3 rows, the last one half
  // full.
  const int rows = (static_cast<int>(shown_.size()) + columns_ - 1) / columns_;
  // The canvas gets the height of all rows, built or not, so the scrollbar has its full range from
  // the start. The 8 is the space above the first row, and the gaps lie only between rows.
  grid_->setRowsHeight(rows == 0 ? 0 : 8 + rows * row_height_ + (rows - 1) * library::kGap);
  std::unordered_map<std::string, size_t> place;
  for (size_t k = 0; k < shown_.size(); ++k) place.emplace(inputs_.games[shown_[k]].title, k);
  for (auto& [title, card] : cards_) {
    auto it = place.find(title);
    if (it == place.end()) {
      card->hide();
      continue;
    }
    // The position in the shown list gives the cell: in two columns, 3 is the second column of the
    // second row. BuildVisibleCards uses the same formula, and the two have to stay alike.
    const int k = static_cast<int>(it->second);
    card->setGeometry((k % columns_) * (card_width_ + library::kGap),
                      8 + (k / columns_) * (row_height_ + library::kGap), card_width_, row_height_);
    // A card coming back from hiding may have missed updates, so it is brought up to date before
    // it is shown.
    card->update(inputs_.games[shown_[k]], CardCtx());
    card->show();
  }
}

void GameLibraryView::BuildVisibleCards() {
  if (shown_.empty() || grid_->isHidden() || card_width_ <= 0) return;
  // The grid's offset is read below, and after a change of header or height it is right only once
  // the pending layout has run.
  scroll_content_->layout()->activate();
  // Turns the visible range into the grid's own coordinates. The top is negative while something
  // above the grid, such as the header in a compact section, is in view; the row numbers below are
  // therefore clamped to 0.
  const int top = scroll_->verticalScrollBar()->value() - grid_->y();
  const int bottom = top + scroll_->viewport()->height();
  const int pitch = row_height_ + library::kGap;
  // With a pitch of 100 and a visible range from 250 to 850 this gives rows 2 to 8: (250 - 8) /
  // 100 and (850 - 8) / 100, rounded down, so rows partly in view are included.
  const int first_row = std::max(0, (top - 8) / pitch);
  const int last_row = std::max(0, (bottom - 8) / pitch);
  const library::CardContext ctx = CardCtx();
  for (int row = first_row; row <= last_row; ++row) {
    for (int c = 0; c < columns_; ++c) {
      const size_t k = static_cast<size_t>(row * columns_ + c);
      // Positions only rise from here on, so the first one past the end finishes the whole job and
      // not just this row.
      if (k >= shown_.size()) return;
      const DesktopGameItem& item = inputs_.games[shown_[k]];
      // A card once made is kept when it scrolls out, so coming back to a row costs nothing and
      // the number of cards grows only with the rows visited.
      if (cards_.count(item.title)) continue;
      auto* card =
          new GameCard(item.title, compact_cards_, text_scale_, icons_, images_.get(), &card_actions_, grid_);
      card->setGeometry(c * (card_width_ + library::kGap), 8 + row * pitch, card_width_, row_height_);
      // Filled before it is shown, so that an empty card does not flash up.
      card->update(item, ctx);
      card->show();
      cards_.emplace(item.title, card);
    }
  }
}

void GameLibraryView::ToggleScanMenu() {
  if (scan_menu_->isVisible()) {
    scan_menu_->close();
    return;
  }
  // A press on the button while the menu was open has already closed it
  // (the press outside a popup ends it): that press only closes.
  if (scan_menu_closed_.isValid() && scan_menu_closed_.elapsed() < 250 && scan_button_->underMouse()) return;
  scan_menu_->OpenBelow(scan_button_);
}

}  // namespace tarvo::app
