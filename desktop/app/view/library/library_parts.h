#pragma once
// Small pieces of the games section: text cut to a number of lines, the scan
// menu, and the decoded game icons kept across card rebuilds. Its notice and
// executable list are the pieces it shares with the dashboard.

#include <QAbstractButton>
#include <QFrame>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/app/brand/brand.h"
#include "desktop/app/brand/theme.h"
#include "desktop/channel/value.h"

namespace tarvo::app {
class PendingIcon;
}

namespace tarvo::app::library {

// The colours that tell a state; three are the theme's own.
inline constexpr QRgb kStateGreen = brand::kSuccess;
inline constexpr QRgb kStatePaleGreen = 0x97C9B5;
inline constexpr QRgb kStateGrey = brand::kMuted;
inline constexpr QRgb kStateRed = brand::kError;

// Text wrapped into at most maxLines lines, the last one cut with an
// ellipsis; one line never wraps.
class LinesLabel : public QWidget {
 public:
  explicit LinesLabel(int maxLines, QWidget* parent = nullptr);
  void setText(const QString& text);
  const QString& text() const { return text_; }
  void setColor(QColor color);
  void setMaxLines(int lines);
  int maxLines() const { return max_lines_; }
  // The lines drawn at the current width (for tests).
  QStringList lines() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return max_lines_ > 1; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QStringList LinesFor(int width) const;
  QString text_;
  QColor color_;
  int max_lines_;
};

// One entry of the scan menu: icon, bold title, grey description.
class ScanMenuItem : public QAbstractButton {
 public:
  ScanMenuItem(const QString& title, const QString& description, brand::Glyph glyph, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QString description_;
  brand::Glyph glyph_;
};

// The scan button's menu: below the button, aligned to its end, as wide as
// the window less 24 and at most 308; keyboard focus goes to the quick scan.
class ScanMenu : public QMenu {
 public:
  ScanMenu(std::function<void()> onQuick, std::function<void()> onDeep, QWidget* parent);
  void setItemsEnabled(bool enabled);
  void OpenBelow(QWidget* button);
  ScanMenuItem* quick() const { return quick_; }
  ScanMenuItem* deep() const { return deep_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  ScanMenuItem* quick_;
  ScanMenuItem* deep_;
};

// Icons decoded once and kept beside the icon cache's reads, so that a card
// made again shows its picture without decoding it again. Reads the cache
// has dropped are dropped here too.
class IconImages {
 public:
  // The 34 by 34 image of a finished read; null when it has no bytes or they
  // do not decode.
  QPixmap ImageFor(const std::shared_ptr<PendingIcon>& read);
  size_t size() const { return images_.size(); }

 private:
  struct Entry {
    std::weak_ptr<PendingIcon> read;
    QPixmap image;
  };
  void Prune();
  std::unordered_map<const PendingIcon*, Entry> images_;
};

}  // namespace tarvo::app::library
