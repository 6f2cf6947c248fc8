#pragma once
// The UI's one dark look: the palette by role, and the theme that carries it
// into every widget (a QPalette for what paints itself, a style sheet for the
// controls Qt draws).

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QWidget;

namespace tarvo::app::brand {

// Opaque colours by role.
inline constexpr QRgb kAccent = 0xDD3534;
inline constexpr QRgb kSecondary = 0x9E2528;
inline constexpr QRgb kPage = 0x101012;
inline constexpr QRgb kSurface = 0x171719;
inline constexpr QRgb kFieldFill = 0x121214;
inline constexpr QRgb kRaised = 0x1C1C1F;
inline constexpr QRgb kHairline = 0x2B2B2F;
inline constexpr QRgb kControlBorder = 0x3A3A40;
inline constexpr QRgb kOnSurface = 0xF7F7F8;
inline constexpr QRgb kMuted = 0xB4B4BA;
inline constexpr QRgb kHint = 0x85858D;
inline constexpr QRgb kError = 0xEF4444;
inline constexpr QRgb kSuccess = 0x34D399;
inline constexpr QRgb kTextButton = 0xF87171;
inline constexpr QRgb kGlow = 0x350C0C;

inline QColor Color(QRgb rgb, double opacity = 1.0) {
  QColor c = QColor::fromRgb(rgb);
  c.setAlphaF(opacity);
  return c;
}

// The family every screen is drawn in: a packaged one with Cyrillic, so that
// screens look the same on every machine.
inline constexpr const char* kFontFamily = "Open Sans";

// A font of the family at a point size and weight (100..900).
QFont Font(double points, int weight = 400, double letter_spacing = 0);

struct Theme {
  QPalette palette;
  QString styleSheet;
  QFont font;
};

struct AppTheme {
  // Builds a new theme each time.
  static Theme darkTheme();
};

// Puts the theme on a widget tree (the shell's root).
void ApplyTheme(QWidget* root, const Theme& theme);

}  // namespace tarvo::app::brand
