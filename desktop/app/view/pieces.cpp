/*
 * Builds the small widgets and dialogs that the sections share. A tooltip's text lives in a
 * property of its widget and is read only when the delay ends, so it can change while the pointer
 * rests there. The notice keeps its message and hands it to a message dialog on request; both
 * dialogs start from the same modal frame, delete themselves once closed and report back through
 * callbacks or not at all. The segmented choice does not select by itself: a press only calls
 * back, and its owner must then set the current value.
 */
#include "desktop/app/view/pieces.h"

#include <QAccessible>
#include <QDialogButtonBox>
#include <QEnterEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScrollArea>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include "desktop/app/brand/brand.h"

namespace tarvo::app::dash {

namespace {

// Opens the tooltip above its widget 400 ms after the pointer came in; Qt's
// own tooltip event is swallowed so the two never race.
class TipFilter : public QObject {
 public:
  // The filter is a child of the widget it watches, so widget_ stays valid for as long as the
  // timer can fire.
  explicit TipFilter(QWidget* w) : QObject(w), widget_(w) {
    timer_.setSingleShot(true);
    timer_.setInterval(400);
    connect(&timer_, &QTimer::timeout, this, [this] {
      const QString text = widget_->property("dashTip").toString();
      // Checked when the time is up, since within the 400 ms the text may have been cleared, the
      // widget hidden or the pointer moved away.
      if (text.isEmpty() || !widget_->isVisible() || !widget_->underMouse()) return;
      QFontMetrics fm(QToolTip::font());
      int lines = 1 + text.count(QLatin1Char('\n'));
      // The tip's height is estimated from its line count plus 16 pixels: two lines of a 15 pixel
      // font put it 46 pixels above the widget's top edge.
      QPoint at = widget_->mapToGlobal(QPoint(0, 0)) - QPoint(0, fm.height() * lines + 16);
      QToolTip::showText(at, text, widget_);
    });
  }
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::ToolTip:
        return true;
      case QEvent::Enter:
        timer_.start();
        break;
      case QEvent::Leave:
      case QEvent::Hide:
      // A press, like leaving or hiding, both cancels a tip still waiting and closes one already
      // open; the next one needs a new Enter.
      case QEvent::MouseButtonPress:
        timer_.stop();
        QToolTip::hideText();
        break;
      default:
        break;
    }
    // Everything but the tooltip event goes on to the widget, which still gets its own enter,
    // leave and press events.
    return false;
  }

 private:
  QWidget* widget_;
  QTimer timer_;
};

// A modal dialog over the window, gone once closed, with its title in bold
// above the content the caller adds to the returned column.
std::pair<QDialog*, QVBoxLayout*> ModalDialog(QWidget* parent, const QString& key, const QString& title,
                                              QSize size) {
  // The parent is the top-level window, not the widget that asked, so the dialog survives a
  // rebuild of that widget.
  auto* d = new QDialog(parent->window());
  d->setObjectName(key);
  // A pointer to the dialog dangles after closing unless it is held in a QPointer.
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setModal(true);
  d->setWindowTitle(title);
  d->resize(size);
  auto* v = new QVBoxLayout(d);
  v->setContentsMargins(22, 20, 22, 16);
  v->setSpacing(12);
  v->addWidget(brand::Text(title, "titleMedium", 12, 700, d));
  return {d, v};
}

}  // namespace

Dot::Dot(QColor colour, int diameter, QWidget* parent) : QWidget(parent), colour_(colour), diameter_(diameter) {
  setFixedSize(diameter, diameter);
}

void Dot::setColour(QColor colour) {
  if (colour == colour_) return;
  colour_ = colour;
  update();
}

void Dot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour_);
  p.drawEllipse(rect());
}

void SetTip(QWidget* widget, const QString& text) {
  // An unset property reads as an empty string, so an empty text on a widget that never had a tip
  // changes nothing.
  if (widget->property("dashTip").toString() == text) return;
  widget->setProperty("dashTip", text);
  // The text is also what Qt and assistive technology read as the tooltip.
  widget->setToolTip(text);
  if (widget->findChild<TipFilter*>(QString(), Qt::FindDirectChildrenOnly) == nullptr)
    widget->installEventFilter(new TipFilter(widget));
}

void SetTextColour(QWidget* widget, QColor colour) {
  // The widget's own style sheet becomes this single rule, replacing whatever was set there
  // before. The colour is written as #rrggbb, so its alpha is lost.
  QString sheet = QStringLiteral("color: %1;").arg(colour.name());
  if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

Notice::Notice(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("desktop-notice"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 6, 6, 6);
  row->setSpacing(10);
  auto* icon = new QLabel(this);
  icon->setPixmap(brand::GlyphPixmap(brand::Glyph::kInfo, QColor::fromRgba(0xFFEF4444), 18, devicePixelRatioF()));
  row->addWidget(icon);
  title_ = brand::Text(QString(), "bodyLarge", 10, 700, this);
  row->addWidget(title_, 1);
  more_ = brand::RoleButton(QStringLiteral("Подробнее"), "text", this);
  more_->setObjectName(QStringLiteral("desktop-notice-more"));
  row->addWidget(more_);
  // Title and message are read at the press, so the dialog shows the latest ones given.
  QObject::connect(more_, &QPushButton::clicked, this, [this] { Open(); });
}

void Notice::set(const QString& title, const QString& message) {
  // Only a changed title counts as a new notice: another message under the same title is stored
  // without an announcement. A hidden box is neither shown nor announced here.
  bool appeared = title_->text() != title;
  title_->setText(title);
  message_ = message;
  setAccessibleName(title);
  if (appeared && isVisible()) {
    // A live region: a new notice is announced.
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
  }
}

void Notice::showOrHide(const QString& title, const std::optional<QString>& message) {
  // Only a missing message hides the box; an empty one still shows it. The title is left as it
  // was, and a dialog already open stays open.
  if (!message) {
    message_.clear();
    hide();
    return;
  }
  title_->setText(title);
  message_ = *message;
  setAccessibleName(title);
  // isHidden asks about this box alone, not whether its parents are on screen. While the box is
  // up, new texts replace the old ones without another announcement.
  if (isHidden()) {
    show();
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
  }
}

void Notice::setFramed(bool framed) {
  // paintEvent chooses the look by this flag, so a repaint is asked for below even if the new
  // margins leave the size unchanged.
  framed_ = framed;
  layout()->setContentsMargins(12, framed ? 8 : 6, framed ? 8 : 6, framed ? 8 : 6);
  title_->setWordWrap(framed);
  update();
}

void Notice::paintEvent(QPaintEvent* event) {
  if (!framed_) {
    QFrame::paintEvent(event);
    return;
  }
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(brand::Color(brand::kError, 0.45), 1));
  p.setBrush(brand::Color(brand::kError, 0.08));
  // The 1 pixel pen is centred on the outline; half a pixel inwards keeps the whole stroke inside
  // the widget.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

QString Notice::title() const { return title_->text(); }

// The pointer held here turns null by itself when the closed dialog is deleted.
void Notice::Open() { dialog_ = ShowMessageDialog(this, title_->text(), message_); }

QDialog* ShowMessageDialog(QWidget* parent, const QString& title, const QString& message) {
  auto [d, v] = ModalDialog(parent, QStringLiteral("desktop-message-dialog"), title, QSize(460, 260));
  auto* text = new QTextBrowser(d);
  text->setObjectName(QStringLiteral("desktop-message-text"));
  // Set as plain text, so markup in a message is shown and not interpreted.
  text->setPlainText(message);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text->setFrameShape(QFrame::NoFrame);
  text->setStyleSheet(QStringLiteral("background: transparent;"));
  v->addWidget(text, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* close = brand::RoleButton(QStringLiteral("Закрыть"), "text", d);
  close->setObjectName(QStringLiteral("desktop-dialog-close"));
  QObject::connect(close, &QPushButton::clicked, d, &QDialog::reject);
  buttons->addWidget(close);
  v->addLayout(buttons);
  // open() returns at once instead of waiting for the dialog to close, so the caller gets a dialog
  // that is still up.
  d->open();
  return d;
}

Segments::Segments(const QString& prefix, std::vector<Entry> entries, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  for (auto& e : entries) {
    auto* b = brand::RoleButton(e.label, "segment", this);
    b->setObjectName(prefix + QLatin1Char('-') + QString::fromStdString(e.name));
    b->setCheckable(true);
    // Disabled until setCallback gives the press somewhere to go.
    b->setEnabled(false);
    // The handler outlives the entries, so it keeps its own copy of the name.
    std::string name = e.name;
    QObject::connect(b, &QPushButton::clicked, this, [this, b, name] {
      // The press shows the current value until new inputs say otherwise.
      b->setChecked(b->property("current").toBool());
      if (callback_) callback_(name);
    });
    row->addWidget(b, 1);
    buttons_.emplace_back(e.name, b);
  }
}

// The "current" property is what a press restores, so it has to change together with the checked
// state. An unknown name leaves no button checked, and setChecked does not emit clicked, so
// nothing calls back from here.
void Segments::setCurrent(const std::string& name) {
  for (auto& [n, b] : buttons_) {
    bool on = n == name;
    b->setProperty("current", on);
    b->setChecked(on);
    b->setAccessibleDescription(on ? QStringLiteral("selected") : QString());
  }
}

void Segments::setCallback(std::function<void(const std::string&)> callback) {
  callback_ = std::move(callback);
  // An empty function disables the buttons again.
  for (auto& [n, b] : buttons_) b->setEnabled(bool(callback_));
}

QPushButton* Segments::button(const std::string& name) const {
  for (auto& [n, b] : buttons_)
    if (n == name) return b;
  return nullptr;
}

Counter::Counter(const QString& label, QWidget* parent) : QLabel(parent), label_(label) {
  setTextFormat(Qt::RichText);
  setProperty("role", QStringLiteral("bodyMedium"));
  // number_ starts at -1, so this zero passes the equality check and writes the first text.
  setNumber(0);
}

void Counter::setNumber(int n) {
  if (n == number_) return;
  number_ = n;
  // The label goes into rich text and has to be escaped; the accessible name below is plain and
  // takes it as it is.
  setText(QStringLiteral("%1: <b style=\"color: white\">%2</b>").arg(label_.toHtmlEscaped()).arg(n));
  setAccessibleName(label_ + QStringLiteral(": ") + QString::number(n));
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
}

void ElidedLabel::setFullText(const QString& text) {
  if (text == full_) return;
  full_ = text;
  // The size hint depends on the full text, so the layout must ask again. If the width then stays
  // the same no resize follows, hence the direct call to Elide.
  updateGeometry();
  Elide();
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics fm = fontMetrics();
  const QMargins m = contentsMargins();
  // Measured from the full text, not from the shown one: a label already cut would otherwise ask
  // only for its cut width and never grow back.
  return {fm.horizontalAdvance(full_) + m.left() + m.right(), fm.height() + m.top() + m.bottom()};
}

QSize ElidedLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  return {std::max(minimumWidth(), 20), fontMetrics().height() + m.top() + m.bottom()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Elide();
}

void ElidedLabel::Elide() {
  const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, std::max(0, contentsRect().width()));
  // Setting a QLabel's text asks for a new layout, so an unchanged result is not set again during
  // a resize.
  if (text() != shown) setText(shown);
}

QDialog* ShowExecutableList(QWidget* parent, const QString& title, const std::vector<std::string>& paths,
                            bool editing, std::function<void()> onAdd,
                            std::function<void(const std::string&)> onRemove) {
  auto [d, v] = ModalDialog(parent, QStringLiteral("desktop-executable-list"), title, QSize(520, 360));
  auto* scroll = new QScrollArea(d);
  scroll->setWidgetResizable(true);
  auto* list = new QWidget(scroll);
  auto* lines = new QVBoxLayout(list);
  lines->setContentsMargins(0, 0, 8, 0);
  lines->setSpacing(4);
  // The action runs after the dialog has gone, so a file picker it opens
  // never sits under a stale list.
  auto close_then = [d](std::function<void()> action) {
    d->done(QDialog::Accepted);
    // The close button passes an empty action, which just closes. Each button ends with Accepted,
    // so the result code does not tell them apart; the callbacks do.
    if (action) action();
  };
  for (const std::string& path : paths) {
    QString full = QString::fromStdString(path);
    auto* line = new QWidget(list);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* icon = new QLabel(line);
    icon->setPixmap(brand::GlyphPixmap(brand::Glyph::kFile, QColor::fromRgb(0xB4B4BA), 16, d->devicePixelRatioF()));
    row->addWidget(icon);
    // Takes the later of the two separators: in D:\Games\a.exe the last one is at index 8, so the
    // name starts at 9. Without a separator the result is -1 and the whole text is the name.
    int cut = std::max(full.lastIndexOf(QLatin1Char('/')), full.lastIndexOf(QLatin1Char('\\')));
    auto* name = new QLabel(line);
    name->setObjectName(QStringLiteral("desktop-executable-name"));
    QFontMetrics fm(name->font());
    // Cut once to 360 pixels and not again on a resize; the full path is in the tip.
    name->setText(fm.elidedText(full.mid(cut + 1), Qt::ElideRight, 360));
    name->setMinimumWidth(40);
    SetTip(name, full);
    row->addWidget(name, 1);
    auto* remove = new QToolButton(line);
    remove->setObjectName(QStringLiteral("desktop-executable-remove"));
    remove->setIcon(brand::GlyphIcon(brand::Glyph::kRemove, QColor::fromRgb(0xF87171), 16, brand::Color(0xF87171, 0.4)));
    // Editing blocks removal only; the add button stays enabled.
    remove->setEnabled(!editing);
    remove->setAccessibleName(QStringLiteral("Удалить ") + full);
    SetTip(remove, QStringLiteral("Удалить ") + full);
    // The path is captured by value, because the caller's list may be gone by the time of the
    // press.
    QObject::connect(remove, &QToolButton::clicked, d, [close_then, onRemove, path] {
      close_then([onRemove, path] {
        if (onRemove) onRemove(path);
      });
    });
    row->addWidget(remove);
    lines->addWidget(line);
  }
  // The stretch keeps a short list at the top instead of spreading its lines over the height.
  lines->addStretch();
  // The scroll area takes the list over only now, when its layout and lines are in place.
  scroll->setWidget(list);
  v->addWidget(scroll, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* close = brand::RoleButton(QStringLiteral("Закрыть"), "text", d);
  close->setObjectName(QStringLiteral("desktop-dialog-close"));
  QObject::connect(close, &QPushButton::clicked, d, [close_then] { close_then({}); });
  auto* add = brand::RoleButton(QStringLiteral("Добавить EXE"), "text", d);
  add->setObjectName(QStringLiteral("desktop-executable-add"));
  QObject::connect(add, &QPushButton::clicked, d, [close_then, onAdd] { close_then(onAdd); });
  buttons->addWidget(close);
  buttons->addWidget(add);
  v->addLayout(buttons);
  d->open();
  return d;
}

}  // namespace tarvo::app::dash
