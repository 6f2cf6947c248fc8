/*
 * Builds the dashboard's connection panel and keeps it in line with the session. The ConnectionBar
 * constructor creates the widgets once; later setInputs() applies a full snapshot of inputs and
 * callbacks, and Arrange() moves the same widgets between grid forms when width or text scale
 * crosses a limit. Both call SyncLatencyButton(), whose text depends on inputs and form alike.
 * User actions leave through the stored callbacks, and a chosen region is shown only once new
 * inputs carry it. RelayDropdown keeps each region's latency in item roles, which its closed field
 * and its popup rows both draw through PaintEntry().
 */
#include "desktop/app/view/dashboard/connection_bar.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QStyleOptionComboBox>
#include <QStyledItemDelegate>
#include <QStylePainter>
#include <QVBoxLayout>

#include "desktop/app/brand/brand.h"
#include "desktop/app/view/traffic_demo.h"

namespace tarvo::app {

namespace {

// Sets the layout's margins and is subtracted again in Arrange() to get the inner width, so both
// must use the same value.
constexpr int kBarPadding = 18;
// These two texts are plain UTF-8 bytes, so their uses go through QString::fromUtf8().
constexpr const char* kStopToChange = "Остановите ускорение, чтобы изменить выбор.";
constexpr const char* kLatencyTip =
    "Измеряется UDP echo до узла Tarvo через выбранный Packet Race маршрут. Это не пинг игрового сервера и он "
    "может отличаться от пинга в игре.";

// The names become part of the item keys set in RelayDropdown, so renaming one changes those keys.
// The switch has no default, which lets the compiler warn about a new enumerator; the return after
// it covers values outside the enum.
const char* RelayName(WindowsRelay r) {
  switch (r) {
    case WindowsRelay::mow1: return "mow1";
    case WindowsRelay::novosibirsk: return "novosibirsk";
    case WindowsRelay::helsinki: return "helsinki";
    case WindowsRelay::warsaw: return "warsaw";
    case WindowsRelay::frankfurt: return "frankfurt";
    case WindowsRelay::tokyo: return "tokyo";
  }
  return "mow1";
}

// Label, two blanks, then the latency in its colour, small and bold; the
// label is cut with an ellipsis when the line is short.
void PaintEntry(QPainter& p, const QRect& r, const QString& label, const QString& ping, QColor ping_colour,
                QColor text, const QFont& font) {
  QFont small = font;
  small.setPointSizeF(font.pointSizeF() * 0.86);
  small.setBold(true);
  QFontMetrics fm(font), sm(small);
  // The latency is measured first and the label gets what is left: on a line of 200 with a latency
  // of 40 and a gap of 8, the label is cut at 152. On a line too short for the latency alone,
  // max() keeps the label's width from going negative.
  int ping_w = sm.horizontalAdvance(ping);
  int gap = fm.horizontalAdvance(QStringLiteral("  "));
  QString shown = fm.elidedText(label, Qt::ElideRight, std::max(0, r.width() - ping_w - gap));
  p.setFont(font);
  p.setPen(text);
  p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft, shown);
  // The latency follows the label as shown, after cutting, so it is not aligned to the right edge.
  QRect rest = r.adjusted(fm.horizontalAdvance(shown) + gap, 0, 0, 0);
  p.setFont(small);
  p.setPen(ping_colour);
  p.drawText(rest, Qt::AlignVCenter | Qt::AlignLeft, sm.elidedText(ping, Qt::ElideRight, rest.width()));
}

// Draws the popup's rows with the same PaintEntry() as the closed field, so both look alike.
class RelayDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem o = option;
    initStyleOption(&o, index);
    // With the text removed, the style draws just the row's background and selection. Otherwise
    // the label would be painted twice, once by the style and once by PaintEntry().
    o.text.clear();
    o.widget->style()->drawControl(QStyle::CE_ItemViewItem, &o, p, o.widget);
    // The view uses one painter for many rows, and PaintEntry() changes its font and pen.
    p->save();
    PaintEntry(*p, option.rect.adjusted(10, 0, -8, 0), index.data(Qt::DisplayRole).toString(),
               index.data(RelayDropdown::kPingRole).toString(),
               index.data(RelayDropdown::kPingColourRole).value<QColor>(), option.palette.color(QPalette::Text),
               option.font);
    p->restore();
  }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    // The base hint knows only the label, because the latency sits in a role of its own. The extra
    // 80 makes room for it.
    return {s.width() + 80, std::max(s.height(), 30)};
  }
};

// A style sheet rule that tests a dynamic property is evaluated when the widget is polished. After
// such a property changes, the old look would stay without this.
void Repolish(QWidget* w) {
  w->style()->unpolish(w);
  w->style()->polish(w);
  w->update();
}

}  // namespace

RelayDropdown::RelayDropdown(QWidget* parent) : QComboBox(parent) {
  setObjectName(QStringLiteral("desktop-egress-dropdown"));
  setAccessibleName(QStringLiteral("Регион выхода"));
  // setItemDelegate() does not take ownership, so the dropdown is made the delegate's parent.
  setItemDelegate(new RelayDelegate(this));
  for (WindowsRelay r : kAllRelays) {
    addItem(RelayLabel(r));
    int i = count() - 1;
    // The region is stored with its row, so lookups go by value and do not depend on the order of
    // kAllRelays.
    setItemData(i, static_cast<int>(r), kRelayRole);
    setItemData(i, QStringLiteral("desktop-egress-") + QLatin1String(RelayName(r)), kKeyRole);
    setItemData(i, QStringLiteral("desktop-egress-ping-") + QLatin1String(RelayName(r)), kPingKeyRole);
    // A placeholder latency and colour, both overwritten for each region by
    // ConnectionBar::setInputs().
    setItemData(i, QStringLiteral("—"), kPingRole);
    setItemData(i, QColor::fromRgba(state_colour::kGrey), kPingColourRole);
  }
  // combobox-popup: 0 asks for a plain list below the field in place of a menu-like popup laid
  // over it.
  setStyleSheet(QStringLiteral("QComboBox { combobox-popup: 0; background: #121214; border: 1px solid #3A3A40; border-radius: 10px; "
                               "padding: 6px 10px; min-height: 22px; }"
                               "QComboBox:disabled { color: #85858D; }"
                               "QComboBox::drop-down { border: none; width: 22px; }"
                               "QComboBox QAbstractItemView { background: #1C1C1F; border: 1px solid #2B2B2F; "
                               "selection-background-color: rgba(221,53,52,60); outline: none; }"));
  // The popup's own frame would otherwise show the light default around the list.
  view()->parentWidget()->setStyleSheet(QStringLiteral("background: #1C1C1F; border: none;"));
}

// The cast matches the int stored under kRelayRole. findData() gives -1 for a region that has no
// row.
int RelayDropdown::indexOf(WindowsRelay relay) const { return findData(static_cast<int>(relay), kRelayRole); }

// Only the frame comes from the style. The standard label control is not drawn, because it knows
// nothing of the latency; PaintEntry() writes the text instead.
void RelayDropdown::paintEvent(QPaintEvent*) {
  QStylePainter p(this);
  QStyleOptionComboBox o;
  initStyleOption(&o);
  o.currentText.clear();
  p.drawComplexControl(QStyle::CC_ComboBox, o);
  QRect r = style()->subControlRect(QStyle::CC_ComboBox, &o, QStyle::SC_ComboBoxEditField, this);
  // The sheet hides the style's arrow: a chevron of our own.
  {
    QRect arrow = style()->subControlRect(QStyle::CC_ComboBox, &o, QStyle::SC_ComboBoxArrow, this);
    QPointF c = QRectF(arrow).center();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The palette group is picked by hand, so the chevron greys out together with the text.
    p.setPen(QPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text), 1.6,
                  Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Eight pixels wide and four high with the tip downwards, since y grows towards the bottom.
    p.drawPolyline(QPolygonF({c + QPointF(-4, -2), c + QPointF(0, 2), c + QPointF(4, -2)}));
    p.restore();
  }
  int i = currentIndex();
  // With nothing selected, the frame and the chevron are enough.
  if (i < 0) return;
  QColor ping = itemData(i, kPingColourRole).value<QColor>();
  // The latency's colour comes from item data and not from the palette, so the disabled look has
  // to be made here.
  if (!isEnabled()) ping.setAlphaF(0.6);
  PaintEntry(p, r.adjusted(2, 0, 0, 0), itemText(i), itemData(i, kPingRole).toString(), ping,
             palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text), font());
}

ConnectionBar::ConnectionBar(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("desktop-connection-bar"));
  setAttribute(Qt::WA_StyledBackground);
  // The id selector keeps these rules off the child widgets. The second rule takes effect when
  // setInputs() changes the "connected" property and repolishes the bar.
  setStyleSheet(QStringLiteral(
      "#desktop-connection-bar { background: #171719; border: 1px solid #2B2B2F; border-radius: 18px; }"
      "#desktop-connection-bar[connected=\"true\"] { background: rgba(52,211,153,14); "
      "border: 1px solid rgba(52,211,153,110); }"));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(kBarPadding, kBarPadding, kBarPadding, 12);
  v->setSpacing(12);

  // Status column and the connect button.
  top_ = new QGridLayout;
  top_->setHorizontalSpacing(16);
  top_->setVerticalSpacing(12);
  // The column and the connect button are only created here; Arrange() puts them into top_.
  status_column_ = new QWidget(this);
  auto* sc = new QVBoxLayout(status_column_);
  sc->setContentsMargins(0, 0, 0, 0);
  sc->setSpacing(6);
  auto* line = new QHBoxLayout;
  line->setSpacing(8);
  dot_ = new dash::Dot(QColor::fromRgba(state_colour::kGrey), 10, status_column_);
  spinner_ = new brand::Spinner(14, QColor::fromRgba(state_colour::kGrey), status_column_);
  // Dot and spinner share one place in the line, and setInputs() shows exactly one of them.
  spinner_->hide();
  status_text_ = brand::Text(QString(), "bodyLarge", 14, 800, status_column_);
  status_text_->setObjectName(QStringLiteral("desktop-connection-status"));
  status_text_->setWordWrap(false);
  line->addWidget(dot_, 0, Qt::AlignVCenter);
  line->addWidget(spinner_, 0, Qt::AlignVCenter);
  line->addWidget(status_text_, 1);
  sc->addLayout(line);
  auto* counters = new QHBoxLayout;
  counters->setSpacing(18);
  running_ = new dash::Counter(QStringLiteral("Запущено"), status_column_);
  running_->setObjectName(QStringLiteral("desktop-running-count"));
  found_ = new dash::Counter(QStringLiteral("Найдено"), status_column_);
  found_->setObjectName(QStringLiteral("desktop-found-count"));
  counters->addWidget(running_);
  counters->addWidget(found_);
  counters->addStretch();
  sc->addLayout(counters);
  toggle_ = new QPushButton(QStringLiteral("Подключить"), this);
  toggle_->setObjectName(QStringLiteral("desktop-proxy-toggle"));
  toggle_->setCursor(Qt::PointingHandCursor);
  // Focus comes by Tab and not by click, so the focus border set in setInputs() does not appear
  // after a mouse press.
  toggle_->setFocusPolicy(Qt::TabFocus);
  toggle_->setFont(brand::Font(11, 800));
  toggle_->setMinimumHeight(46);
  toggle_->setMinimumWidth(170);
  toggle_->setIconSize(QSize(18, 18));
  // The callback is looked up at the click, so the set from the latest setInputs() is used. An
  // empty one is skipped.
  QObject::connect(toggle_, &QPushButton::clicked, this, [this] {
    if (callbacks_.onToggleConnection) callbacks_.onToggleConnection();
  });
  v->addLayout(top_);
  v->addWidget(brand::Divider(this));

  // The options.
  options_ = new QWidget(this);
  options_->setObjectName(QStringLiteral("desktop-connection-options"));
  auto* ov = new QVBoxLayout(options_);
  ov->setContentsMargins(0, 0, 0, 0);
  ov->setSpacing(8);
  auto* mode_row = new QHBoxLayout;
  mode_row->setSpacing(12);
  auto* mode_caption = brand::Text(QStringLiteral("Способ подключения"), "bodyMedium", 10, 600, options_);
  mode_caption->setWordWrap(false);
  mode_row->addWidget(mode_caption);
  // setInputs() selects and recognises the segments by the names "proxy" and "tunnel", so both
  // places must agree.
  modes_ = new dash::Segments(QStringLiteral("desktop-connection"),
                              {{"proxy", QStringLiteral("Прокси")}, {"tunnel", QStringLiteral("Туннель")}}, options_);
  modes_->setMaximumWidth(270);
  mode_row->addWidget(modes_, 1);
  mode_row->addStretch();
  ov->addLayout(mode_row);
  relay_grid_ = new QGridLayout;
  relay_grid_->setHorizontalSpacing(12);
  relay_grid_->setVerticalSpacing(6);
  relay_caption_ = brand::Text(QStringLiteral("Регион выхода"), "bodyMedium", 10, 600, options_);
  relay_caption_->setWordWrap(false);
  dropdown_ = new RelayDropdown(options_);
  // activated comes from the user's choice and not from setCurrentIndex(), so putting the index
  // back below does not call this handler again.
  QObject::connect(dropdown_, QOverload<int>::of(&QComboBox::activated), this, [this](int i) {
    if (filling_ || i < 0) return;
    // Must be read before the index is put back. The handler then reports the region picked, while
    // the field still shows the old one.
    auto relay = static_cast<WindowsRelay>(dropdown_->itemData(i, RelayDropdown::kRelayRole).toInt());
    // The dropdown shows the inputs' region until new inputs arrive.
    dropdown_->setCurrentIndex(dropdown_->indexOf(in_.relay));
    if (callbacks_.onRelayChanged) callbacks_.onRelayChanged(relay);
  });
  latency_box_ = new QWidget(options_);
  latency_box_->setObjectName(QStringLiteral("desktop-node-latency-tooltip"));
  auto* lb = new QHBoxLayout(latency_box_);
  lb->setContentsMargins(0, 0, 0, 0);
  latency_ = brand::RoleButton(QString(), "outlined", latency_box_);
  latency_->setObjectName(QStringLiteral("desktop-node-latency"));
  latency_->setIconSize(QSize(16, 16));
  // A child of the button outside any layout, so SyncLatencyButton() has to position it.
  latency_spinner_ = new brand::Spinner(16, Qt::white, latency_);
  latency_spinner_->hide();
  lb->addWidget(latency_);
  dash::SetTip(latency_box_, QString::fromUtf8(kLatencyTip));
  QObject::connect(latency_, &QPushButton::clicked, this, [this] {
    if (callbacks_.onMeasureLatency) callbacks_.onMeasureLatency();
  });
  latency_error_ = brand::Text(QString(), "error", 9.5, 600, options_);
  latency_error_->setObjectName(QStringLiteral("desktop-latency-error"));
  latency_error_->hide();
  // The grid is still empty; Arrange() places the caption, the dropdown, the latency button and
  // the error line in it.
  ov->addLayout(relay_grid_);
  v->addWidget(options_);

  notice_ = new dash::Notice(this);
  notice_->setObjectName(QStringLiteral("desktop-connection-error"));
  notice_->hide();
  v->addWidget(notice_);
  restart_ = brand::Text(QString(), "bodyMedium", 9.5, 400, this);
  restart_->setObjectName(QStringLiteral("desktop-restart-message"));
  restart_->hide();
  v->addWidget(restart_);
  v->addWidget(brand::Divider(this));
  demo_ = new WindowsTrafficDemo(false, this);
  demo_->setObjectName(QStringLiteral("desktop-traffic-demo"));
  v->addWidget(demo_);

  // Arrange() goes first because it sets compact_ and tiny_, on which the latency text depends.
  // Passing the stored defaults to setInputs() then gives texts, colours and enabled states a
  // definite start before real inputs arrive.
  Arrange();
  setInputs(in_, callbacks_);
}

void ConnectionBar::setTextScale(double scale) {
  if (scale == text_scale_) return;
  text_scale_ = scale;
  Arrange();
}

void ConnectionBar::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  Arrange();
}

// Picks the form from width and text scale and rebuilds the two grids when it differs from the
// present one. It runs on each resize, so the early return keeps dragging the window edge from
// redoing the layout.
void ConnectionBar::Arrange() {
  // The button's place is judged by the full width, the region row by the width inside the
  // padding.
  const int avail = width() - 2 * kBarPadding;
  const bool beside = ButtonBesideStatus(width(), text_scale_);
  const bool compact = CompactRelayChoice(avail, text_scale_);
  // A bar 210 wide leaves 210 - 36 = 174, below 180, so in the compact form the latency button
  // keeps only its icon.
  const bool tiny = compact && avail < 180;
  // arranged_ forces the first pass, when the flags could match by chance while the grids are
  // still empty.
  if (arranged_ && beside == beside_ && compact == compact_ && tiny == tiny_) return;
  arranged_ = true;
  beside_ = beside;
  compact_ = compact;
  tiny_ = tiny;
  // removeWidget() takes a widget out of the grid but does not delete it or change its parent, so
  // it can be placed again at once.
  top_->removeWidget(status_column_);
  top_->removeWidget(toggle_);
  top_->addWidget(status_column_, 0, 0);
  if (beside) {
    top_->addWidget(toggle_, 0, 1, Qt::AlignRight | Qt::AlignVCenter);
  } else {
    top_->addWidget(toggle_, 1, 0, Qt::AlignLeft);
  }
  // The casts give the braced list a single element type, which the loop needs to deduce it.
  for (QWidget* w : {static_cast<QWidget*>(relay_caption_), static_cast<QWidget*>(dropdown_), latency_box_,
                     static_cast<QWidget*>(latency_error_)})
    relay_grid_->removeWidget(w);
  // Column stretch set for one form stays unless cleared.
  for (int c = 0; c < 4; ++c) relay_grid_->setColumnStretch(c, 0);
  // The compact form drops the caption and lets the dropdown's column take the spare width, up to
  // the dropdown's maximum of 270.
  if (compact) {
    relay_caption_->hide();
    dropdown_->setMinimumWidth(0);
    dropdown_->setMaximumWidth(270);
    relay_grid_->addWidget(dropdown_, 0, 0);
    relay_grid_->addWidget(latency_box_, 0, 1);
    relay_grid_->addWidget(latency_error_, 1, 0, 1, 3);
    relay_grid_->setColumnStretch(0, 1);
    relay_grid_->setColumnStretch(2, 0);
  } else {
    relay_caption_->show();
    dropdown_->setMinimumWidth(214);
    dropdown_->setMaximumWidth(270);
    relay_grid_->addWidget(relay_caption_, 0, 0);
    relay_grid_->addWidget(dropdown_, 0, 1);
    relay_grid_->addWidget(latency_box_, 0, 2);
    relay_grid_->addWidget(latency_error_, 1, 0, 1, 4);
    // Column 3 holds no widget of its own. Stretching it takes up the spare width and keeps
    // caption, dropdown and button together on the left.
    relay_grid_->setColumnStretch(3, 1);
  }
  // The button's text depends on the form just chosen, so it is refreshed without waiting for new
  // inputs.
  SyncLatencyButton();
}

// The order of the cases matters: the tiny form shows no text even while measuring, and measuring
// hides an older result. The last case tests whether a value is present and not its size, so a
// latency of 0 is shown as a number.
void ConnectionBar::SyncLatencyButton() {
  QString text;
  if (tiny_) {
    text.clear();
  } else if (in_.measuringLatency) {
    text = QStringLiteral("Измеряем…");
  } else if (!in_.relayLatencyMs) {
    text = compact_ ? QStringLiteral("Пинг") : QStringLiteral("Проверить пинг");
  } else {
    text = QString::number(*in_.relayLatencyMs) + QStringLiteral(" мс");
  }
  if (latency_->text() != text) latency_->setText(text);
  // Without a text the button would have nothing for a screen reader to say, so the tiny form gets
  // a fixed name.
  latency_->setAccessibleName(text.isEmpty() ? QStringLiteral("Проверить пинг") : text);
  // The spinner stands where the icon is drawn.
  if (in_.measuringLatency) {
    // The empty icon keeps the place of the real one, so the text does not slide under the
    // spinner.
    QPixmap blank(16, 16);
    blank.fill(Qt::transparent);
    latency_->setIcon(QIcon(blank));
    latency_spinner_->show();
    // Without text the spinner is centred: a hint 48 wide gives (48 - 16) / 2 = 16. With text it
    // stands at a fixed 16 from the left. The size hint is used because the layout may not have
    // resized the button yet after a new text.
    latency_spinner_->move(text.isEmpty() ? (latency_->sizeHint().width() - 16) / 2 : 16,
                           (latency_->sizeHint().height() - 16) / 2);
  } else {
    latency_spinner_->hide();
    latency_->setIcon(brand::GlyphIcon(brand::Glyph::kPing, Qt::white, 16, brand::Color(0xFFFFFF, 0.4)));
  }
  // Being connected does not block measuring, unlike the mode and region choices.
  latency_->setEnabled(!in_.measuringLatency && !in_.busy);
}

// Takes the whole state each time, not a change to it. It may be called often with equal inputs,
// so many setters are guarded by a comparison.
void ConnectionBar::setInputs(const DashboardInputs& in, const DashboardCallbacks& callbacks) {
  // Copies are kept because Arrange() and the click handlers need them after this call has
  // returned.
  in_ = in;
  callbacks_ = callbacks;
  using namespace state_colour;

  // Status line.
  const ConnectionStatus st = StatusFor(in);
  // The guard also limits the accessibility event to real changes, so assistive tools are not told
  // of the same status again and again.
  if (status_text_->text() != st.text) {
    status_text_->setText(st.text);
    QAccessibleEvent changed(status_text_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
  }
  status_text_->setAccessibleName(st.text);
  dash::SetTextColour(status_text_, QColor::fromRgba(st.colour));
  dot_->setColour(QColor::fromRgba(st.colour));
  dot_->setVisible(!st.spinner);
  spinner_->setVisible(st.spinner);
  running_->setNumber(RunningCount(in));
  found_->setNumber(FoundCount(in));

  // The connect button.
  const QString toggle_text = in.busy ? QStringLiteral("Подождите…")
                              : in.connected ? QStringLiteral("Остановить")
                                             : QStringLiteral("Подключить");
  if (toggle_->text() != toggle_text) toggle_->setText(toggle_text);
  // Busy wins over both other states: the label asks to wait and the button is off even if
  // toggling is allowed.
  const bool toggle_on = in.canToggleConnection && !in.busy;
  toggle_->setEnabled(toggle_on);
  const QColor fill = QColor::fromRgba(in.connected ? kGreen : kConnect);
  toggle_->setProperty("fill", fill.name(QColor::HexArgb));
  // The four-argument arg() fills %1 to %4 in one pass. The disabled fill is built separately with
  // its own %1 to %3: the current fill at an alpha of 110 out of 255, so a disabled button still
  // hints at its state.
  const QString sheet = QStringLiteral(
                            "QPushButton { background: %1; color: %2; border: none; border-radius: 14px; "
                            "padding: 10px 22px; }"
                            "QPushButton:hover { background: %3; }"
                            "QPushButton:disabled { background: %4; color: rgba(255,255,255,140); }"
                            "QPushButton:focus { border: 2px solid #FFADAB; }")
                            .arg(fill.name(), in.connected ? QStringLiteral("#0B2A20") : QStringLiteral("white"),
                                 fill.lighter(110).name(), QStringLiteral("rgba(%1,%2,%3,110)")
                                                               .arg(fill.red())
                                                               .arg(fill.green())
                                                               .arg(fill.blue()));
  // Setting a sheet makes Qt restyle the button even if the text is equal, so that is skipped.
  if (toggle_->styleSheet() != sheet) toggle_->setStyleSheet(sheet);
  // 1 stands for the power icon and 2 for the stop icon. An unset property reads as 0, which
  // differs from both, so the first call sets an icon.
  if (toggle_->property("iconKind").toInt() != (in.connected ? 2 : 1)) {
    toggle_->setProperty("iconKind", in.connected ? 2 : 1);
    const QRgb ink = in.connected ? 0x0B2A20 : 0xFFFFFF;
    toggle_->setIcon(brand::GlyphIcon(in.connected ? brand::Glyph::kStop : brand::Glyph::kPower, brand::Color(ink), 18,
                                      brand::Color(ink, 0.4)));
  }

  // Options: only while loaded, idle and disconnected.
  const bool options_on = in.preferencesLoaded && !in.busy && !in.connected;
  modes_->setCurrent(in.connectionMode == WindowsConnectionMode::tunnel ? "tunnel" : "proxy");
  if (options_on) {
    // Copied so that the lambda owns its callback. A reference to the parameter could dangle by
    // the time of a click.
    auto on_mode = callbacks.onModeChanged;
    modes_->setCallback([on_mode](const std::string& name) {
      if (on_mode) on_mode(name == "tunnel" ? WindowsConnectionMode::tunnel : WindowsConnectionMode::proxy);
    });
  } else {
    // The segments are not disabled here; without a callback a click has nothing to report to.
    modes_->setCallback({});
  }
  dropdown_->setEnabled(options_on);
  dash::SetTip(options_, in.connected ? QString::fromUtf8(kStopToChange) : QString());
  // While this is set, the dropdown's activated handler returns at once, so refilling the rows
  // cannot pass for a user's choice.
  filling_ = true;
  for (WindowsRelay r : kAllRelays) {
    int i = dropdown_->indexOf(r);
    dropdown_->setItemData(i, RelayLatencyLabel(in, r), RelayDropdown::kPingRole);
    dropdown_->setItemData(i, QColor::fromRgba(RelayLatencyColor(in, r)), RelayDropdown::kPingColourRole);
  }
  if (dropdown_->currentIndex() != dropdown_->indexOf(in.relay)) dropdown_->setCurrentIndex(dropdown_->indexOf(in.relay));
  filling_ = false;
  // The closed field reads the latency from the item roles in its own paintEvent(), so it is
  // repainted even if the selected region is the same.
  dropdown_->update();
  const QString latency_error = in.latencyError ? QString::fromStdString(*in.latencyError) : QString();
  if (latency_error_->text() != latency_error) latency_error_->setText(latency_error);
  // A missing error and an empty one both hide the line.
  latency_error_->setVisible(!latency_error.isEmpty());
  SyncLatencyButton();

  // The last failure and the restart's outcome.
  if (in.connectionError) {
    // The title follows from the present state: if the session is still connected, the failed
    // action was stopping; otherwise it was connecting.
    notice_->set(in.connected ? QStringLiteral("Не удалось остановить") : QStringLiteral("Не удалось подключиться"),
                 QString::fromStdString(*in.connectionError));
    notice_->show();
  } else {
    notice_->hide();
  }
  const QString restart = in.restartMessage ? QString::fromStdString(*in.restartMessage) : QString();
  if (restart_->text() != restart) restart_->setText(restart);
  restart_->setVisible(!restart.isEmpty());

  if (demo_->active() != in.connected) demo_->setActive(in.connected);
  // An unset property reads as false, so a first call while disconnected leaves the plain look
  // alone. On a change the property must be set before Repolish(), which evaluates the style
  // sheet's rule against it.
  if (property("connected").toBool() != in.connected) {
    setProperty("connected", in.connected);
    Repolish(this);
  }
}

}  // namespace tarvo::app
