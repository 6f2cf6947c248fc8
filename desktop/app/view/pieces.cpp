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

void Paint(QPainter& p, Icon icon, QColor c, double s) {
  QPen pen(c, std::max(1.5, s / 11), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  auto r = [s](double x, double y, double w, double h) { return QRectF(x * s, y * s, w * s, h * s); };
  auto pt = [s](double x, double y) { return QPointF(x * s, y * s); };
  switch (icon) {
    case Icon::kGames: {
      p.drawRoundedRect(r(0.08, 0.3, 0.84, 0.44), 0.2 * s, 0.2 * s);
      p.drawLine(pt(0.25, 0.52), pt(0.41, 0.52));
      p.drawLine(pt(0.33, 0.44), pt(0.33, 0.6));
      p.setBrush(c);
      p.drawEllipse(pt(0.64, 0.47), 0.04 * s, 0.04 * s);
      p.drawEllipse(pt(0.74, 0.57), 0.04 * s, 0.04 * s);
      break;
    }
    case Icon::kDevices:
      p.drawRoundedRect(r(0.1, 0.2, 0.56, 0.42), 0.05 * s, 0.05 * s);
      p.drawLine(pt(0.24, 0.78), pt(0.52, 0.78));
      p.drawRoundedRect(r(0.66, 0.36, 0.24, 0.44), 0.05 * s, 0.05 * s);
      break;
    case Icon::kSettings: {
      p.drawEllipse(pt(0.5, 0.5), 0.13 * s, 0.13 * s);
      for (int i = 0; i < 8; ++i) {
        double a = i * M_PI / 4;
        p.drawLine(pt(0.5 + 0.24 * std::cos(a), 0.5 + 0.24 * std::sin(a)),
                   pt(0.5 + 0.38 * std::cos(a), 0.5 + 0.38 * std::sin(a)));
      }
      p.drawEllipse(pt(0.5, 0.5), 0.26 * s, 0.26 * s);
      break;
    }
    case Icon::kLogout:
      p.drawPolyline(QPolygonF({pt(0.45, 0.15), pt(0.15, 0.15), pt(0.15, 0.85), pt(0.45, 0.85)}));
      p.drawLine(pt(0.38, 0.5), pt(0.88, 0.5));
      p.drawPolyline(QPolygonF({pt(0.7, 0.32), pt(0.88, 0.5), pt(0.7, 0.68)}));
      break;
    case Icon::kPower:
      p.drawArc(r(0.18, 0.2, 0.64, 0.64), 120 * 16, 300 * 16);
      p.drawLine(pt(0.5, 0.1), pt(0.5, 0.48));
      break;
    case Icon::kStop:
      p.setBrush(c);
      p.drawRoundedRect(r(0.24, 0.24, 0.52, 0.52), 0.06 * s, 0.06 * s);
      break;
    case Icon::kPing:
      for (int i = 0; i < 4; ++i) {
        double x = 0.16 + i * 0.2, h = 0.18 + i * 0.18;
        p.drawLine(pt(x, 0.84), pt(x, 0.84 - h));
      }
      break;
    case Icon::kFile:
      p.drawPolygon(QPolygonF({pt(0.22, 0.1), pt(0.6, 0.1), pt(0.8, 0.3), pt(0.8, 0.9), pt(0.22, 0.9)}));
      p.drawPolyline(QPolygonF({pt(0.6, 0.1), pt(0.6, 0.3), pt(0.8, 0.3)}));
      break;
    case Icon::kAdd:
      p.drawLine(pt(0.5, 0.18), pt(0.5, 0.82));
      p.drawLine(pt(0.18, 0.5), pt(0.82, 0.5));
      break;
    case Icon::kCopy:
      p.drawRoundedRect(r(0.32, 0.32, 0.5, 0.54), 0.06 * s, 0.06 * s);
      p.drawPolyline(QPolygonF({pt(0.2, 0.7), pt(0.2, 0.14), pt(0.64, 0.14)}));
      break;
    case Icon::kNetwork:
      p.drawEllipse(pt(0.5, 0.5), 0.38 * s, 0.38 * s);
      p.drawEllipse(pt(0.5, 0.5), 0.16 * s, 0.38 * s);
      p.drawLine(pt(0.12, 0.5), pt(0.88, 0.5));
      break;
    case Icon::kInfo:
      p.drawEllipse(pt(0.5, 0.5), 0.4 * s, 0.4 * s);
      p.drawLine(pt(0.5, 0.45), pt(0.5, 0.72));
      p.setBrush(c);
      p.drawEllipse(pt(0.5, 0.3), 0.035 * s, 0.035 * s);
      break;
    case Icon::kRemove:
      p.drawLine(pt(0.26, 0.26), pt(0.74, 0.74));
      p.drawLine(pt(0.74, 0.26), pt(0.26, 0.74));
      break;
  }
}

// Opens the tooltip above its widget 400 ms after the pointer came in; Qt's
// own tooltip event is swallowed so the two never race.
class TipFilter : public QObject {
 public:
  explicit TipFilter(QWidget* w) : QObject(w), widget_(w) {
    timer_.setSingleShot(true);
    timer_.setInterval(400);
    connect(&timer_, &QTimer::timeout, this, [this] {
      const QString text = widget_->property("dashTip").toString();
      if (text.isEmpty() || !widget_->isVisible() || !widget_->underMouse()) return;
      QFontMetrics fm(QToolTip::font());
      int lines = 1 + text.count(QLatin1Char('\n'));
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
      case QEvent::MouseButtonPress:
        timer_.stop();
        QToolTip::hideText();
        break;
      default:
        break;
    }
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
  auto* d = new QDialog(parent->window());
  d->setObjectName(key);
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

QIcon DrawnIcon(Icon icon, QColor color, int size) {
  QIcon result;
  for (qreal dpr : {1.0, 2.0}) {
    QPixmap pm(int(size * dpr), int(size * dpr));
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    Paint(p, icon, color, size);
    p.end();
    result.addPixmap(pm, QIcon::Normal);
    QPixmap dim = pm;
    dim.fill(Qt::transparent);
    QPainter d(&dim);
    d.setOpacity(0.4);
    d.drawPixmap(0, 0, pm);
    d.end();
    result.addPixmap(dim, QIcon::Disabled);
  }
  return result;
}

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
  if (widget->property("dashTip").toString() == text) return;
  widget->setProperty("dashTip", text);
  // The text is also what Qt and assistive technology read as the tooltip.
  widget->setToolTip(text);
  if (widget->findChild<TipFilter*>(QString(), Qt::FindDirectChildrenOnly) == nullptr)
    widget->installEventFilter(new TipFilter(widget));
}

void SetTextColour(QWidget* widget, QColor colour) {
  QString sheet = QStringLiteral("color: %1;").arg(colour.name());
  if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

Notice::Notice(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("desktop-notice"));
  setAttribute(Qt::WA_StyledBackground);
  // Keyed on a property, not the name: a section may name its box its own way,
  // and the look must not reach the box's children.
  setProperty("noticeBox", true);
  setStyleSheet(QStringLiteral("[noticeBox=\"true\"] { background: rgba(239,68,68,24); border: 1px solid "
                               "rgba(239,68,68,110); border-radius: 10px; }"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 6, 6, 6);
  row->setSpacing(10);
  auto* icon = new QLabel(this);
  icon->setPixmap(DrawnIcon(Icon::kInfo, QColor::fromRgba(0xFFEF4444), 18).pixmap(18, 18));
  row->addWidget(icon);
  title_ = brand::Text(QString(), "bodyLarge", 10, 700, this);
  row->addWidget(title_, 1);
  more_ = brand::RoleButton(QStringLiteral("Подробнее"), "text", this);
  more_->setObjectName(QStringLiteral("desktop-notice-more"));
  row->addWidget(more_);
  QObject::connect(more_, &QPushButton::clicked, this, [this] { Open(); });
}

void Notice::set(const QString& title, const QString& message) {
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
  if (!message) {
    message_.clear();
    hide();
    return;
  }
  title_->setText(title);
  message_ = *message;
  setAccessibleName(title);
  if (isHidden()) {
    show();
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
  }
}

QString Notice::title() const { return title_->text(); }

void Notice::Open() { dialog_ = ShowMessageDialog(this, title_->text(), message_); }

QDialog* ShowMessageDialog(QWidget* parent, const QString& title, const QString& message) {
  auto [d, v] = ModalDialog(parent, QStringLiteral("desktop-message-dialog"), title, QSize(460, 260));
  auto* text = new QTextBrowser(d);
  text->setObjectName(QStringLiteral("desktop-message-text"));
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
    b->setEnabled(false);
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
  setNumber(0);
}

void Counter::setNumber(int n) {
  if (n == number_) return;
  number_ = n;
  setText(QStringLiteral("%1: <b style=\"color: white\">%2</b>").arg(label_.toHtmlEscaped()).arg(n));
  setAccessibleName(label_ + QStringLiteral(": ") + QString::number(n));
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
    if (action) action();
  };
  for (const std::string& path : paths) {
    QString full = QString::fromStdString(path);
    auto* line = new QWidget(list);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* icon = new QLabel(line);
    icon->setPixmap(DrawnIcon(Icon::kFile, QColor::fromRgb(0xB4B4BA), 16).pixmap(16, 16));
    row->addWidget(icon);
    int cut = std::max(full.lastIndexOf(QLatin1Char('/')), full.lastIndexOf(QLatin1Char('\\')));
    auto* name = new QLabel(line);
    name->setObjectName(QStringLiteral("desktop-executable-name"));
    QFontMetrics fm(name->font());
    name->setText(fm.elidedText(full.mid(cut + 1), Qt::ElideRight, 360));
    name->setMinimumWidth(40);
    SetTip(name, full);
    row->addWidget(name, 1);
    auto* remove = new QToolButton(line);
    remove->setObjectName(QStringLiteral("desktop-executable-remove"));
    remove->setIcon(DrawnIcon(Icon::kRemove, QColor::fromRgb(0xF87171), 16));
    remove->setEnabled(!editing);
    remove->setAccessibleName(QStringLiteral("Удалить ") + full);
    SetTip(remove, QStringLiteral("Удалить ") + full);
    QObject::connect(remove, &QToolButton::clicked, d, [close_then, onRemove, path] {
      close_then([onRemove, path] {
        if (onRemove) onRemove(path);
      });
    });
    row->addWidget(remove);
    lines->addWidget(line);
  }
  lines->addStretch();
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
