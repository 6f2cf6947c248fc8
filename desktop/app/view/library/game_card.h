#pragma once
// One game's card: picture, title, whether the game is installed and whether
// its traffic is carried, its switch and its executable files. A card keeps
// no state of its own: each update shows the item it is given, changing only
// the widgets whose value moved.

#include <QAbstractButton>
#include <QFrame>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "desktop/app/dashboard/dashboard_state.h"

class QLabel;
class QPushButton;

namespace tarvo::app {
class PendingIcon;
class WindowsGameIconCache;
}  // namespace tarvo::app

namespace tarvo::app::library {

class IconImages;
class LinesLabel;

// Whether and how a card's traffic is carried.
struct RouteStatus {
  bool accelerating = false;
  QRgb color = 0;
  QString label;
  bool operator==(const RouteStatus&) const = default;
};
RouteStatus GameRouteStatus(const DesktopGameItem& item, bool connected, bool tunnelSelected);

bool Found(const DesktopGameItem& item);

// What a card reads besides its item.
struct CardContext {
  bool connected = false;
  bool tunnelSelected = false;
  bool preferencesLoaded = false;
  bool restartingGames = false;
  bool editingExecutables = false;
  bool canEditExecutables() const { return preferencesLoaded && !editingExecutables; }
  bool operator==(const CardContext&) const = default;
};

struct CardActions {
  std::function<void(const std::string& title, bool enabled)> onGameEnabledChanged;
  std::function<void(const std::string& title)> onPickGameExecutable;
  std::function<void(const std::string& title, const std::string& path)> onRemoveGameExecutable;
};

// The game's switch.
class GameSwitch : public QAbstractButton {
 public:
  explicit GameSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {44, 26}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The 40 by 40 picture: the icon when one was read, else the title's letter;
// dimmed when the game is not found.
class GameArtwork : public QWidget {
 public:
  GameArtwork(const QString& title, QWidget* parent = nullptr);
  void set(bool found, bool running, const QPixmap& icon);
  bool showsIcon() const { return !icon_.isNull(); }
  qreal opacity() const { return found_ ? 1.0 : 0.65; }
  QString letter() const { return letter_; }
  QSize sizeHint() const override { return {40, 40}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString letter_;
  bool found_ = false;
  bool running_ = false;
  QPixmap icon_;
  QWidget* icon_key_;  // carries the icon's key while an icon is shown
};

class GameCard : public QFrame {
 public:
  GameCard(const std::string& title, bool compact, double textScale, WindowsGameIconCache* icons,
           IconImages* images, const CardActions* actions, QWidget* parent);
  ~GameCard() override;

  void update(const DesktopGameItem& item, const CardContext& context);
  bool compact() const { return compact_; }
  const std::string& title() const { return item_.title; }
  const DesktopGameItem& item() const { return item_; }

  // Parts, for tests.
  GameArtwork* artwork() const { return artwork_; }
  LinesLabel* statusLabel() const { return status_; }
  QWidget* statusRow() const { return status_row_; }
  QLabel* badge() const { return badge_; }
  QPushButton* pickButton() const { return pick_; }
  GameSwitch* gameSwitch() const { return switch_; }
  RouteStatus routeStatus() const { return route_; }
  bool tinted() const { return tinted_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void ApplyItem();
  void WatchIcon();
  void ShowIcon();
  void ManageFiles();

  WindowsGameIconCache* icons_;
  IconImages* images_;
  const CardActions* actions_;
  bool compact_;
  bool has_item_ = false;
  DesktopGameItem item_;
  CardContext context_;
  RouteStatus route_;
  bool tinted_ = false;
  std::shared_ptr<PendingIcon> icon_read_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  GameArtwork* artwork_;
  LinesLabel* title_;
  QWidget* status_row_;
  QLabel* status_icon_;
  LinesLabel* status_;
  QLabel* badge_;
  QPushButton* pick_;
  GameSwitch* switch_;
};

}  // namespace tarvo::app::library
