/*
 * Turns the colour constants into one Theme value and puts that value on a widget tree.
 * darkTheme() fills the palette group by group, dims the disabled text, takes the base font from
 * Font(), and then fills a style sheet through Hex() and Rgba(). Palette and sheet draw on the
 * same constants, so changing one moves both, while colours written literally in the sheet stay
 * put. Nothing is cached: a Theme belongs to its caller, and later edits to it reach widgets only
 * through another ApplyTheme().
 */
#include "desktop/app/brand/theme.h"

#include <QWidget>

namespace tarvo::app::brand {

namespace {

// Gives the "#rrggbb" form, so 0xDD3534 becomes "#dd3534". The constants have a zero alpha byte,
// which does no harm because fromRgb() ignores it and makes the colour opaque.
QString Hex(QRgb rgb) { return QColor::fromRgb(rgb).name(); }

// CSS rgba() for a colour at an opacity.
QString Rgba(QRgb rgb, double opacity) {
  QColor c = QColor::fromRgb(rgb);
  // Alpha is written on the 0 to 255 scale, like the channels: kAccent at 0.20 gives
  // "rgba(221,53,52,51)", since 0.20 * 255 is 51.
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(qRound(opacity * 255));
}

}  // namespace

QFont Font(double points, int weight, double letter_spacing) {
  QFont f(QString::fromLatin1(kFontFamily));
  f.setPointSizeF(points);
  f.setWeight(static_cast<QFont::Weight>(weight));
  // Zero leaves the spacing unset, so the font can still inherit one; another value is added
  // between letters in pixels, not as a percentage.
  if (letter_spacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, letter_spacing);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

// The sheet's first arg() call takes nine strings and fills %1 to %9; the second takes six and
// fills the lowest numbers left, %10 to %15. Arguments therefore have to stay in marker order, and
// a new marker needs its string at the matching place. A focused QLineEdit trades padding for
// border, 12 + 1 against 11 + 2 pixels, so its text does not shift. Qt matches property selectors
// when it polishes a widget, so changing "role" or "error" later needs a re-polish.
Theme AppTheme::darkTheme() {
  Theme t;
  QPalette& p = t.palette;
  // Inactive gets the same colours as Active, so a window that loses focus does not change its
  // look.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::Window, Color(kPage));
    p.setColor(group, QPalette::WindowText, Color(kOnSurface));
    p.setColor(group, QPalette::Base, Color(kFieldFill));
    p.setColor(group, QPalette::AlternateBase, Color(kSurface));
    p.setColor(group, QPalette::Text, Color(kOnSurface));
    p.setColor(group, QPalette::Button, Color(kSurface));
    p.setColor(group, QPalette::ButtonText, Color(kOnSurface));
    p.setColor(group, QPalette::BrightText, Qt::white);
    p.setColor(group, QPalette::Highlight, Color(kAccent));
    p.setColor(group, QPalette::HighlightedText, Qt::black);
    p.setColor(group, QPalette::Link, Color(kTextButton));
    p.setColor(group, QPalette::ToolTipBase, Color(kRaised));
    p.setColor(group, QPalette::ToolTipText, Qt::white);
    p.setColor(group, QPalette::PlaceholderText, Color(kHint));
    p.setColor(group, QPalette::Mid, Color(kHairline));
    p.setColor(group, QPalette::Dark, Color(kControlBorder));
  }
  // These have to follow the loop, which has just given the Disabled group the normal text colour
  // and would overwrite them if it ran later.
  p.setColor(QPalette::Disabled, QPalette::Text, Color(kHint));
  p.setColor(QPalette::Disabled, QPalette::WindowText, Color(kHint));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, Color(kHint));
  t.font = Font(10);

  // Roles are set on widgets as the "role" property; the sheet draws by role.
  t.styleSheet = QStringLiteral(R"(
QWidget { color: %1; font-family: "%15"; }
QLabel[role="headlineLarge"] { color: white; font-weight: 900; }
QLabel[role="headlineSmall"] { color: white; font-weight: 800; }
QLabel[role="titleLarge"] { color: white; font-weight: 800; }
QLabel[role="titleMedium"] { color: white; font-weight: 700; }
QLabel[role="bodyLarge"] { color: %1; }
QLabel[role="bodyMedium"], QLabel[role="muted"] { color: %2; }
QLabel[role="hint"] { color: %3; }
QLabel[role="success"] { color: %4; }
QLabel[role="error"] { color: %5; }
QLineEdit { background: %6; border: 1px solid %7; border-radius: 12px; padding: 12px 14px;
            color: %1; selection-background-color: %8; selection-color: black; }
QLineEdit:focus { border: 2px solid %8; padding: 11px 13px; }
QLineEdit[error="true"] { border: 1px solid %5; }
QLineEdit[error="true"]:focus { border: 2px solid %5; padding: 11px 13px; }
QLineEdit:disabled { color: %3; }
QLabel[role="fieldLabel"] { color: %2; }
QLabel[role="fieldError"] { color: %5; }
QPushButton { border-radius: 12px; padding: 10px 16px; font-weight: 700; }
QPushButton[role="outlined"] { color: white; background: transparent; border: 1px solid %7; min-height: 26px; }
QPushButton[role="outlined"]:hover { background: rgba(255,255,255,18); }
QPushButton[role="outlined"]:disabled { color: %3; border-color: %9; }
QPushButton[role="text"] { color: %10; background: transparent; border: none; padding: 8px 10px; }
QPushButton[role="text"]:hover { background: rgba(248,113,113,20); }
QPushButton[role="text"]:disabled { color: %3; }
QPushButton[role="segment"] { color: %3; background: transparent; border: 1px solid %9; padding: 9px 12px; }
QPushButton[role="segment"]:checked { color: white; background: %11; border: 1px solid %12; }
QPushButton[role="segment"]:disabled { color: %3; }
QPushButton:focus { outline: none; }
QPushButton[role="segment"]:focus { border: 1px solid rgba(255,255,255,150); }
QPushButton[role="outlined"]:focus { border: 1px solid white; }
QPushButton[role="text"]:focus { background: rgba(248,113,113,36); }
QPushButton[role="segment"]:checked:disabled { color: %2; }
QToolButton { background: transparent; border: none; border-radius: 8px; padding: 4px; }
QToolButton:hover { background: rgba(255,255,255,20); }
QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: %9; border-radius: 4px; min-height: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; }
QFrame[role="divider"] { background: %9; max-height: 1px; min-height: 1px; border: none; }
QDialog { background: %13; }
QToolTip { background: %14; color: white; border: 1px solid %9; padding: 4px; }
QCheckBox::indicator { width: 16px; height: 16px; border-radius: 4px; border: 1px solid rgba(255,255,255,97); }
QCheckBox::indicator:checked { background: %8; border: 1px solid %8; }
QProgressBar { background: %7; border: none; border-radius: 2px; }
QProgressBar::chunk { background: %8; }
)")
                     .arg(Hex(kOnSurface), Hex(kMuted), Hex(kHint), Hex(kSuccess), Hex(kError),
                          Hex(kFieldFill), Hex(kControlBorder), Hex(kAccent), Hex(kHairline))
                     .arg(Hex(kTextButton), Rgba(kAccent, 0.20), Rgba(kAccent, 0.70), Hex(kSurface),
                          Hex(kRaised), QString::fromLatin1(kFontFamily));
  return t;
}

// Needs a non-null root. Children take the look from it by Qt's inheritance, and where the sheet
// names a colour or font property, it wins over the palette and font set here.
void ApplyTheme(QWidget* root, const Theme& theme) {
  root->setPalette(theme.palette);
  root->setFont(theme.font);
  root->setStyleSheet(theme.styleSheet);
}

}  // namespace tarvo::app::brand
