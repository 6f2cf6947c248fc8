#pragma once
// The games section: search, filter, the game scan and its progress, the
// library's failure notice, and a grid of game cards over the dashboard
// state's items. The view keeps only visual choices (filter, search, scroll
// position); new inputs update the widgets in place, and cards are made only
// when they come into view.

#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/app/dashboard/dashboard_state.h"
#include "desktop/app/view/library/game_card.h"

class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class QHBoxLayout;
class QAction;

namespace tarvo::app {

class WindowsGameIconCache;

namespace dash {
class Notice;
}  // namespace dash

namespace library {
class GridCanvas;
class ScanMenu;
class IconImages;
class LinesLabel;
}  // namespace library

// What the section shows, copied from the dashboard state at each change.
struct LibraryInputs {
  std::vector<DesktopGameItem> games;
  bool connected = false;
  WindowsConnectionMode connectionMode = WindowsConnectionMode::proxy;
  bool preferencesLoaded = false;
  bool restartingGames = false;
  bool editingExecutables = false;
  bool scanning = false;
  bool cancellingScan = false;
  std::string scanProgressText;
  std::optional<std::string> scanFolder;
  std::optional<std::string> libraryError;
};

// The inputs from the state and the view values it built (build() is not
// cheap: the host builds once per change and hands the result here).
LibraryInputs LibraryInputsOf(const DashboardState& state, DashboardView built);
LibraryInputs LibraryInputsOf(const DashboardState& state);

// What the section's controls call; each returns at once.
struct LibraryCallbacks {
  std::function<void()> onQuickScan;
  std::function<void()> onDeepScan;
  std::function<void()> onCancelScan;
  std::function<void(const std::string& title, bool enabled)> onGameEnabledChanged;
  std::function<void(const std::string& title)> onPickGameExecutable;
  std::function<void(const std::string& title, const std::string& path)> onRemoveGameExecutable;
};

// The callbacks wired to the state's operations; nothing happens once the
// state is gone.
LibraryCallbacks LibraryCallbacksOf(const std::shared_ptr<DashboardState>& state);

enum class LibraryFilter { found, all };

// The layout rules, by width and text scale factor.
namespace library {
inline constexpr int kGutter = 14;
inline constexpr int kGap = 12;
// The section's own margins left and right of the grid area.
inline constexpr int kSideMargins = 18;
// The section puts its header into the grid's scrolling area.
bool CompactSection(int width, int height, double textScale);
// One or two columns for the whole grid area (gutter included).
int GridColumns(int width, double textScale);
bool CompactCards(int columnWidth, double textScale);
// The one height of every row.
int RowHeight(bool compactCards, LibraryFilter filter, double textScale);
// The toolbar's one-row form.
bool ToolbarInOneRow(int width, double textScale);
}  // namespace library

class GameLibraryView : public QWidget {
 public:
  // icons: the dashboard's icon cache, kept by the host for the view's whole
  // life (null: letters only).
  GameLibraryView(WindowsGameIconCache* icons, LibraryCallbacks callbacks, QWidget* parent = nullptr);
  // Over the dashboard state: its operations as the callbacks and its values
  // now as the first inputs; the host passes LibraryInputsOf(state) at each
  // change after that.
  GameLibraryView(const std::shared_ptr<DashboardState>& state, WindowsGameIconCache* icons,
                  QWidget* parent = nullptr);
  ~GameLibraryView() override;

  // New inputs: widgets change in place, nothing is read or written.
  void update(const LibraryInputs& inputs);
  // The connection bar, shown above the library controls (owned by the view).
  void setHeader(QWidget* header);
  // The text scale factor (1 = the default text size).
  void setTextScale(double scale);
  double textScale() const { return text_scale_; }

  // View-local state.
  LibraryFilter filter() const { return filter_; }
  void setFilter(LibraryFilter filter);
  // The search text trimmed and in lower case.
  const QString& query() const { return query_; }
  void setSearchText(const QString& text);

  // What is shown (for the host and tests).
  enum class Content { loading, onboarding, empty, grid };
  Content content() const;
  bool compactSection() const { return compact_section_; }
  int columns() const { return columns_; }
  // The toolbar's rows: 1, or 2 and 3 when the search field stands alone.
  int toolbarRows() const { return toolbar_rows_; }
  bool compactCards() const { return compact_cards_; }
  int rowHeight() const { return row_height_; }
  // Titles passing the filter and the search, in catalogue order.
  std::vector<std::string> shownTitles() const;
  // The cards made so far (only those that came into view).
  std::vector<library::GameCard*> builtCards() const;
  int foundCount() const { return found_count_; }
  QScrollArea* scrollArea() const { return scroll_; }
  QMenu* scanMenu() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  void BuildStates();
  void Relayout();
  void ApplyInputs();
  void ApplyFilterAndSearch();
  void ArrangeToolbar();
  void PlaceCards();
  void BuildVisibleCards();
  void ToggleScanMenu();
  void ApplyFonts();
  library::CardContext CardCtx() const;

  WindowsGameIconCache* icons_;
  LibraryCallbacks callbacks_;
  LibraryInputs inputs_;
  bool has_inputs_ = false;
  double text_scale_ = 1.0;
  LibraryFilter filter_ = LibraryFilter::found;
  QString query_;
  int found_count_ = 0;
  std::vector<size_t> shown_;  // indices into inputs_.games
  std::vector<std::string> cards_titles_;
  std::vector<std::string> lower_titles_;
  Content content_ = Content::loading;

  // Layout now.
  bool compact_section_ = false;
  bool one_row_toolbar_ = true;
  int toolbar_rows_ = 1;
  int columns_ = 1;
  bool compact_cards_ = false;
  int row_height_ = 74;
  int card_width_ = 0;

  QVBoxLayout* root_;
  QWidget* header_;  // connection bar and library controls
  QVBoxLayout* header_layout_;
  QPointer<QWidget> bar_;
  QWidget* controls_;
  QVBoxLayout* toolbar_layout_;
  QHBoxLayout* row1_;
  QHBoxLayout* row2_;
  QHBoxLayout* row3_;
  QLineEdit* search_;
  QAction* clear_action_;
  QPushButton* filter_found_;
  QPushButton* filter_all_;
  QPushButton* scan_button_;
  library::ScanMenu* scan_menu_;
  QWidget* progress_row_;
  QProgressBar* progress_;
  library::LinesLabel* progress_text_;
  QPushButton* stop_button_;
  dash::Notice* notice_;
  QScrollArea* scroll_;
  QWidget* scroll_content_;
  QVBoxLayout* scroll_layout_;
  QStackedWidget* states_;
  QWidget* loading_;
  QWidget* onboarding_;
  QPushButton* onboarding_quick_;
  QPushButton* onboarding_deep_;
  QWidget* empty_;
  QPushButton* empty_clear_;
  library::GridCanvas* grid_;
  std::unordered_map<std::string, library::GameCard*> cards_;
  library::CardActions card_actions_;
  QElapsedTimer scan_menu_closed_;
  std::unique_ptr<library::IconImages> images_;
};

}  // namespace tarvo::app
