/*
 * Provides three independent pieces of a library view: a text label that wraps and elides its own
 * text, a popup menu with two scan choices, and a cache of decoded icon images. The label sends
 * measuring, painting and its public line list through one line-breaking routine, so the height it
 * asks for matches what it draws. In the menu, a click on an item closes the popup and then runs
 * the callback given at construction. The image cache turns finished icon reads into small pixmaps
 * and remembers each result for as long as its read object lives.
 */
#include "desktop/app/view/library/library_parts.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTextLayout>
#include <QWidgetAction>

#include "desktop/app/brand/brand.h"
#include "desktop/app/dashboard/icon_cache.h"

namespace tarvo::app::library {

using brand::Color;

// --- LinesLabel ---

namespace {

// The label's whole text, as a label, for assistive technology: the widget
// draws its text itself, so nothing else would tell it.
class LinesLabelAccessible : public QAccessibleWidget {
 public:
  explicit LinesLabelAccessible(LinesLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}
  QString text(QAccessible::Text t) const override {
    // An accessible name set explicitly on the widget wins; the drawn text stands in only while
    // that name is empty.
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
      return static_cast<const LinesLabel*>(widget())->text();
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* LinesLabelFactory(const QString&, QObject* object) {
  // Qt offers every kind of object to an installed factory, so anything but a LinesLabel must get
  // null to let other factories answer.
  if (auto* label = dynamic_cast<LinesLabel*>(object)) return new LinesLabelAccessible(label);
  return nullptr;
}

}  // namespace

LinesLabel::LinesLabel(int maxLines, QWidget* parent)
    : QWidget(parent), color_(Color(brand::kOnSurface)), max_lines_(maxLines) {
  // The static initializer runs once per process, so creating many labels still registers the
  // factory a single time.
  static const bool installed = [] {
    QAccessible::installFactory(LinesLabelFactory);
    return true;
  }();
  (void)installed;
  // Ignored lets the layout set the width whatever the text length, so a long text cannot widen
  // its parent.
  setSizePolicy(QSizePolicy::Ignored, maxLines > 1 ? QSizePolicy::Preferred : QSizePolicy::Fixed);
}

void LinesLabel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  QWidget::update();
  // Sent after text_ is stored, because a listener may ask for the name at once and must get the
  // new one.
  QAccessibleEvent changed(this, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&changed);
}

void LinesLabel::setColor(QColor color) {
  if (color == color_) return;
  color_ = color;
  QWidget::update();
}

void LinesLabel::setMaxLines(int lines) {
  if (lines == max_lines_) return;
  max_lines_ = lines;
  setSizePolicy(QSizePolicy::Ignored, lines > 1 ? QSizePolicy::Preferred : QSizePolicy::Fixed);
  updateGeometry();
  QWidget::update();
}

// Gives the lines to draw at this width, or none for empty text or a width that isn't positive.
// With a limit of 3 and text that wraps to five lines, the first two come from the layout and the
// third is everything left, elided.
QStringList LinesLabel::LinesFor(int width) const {
  QStringList out;
  const QFontMetrics fm(font());
  if (width <= 0 || text_.isEmpty()) return out;
  if (max_lines_ <= 1) {
    out << fm.elidedText(text_, Qt::ElideRight, width);
    return out;
  }
  QTextLayout layout(text_, font());
  layout.beginLayout();
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    // If the rest fits the width, elidedText returns it whole, so text that needs exactly the
    // maximum gets no ellipsis. simplified() folds line breaks into spaces to keep the rest on one
    // line.
    if (out.size() == max_lines_ - 1) {
      // The last line holds the rest, cut.
      out << fm.elidedText(text_.mid(line.textStart()).simplified(), Qt::ElideRight, width);
      break;
    }
    out << text_.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return out;
}

QStringList LinesLabel::lines() const { return LinesFor(width()); }

QSize LinesLabel::sizeHint() const {
  const QFontMetrics fm(font());
  return {fm.horizontalAdvance(text_), fm.lineSpacing()};
}

QSize LinesLabel::minimumSizeHint() const { return {0, QFontMetrics(font()).lineSpacing()}; }

// Counts at least one line, so an empty label keeps the height of a line instead of collapsing.
int LinesLabel::heightForWidth(int width) const {
  return std::max<int>(1, static_cast<int>(LinesFor(width).size())) * QFontMetrics(font()).lineSpacing();
}

void LinesLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(color_);
  p.setFont(font());
  const QFontMetrics fm(font());
  // drawText takes the baseline, not the top, so the first line starts one ascent down.
  int y = fm.ascent();
  for (const QString& line : LinesFor(width())) {
    p.drawText(0, y, line);
    y += fm.lineSpacing();
  }
}

void LinesLabel::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) updateGeometry();
  QWidget::changeEvent(event);
}

// --- scan menu ---

ScanMenuItem::ScanMenuItem(const QString& title, const QString& description, brand::Glyph glyph, QWidget* parent)
    : QAbstractButton(parent), description_(description), glyph_(glyph) {
  setText(title);
  setAccessibleName(title);
  setAccessibleDescription(description);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

// Room for one bold title line, two description lines and 20 pixels of spacing, but at least 64:
// line spacings of 14 give 62, raised to 64, while 16 gives 68.
QSize ScanMenuItem::sizeHint() const {
  QFont bold = font();
  bold.setBold(true);
  const int h = QFontMetrics(bold).lineSpacing() + QFontMetrics(font()).lineSpacing() * 2 + 20;
  return {280, std::max(64, h)};
}

void ScanMenuItem::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool on = isEnabled();
  if (hasFocus() || underMouse()) {
    p.setPen(hasFocus() ? QPen(QColor(0xFF, 0xAD, 0xAB), 2) : Qt::NoPen);
    p.setBrush(Color(0xFFFFFF, 0.06));
    // The inset keeps the 2-pixel focus outline, half of which falls outside the rectangle, within
    // the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 10, 10);
  }
  p.drawPixmap(14, 14, brand::GlyphPixmap(glyph_, on ? Color(brand::kTextButton) : Color(brand::kHint), 22,
                                     devicePixelRatioF()));
  QFont bold = font();
  bold.setBold(true);
  const int x = 50;
  const int w = width() - x - 12;
  p.setFont(bold);
  p.setPen(on ? Qt::white : Color(brand::kHint));
  const QFontMetrics bm(bold);
  p.drawText(QRect(x, 10, w, bm.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter,
             bm.elidedText(text(), Qt::ElideRight, w));
  p.setFont(font());
  p.setPen(Color(brand::kMuted));
  p.drawText(QRect(x, 12 + bm.lineSpacing(), w, height() - bm.lineSpacing() - 14), Qt::TextWordWrap,
             description_);
}

void ScanMenuItem::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

namespace {

QWidgetAction* ScanItemAction(QMenu* menu, ScanMenuItem* item) {
  auto* action = new QWidgetAction(menu);
  // The action takes ownership of the item widget, and the menu owns the action.
  action->setDefaultWidget(item);
  menu->addAction(action);
  return action;
}

}  // namespace

ScanMenu::ScanMenu(std::function<void()> onQuick, std::function<void()> onDeep, QWidget* parent)
    : QMenu(parent) {
  setObjectName(QStringLiteral("scan-menu"));
  setStyleSheet(QStringLiteral("QMenu { background: #1C1C1F; border: 1px solid #3A3A40; border-radius: 12px;"
                               " padding: 6px; }"));
  quick_ = new ScanMenuItem(QStringLiteral("Быстрый поиск"),
                            QStringLiteral("Проверяет библиотеки Steam и стандартные папки игр."),
                            brand::Glyph::kRadar, this);
  quick_->setObjectName(QStringLiteral("Quick game scan"));
  deep_ = new ScanMenuItem(QStringLiteral("Глубокий поиск"),
                           QStringLiteral("Проверяет локальные диски. Поиск можно остановить."), brand::Glyph::kDrive,
                           this);
  deep_->setObjectName(QStringLiteral("Deep game scan"));
  ScanItemAction(this, quick_);
  ScanItemAction(this, deep_);
  connect(quick_, &QAbstractButton::clicked, this, [this, onQuick] {
    // A click inside an embedded widget doesn't dismiss the menu by itself. Closing comes first so
    // that the callback runs with the popup already gone.
    close();
    if (onQuick) onQuick();
  });
  connect(deep_, &QAbstractButton::clicked, this, [this, onDeep] {
    close();
    if (onDeep) onDeep();
  });
}

void ScanMenu::setItemsEnabled(bool enabled) {
  quick_->setEnabled(enabled);
  deep_->setEnabled(enabled);
}

// Aligns the menu's right edge with the button's, 4 pixels below it. The width is the window's
// less 24, held between 120 and 308: a 300-pixel window gives 276, a 1000-pixel one 308.
void ScanMenu::OpenBelow(QWidget* button) {
  const int window_width = button->window()->width();
  const int w = std::max(120, std::min(window_width - 24, 308));
  setFixedWidth(w);
  const QPoint end = button->mapToGlobal(QPoint(button->width(), button->height() + 4));
  popup(QPoint(end.x() - w, end.y()));
}

void ScanMenu::showEvent(QShowEvent* event) {
  QMenu::showEvent(event);
  // Opening the menu moves keyboard focus to the quick scan.
  quick_->setFocus(Qt::PopupFocusReason);
}

// --- icon images ---

QPixmap IconImages::ImageFor(const std::shared_ptr<PendingIcon>& read) {
  // An unfinished read returns a null pixmap without being cached, so a later call can still pick
  // up the icon.
  if (!read || !read->finished() || !read->icon()) return {};
  // The key is a bare address, which a new read may reuse after the old one is freed. The
  // expired() check stops the old image from being served for it.
  if (auto it = images_.find(read.get()); it != images_.end() && !it->second.read.expired()) {
    return it->second.image;
  }
  const channel::Bytes& bytes = *read->icon();
  QImage image;
  image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
  QPixmap pm;
  // Bytes that don't decode leave the pixmap null, and that result is cached too, so they aren't
  // decoded again on each call.
  if (!image.isNull()) {
    pm = QPixmap::fromImage(image.scaled(34, 34, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  // Sweeping only at this size spares most insertions a walk over the map. Entries whose read is
  // still alive survive it.
  if (images_.size() >= 2 * kIconCacheSize) Prune();
  images_[read.get()] = {read, pm};
  return pm;
}

void IconImages::Prune() {
  for (auto it = images_.begin(); it != images_.end();) {
    // erase() returns the next valid iterator; advancing the erased one would be undefined.
    it = it->second.read.expired() ? images_.erase(it) : std::next(it);
  }
}

}  // namespace tarvo::app::library
