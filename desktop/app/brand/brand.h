#pragma once
// The brand components that carry the dark look into the screens: the page
// background with its glow, the logo and mark, the beta badge, the glass card,
// the main action button, the eyebrow label, the error box, the loading card,
// simple drawn icons and the snack bar.

#include <QAbstractButton>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "desktop/app/brand/theme.h"

class QPushButton;
class QVariantAnimation;
class QVBoxLayout;

namespace tarvo::app::brand {

inline constexpr const char* kLogoPath = ":/assets/branding/tarvo-logo.png";
inline constexpr const char* kIconPath = ":/assets/branding/tarvo-icon.png";

// Icons drawn with the painter: the product ships no icon font. One set for
// every screen; the dashboard's own glyphs keep their heavier stroke.
enum class Glyph {
  // Sign-in and devices.
  kLogin, kVerified, kMail, kRefresh, kUnlink, kPhone, kDesktop, kDevice, kOpenInNew, kBack, kEye,
  kEyeOff, kError, kLock,
  // The dashboard's frame, connection bar and settings.
  kGames, kDevices, kSettings, kLogout, kPower, kStop, kPing, kFile, kAdd, kCopy, kNetwork, kInfo, kRemove,
  // The games section.
  kSearch, kClear, kFolder, kLightning, kGamepad, kRadar, kDrive
};
// A disabled icon is drawn in `disabled`; without one, in the colour at 45 %
// opacity.
QIcon GlyphIcon(Glyph glyph, QColor color, int size = 18, QColor disabled = QColor());
QPixmap GlyphPixmap(Glyph glyph, QColor color, int size, qreal dpr = 1.0);

// The page background: the page colour with a red radial glow above the top
// edge. Children are laid out over it.
class BrandBackground : public QWidget {
 public:
  explicit BrandBackground(QWidget* parent = nullptr);
  // Off: the area stays transparent, for a section inside another page.
  void setBackgroundPainted(bool painted);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool painted_ = true;
};

class BrandLogo : public QWidget {
 public:
  BrandLogo(int width, int height, QWidget* parent = nullptr);
  QSize sizeHint() const override { return size_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QSize size_;
  QPixmap image_;
};

class BrandMark : public QWidget {
 public:
  BrandMark(int size, double radius, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int size_;
  double radius_;
  QPixmap image_;
};

class BrandBetaBadge : public QWidget {
 public:
  explicit BrandBetaBadge(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A surface card with a 1-pixel border and rounded corners. Its content goes
// into content(). With a tap action the card takes focus and reacts to taps;
// without one it does neither.
class GlassCard : public QFrame {
 public:
  GlassCard(QWidget* parent = nullptr, int padding = 20, QColor border = Color(kHairline),
            std::function<void()> onTap = {});
  QVBoxLayout* content() const { return content_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QColor border_;
  std::function<void()> on_tap_;
  bool pressed_ = false;
  QVBoxLayout* content_;
};

// A small accent progress ring that turns while shown.
class Spinner : public QWidget {
 public:
  explicit Spinner(int diameter, QColor color = Color(kAccent), QWidget* parent = nullptr);
  QSize sizeHint() const override { return {diameter_, diameter_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int diameter_;
  QColor color_;
  QVariantAnimation* turn_;
};

// The main action button, 54 high. Without a press action it is disabled and
// drawn at 45 % on the dark raised fill; while loading it shows a spinner in
// place of its icon and text.
class BrandGradientButton : public QAbstractButton {
 public:
  BrandGradientButton(const QString& text, Glyph glyph, QWidget* parent = nullptr);
  // An empty action disables the button.
  void setAction(std::function<void()> action);
  void setLoading(bool loading);
  bool loading() const { return loading_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  Glyph glyph_;
  std::function<void()> action_;
  bool loading_ = false;
  double opacity_ = 1.0;
  QVariantAnimation* fade_;
  QVariantAnimation* turn_;
};

class EyebrowLabel : public QWidget {
 public:
  EyebrowLabel(const QString& text, Glyph glyph, QWidget* parent = nullptr);
};

// The error box. Each new message is announced as an alert, so assistive
// technology reads it out.
class AuthFeedback : public QFrame {
 public:
  explicit AuthFeedback(QWidget* parent = nullptr);
  void setMessage(const QString& message);
  QString message() const { return text_->text(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* text_;
};

// A glass card holding a progress ring in a 160-pixel-high area.
class LoadingCard : public GlassCard {
 public:
  explicit LoadingCard(QWidget* parent = nullptr);
};

// A label with a text role of the theme, at a point size and weight.
QLabel* Text(const QString& text, const char* role, double points, int weight = 400, QWidget* parent = nullptr);
// A push button drawn by the theme's role ("outlined", "text", "segment").
QPushButton* RoleButton(const QString& text, const char* role, QWidget* parent);
// A horizontal hairline.
QFrame* Divider(QWidget* parent = nullptr);

// The floating snack bar of the window that holds anchor: hides the one shown
// and shows text on the given colour for four seconds.
void ShowSnackBar(QWidget* anchor, const QString& text, QColor background);
// The snack bar shown now in anchor's window, or null.
QLabel* CurrentSnackBar(QWidget* anchor);

}  // namespace tarvo::app::brand
