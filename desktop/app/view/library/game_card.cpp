/*
 * Draws one game's card and turns presses on it into callbacks. GameCard::update compares the item
 * and context with the last ones and passes only a difference on to ApplyItem, which sets the
 * child widgets. Icons take a path of their own: WatchIcon gets a read for the item's paths, and
 * ShowIcon hands the finished picture to the artwork. A press does not alter the item; it calls an
 * action with the title, and the card follows at the next update. The icon cache, images and
 * actions are borrowed pointers and must outlive the card.
 */
#include "desktop/app/view/library/game_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/app/brand/brand.h"
#include "desktop/app/dashboard/icon_cache.h"
#include "desktop/app/view/library/library_parts.h"
#include "desktop/app/view/pieces.h"

namespace tarvo::app::library {

using brand::Color;

// A running game counts as found even when no path is known, so its card gets the switch and the
// folder button instead of the badge.
bool Found(const DesktopGameItem& item) { return !item.paths.empty() || item.running; }

// Compares what the user chose (enabled) with what is applied (ruleActive). Without a connection
// only the choice counts. With one, enabled and ruleActive together give the pale "on launch"
// status until the game runs, and only then does accelerating become true.
RouteStatus GameRouteStatus(const DesktopGameItem& item, bool connected, bool tunnelSelected) {
  if (!connected) {
    if (!item.enabled) return {false, kStateGrey, QStringLiteral("Напрямую (без Tarvo)")};
    return {false, kStatePaleGreen, QStringLiteral("Ускорится при подключении")};
  }
  if (!item.enabled && !item.ruleActive) return {false, kStateGrey, QStringLiteral("Напрямую (без Tarvo)")};
  if (item.enabled && item.ruleActive) {
    if (!item.running) return {false, kStatePaleGreen, QStringLiteral("Ускорится при запуске")};
    return {true, kStateGreen, QStringLiteral("Ускоряется через Tarvo")};
  }
  // Only a mismatch gets here: a game switched on whose rule is not applied, or one switched off
  // whose rule still is. The tunnel mode decides which wording explains the wait.
  if (tunnelSelected) return {false, kStateGrey, QStringLiteral("Изменится при переподключении")};
  return {false, kStateGrey, QStringLiteral("Правило ещё не применено")};
}

namespace {

// The title is left out because a card keeps the one it was made with. A further field shown on
// the card has to be added here and to the copying in update, or a change in it alone would be
// skipped.
bool SameCardItem(const DesktopGameItem& a, const DesktopGameItem& b) {
  return a.paths == b.paths && a.enabled == b.enabled && a.running == b.running && a.ruleActive == b.ruleActive;
}

QPixmap StatusDotPixmap(QColor color, int diameter, qreal dpr) {
  // The pixmap is sized in device pixels and drawn in logical ones: a dot of 8 at a ratio of 1.5
  // gets 12 by 12 pixels and stays sharp. A new pixmap's content is undefined, hence the
  // transparent fill below.
  QPixmap pm(QSize(diameter, diameter) * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(QRectF(0, 0, diameter, diameter));
  return pm;
}

QString ArtworkLetter(const QString& title) {
  if (title.isEmpty()) return {};
  // A character outside the basic plane takes two UTF-16 units; cutting after one would leave half
  // a character.
  const int n = title.at(0).isHighSurrogate() && title.size() > 1 ? 2 : 1;
  return title.left(n).toUpper();
}

}  // namespace

// --- switch ---

GameSwitch::GameSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

void GameSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The track is 40 wide in a widget 44 wide by its size hint, which leaves 2 on each side for the
  // focus ring drawn around it.
  const QRectF track(2, (height() - 22) / 2.0, 40, 22);
  const bool on = isChecked();
  const qreal alpha = isEnabled() ? 1.0 : 0.4;
  p.setOpacity(alpha);
  if (hasFocus()) {
    p.setPen(QPen(QColor(0xFF, 0xAD, 0xAB), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(track.adjusted(-2, -2, 2, 2), 13, 13);
  }
  p.setPen(on ? Qt::NoPen : QPen(Color(brand::kControlBorder), 1));
  p.setBrush(on ? Color(brand::kAccent) : Color(brand::kFieldFill));
  p.drawRoundedRect(track, 11, 11);
  const qreal d = on ? 16 : 12;
  // The knob's centre sits 11 from the track's end in both states, the radius of the rounded end:
  // on, it runs from 23 to 39 with its centre at 31; off, from 7 to 19 with its centre at 13.
  const qreal cx = on ? track.right() - 3 - d : track.left() + 5;
  p.setPen(Qt::NoPen);
  p.setBrush(on ? Qt::white : Color(brand::kMuted));
  p.drawEllipse(QRectF(cx, track.center().y() - d / 2, d, d));
}

// --- artwork ---

GameArtwork::GameArtwork(const QString& title, QWidget* parent)
    : QWidget(parent), letter_(ArtworkLetter(title)), icon_key_(new QWidget(this)) {
  setFixedSize(40, 40);
  // The picture tells nothing the title does not.
  setAccessibleName(QString());
  icon_key_->setObjectName(QStringLiteral("desktop-exe-icon-") + title);
  icon_key_->setAttribute(Qt::WA_TransparentForMouseEvents);
  icon_key_->setGeometry(3, 3, 34, 34);
  icon_key_->hide();
}

void GameArtwork::set(bool found, bool running, const QPixmap& icon) {
  // Copies of one pixmap share a cache key, so handing in the same picture again costs no repaint.
  // Two null pixmaps also count as the same.
  const bool same_icon = icon.cacheKey() == icon_.cacheKey() || (icon.isNull() && icon_.isNull());
  if (found == found_ && running == running_ && same_icon) return;
  found_ = found;
  running_ = running;
  icon_ = icon;
  icon_key_->setVisible(!icon_.isNull());
  QWidget::update();
}

void GameArtwork::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(opacity());
  // Green is kept for the letter: behind a real icon the backdrop stays neutral even while the
  // game runs.
  const bool green = running_ && icon_.isNull();
  p.setPen(Qt::NoPen);
  p.setBrush(green ? Color(kStateGreen, 0.16) : QColor(0x26, 0x26, 0x2A));
  p.drawRoundedRect(QRectF(rect()), 10, 10);
  if (!icon_.isNull()) {
    // Sizes are taken in logical units so that the icon is centred at any pixel ratio. Nothing
    // scales it here; an icon 34 wide starts at 3.
    const QSizeF s = icon_.deviceIndependentSize();
    p.drawPixmap(QPointF((width() - s.width()) / 2, (height() - s.height()) / 2), icon_);
    return;
  }
  QFont f = font();
  f.setBold(true);
  // This works on the font's point size, which is -1 for a font set in pixels, so the artwork's
  // font has to be set in points.
  f.setPointSizeF(font().pointSizeF() * 1.4);
  p.setFont(f);
  p.setPen(running_ ? Color(kStateGreen) : Color(kStateGrey));
  p.drawText(rect(), Qt::AlignCenter, letter_);
}

// --- card ---

GameCard::GameCard(const std::string& title, bool compact, double textScale, WindowsGameIconCache* icons,
                   IconImages* images, const CardActions* actions, QWidget* parent)
    : QFrame(parent), icons_(icons), images_(images), actions_(actions), compact_(compact) {
  // Set once and not touched by update, so title() can serve the library view as the key of its
  // card map.
  item_.title = title;
  const QString qtitle = QString::fromStdString(title);
  setObjectName(QStringLiteral("desktop-game-") + qtitle);
  setAttribute(Qt::WA_StyledBackground, false);

  artwork_ = new GameArtwork(qtitle, this);
  artwork_->setFont(brand::Font(10 * textScale, 700));
  title_ = new LinesLabel(1, this);
  title_->setFont(brand::Font(10.5 * textScale, 700));
  title_->setText(qtitle);
  title_->setToolTip(qtitle);

  status_row_ = new QWidget(this);
  auto* status_line = new QHBoxLayout(status_row_);
  status_line->setContentsMargins(0, 0, 0, 0);
  status_line->setSpacing(6);
  status_icon_ = new QLabel(status_row_);
  status_icon_->setFixedSize(14, 14);
  status_icon_->setAlignment(Qt::AlignCenter);
  // These line limits are the ones library::RowHeight reserves room for, 4 on compact cards and 2
  // on wide ones; change them together.
  status_ = new LinesLabel(compact ? 4 : 2, status_row_);
  status_->setFont(brand::Font(9 * textScale, 600));
  // The indicator sits on the label's first line.
  status_icon_->setFixedSize(14, QFontMetrics(status_->font()).lineSpacing());
  status_line->addWidget(status_icon_, 0, Qt::AlignTop);
  status_line->addWidget(status_, 1);

  badge_ = new QLabel(QStringLiteral("Не установлена"), this);
  badge_->setFont(brand::Font(8.5 * textScale, 700));
  badge_->setToolTip(QStringLiteral("Tarvo ещё не нашёл .exe этой игры на ПК"));
  badge_->setStyleSheet(QStringLiteral("QLabel { color: #B4B4BA; background: #232327; border: 1px solid #3A3A40;"
                                       " border-radius: 8px; padding: 2px 8px; }"));
  badge_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);

  pick_ = brand::RoleButton({}, "text", this);
  pick_->setObjectName(QStringLiteral("desktop-pick-") + qtitle);
  pick_->setFont(brand::Font(9.5 * textScale, 700));
  connect(pick_, &QPushButton::clicked, this, [this] {
    // Decided at the time of the press, since one button serves both kinds of card: the file list
    // for a found game, the file picker for another.
    if (Found(item_)) return ManageFiles();
    if (actions_->onPickGameExecutable) actions_->onPickGameExecutable(item_.title);
  });

  switch_ = new GameSwitch(this);
  switch_->setAccessibleName(QStringLiteral("Ускорять ") + qtitle);
  // Connected to clicked and not to toggled: ApplyItem calls setChecked too, and toggled would
  // send that back as if the user had pressed.
  connect(switch_, &QAbstractButton::clicked, this, [this](bool on) {
    // The switch shows the item's value: a press takes effect when the state
    // passes the changed item back.
    switch_->setChecked(item_.enabled);
    if (actions_->onGameEnabledChanged) actions_->onGameEnabledChanged(item_.title, on);
  });

  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  texts->addWidget(title_);
  texts->addWidget(status_row_);
  auto* controls = new QHBoxLayout();
  controls->setSpacing(6);
  controls->addWidget(pick_);
  controls->addWidget(switch_);
  if (compact) {
    texts->addWidget(badge_, 0, Qt::AlignLeft);
    texts->addStretch(1);
    auto* top = new QHBoxLayout();
    top->setSpacing(12);
    top->addWidget(artwork_, 0, Qt::AlignTop);
    top->addLayout(texts, 1);
    auto* bottom = new QHBoxLayout();
    bottom->addStretch(1);
    bottom->addLayout(controls);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(14, 12, 12, 10);
    col->addLayout(top, 1);
    col->addLayout(bottom);
  } else {
    texts->addStretch(0);
    auto* side = new QVBoxLayout();
    side->setSpacing(4);
    side->addWidget(badge_, 0, Qt::AlignRight);
    side->addLayout(controls);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 12, 10);
    row->setSpacing(12);
    row->addWidget(artwork_, 0, Qt::AlignVCenter);
    row->addLayout(texts, 1);
    row->addLayout(side);
  }
}

// Icon reads may finish after the card is gone. Their callbacks hold a copy of this flag and stop
// on it before touching any member.
GameCard::~GameCard() { *alive_ = false; }

void GameCard::update(const DesktopGameItem& item, const CardContext& context) {
  // The first update always goes through, even if its item equals the default one, because the
  // widgets have not been filled yet.
  if (has_item_ && SameCardItem(item, item_) && context == context_) return;
  // Has to be worked out before the paths are copied below, or the comparison would always find
  // them equal.
  const bool paths_changed = !has_item_ || item.paths != item_.paths;
  item_.paths = item.paths;
  item_.enabled = item.enabled;
  item_.running = item.running;
  item_.ruleActive = item.ruleActive;
  context_ = context;
  has_item_ = true;
  // Comes before ApplyItem, which ends in ShowIcon and would otherwise show the icon of the
  // previous paths.
  if (paths_changed) WatchIcon();
  ApplyItem();
}

void GameCard::ApplyItem() {
  const bool found = Found(item_);
  const QString qtitle = QString::fromStdString(item_.title);
  title_->setColor(found ? QColor(Qt::white) : Color(kStateGrey));
  status_row_->setVisible(found);
  badge_->setVisible(!found);
  switch_->setVisible(found);
  const RouteStatus route = GameRouteStatus(item_, context_.connected, context_.tunnelSelected);
  if (found && route != route_) {
    status_->setText(route.label);
    status_->setColor(Color(route.color));
    status_icon_->setPixmap(route.accelerating
                                ? brand::GlyphPixmap(brand::Glyph::kLightning, Color(route.color), 14, devicePixelRatioF())
                                : StatusDotPixmap(Color(route.color), 8, devicePixelRatioF()));
    status_row_->setToolTip(route.accelerating ? QStringLiteral("Для запущенной игры применено правило Tarvo.")
                                               : route.label);
  }
  route_ = route;
  const bool tinted = found && route.accelerating;
  if (tinted != tinted_) {
    tinted_ = tinted;
    // The qualified name is needed: GameCard::update(item, context) hides the repaint call of the
    // base class.
    QWidget::update();
  }
  if (found) {
    pick_->setText({});
    // Made at the first found card and shared by all later ones.
    static const QIcon folder = brand::GlyphIcon(brand::Glyph::kFolder, Color(brand::kMuted), 18, Color(brand::kHint));
    pick_->setIcon(folder);
    QString tip;
    if (item_.paths.empty()) {
      tip = QStringLiteral("Указать .exe для ") + qtitle;
    } else {
      tip = QStringLiteral("Файлы игры");
      for (const auto& p : item_.paths) tip += QLatin1Char('\n') + QString::fromStdString(p);
    }
    pick_->setToolTip(tip);
    pick_->setAccessibleName(tip);
    switch_->setChecked(item_.enabled);
    // The switch is held back while games restart, the folder button while executables are being
    // edited; both wait for the preferences.
    switch_->setEnabled(context_.preferencesLoaded && !context_.restartingGames);
    switch_->setAccessibleDescription(item_.ruleActive ? QStringLiteral("Правило маршрута настроено") : QString());
  } else {
    pick_->setIcon({});
    pick_->setText(QStringLiteral("Указать .exe"));
    pick_->setToolTip(QStringLiteral("Указать .exe для ") + qtitle);
    pick_->setAccessibleName(QStringLiteral("Указать .exe"));
  }
  pick_->setEnabled(context_.canEditExecutables());
  ShowIcon();
  QWidget::update();
}

void GameCard::WatchIcon() {
  icon_read_ = icons_ != nullptr ? icons_->forPaths(item_.paths) : nullptr;
  // A read that has already finished needs no callback, as ApplyItem calls ShowIcon right after
  // this.
  if (!icon_read_ || icon_read_->finished()) return;
  // Held weakly because the callback is handed to the read itself: a shared pointer in it could
  // keep the read alive through its own callback.
  std::weak_ptr<PendingIcon> read = icon_read_;
  icon_read_->Then([this, alive = alive_, read](const std::optional<channel::Bytes>&) {
    // A card made again, or given other paths meanwhile, has its own read.
    if (!*alive || read.lock() != icon_read_) return;
    ShowIcon();
  });
}

void GameCard::ShowIcon() {
  // No read, or one still running, gives a null pixmap, and the artwork then draws the title's
  // letter.
  const QPixmap icon = icon_read_ && icon_read_->finished() ? images_->ImageFor(icon_read_) : QPixmap();
  artwork_->set(Found(item_), item_.running, icon);
}

void GameCard::ManageFiles() {
  if (item_.paths.empty()) {
    // A running game without a usable path: straight to the file picker.
    if (actions_->onPickGameExecutable) actions_->onPickGameExecutable(item_.title);
    return;
  }
  // The dialog may outlive the card (a rebuild while it is open): it holds
  // its own copies of what it calls.
  const std::string title = item_.title;
  dash::ShowExecutableList(
      this, QStringLiteral("Файлы игры: ") + QString::fromStdString(title), item_.paths,
      context_.editingExecutables,
      [pick = actions_->onPickGameExecutable, title] {
        if (pick) pick(title);
      },
      [remove = actions_->onRemoveGameExecutable, title](const std::string& path) {
        if (remove) remove(title, path);
      });
}

void GameCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool found = Found(item_);
  p.setPen(QPen(tinted_ ? Color(kStateGreen, 0.55) : Color(brand::kHairline), 1));
  p.setBrush(found ? Color(brand::kRaised) : Color(brand::kSurface));
  // The half-pixel inset puts the one-pixel border on whole pixels and keeps it from being cut off
  // at the widget's edge. The tint below is inset by a full pixel so that it does not colour the
  // border.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
  if (tinted_) {
    p.setPen(Qt::NoPen);
    p.setBrush(Color(kStateGreen, 0.06));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 14, 14);
  }
}

}  // namespace tarvo::app::library
