// The brand's widgets offscreen: the main button without an action is a
// disabled button that ignores presses, a card without a tap action takes no
// focus, and the theme puts the palette's roles where widgets read them.

#include "desktop/app/brand/brand.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QTest>

#include "desktop/app/testing/widgets.h"

namespace tarvo::app::brand {
namespace {

// Walks one button through both states: first without an action, then after setAction(), which
// must enable it and leave its size alone.
TEST(BrandWidgets, MainButtonWithoutAnActionIsADisabledButton) {
  testing::Widgets();
  BrandGradientButton button("Продолжить по email", Glyph::kLogin);
  button.resize(300, 54);
  button.show();
  int pressed = 0;
  EXPECT_FALSE(button.isEnabled());
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(pressed, 0);
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&button);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::Button);
  EXPECT_TRUE(a->state().disabled);
  EXPECT_EQ(a->text(QAccessible::Name), "Продолжить по email");
  button.setAction([&] { ++pressed; });
  EXPECT_TRUE(button.isEnabled());
  // The interface fetched before setAction() is read again, so its state has to follow the widget
  // rather than the moment of the query.
  EXPECT_FALSE(a->state().disabled);
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(button.height(), 54);
}

TEST(BrandWidgets, CardTakesFocusOnlyWithATapAction) {
  testing::Widgets();
  GlassCard plain;
  EXPECT_EQ(plain.focusPolicy(), Qt::NoFocus);
  int taps = 0;
  // The tap action is the last argument, so the parent and the styling values before it must be
  // spelled out to reach it.
  GlassCard tappable(nullptr, 20, Color(kHairline), [&] { ++taps; });
  tappable.resize(200, 100);
  tappable.show();
  EXPECT_EQ(tappable.focusPolicy(), Qt::StrongFocus);
  QTest::mouseClick(&tappable, Qt::LeftButton);
  EXPECT_EQ(taps, 1);
}

TEST(BrandWidgets, BetaBadgeIsAnnouncedInRussian) {
  testing::Widgets();
  BrandBetaBadge badge;
  EXPECT_EQ(badge.accessibleName(), "Бета-версия");
  BrandLogo logo(142, 42);
  EXPECT_EQ(logo.accessibleName(), "Tarvo");
  // Neither resize() nor show() is called, so the size has to come from the constructor arguments.
  EXPECT_EQ(logo.size(), QSize(142, 42));
}

TEST(BrandTheme, PaletteRolesCarryTheBrandColours) {
  Theme t = AppTheme::darkTheme();
  // rgb() carries an alpha byte on top, 0xFF101012 for an opaque page colour; the mask drops it to
  // leave 0x101012.
  EXPECT_EQ(t.palette.color(QPalette::Window).rgb() & 0xFFFFFF, 0x101012u);
  EXPECT_EQ(t.palette.color(QPalette::Highlight).rgb() & 0xFFFFFF, 0xDD3534u);
  EXPECT_EQ(t.palette.color(QPalette::Base).rgb() & 0xFFFFFF, 0x121214u);
  EXPECT_EQ(t.palette.color(QPalette::Text).rgb() & 0xFFFFFF, 0xF7F7F8u);
  EXPECT_EQ(t.palette.color(QPalette::PlaceholderText).rgb() & 0xFFFFFF, 0x85858Du);
  EXPECT_EQ(t.font.family(), "Open Sans");
  // Lower case matters here: QColor::name() writes its hex digits in lower case and contains() is
  // case-sensitive by default.
  EXPECT_TRUE(t.styleSheet.contains("#dd3534"));
}

}  // namespace
}  // namespace tarvo::app::brand
