/*
 * Shows the device seats of a subscription and lets the user unbind a device from its seat. The
 * subscription decides which layout is built, and the seat list fills it. A change published by
 * either provider goes through Rebuild to BuildContent, which replaces the whole content widget.
 * Refreshing, whether by button, on first show or on return to the foreground, just invalidates
 * providers and lets their listeners redraw. Unbinding passes through a confirmation dialog, and
 * resetting_ locks the refresh and unlink buttons from its opening until it is cancelled or the
 * manager answers.
 */
#include "desktop/app/view/family_screen.h"

#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <map>

namespace tarvo::app {

using brand::Glyph;

// Tells machine-made labels from names a person would recognise. The test runs on the lower-cased
// label, so "Device_42" counts as technical because it contains "device_". "Pixel 8" does not: it
// has none of the listed parts, and it is too short and has a space, so the pattern fails. An
// unbroken run of 20 or more Latin letters, digits, underscores or hyphens is technical whatever
// it says.
bool _isTechnicalLabel(const QString& label) {
  static const QRegularExpression run(QStringLiteral("^[a-z0-9_-]{20,}$"));
  const QString l = label.toLower();
  for (const char* part : {"indefinite", "lwmr", "device_", "android:"})
    if (l.contains(QLatin1String(part))) return true;
  return run.match(l).hasMatch();
}

// Membership is tested first, so a family member sees "Ваше место" whatever the limit is. Limits
// of 5, 3 and 1 have plan names; another value, such as 2, gets the general title.
QString DevicesTitle(const SubscriptionInfo& info) {
  if (info.isFamilyMember()) return QStringLiteral("Ваше место");
  switch (info.slotsLimit) {
    case 5: return QStringLiteral("Квинтет");
    case 3: return QStringLiteral("Трио");
    case 1: return QStringLiteral("Соло");
    default: return QStringLiteral("Ваш тариф");
  }
}

namespace {

QLabel* GlyphLabel(Glyph g, QColor c, int size, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setPixmap(brand::GlyphPixmap(g, c, size, 2.0));
  l->setFixedSize(size, size);
  return l;
}

// The match is exact and case-sensitive. Other values, including the empty platform passed for a
// seat without a record, get the general device icon.
Glyph PlatformGlyph(const std::string& platform) {
  if (platform == "android") return Glyph::kPhone;
  if (platform == "windows") return Glyph::kDesktop;
  return Glyph::kDevice;
}

}  // namespace

// Embedded, the screen leaves its background unpainted, has no title bar or side margins, and puts
// the refresh button at the top of the list; onBack is then unused. Standalone, it gets a bar with
// back and refresh buttons.
FamilyScreen::FamilyScreen(AccountProviders& providers, bool embedded, QWidget* parent, std::function<void()> onBack)
    : brand::BrandBackground(parent), providers_(providers), embedded_(embedded) {
  setObjectName(QStringLiteral("family-screen"));
  if (embedded_) setBackgroundPainted(false);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  if (!embedded_) {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("family-title-bar"));
    bar->setStyleSheet(QStringLiteral("#family-title-bar { background: %1; border-bottom: 1px solid %2; }")
                           .arg(brand::Color(brand::kPage).name(), brand::Color(brand::kHairline).name()));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 8, 8, 8);
    auto* back = new QToolButton(bar);
    back->setIcon(brand::GlyphIcon(Glyph::kBack, Qt::white, 20));
    back->setToolTip(QStringLiteral("Назад"));
    back->setAccessibleName(QStringLiteral("Назад"));
    QObject::connect(back, &QToolButton::clicked, this, [onBack] {
      if (onBack) onBack();
    });
    auto* title = new QLabel(QStringLiteral("Устройства"), bar);
    title->setFont(brand::Font(13.5, 700));
    title->setStyleSheet(QStringLiteral("color: white;"));
    auto* refresh = new QToolButton(bar);
    refresh->setObjectName(QStringLiteral("family-refresh"));
    refresh->setIcon(brand::GlyphIcon(Glyph::kRefresh, Qt::white, 20));
    refresh->setToolTip(QStringLiteral("Обновить"));
    refresh->setAccessibleName(QStringLiteral("Обновить"));
    QObject::connect(refresh, &QToolButton::clicked, this, [this] { _invalidateData(); });
    // Both variants register their refresh button here, so SyncControls can lock it without
    // knowing which one was built.
    refresh_controls_.push_back(refresh);
    row->addWidget(back);
    row->addWidget(title, 1);
    row->addWidget(refresh);
    outer->addWidget(bar);
  }
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->viewport()->setAutoFillBackground(false);
  auto* page = new QWidget;
  page->setAttribute(Qt::WA_TranslucentBackground);
  scroll->setWidget(page);
  list_ = new QVBoxLayout(page);
  list_->setContentsMargins(embedded_ ? 0 : 20, 12, embedded_ ? 0 : 20, 20);
  list_->setSpacing(12);
  if (embedded_) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* refresh = brand::RoleButton(QStringLiteral("Обновить устройства"), "text", page);
    refresh->setObjectName(QStringLiteral("family-refresh"));
    refresh->setIcon(brand::GlyphIcon(Glyph::kRefresh, brand::Color(brand::kTextButton)));
    QObject::connect(refresh, &QPushButton::clicked, this, [this] { _invalidateData(); });
    refresh_controls_.push_back(refresh);
    row->addWidget(refresh);
    list_->addLayout(row);
  }
  // This stretch must stay the last item of the list: it keeps the content at the top, and
  // BuildContent inserts just before it.
  list_->addStretch();
  outer->addWidget(scroll);

  // The destructor does not remove these listeners, so they may be called after the screen is
  // gone. The weak reference is checked first, and an expired one means that this must not be
  // touched.
  std::weak_ptr<bool> alive = alive_;
  auto rebuild = [this, alive](const auto&) {
    if (alive.expired()) return;
    Rebuild();
  };
  providers_.subscriptionProvider.listen(rebuild);
  providers_.vpnSlotsProvider.listen(rebuild);
  // Back in the foreground: the seats may have changed elsewhere.
  app_state_ = QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                                [this](Qt::ApplicationState s) {
                                  // A hidden screen does not reload when the application becomes
                                  // active.
                                  if (s == Qt::ApplicationActive && isVisible()) _invalidateData();
                                });
  // Comes last because building the content needs list_ and the refresh buttons in place. It is
  // also where this screen first reads the providers.
  Rebuild();
}

// Qt would drop the connection by itself, but only in the QObject destructor, after the members of
// this class are gone. Dropping it here keeps the handler from running on a partly destroyed
// screen.
FamilyScreen::~FamilyScreen() { QObject::disconnect(app_state_); }

void FamilyScreen::showEvent(QShowEvent* event) {
  brand::BrandBackground::showEvent(event);
  // Show events repeat whenever the widget is shown again; the flag limits this reload to the
  // first one.
  if (first_frame_) return;
  first_frame_ = true;
  // After the first frame is drawn.
  std::weak_ptr<bool> alive = alive_;
  QTimer::singleShot(0, this, [this, alive] {
    if (!alive.expired()) _invalidateData();
  });
}

// Nothing is redrawn directly from here. The listeners set up in the constructor call Rebuild when
// the subscription or the seats publish a change.
void FamilyScreen::_invalidateData() {
  providers_.subscriptionProvider.invalidate();
  providers_.familyProvider.invalidate();
  providers_.familyFriendsProvider.invalidate();
  providers_.vpnSlotsProvider.invalidate();
}

void FamilyScreen::Rebuild() {
  // Reading a provider the first time publishes its loading state at once,
  // which calls back in here: build once more after, never inside.
  if (rebuilding_) {
    rebuild_again_ = true;
    return;
  }
  rebuilding_ = true;
  do {
    // Cleared before the pass, not after, so a request made during the pass is kept. If the first
    // read of the subscription publishes its loading state, the nested call sets the flag and
    // returns, and the loop builds a second time. Several requests during one pass cost one more
    // pass, and the loop ends after a pass without any.
    rebuild_again_ = false;
    BuildContent();
  } while (rebuild_again_);
  rebuilding_ = false;
}

// Picks the content in a fixed order: the state of the subscription, then whether it has visible
// seats, then the state of the seat list, then the layout. The seats are read only once a
// subscription with seats is there, and the values are dereferenced only after loading and error
// are ruled out. Call it through Rebuild, which guards against re-entry.
void FamilyScreen::BuildContent() {
  if (content_ != nullptr) {
    list_->removeWidget(content_);
    // The rebuild may have been started by a click on a button inside this very widget, such as
    // the retry button, so deletion waits for the event loop. Hiding it keeps the old content out
    // of sight until then.
    content_->deleteLater();
    content_->hide();
  }
  // These pointers belong to the content being deleted. They must go before SyncControls walks the
  // list again.
  unlink_buttons_.clear();
  QWidget* page = list_->parentWidget();
  const auto& sub = providers_.subscriptionProvider.read();
  using SubKind = AsyncValue<SubscriptionInfo>::Kind;
  if (sub.kind == SubKind::loading) {
    content_ = new brand::LoadingCard(page);
  } else if (sub.kind == SubKind::error) {
    content_ = ErrorCard(QStringLiteral("Не удалось загрузить подписку."),
                         [this] { providers_.subscriptionProvider.invalidate(); });
  } else if (sub.value->visibleDeviceLimit() == 0) {
    auto* card = new brand::GlassCard(page);
    card->content()->addWidget(
        brand::Text(QStringLiteral("У аккаунта нет доступных мест для устройств."), "bodyLarge", 11, 400, card));
    content_ = card;
  } else {
    const auto& seats = providers_.vpnSlotsProvider.read();
    using SeatKind = AsyncValue<std::vector<DeviceSlotInfo>>::Kind;
    if (seats.kind == SeatKind::loading) {
      content_ = new brand::LoadingCard(page);
    } else if (seats.kind == SeatKind::error) {
      // Retrying here invalidates all the providers, while the retry for a failed subscription
      // above invalidates that one alone.
      content_ = ErrorCard(QStringLiteral("Не удалось загрузить устройства."), [this] { _invalidateData(); });
    } else if (sub.value->hasSoloDevicePair()) {
      content_ = SoloDevicePair(*seats.value);
    } else {
      content_ = ManagedDevices(*sub.value, *seats.value);
    }
  }
  // The card builders return widgets without a parent, so the page takes ownership here. For cards
  // created on the page this changes nothing.
  content_->setParent(page);
  // The index just before the stretch. Embedded, the list holds the refresh row and the stretch,
  // so count is 2 and the content goes to index 1; standalone, count is 1 and it goes to index 0.
  list_->insertWidget(list_->count() - 1, content_);
  // New buttons start enabled, so without this a rebuild during a running reset would unlock
  // unbinding.
  SyncControls();
}

// Turns resetting_ into the enabled state of the buttons. Call it after changing the flag and
// after creating buttons.
void FamilyScreen::SyncControls() {
  for (QWidget* w : refresh_controls_) w->setEnabled(!resetting_);
  for (QPushButton* b : unlink_buttons_) b->setEnabled(!resetting_);
}

// The retry function is called without a check, so it must not be empty. The card comes back
// without a parent, and the caller has to place it.
QWidget* FamilyScreen::ErrorCard(const QString& text, std::function<void()> retry) {
  auto* card = new brand::GlassCard(nullptr, 20, brand::Color(brand::kError, 0.48));
  card->setObjectName(QStringLiteral("family-error"));
  card->content()->addWidget(brand::Text(text, "bodyLarge", 11, 600, card));
  auto* again = brand::RoleButton(QStringLiteral("Повторить"), "outlined", card);
  again->setObjectName(QStringLiteral("family-retry"));
  QObject::connect(again, &QPushButton::clicked, this, [retry] { retry(); });
  card->content()->addWidget(again, 0, Qt::AlignLeft);
  return card;
}

// The rows follow the seat numbers of the subscription, not the records received. With numbers 1,
// 2 and 3 and records for 1 and 3, row 2 is still built, from a null seat, and reads as free. A
// record whose number is not in the list gets no row, and of two records with the same number the
// later one wins.
QWidget* FamilyScreen::ManagedDevices(const SubscriptionInfo& info, const std::vector<DeviceSlotInfo>& seats) {
  std::map<int64_t, DeviceSlotInfo> by_number;
  for (const auto& s : seats) by_number[s.slotNumber] = s;
  auto* card = new brand::GlassCard(nullptr, 20);
  card->setObjectName(QStringLiteral("family-devices"));
  card->content()->setSpacing(10);
  card->content()->addWidget(brand::Text(DevicesTitle(info), "titleLarge", 15, 800, card));
  const auto numbers = info.numberedDeviceSeats();
  auto* line = brand::Text(QStringLiteral("Привязано устройств: ") + QString::number(info.countBoundDevices(seats)) +
                               QStringLiteral(" из ") + QString::number(numbers.size()),
                           "muted", 10, 400, card);
  line->setObjectName(QStringLiteral("family-bound-count"));
  card->content()->addWidget(line);
  for (int64_t n : numbers) {
    card->content()->addWidget(brand::Divider(card));
    auto it = by_number.find(n);
    // The pointer leads into a map local to this method, so the row must copy what it needs beyond
    // this call.
    card->content()->addWidget(ManagedDeviceRow(n, it == by_number.end() ? nullptr : &it->second));
  }
  return card;
}

// A null seat is allowed and means that there is no record: the row shows the seat number, the
// general icon and the free status, with no unlink button.
QWidget* FamilyScreen::ManagedDeviceRow(int64_t number, const DeviceSlotInfo* seat) {
  const bool bound = seat != nullptr && seat->deviceBound;
  const bool shared = seat != nullptr && seat->shared;
  const QString label = seat ? QString::fromStdString(seat->deviceLabel).trimmed() : QString();
  // The label is used only for a bound seat and only if it reads like a name. Bound seat 2
  // labelled "Pixel 8" shows "Pixel 8"; labelled "device_42" or left blank, it shows "Место 2".
  const QString name = bound && !label.isEmpty() && !_isTechnicalLabel(label)
                           ? label
                           : QStringLiteral("Место ") + QString::number(number);
  // A shared seat without a device is reserved for its member, so it is not shown as free.
  QString status = bound && shared ? QStringLiteral("Привязано · Семейное место")
                   : bound         ? QStringLiteral("Привязано")
                   : shared        ? QStringLiteral("Зарезервировано")
                                   : QStringLiteral("Свободно");
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("device-slot-") + QString::number(number));
  auto* grid = new QVBoxLayout(row);
  grid->setContentsMargins(0, 4, 0, 4);
  auto* top = new QHBoxLayout;
  top->setSpacing(12);
  top->addWidget(GlyphLabel(PlatformGlyph(seat ? seat->platform : std::string()), brand::Color(brand::kMuted), 24, row),
                 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* name_label = brand::Text(name, "titleMedium", 11, 700, row);
  name_label->setObjectName(QStringLiteral("device-name"));
  name_label->setToolTip(name);
  // Caps the name at two lines of text plus 2 pixels, 38 pixels for a line spacing of 18. The
  // tooltip holds the full name in case it is cut off.
  name_label->setMaximumHeight(QFontMetrics(name_label->font()).lineSpacing() * 2 + 2);
  auto* status_label = brand::Text(status, bound ? "success" : "muted", 9.5, 600, row);
  status_label->setObjectName(QStringLiteral("device-status"));
  texts->addWidget(name_label);
  texts->addWidget(status_label);
  top->addLayout(texts, 1);
  grid->addLayout(top);
  if (bound) {
    auto* unlink = UnlinkButton(QStringLiteral("Отвязать"), QStringLiteral("device-unlink-") + QString::number(number),
                                *seat, row);
    // Side by side on a wide row, below the texts on a narrow one.
    if (width() == 0 || width() >= 400) {
      top->addWidget(unlink, 0, Qt::AlignVCenter);
    } else {
      grid->addWidget(unlink, 0, Qt::AlignLeft);
    }
  }
  return row;
}

// Produces exactly two cards, the phone first, whether or not there are records for them. Seats
// are matched by platform instead of number; a later record for the same platform replaces an
// earlier one, and other platforms are not shown.
QWidget* FamilyScreen::SoloDevicePair(const std::vector<DeviceSlotInfo>& seats) {
  std::map<std::string, DeviceSlotInfo> by_platform;
  for (const auto& s : seats) by_platform[s.platform] = s;
  auto* box = new QWidget;
  auto* l = new QVBoxLayout(box);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(10);
  l->addWidget(brand::Text(QStringLiteral("СОЛО"), "titleLarge", 15, 800, box));
  l->addWidget(brand::Text(QStringLiteral("Один телефон и один Windows-ПК"), "muted", 10, 400, box));
  for (const char* p : {"android", "windows"}) {
    auto it = by_platform.find(p);
    l->addWidget(PlatformDeviceCard(QString::fromLatin1(p), it == by_platform.end() ? nullptr : &it->second));
  }
  return box;
}

// Anything other than "windows" is drawn as a phone, which fits the two values SoloDevicePair
// passes. A null seat shows as free, with a hint on how to connect a device.
QWidget* FamilyScreen::PlatformDeviceCard(const QString& platform, const DeviceSlotInfo* seat) {
  const bool windows = platform == QLatin1String("windows");
  auto* card = new brand::GlassCard(nullptr, 18);
  card->setObjectName(QStringLiteral("solo-device-") + platform);
  auto* top = new QHBoxLayout;
  top->setSpacing(12);
  top->addWidget(GlyphLabel(windows ? Glyph::kDesktop : Glyph::kPhone, brand::Color(brand::kMuted), 24, card), 0,
                 Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(brand::Text(windows ? QStringLiteral("ПК (Windows)") : QStringLiteral("Телефон (Android)"),
                               "titleMedium", 11, 700, card));
  const bool bound = seat != nullptr && seat->deviceBound;
  auto* status = brand::Text(bound ? QStringLiteral("Привязано") : QStringLiteral("Свободно"),
                             bound ? "success" : "muted", 9.5, 600, card);
  status->setObjectName(QStringLiteral("device-status"));
  texts->addWidget(status);
  const QString label = seat ? QString::fromStdString(seat->deviceLabel).trimmed() : QString();
  if (bound && !label.isEmpty()) texts->addWidget(brand::Text(label, "bodyMedium", 9.5, 400, card));
  if (!bound)
    texts->addWidget(brand::Text(QStringLiteral("Войдите в Tarvo на устройстве и нажмите «Подключить»."), "hint", 9.5,
                                 400, card));
  top->addLayout(texts, 1);
  // A bound state implies a non-null seat, which is what makes the dereference below valid.
  if (bound)
    top->addWidget(UnlinkButton(windows ? QStringLiteral("Отвязать ПК") : QStringLiteral("Отвязать телефон"),
                                QStringLiteral("solo-unlink-") + platform, *seat, card),
                   0, Qt::AlignVCenter);
  card->content()->addLayout(top);
  return card;
}

QPushButton* FamilyScreen::UnlinkButton(const QString& text, const QString& id, const DeviceSlotInfo& seat,
                                        QWidget* parent) {
  auto* b = brand::RoleButton(text, "outlined", parent);
  b->setObjectName(id);
  b->setIcon(brand::GlyphIcon(Glyph::kUnlink, Qt::white));
  b->setMinimumSize(48, 48);
  // The seat is captured by value, because the reference points into a map that is gone once the
  // content is built.
  QObject::connect(b, &QPushButton::clicked, this, [this, seat] { _confirmResetDevice(seat); });
  unlink_buttons_.push_back(b);
  return b;
}

void FamilyScreen::_confirmResetDevice(const DeviceSlotInfo& seat) {
  if (resetting_ || !seat.deviceBound) return;
  const QString word = seat.platform == "android"   ? QStringLiteral("телефон")
                       : seat.platform == "windows" ? QStringLiteral("ПК")
                                                    : QStringLiteral("устройство");
  // The lock is taken when the dialog opens, not when the user confirms, so a second unbinding or
  // a refresh by button cannot start while the question is open. Each way out of the flow below
  // has to release it, or the buttons stay disabled.
  resetting_ = true;
  SyncControls();

  auto* dialog = new QDialog(this);
  dialog_ = dialog;
  dialog->setObjectName(QStringLiteral("unlink-dialog"));
  dialog->setWindowTitle(QStringLiteral("Отвязать ") + word + QStringLiteral("?"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setStyleSheet(QStringLiteral("QDialog { background: %1; border: 1px solid %2; border-radius: 16px; }")
                            .arg(brand::Color(brand::kSurface).name(), brand::Color(brand::kHairline).name()));
  auto* l = new QVBoxLayout(dialog);
  l->setContentsMargins(24, 22, 24, 18);
  l->setSpacing(12);
  l->addWidget(brand::Text(QStringLiteral("Отвязать ") + word + QStringLiteral("?"), "titleLarge", 14, 800, dialog));
  auto* text = brand::Text(seat.shared ? QStringLiteral("Профиль этого устройства будет отозван. Место останется за участником.")
                                       : QStringLiteral("Профиль этого устройства будет отозван. Остальные привязки не изменятся."),
                           "bodyMedium", 10.5, 400, dialog);
  text->setMinimumWidth(360);
  l->addWidget(text);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* cancel = brand::RoleButton(QStringLiteral("Отмена"), "text", dialog);
  cancel->setObjectName(QStringLiteral("unlink-cancel"));
  auto* yes = brand::RoleButton(QStringLiteral("Отвязать"), "text", dialog);
  yes->setObjectName(QStringLiteral("unlink-confirm"));
  buttons->addWidget(cancel);
  buttons->addWidget(yes);
  l->addLayout(buttons);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(yes, &QPushButton::clicked, dialog, &QDialog::accept);

  std::weak_ptr<bool> alive = alive_;
  // The seat is copied once more, since the reference belongs to the clicked button's handler, and
  // a rebuild may delete that button while the dialog is open.
  QObject::connect(dialog, &QDialog::finished, this, [this, alive, seat](int result) {
    if (alive.expired()) return;
    // Besides the cancel button, this covers closing the dialog with Escape or from its title bar.
    if (result != QDialog::Accepted) {
      resetting_ = false;
      SyncControls();
      return;
    }
    // The lock stays on while the request runs. The answer may arrive after the screen is gone, so
    // the weak reference is checked again inside.
    providers_.familyManager.resetDevice(seat.slotNumber, [this, alive, seat](Error e) {
      if (alive.expired()) return;
      if (!e) {
        ShowMessage(seat.shared ? QStringLiteral("Устройство отвязано. Место осталось за участником.")
                                : QStringLiteral("Устройство отвязано, место свободно."),
                    true);
      } else if (auto* api = e.As<TarvoApiException>()) {
        // An API error brings its own message, which is shown as it is; other errors get a general
        // text.
        ShowMessage(QString::fromStdString(api->message));
      } else {
        ShowMessage(QStringLiteral("Не удалось отвязать устройство."));
      }
      // Reached after success and failure alike, so a failed attempt can be repeated.
      resetting_ = false;
      SyncControls();
    });
  });
  // This call returns at once and does not wait for the user; the work goes on in the finished
  // handler, which is why that is connected beforehand.
  dialog->open();
}

void FamilyScreen::ShowMessage(const QString& text, bool success) {
  brand::ShowSnackBar(this, text, brand::Color(success ? brand::kSuccess : brand::kError));
}

}  // namespace tarvo::app
