/*
 * Builds the signed-in window: a sidebar with navigation and profile beside a column with a header
 * and a stack of three sections. The widgets are made once; setInputs then spreads each new set of
 * inputs over the sidebar, the header, the connection bar, the settings and the library's model.
 * Arrange switches the sidebar between its wide and narrow forms, and SyncNavigation shows the
 * chosen section. The value of a DesktopSection serves both as index into the navigation arrays
 * and as page number in the stack, so the two orders must agree.
 */
#include "desktop/app/view/dashboard/desktop_dashboard.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "desktop/app/brand/brand.h"
#include "desktop/app/view/dashboard/library_section.h"

namespace tarvo::app {

namespace {

// Sidebar widths in pixels. The side margins of 14 leave 52 of the narrow 80, enough for the
// 36-pixel avatar and the footer's left margin of 4.
constexpr int kWide = 240;
constexpr int kNarrow = 80;

// Used to build the buttons' object names and not shown to the user; the visible texts come from
// SectionTitle.
const char* SectionName(DesktopSection s) {
  switch (s) {
    case DesktopSection::games: return "games";
    case DesktopSection::devices: return "devices";
    case DesktopSection::settings: return "settings";
  }
  return "games";
}

QString SectionTitle(DesktopSection s) {
  switch (s) {
    case DesktopSection::games: return QStringLiteral("Игры");
    case DesktopSection::devices: return QStringLiteral("Устройства");
    case DesktopSection::settings: return QStringLiteral("Настройки");
  }
  return {};
}

brand::Glyph SectionIcon(DesktopSection s) {
  switch (s) {
    case DesktopSection::games: return brand::Glyph::kGames;
    case DesktopSection::devices: return brand::Glyph::kDevices;
    case DesktopSection::settings: return brand::Glyph::kSettings;
  }
  return brand::Glyph::kGames;
}

// Qt matches property selectors such as [selected="true"] when a widget is polished, so changing
// the property alone leaves the old look. Unpolishing and polishing again makes the style sheet's
// rules apply afresh.
void RepolishNav(QWidget* w) {
  w->style()->unpolish(w);
  w->style()->polish(w);
  w->update();
}

}  // namespace

// The callbacks are moved into callbacks_ before the body runs, so the body must read the member
// and not the parameter. The model is also made first, because the connection bar and the library
// section are attached to it further down.
WindowsDesktopDashboard::WindowsDesktopDashboard(channel::MethodChannel* windows, DashboardCallbacks callbacks,
                                                 ClipboardWriter clipboard, QWidget* parent)
    : QWidget(parent), callbacks_(std::move(callbacks)), model_(std::make_unique<DashboardViewModel>(windows)) {
  setObjectName(QStringLiteral("desktop-dashboard"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  // Sidebar.
  sidebar_ = new QWidget(this);
  sidebar_->setObjectName(QStringLiteral("desktop-sidebar"));
  // Lets the style sheet paint the background and border of a plain QWidget.
  sidebar_->setAttribute(Qt::WA_StyledBackground);
  // The rules find their targets by object name and by the nav and selected properties, so
  // renaming either in the code below silently loses the styling. SyncNavigation writes selected.
  sidebar_->setStyleSheet(
      QStringLiteral("#desktop-sidebar { background: #101012; border-right: 1px solid #2B2B2F; }"
                     "QPushButton[nav=\"true\"] { background: transparent; border: none; border-radius: 12px; "
                     "padding: 0; text-align: left; }"
                     "QPushButton[nav=\"true\"]:hover { background: rgba(255,255,255,14); }"
                     "QPushButton[nav=\"true\"][selected=\"true\"] { background: rgba(221,53,52,46); }"
                     "QPushButton[nav=\"true\"]:focus { border: 2px solid #FFADAB; }"
                     "#desktop-nav-badge { background: #1C1C1F; border: 1px solid #3A3A40; border-radius: 7px; "
                     "padding: 1px 6px; color: #B4B4BA; }"
                     "#desktop-avatar { background: #DD3534; color: white; border-radius: 10px; }"));
  auto* side = new QVBoxLayout(sidebar_);
  side->setContentsMargins(14, 22, 14, 16);
  side->setSpacing(12);
  brand_wide_ = new QWidget(sidebar_);
  auto* bw = new QHBoxLayout(brand_wide_);
  bw->setContentsMargins(6, 0, 0, 0);
  bw->setSpacing(8);
  bw->addWidget(new brand::BrandLogo(112, 36, brand_wide_));
  bw->addWidget(new brand::BrandBetaBadge(brand_wide_), 0, Qt::AlignVCenter);
  bw->addStretch();
  brand_narrow_ = new brand::BrandMark(40, 10, sidebar_);
  side->addWidget(brand_wide_);
  side->addWidget(brand_narrow_, 0, Qt::AlignHCenter);
  side->addSpacing(10);

  // Only the navigation scrolls: in a low window the brand above and the footer below stay in view
  // while the entries remain reachable.
  auto* nav_scroll = new QScrollArea(sidebar_);
  nav_scroll->setWidgetResizable(true);
  nav_scroll->setFrameShape(QFrame::NoFrame);
  nav_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* nav_body = new QWidget(nav_scroll);
  auto* nav = new QVBoxLayout(nav_body);
  nav->setContentsMargins(0, 0, 0, 0);
  nav->setSpacing(4);
  for (DesktopSection s : {DesktopSection::games, DesktopSection::devices, DesktopSection::settings}) {
    // The list above sets the order on screen, while this index sets the array slot. Arrange and
    // SyncNavigation walk slots 0 to 2, so all three must be filled here.
    const int i = static_cast<int>(s);
    auto* b = new QPushButton(nav_body);
    b->setObjectName(QStringLiteral("desktop-nav-") + QLatin1String(SectionName(s)));
    b->setProperty("nav", true);
    // The outline shows keyboard focus only: a click does not take it.
    b->setFocusPolicy(Qt::TabFocus);
    b->setCursor(Qt::PointingHandCursor);
    b->setMinimumHeight(44);
    // The button has no text of its own, since its label is a child widget, so a screen reader
    // needs the name set here.
    b->setAccessibleName(SectionTitle(s));
    auto* inner = new QHBoxLayout(b);
    inner->setContentsMargins(14, 0, 10, 0);
    inner->setSpacing(12);
    auto* icon = new QLabel(b);
    icon->setObjectName(QStringLiteral("desktop-nav-icon"));
    // The icon, the text and the badge lie on top of the button; letting the mouse pass through
    // them keeps hover and clicks working over its whole area.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    icon->setPixmap(brand::GlyphPixmap(SectionIcon(s), Qt::white, 20, icon->devicePixelRatioF()));
    icon->setFixedSize(20, 20);
    inner->addWidget(icon, 0, Qt::AlignVCenter);
    nav_icon_[i] = icon;
    nav_text_[i] = new QLabel(SectionTitle(s), b);
    nav_text_[i]->setAttribute(Qt::WA_TransparentForMouseEvents);
    inner->addWidget(nav_text_[i], 1);
    if (s == DesktopSection::devices) {
      badge_ = new QLabel(QStringLiteral("—"), b);
      badge_->setObjectName(QStringLiteral("desktop-nav-badge"));
      badge_->setAttribute(Qt::WA_TransparentForMouseEvents);
      badge_->setFont(brand::Font(8.5, 700));
      inner->addWidget(badge_, 0, Qt::AlignVCenter);
    }
    QObject::connect(b, &QPushButton::clicked, this, [this, s] { Select(s); });
    nav->addWidget(b);
    nav_[i] = b;
  }
  nav->addStretch();
  nav_scroll->setWidget(nav_body);
  side->addWidget(nav_scroll, 1);
  side->addWidget(brand::Divider(sidebar_));

  footer_ = new QWidget(sidebar_);
  footer_grid_ = new QGridLayout(footer_);
  footer_grid_->setContentsMargins(4, 4, 0, 0);
  footer_grid_->setHorizontalSpacing(10);
  footer_grid_->setVerticalSpacing(8);
  avatar_ = new QLabel(footer_);
  avatar_->setObjectName(QStringLiteral("desktop-avatar"));
  avatar_->setFixedSize(36, 36);
  avatar_->setAlignment(Qt::AlignCenter);
  avatar_->setFont(brand::Font(12, 800));
  profile_ = new dash::ElidedLabel(footer_);
  profile_->setObjectName(QStringLiteral("desktop-profile-name"));
  profile_->setFont(brand::Font(10, 700));
  profile_->setMinimumWidth(20);
  logout_ = new QToolButton(footer_);
  logout_->setObjectName(QStringLiteral("desktop-logout"));
  logout_->setIcon(brand::GlyphIcon(brand::Glyph::kLogout, QColor::fromRgb(brand::kMuted), 20, brand::Color(brand::kMuted, 0.4)));
  logout_->setIconSize(QSize(20, 20));
  logout_->setAccessibleName(QStringLiteral("Выйти из аккаунта"));
  logout_->setCursor(Qt::PointingHandCursor);
  // The callback is looked up at the click, so a set replaced by setInputs takes effect without
  // connecting again.
  QObject::connect(logout_, &QToolButton::clicked, this, [this] {
    if (callbacks_.onLogout) callbacks_.onLogout();
  });
  side->addWidget(footer_);
  row->addWidget(sidebar_);

  // Header and sections: one focus traversal group in the column.
  auto* column = new brand::BrandBackground(this);
  auto* cv = new QVBoxLayout(column);
  cv->setContentsMargins(0, 0, 0, 0);
  cv->setSpacing(0);
  auto* header = new QWidget(column);
  header->setObjectName(QStringLiteral("desktop-header"));
  auto* hl = new QHBoxLayout(header);
  hl->setContentsMargins(28, 20, 28, 12);
  title_ = brand::Text(QString(), "headlineSmall", 18, 800, header);
  title_->setObjectName(QStringLiteral("desktop-header-title"));
  title_->setWordWrap(false);
  hl->addWidget(title_, 1);
  small_status_ = new QWidget(header);
  small_status_->setObjectName(QStringLiteral("desktop-header-status"));
  auto* ss = new QHBoxLayout(small_status_);
  ss->setContentsMargins(0, 0, 0, 0);
  ss->setSpacing(8);
  small_dot_ = new dash::Dot(QColor::fromRgba(state_colour::kDimGrey), 8, small_status_);
  small_status_text_ = brand::Text(QString(), "bodyMedium", 10, 600, small_status_);
  small_status_text_->setWordWrap(false);
  ss->addWidget(small_dot_, 0, Qt::AlignVCenter);
  ss->addWidget(small_status_text_);
  hl->addWidget(small_status_);
  cv->addWidget(header);

  stack_ = new QStackedWidget(column);
  bar_ = new ConnectionBar(column);
  // The bar goes to the model as its header and not into a layout here. This is done before the
  // library section is built from the model.
  model_->setHeader(bar_);
  games_ = makeLibrarySection(*model_, stack_);
  // The devices screen, embedded, within the margins the other sections keep.
  auto* devices_page = new QWidget(stack_);
  devices_page->setObjectName(QStringLiteral("desktop-devices"));
  auto* dl = new QVBoxLayout(devices_page);
  dl->setContentsMargins(28, 0, 14, 0);
  // Without a builder a blank widget takes the place, so the devices page still exists and
  // settings keeps page 2.
  devices_ = callbacks_.devicesBuilder ? callbacks_.devicesBuilder(devices_page) : new QWidget(devices_page);
  dl->addWidget(devices_);
  settings_ = new SettingsSection(this, std::move(clipboard), stack_);
  // The order of these calls gives the page numbers: games 0, devices 1, settings 2.
  // SyncNavigation selects a page by the section's value.
  stack_->addWidget(games_);
  stack_->addWidget(devices_page);
  stack_->addWidget(settings_);
  cv->addWidget(stack_, 1);
  row->addWidget(column, 1);

  // These calls reach the badge, the footer, the bar, the settings and the model, so they have to
  // stay after all of the building above.
  Arrange();
  SyncNavigation();
  setInputs(inputs_, callbacks_);
}

// Members are destroyed before the QWidget base deletes its children. Left to that order, model_
// would be gone while the sections listening to it still existed.
WindowsDesktopDashboard::~WindowsDesktopDashboard() {
  // The sections listen to the model: they go first.
  delete stack_;
  stack_ = nullptr;
}

void WindowsDesktopDashboard::setInputs(const DashboardInputs& in, const DashboardCallbacks& callbacks) {
  // The devices builder was used once, when the view was made.
  auto builder = callbacks_.devicesBuilder;
  // Arrange passes these same members back in, so both assignments may be self-assignments. The
  // builder is copied beforehand because the second one can overwrite it.
  inputs_ = in;
  callbacks_ = callbacks;
  // The sets made by CallbacksFor carry no devices builder, so the earlier one is kept.
  if (!callbacks_.devicesBuilder) callbacks_.devicesBuilder = builder;

  const QString badge = DevicesBadge(in.boundDevices, in.deviceLimit);
  if (badge_->text() != badge) badge_->setText(badge);
  // Slot 1 is the devices entry. Narrow hides the badge, so its count joins the label in the
  // tooltip, as in "Устройства 2/5"; this replaces the plain label that Arrange has set.
  dash::SetTip(nav_[1], narrow_ ? SectionTitle(DesktopSection::devices) + QLatin1Char(' ') + badge : QString());
  const QString letter = AvatarLetter(in.profileName);
  if (avatar_->text() != letter) avatar_->setText(letter);
  const QString name = QString::fromStdString(in.profileName);
  profile_->setFullText(name);
  profile_->setAccessibleName(name);
  dash::SetTip(profile_, name);
  dash::SetTip(footer_, narrow_ ? name : QString());
  dash::SetTip(logout_, QStringLiteral("Выйти из аккаунта"));

  small_dot_->setColour(QColor::fromRgba(in.connected ? state_colour::kGreen : state_colour::kDimGrey));
  const QString small = in.connected ? QStringLiteral("Подключено") : QStringLiteral("Отключено");
  if (small_status_text_->text() != small) small_status_text_->setText(small);

  // The stored callbacks are passed on, not the parameter, since they include the kept builder.
  bar_->setInputs(in, callbacks_);
  settings_->setInputs(in, callbacks_);
  model_->set(in, callbacks_, text_scale_);
}

void WindowsDesktopDashboard::setTextScale(double scale) {
  if (scale == text_scale_) return;
  text_scale_ = scale;
  bar_->setTextScale(scale);
  Arrange();
  // Arrange returns early when the sidebar's form stays the same, so the model needs the new scale
  // from here. At width 1200, going from 1.0 to 1.2 gives 14 * 1.2 = 16.8, not above 20: the
  // sidebar stays wide, yet the library must still learn the scale.
  model_->set(inputs_, callbacks_, text_scale_);
}

void WindowsDesktopDashboard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Arrange();
}

void WindowsDesktopDashboard::Arrange() {
  const bool narrow = NarrowSidebar(width(), text_scale_);
  // Resizing costs nothing until the form flips: from 1000 to 970 at scale 1.0 nothing happens, at
  // 950 the sidebar turns narrow. arranged_ forces the first pass, when narrow_ may already equal
  // the result although nothing has been laid out.
  if (arranged_ && narrow == narrow_) return;
  arranged_ = true;
  narrow_ = narrow;
  sidebar_->setFixedWidth(narrow ? kNarrow : kWide);
  brand_wide_->setVisible(!narrow);
  brand_narrow_->setVisible(narrow);
  for (int i = 0; i < 3; ++i) {
    nav_text_[i]->setVisible(!narrow);
    // The cast relies on each navigation button having the QHBoxLayout given to it in the
    // constructor.
    auto* inner = static_cast<QHBoxLayout*>(nav_[i]->layout());
    inner->setContentsMargins(narrow ? 0 : 14, 0, narrow ? 0 : 10, 0);
    // Narrow: the icon alone, in the middle of the item.
    inner->setAlignment(nav_icon_[i], narrow ? Qt::AlignCenter : Qt::AlignVCenter);
    // Narrow: the item's label moves into its tooltip.
    const QString label = SectionTitle(static_cast<DesktopSection>(i));
    dash::SetTip(nav_[i], narrow ? label : QString());
  }
  badge_->setVisible(!narrow);
  // The cells differ between the forms, so the widgets are taken out before being placed again.
  // Removal neither hides nor deletes them, which is why the narrow form hides the profile name
  // itself.
  footer_grid_->removeWidget(avatar_);
  footer_grid_->removeWidget(profile_);
  footer_grid_->removeWidget(logout_);
  if (narrow) {
    profile_->hide();
    footer_grid_->addWidget(avatar_, 0, 0, Qt::AlignHCenter);
    footer_grid_->addWidget(logout_, 1, 0, Qt::AlignHCenter);
  } else {
    profile_->show();
    footer_grid_->addWidget(avatar_, 0, 0);
    footer_grid_->addWidget(profile_, 0, 1);
    footer_grid_->addWidget(logout_, 0, 2);
  }
  // Wide, the name's column takes the spare width and pushes the logout button to the right edge.
  // Narrow, that column is empty and must claim none, so that the avatar and the button centre in
  // column 0.
  footer_grid_->setColumnStretch(1, narrow ? 0 : 1);
  // The tooltips that depend on the form.
  setInputs(inputs_, callbacks_);
}

void WindowsDesktopDashboard::Select(DesktopSection s) {
  if (s == section_) return;
  section_ = s;
  SyncNavigation();
}

void WindowsDesktopDashboard::SyncNavigation() {
  stack_->setCurrentIndex(static_cast<int>(section_));
  title_->setText(SectionTitle(section_));
  // The games section has the connection bar with its own status, so the header's short one
  // appears only in the other two.
  small_status_->setVisible(section_ != DesktopSection::games);
  for (int i = 0; i < 3; ++i) {
    const bool on = i == static_cast<int>(section_);
    // An unset property also reads as false, so on the first pass the unselected entries would
    // seem up to date and never get their font. The isValid test makes that pass style all three;
    // later only the entries whose state changed are restyled.
    if (nav_[i]->property("selected").toBool() != on || !nav_[i]->property("selected").isValid()) {
      nav_[i]->setProperty("selected", on);
      nav_[i]->setAccessibleDescription(on ? QStringLiteral("selected") : QString());
      nav_text_[i]->setFont(brand::Font(10.5, on ? 800 : 500));
      RepolishNav(nav_[i]);
    }
  }
}

}  // namespace tarvo::app
