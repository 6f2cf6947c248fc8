/*
 * Paints and assembles the reusable widgets of the dark look, mostly with QPainter instead of
 * style sheets. Icons follow one path: DrawGlyph strokes a shape in unit coordinates, GlyphPixmap
 * gives it a transparent canvas at a pixel ratio, and icons, labels and the main button use the
 * result. Setters and input handlers store state in members and call update(), and paintEvent
 * later reads that state back. The two turning rings share Turning, whose current value is the
 * angle that their paint code reads. The snack bar has no object of its own here: it lives as a
 * named child of the window and is found again by that name.
 */
#include "desktop/app/brand/brand.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadialGradient>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

namespace tarvo::app::brand {

namespace {

// Strokes one glyph into a square of side s.
void DrawGlyph(QPainter& p, Glyph glyph, QColor color, double s) {
  p.setRenderHint(QPainter::Antialiasing);
  // The dashboard's glyphs sit small beside bold text: a heavier stroke.
  const bool heavy = glyph >= Glyph::kGames && glyph <= Glyph::kRemove;
  // Stroke width follows the side: at 22 a heavy glyph gets 2.0 and a light one about 1.83. Heavy
  // strokes never go below 1.5, so at 14 they stay at 1.5 while light ones thin to about 1.17. The
  // heavy test compares enum values, so a glyph's place in the enum between kGames and kRemove
  // decides its stroke.
  QPen pen(color, heavy ? std::max(1.5, s / 11) : s / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const QColor& c = color;
  // Shapes are written as fractions of the side, with y growing downwards, so at(0.5, 0.08) at
  // side 100 is the point (50, 8). Radii passed straight to the painter do not go through these
  // helpers and must be multiplied by s by hand.
  auto at = [s](double x, double y) { return QPointF(x * s, y * s); };
  auto pt = at;
  auto r = [s](double x, double y, double w, double h) { return QRectF(x * s, y * s, w * s, h * s); };
  switch (glyph) {
    case Glyph::kLogin:
      p.drawPolyline(QPolygonF{at(0.55, 0.15), at(0.85, 0.15), at(0.85, 0.85), at(0.55, 0.85)});
      p.drawLine(at(0.15, 0.5), at(0.62, 0.5));
      p.drawPolyline(QPolygonF{at(0.45, 0.32), at(0.63, 0.5), at(0.45, 0.68)});
      break;
    case Glyph::kVerified: {
      QPainterPath shield;
      shield.moveTo(at(0.5, 0.08));
      shield.lineTo(at(0.85, 0.22));
      shield.quadTo(at(0.85, 0.72), at(0.5, 0.92));
      shield.quadTo(at(0.15, 0.72), at(0.15, 0.22));
      shield.closeSubpath();
      p.drawPath(shield);
      p.drawPolyline(QPolygonF{at(0.34, 0.5), at(0.46, 0.62), at(0.67, 0.4)});
      break;
    }
    case Glyph::kMail:
      p.drawRoundedRect(QRectF(at(0.1, 0.22), at(0.9, 0.78)), s * 0.06, s * 0.06);
      p.drawPolyline(QPolygonF{at(0.12, 0.26), at(0.5, 0.54), at(0.88, 0.26)});
      break;
    case Glyph::kRefresh:
      // QPainter counts angles in sixteenths of a degree, anticlockwise from three o'clock.
      // Starting at 60 and sweeping 300 degrees leaves the circle open between 0 and 60, at the
      // upper right, near the arrow head.
      p.drawArc(QRectF(at(0.18, 0.18), at(0.82, 0.82)), 60 * 16, 300 * 16);
      p.drawPolyline(QPolygonF{at(0.62, 0.12), at(0.68, 0.24), at(0.56, 0.3)});
      break;
    case Glyph::kUnlink:
      p.drawRoundedRect(QRectF(at(0.08, 0.36), at(0.42, 0.64)), s * 0.12, s * 0.12);
      p.drawRoundedRect(QRectF(at(0.58, 0.36), at(0.92, 0.64)), s * 0.12, s * 0.12);
      p.drawLine(at(0.2, 0.15), at(0.8, 0.85));
      break;
    case Glyph::kPhone:
      p.drawRoundedRect(QRectF(at(0.3, 0.08), at(0.7, 0.92)), s * 0.08, s * 0.08);
      p.drawLine(at(0.45, 0.8), at(0.55, 0.8));
      break;
    case Glyph::kDesktop:
      p.drawRoundedRect(QRectF(at(0.08, 0.15), at(0.92, 0.68)), s * 0.05, s * 0.05);
      p.drawLine(at(0.5, 0.68), at(0.5, 0.85));
      p.drawLine(at(0.3, 0.86), at(0.7, 0.86));
      break;
    case Glyph::kDevice:
      p.drawRoundedRect(QRectF(at(0.08, 0.2), at(0.62, 0.8)), s * 0.05, s * 0.05);
      p.drawRoundedRect(QRectF(at(0.68, 0.35), at(0.92, 0.8)), s * 0.04, s * 0.04);
      break;
    case Glyph::kOpenInNew:
      p.drawPolyline(QPolygonF{at(0.45, 0.15), at(0.15, 0.15), at(0.15, 0.85), at(0.85, 0.85), at(0.85, 0.55)});
      p.drawLine(at(0.45, 0.55), at(0.85, 0.15));
      p.drawPolyline(QPolygonF{at(0.6, 0.15), at(0.85, 0.15), at(0.85, 0.4)});
      break;
    case Glyph::kBack:
      p.drawLine(at(0.15, 0.5), at(0.85, 0.5));
      p.drawPolyline(QPolygonF{at(0.42, 0.22), at(0.15, 0.5), at(0.42, 0.78)});
      break;
    case Glyph::kEye:
    case Glyph::kEyeOff: {
      QPainterPath eye;
      eye.moveTo(at(0.06, 0.5));
      eye.quadTo(at(0.5, 0.05), at(0.94, 0.5));
      eye.quadTo(at(0.5, 0.95), at(0.06, 0.5));
      p.drawPath(eye);
      p.drawEllipse(QRectF(at(0.38, 0.38), at(0.62, 0.62)));
      if (glyph == Glyph::kEyeOff) p.drawLine(at(0.15, 0.12), at(0.85, 0.88));
      break;
    }
    case Glyph::kError:
      p.drawEllipse(QRectF(at(0.1, 0.1), at(0.9, 0.9)));
      p.drawLine(at(0.5, 0.28), at(0.5, 0.56));
      // A point drawn with a round-capped pen comes out as a dot as wide as the stroke, so it
      // scales with the glyph.
      p.drawPoint(at(0.5, 0.72));
      break;
    case Glyph::kLock:
      p.drawRoundedRect(QRectF(at(0.2, 0.45), at(0.8, 0.88)), s * 0.06, s * 0.06);
      // The shackle's arc covers the upper half of its box and so ends at the box's middle, y =
      // (0.12 + 0.62) / 2 = 0.37. The two short lines take over exactly there and run down to the
      // body at 0.45.
      p.drawArc(QRectF(at(0.32, 0.12), at(0.68, 0.62)), 0, 180 * 16);
      p.drawLine(at(0.32, 0.37), at(0.32, 0.45));
      p.drawLine(at(0.68, 0.37), at(0.68, 0.45));
      break;
    case Glyph::kGames: {
      p.drawRoundedRect(r(0.08, 0.3, 0.84, 0.44), 0.2 * s, 0.2 * s);
      p.drawLine(pt(0.25, 0.52), pt(0.41, 0.52));
      p.drawLine(pt(0.33, 0.44), pt(0.33, 0.6));
      // The brush is set only after the outline is drawn; any earlier and the body would be filled
      // too, hiding the cross and the buttons.
      p.setBrush(c);
      p.drawEllipse(pt(0.64, 0.47), 0.04 * s, 0.04 * s);
      p.drawEllipse(pt(0.74, 0.57), 0.04 * s, 0.04 * s);
      break;
    }
    case Glyph::kDevices:
      p.drawRoundedRect(r(0.1, 0.2, 0.56, 0.42), 0.05 * s, 0.05 * s);
      p.drawLine(pt(0.24, 0.78), pt(0.52, 0.78));
      p.drawRoundedRect(r(0.66, 0.36, 0.24, 0.44), 0.05 * s, 0.05 * s);
      break;
    case Glyph::kSettings: {
      p.drawEllipse(pt(0.5, 0.5), 0.13 * s, 0.13 * s);
      // Eight teeth, one every 45 degrees, run from radius 0.24 to 0.38. They start just inside
      // the ring of radius 0.26 drawn afterwards, so no gap shows between ring and tooth.
      for (int i = 0; i < 8; ++i) {
        double a = i * M_PI / 4;
        p.drawLine(pt(0.5 + 0.24 * std::cos(a), 0.5 + 0.24 * std::sin(a)),
                   pt(0.5 + 0.38 * std::cos(a), 0.5 + 0.38 * std::sin(a)));
      }
      p.drawEllipse(pt(0.5, 0.5), 0.26 * s, 0.26 * s);
      break;
    }
    case Glyph::kLogout:
      p.drawPolyline(QPolygonF({pt(0.45, 0.15), pt(0.15, 0.15), pt(0.15, 0.85), pt(0.45, 0.85)}));
      p.drawLine(pt(0.38, 0.5), pt(0.88, 0.5));
      p.drawPolyline(QPolygonF({pt(0.7, 0.32), pt(0.88, 0.5), pt(0.7, 0.68)}));
      break;
    case Glyph::kPower:
      // The arc runs from 120 degrees through 300 to 420, which is 60 again. That leaves a
      // 60-degree opening centred on the top, where the vertical line passes through.
      p.drawArc(r(0.18, 0.2, 0.64, 0.64), 120 * 16, 300 * 16);
      p.drawLine(pt(0.5, 0.1), pt(0.5, 0.48));
      break;
    case Glyph::kStop:
      p.setBrush(c);
      p.drawRoundedRect(r(0.24, 0.24, 0.52, 0.52), 0.06 * s, 0.06 * s);
      break;
    case Glyph::kPing:
      for (int i = 0; i < 4; ++i) {
        // Four bars share the baseline at 0.84 and grow by 0.18 each: heights 0.18, 0.36, 0.54 and
        // 0.72, so the last one reaches up to y = 0.12.
        double x = 0.16 + i * 0.2, h = 0.18 + i * 0.18;
        p.drawLine(pt(x, 0.84), pt(x, 0.84 - h));
      }
      break;
    case Glyph::kFile:
      p.drawPolygon(QPolygonF({pt(0.22, 0.1), pt(0.6, 0.1), pt(0.8, 0.3), pt(0.8, 0.9), pt(0.22, 0.9)}));
      p.drawPolyline(QPolygonF({pt(0.6, 0.1), pt(0.6, 0.3), pt(0.8, 0.3)}));
      break;
    case Glyph::kAdd:
      p.drawLine(pt(0.5, 0.18), pt(0.5, 0.82));
      p.drawLine(pt(0.18, 0.5), pt(0.82, 0.5));
      break;
    case Glyph::kCopy:
      p.drawRoundedRect(r(0.32, 0.32, 0.5, 0.54), 0.06 * s, 0.06 * s);
      p.drawPolyline(QPolygonF({pt(0.2, 0.7), pt(0.2, 0.14), pt(0.64, 0.14)}));
      break;
    case Glyph::kNetwork:
      p.drawEllipse(pt(0.5, 0.5), 0.38 * s, 0.38 * s);
      p.drawEllipse(pt(0.5, 0.5), 0.16 * s, 0.38 * s);
      p.drawLine(pt(0.12, 0.5), pt(0.88, 0.5));
      break;
    case Glyph::kInfo:
      p.drawEllipse(pt(0.5, 0.5), 0.4 * s, 0.4 * s);
      p.drawLine(pt(0.5, 0.45), pt(0.5, 0.72));
      p.setBrush(c);
      p.drawEllipse(pt(0.5, 0.3), 0.035 * s, 0.035 * s);
      break;
    case Glyph::kRemove:
      p.drawLine(pt(0.26, 0.26), pt(0.74, 0.74));
      p.drawLine(pt(0.74, 0.26), pt(0.26, 0.74));
      break;
    case Glyph::kSearch:
      p.drawEllipse(QRectF(at(0.14, 0.14), at(0.64, 0.64)));
      p.drawLine(at(0.6, 0.6), at(0.86, 0.86));
      break;
    case Glyph::kClear:
      p.drawLine(at(0.25, 0.25), at(0.75, 0.75));
      p.drawLine(at(0.75, 0.25), at(0.25, 0.75));
      break;
    case Glyph::kFolder:
      p.drawPolygon(
          QPolygonF{at(0.1, 0.22), at(0.4, 0.22), at(0.5, 0.33), at(0.9, 0.33), at(0.9, 0.8), at(0.1, 0.8)});
      break;
    case Glyph::kLightning:
      p.setBrush(color);
      // The bolt is a filled shape without an outline, so the pen width chosen above has no effect
      // on it.
      p.setPen(Qt::NoPen);
      p.drawPolygon(QPolygonF{at(0.58, 0.05), at(0.2, 0.56), at(0.47, 0.56), at(0.4, 0.95), at(0.8, 0.42),
                              at(0.53, 0.42)});
      break;
    case Glyph::kGamepad: {
      QPainterPath pad;
      pad.addRoundedRect(QRectF(at(0.06, 0.28), at(0.94, 0.74)), s * 0.2, s * 0.2);
      p.drawPath(pad);
      p.drawLine(at(0.24, 0.51), at(0.4, 0.51));
      p.drawLine(at(0.32, 0.43), at(0.32, 0.59));
      p.drawPoint(at(0.66, 0.45));
      p.drawPoint(at(0.74, 0.56));
      break;
    }
    case Glyph::kRadar:
      p.drawEllipse(QRectF(at(0.1, 0.1), at(0.9, 0.9)));
      p.drawEllipse(QRectF(at(0.32, 0.32), at(0.68, 0.68)));
      p.drawLine(at(0.5, 0.5), at(0.82, 0.22));
      break;
    case Glyph::kDrive:
      p.drawRoundedRect(QRectF(at(0.08, 0.3), at(0.92, 0.72)), s * 0.08, s * 0.08);
      p.drawPoint(at(0.76, 0.51));
      p.drawLine(at(0.2, 0.51), at(0.5, 0.51));
      break;
  }
}

}  // namespace

QPixmap GlyphPixmap(Glyph glyph, QColor color, int size, qreal dpr) {
  // The pixmap holds size times dpr device pixels, so 18 at 2.0 makes 36 by 36. The ratio is set
  // before the painter opens, which lets DrawGlyph keep working in logical units from 0 to 18.
  QPixmap pm(QSize(size, size) * dpr);
  pm.setDevicePixelRatio(dpr);
  // A new pixmap's contents are undefined until filled, so without this the glyph would sit on
  // arbitrary pixels.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  DrawGlyph(p, glyph, color, size);
  return pm;
}

QIcon GlyphIcon(Glyph glyph, QColor color, int size, QColor disabled) {
  QIcon icon;
  icon.addPixmap(GlyphPixmap(glyph, color, size, 1.0));
  icon.addPixmap(GlyphPixmap(glyph, color, size, 2.0));
  // QColor() is invalid, which is how the default argument says that no disabled colour was given.
  // A valid one gets its own pixmaps at both densities, like the normal state.
  if (disabled.isValid()) {
    icon.addPixmap(GlyphPixmap(glyph, disabled, size, 1.0), QIcon::Disabled);
    icon.addPixmap(GlyphPixmap(glyph, disabled, size, 2.0), QIcon::Disabled);
    return icon;
  }
  // The sign-in and device screens' dimmed glyph: drawn large and scaled
  // down where the screen is not dense, as those screens have always shown it.
  QColor off = color;
  // The factor multiplies the alpha already there: an opaque colour ends at 0.45, one at 0.5 ends
  // at 0.225.
  off.setAlphaF(color.alphaF() * 0.45);
  icon.addPixmap(GlyphPixmap(glyph, off, size, 2.0), QIcon::Disabled);
  return icon;
}

BrandBackground::BrandBackground(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void BrandBackground::setBackgroundPainted(bool painted) {
  painted_ = painted;
  // The attribute promises Qt that paintEvent covers every pixel, so Qt skips clearing the area
  // first. It has to follow painted_: with painting off nothing is drawn, and the parent must show
  // through instead of stale pixels.
  setAttribute(Qt::WA_OpaquePaintEvent, painted);
  update();
}

void BrandBackground::paintEvent(QPaintEvent*) {
  if (!painted_) return;
  QPainter p(this);
  const double w = width(), h = height();
  p.fillRect(rect(), Color(kPage));
  // The glow's centre sits above the top edge, so only its lower rim shows.
  QPointF centre(w / 2, h / 2 - 1.3 * (h / 2));
  // The centre's y is h/2 - 0.65h = -0.15h. In a 1200 by 800 area that is 120 above the top edge,
  // with a radius of 1.65 * 800 = 1320. Straight down, the surface colour is reached about 370
  // from the centre, at y = 250, and the page colour only after about 1030.
  QRadialGradient glow(centre, 1.65 * std::min(w, h));
  glow.setColorAt(0, Color(kGlow));
  glow.setColorAt(0.28, Color(kSurface));
  glow.setColorAt(0.78, Color(kPage));
  glow.setColorAt(1, Color(kPage));
  p.fillRect(rect(), glow);
}

BrandLogo::BrandLogo(int width, int height, QWidget* parent)
    : QWidget(parent), size_(width, height), image_(QString::fromLatin1(kLogoPath)) {
  setFixedSize(size_);
  setAccessibleName(QStringLiteral("Tarvo"));
}

void BrandLogo::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // The image is fitted without distortion, then placed at the left edge and centred vertically. A
  // 400 by 100 image in a 120 by 40 widget becomes 120 by 30 and starts at y = 5.
  QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
  QRect target(QPoint(0, (height() - fitted.height()) / 2), fitted);
  p.drawPixmap(target, image_);
}

BrandMark::BrandMark(int size, double radius, QWidget* parent)
    : QWidget(parent), size_(size), radius_(radius), image_(QString::fromLatin1(kIconPath)) {
  setFixedSize(size, size);
}

void BrandMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), radius_, radius_);
  // The clip must be set before the image is drawn, since it only limits later drawing; it cuts
  // the square picture to rounded corners.
  p.setClipPath(clip);
  p.drawPixmap(rect(), image_);
}

namespace {
// Both sizeHint and paintEvent take the font from here, so the measured width and the drawn text
// cannot drift apart.
QFont BadgeFont() { return Font(10, 900, 0.8); }

// A full turn a second, looping, repainting the widget on every step.
QVariantAnimation* Turning(QWidget* widget) {
  // The widget owns the animation, which is returned stopped; callers start and stop it
  // themselves. A loop count of -1 repeats until stop() is called.
  auto* turn = new QVariantAnimation(widget);
  turn->setStartValue(0.0);
  turn->setEndValue(360.0);
  turn->setDuration(1000);
  turn->setLoopCount(-1);
  QObject::connect(turn, &QVariantAnimation::valueChanged, widget, [widget] { widget->update(); });
  return turn;
}
}  // namespace

BrandBetaBadge::BrandBetaBadge(QWidget* parent) : QWidget(parent) {
  setAccessibleName(QStringLiteral("Бета-версия"));
  setFixedSize(sizeHint());
}

QSize BrandBetaBadge::sizeHint() const {
  QFontMetrics fm(BadgeFont());
  // The extra 16 and 6 leave 8 pixels at each side of the text and 3 above and below. The
  // constructor fixes the widget at this size.
  return {fm.horizontalAdvance(QStringLiteral("BETA")) + 16, fm.height() + 6};
}

void BrandBetaBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Color(kAccent, 0.48), 1));
  p.setBrush(Color(kAccent, 0.12));
  // Half a pixel of inset puts the centre of the 1-pixel border in the middle of the edge pixels.
  // Without it, half of the stroke would fall outside the widget and the rest would blur. The
  // other bordered boxes here do the same.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
  p.setFont(BadgeFont());
  p.setPen(QColor::fromRgb(0xFF8584));
  p.drawText(rect(), Qt::AlignCenter, QStringLiteral("BETA"));
}

GlassCard::GlassCard(QWidget* parent, int padding, QColor border, std::function<void()> onTap)
    : QFrame(parent), border_(border), on_tap_(std::move(onTap)) {
  // Constructing the layout with the card as parent also installs it, so widgets added through
  // content() become children of the card.
  content_ = new QVBoxLayout(this);
  content_->setContentsMargins(padding, padding, padding, padding);
  content_->setSpacing(12);
  setFocusPolicy(on_tap_ ? Qt::StrongFocus : Qt::NoFocus);
  if (on_tap_) setCursor(Qt::PointingHandCursor);
}

void GlassCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(border_, 1));
  p.setBrush(Color(kSurface));
  p.drawRoundedRect(r, 16, 16);
  // A press is drawn more strongly than focus, with white at alpha 22 against 10 of 255.
  // StrongFocus includes focus by click, so the fainter tint can remain after the mouse is
  // released.
  if (on_tap_ && (pressed_ || hasFocus())) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, pressed_ ? 22 : 10));
    p.drawRoundedRect(r, 16, 16);
  }
}

void GlassCard::mousePressEvent(QMouseEvent* event) {
  // Without an action the event goes to the base class, whose default is to ignore it, so a parent
  // widget can still receive the click.
  if (!on_tap_) return QFrame::mousePressEvent(event);
  pressed_ = true;
  update();
}

void GlassCard::mouseReleaseEvent(QMouseEvent* event) {
  if (!on_tap_) return QFrame::mouseReleaseEvent(event);
  // A tap counts only if the button is released over the card; dragging off before letting go
  // cancels it. The card still gets that release, because Qt sends it to the widget that was
  // pressed.
  bool inside = rect().contains(event->position().toPoint());
  pressed_ = false;
  update();
  // The action runs last, when pressed_ is already cleared, so a dialog opened from it does not
  // leave the card drawn as pressed.
  if (inside) on_tap_();
}

void GlassCard::keyPressEvent(QKeyEvent* event) {
  if (on_tap_ && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return)) return on_tap_();
  QFrame::keyPressEvent(event);
}

Spinner::Spinner(int diameter, QColor color, QWidget* parent)
    : QWidget(parent), diameter_(diameter), color_(color), turn_(Turning(this)) {
  setFixedSize(diameter, diameter);
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The stroke is a tenth of the diameter but at least 2: a ring of 32 gets 3.2, one of 14 gets 2.
  // The arc is inset by the whole stroke width, which keeps its round caps inside the widget.
  double w = std::max(2.0, diameter_ / 10.0);
  p.setPen(QPen(color_, w, Qt::SolidLine, Qt::RoundCap));
  QRectF r = QRectF(rect()).adjusted(w, w, -w, -w);
  // Positive angles run anticlockwise, so the negated value turns the ring clockwise. A quarter of
  // a second in, the value is 90 and the arc starts at -1440 sixteenths, or -90 degrees; it spans
  // 270 and leaves a quarter open.
  p.drawArc(r, static_cast<int>(-turn_->currentValue().toDouble() * 16), 270 * 16);
}

// The animation runs only between show and hide, so a hidden spinner causes no timer work or
// repaints.
void Spinner::showEvent(QShowEvent*) { turn_->start(); }
void Spinner::hideEvent(QHideEvent*) { turn_->stop(); }

BrandGradientButton::BrandGradientButton(const QString& text, Glyph glyph, QWidget* parent)
    : QAbstractButton(parent), glyph_(glyph), fade_(new QVariantAnimation(this)), turn_(Turning(this)) {
  setText(text);
  setAccessibleName(text);
  setFixedHeight(54);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  fade_->setDuration(160);
  QObject::connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    opacity_ = v.toDouble();
    update();
  });
  // The handler looks up action_ at the time of the click, so setAction can replace the action
  // without connecting again.
  QObject::connect(this, &QAbstractButton::clicked, this, [this] {
    if (action_) action_();
  });
  // Disabling sends an EnabledChange event straight into changeEvent, which uses fade_, so the
  // animation has to exist and be set up before this call.
  setEnabled(false);
  opacity_ = 0.45;
}

void BrandGradientButton::setAction(std::function<void()> action) {
  action_ = std::move(action);
  setEnabled(static_cast<bool>(action_));
}

void BrandGradientButton::setLoading(bool loading) {
  // Repeating the current state does nothing, so a second setLoading(true) does not restart the
  // ring from zero.
  if (loading_ == loading) return;
  loading_ = loading;
  if (loading_) {
    turn_->start();
  } else {
    turn_->stop();
  }
  update();
}

QSize BrandGradientButton::sizeHint() const {
  QFontMetrics fm(Font(15, 700));
  // Of the 80 extra pixels, 28 are the icon and gap from paintEvent and 52 are side space. A text
  // 100 wide gives 180; the drawn group is 128, so it starts at x = 26.
  return {fm.horizontalAdvance(text()) + 80, 54};
}

void BrandGradientButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) {
    fade_->stop();
    // The fade starts from the opacity shown now, not from a fixed end, so toggling the button in
    // mid-fade does not make it jump.
    fade_->setStartValue(opacity_);
    fade_->setEndValue(isEnabled() ? 1.0 : 0.45);
    fade_->start();
  }
  QAbstractButton::changeEvent(event);
}

void BrandGradientButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(opacity_);
  QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  bool on = isEnabled();
  QColor fg = on ? QColor(Qt::white) : Color(kHint);
  if (on) {
    QColor fill = Color(kAccent);
    // Pressed is tested before hover because the pointer is normally still over the button during
    // a press, and hover would otherwise win.
    if (isDown()) fill = fill.darker(115);
    else if (underMouse()) fill = fill.lighter(108);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
  } else {
    p.setPen(QPen(Color(kControlBorder), 1));
    p.setBrush(Color(kRaised));
  }
  p.drawRoundedRect(r, 12, 12);
  if (hasFocus() && on) {
    p.setPen(QPen(QColor(255, 255, 255, 120), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r.adjusted(1.5, 1.5, -1.5, -1.5), 11, 11);
  }
  if (loading_) {
    double d = 20;
    QRectF ring(width() / 2.0 - d / 2, height() / 2.0 - d / 2, d, d);
    p.setPen(QPen(fg, 2.2, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(ring, static_cast<int>(-turn_->currentValue().toDouble() * 16), 270 * 16);
    // Returning here leaves out the icon and text. The background and focus ring are already
    // painted, so the button keeps its shape and size while loading.
    return;
  }
  QFont f = Font(15, 700);
  p.setFont(f);
  QFontMetrics fm(f);
  int icon = 20, gap = 8;
  int tw = fm.horizontalAdvance(text());
  int total = icon + gap + tw;
  int x = (width() - total) / 2;
  // The pixmap is made anew at each paint, so it follows the current foreground colour and stays
  // sharp when the window moves to a screen of another density.
  p.drawPixmap(x, (height() - icon) / 2, GlyphPixmap(glyph_, fg, icon, devicePixelRatioF()));
  p.setPen(fg);
  p.drawText(QRect(x + icon + gap, 0, tw + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

EyebrowLabel::EyebrowLabel(const QString& text, Glyph glyph, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(7);
  auto* icon = new QLabel(this);
  icon->setPixmap(GlyphPixmap(glyph, Color(kAccent), 14, 2.0));
  auto* label = new QLabel(text.toUpper(), this);
  label->setFont(Font(11, 800, 1.2));
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, Color(kAccent));
  label->setPalette(pal);
  // A colour from a style sheet takes precedence over the palette, so this keeps the label in the
  // accent colour. name() writes #rrggbb and drops any alpha.
  label->setStyleSheet(QStringLiteral("color: %1;").arg(Color(kAccent).name()));
  row->addWidget(icon);
  row->addWidget(label);
  row->addStretch();
}

AuthFeedback::AuthFeedback(QWidget* parent) : QFrame(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(10);
  auto* icon = new QLabel(this);
  icon->setPixmap(GlyphPixmap(Glyph::kError, QColor::fromRgb(0xFF7777), 18, 2.0));
  icon->setAlignment(Qt::AlignTop);
  text_ = new QLabel(this);
  text_->setWordWrap(true);
  text_->setFont(Font(10));
  // The 13px here overrides the size of the font set just before, so a change of text size belongs
  // in this string.
  text_->setStyleSheet(QStringLiteral("color: #FFB4B4; font-size: 13px;"));
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(icon, 0, Qt::AlignTop);
  row->addWidget(text_, 1);
  setObjectName(QStringLiteral("auth-feedback"));
}

void AuthFeedback::setMessage(const QString& message) {
  // Setting the same text again neither repaints nor announces it. A caller that wants a repeated
  // error read out has to set another message, such as an empty one, in between.
  if (message == text_->text()) return;
  text_->setText(message);
  setAccessibleName(message);
  // A live region: each new message is read out.
  QAccessibleEvent alert(this, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
}

void AuthFeedback::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Color(kError, 0.48), 1));
  p.setBrush(Color(kError, 0.10));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

LoadingCard::LoadingCard(QWidget* parent) : GlassCard(parent, 20, Color(kHairline)) {
  auto* area = new QWidget(this);
  area->setFixedHeight(160);
  auto* l = new QVBoxLayout(area);
  // The spinner needs no start call: its own showEvent starts it once the card becomes visible.
  l->addWidget(new Spinner(32, Color(kAccent), area), 0, Qt::AlignCenter);
  content()->addWidget(area);
  setObjectName(QStringLiteral("loading-card"));
}

QLabel* Text(const QString& text, const char* role, double points, int weight, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // Style sheet selectors can match on this dynamic property. Qt evaluates them when the widget is
  // polished, so changing the role on a visible widget needs a new polish to take effect.
  l->setProperty("role", QString::fromLatin1(role));
  l->setFont(Font(points, weight));
  l->setWordWrap(true);
  return l;
}

QPushButton* RoleButton(const QString& text, const char* role, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setProperty("role", QString::fromLatin1(role));
  b->setCursor(Qt::PointingHandCursor);
  b->setFont(Font(10.5, 700));
  return b;
}

QFrame* Divider(QWidget* parent) {
  auto* d = new QFrame(parent);
  d->setProperty("role", QStringLiteral("divider"));
  d->setFixedHeight(1);
  return d;
}

namespace {
// The name is the only link between showing and finding the bar. Both functions search the
// window's children for it, so each window has at most one bar, reused from message to message.
constexpr const char* kSnackName = "snack-bar";
}  // namespace

QLabel* CurrentSnackBar(QWidget* anchor) {
  if (anchor == nullptr) return nullptr;
  QWidget* top = anchor->window();
  auto* bar = top->findChild<QLabel*>(QString::fromLatin1(kSnackName));
  // The bar stays in the window after its time is up and is only hidden, so finding it is not
  // enough: it must also be visible.
  return bar != nullptr && bar->isVisible() ? bar : nullptr;
}

void ShowSnackBar(QWidget* anchor, const QString& text, QColor background) {
  if (anchor == nullptr) return;
  QWidget* top = anchor->window();
  auto* bar = top->findChild<QLabel*>(QString::fromLatin1(kSnackName));
  if (bar == nullptr) {
    bar = new QLabel(top);
    bar->setObjectName(QString::fromLatin1(kSnackName));
    bar->setWordWrap(true);
    bar->setFont(Font(10.5, 600));
    bar->setAccessibleDescription(QStringLiteral("snack"));
    auto* timer = new QTimer(bar);
    timer->setObjectName(QStringLiteral("snack-timer"));
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, bar, &QWidget::hide);
  }
  // Hiding the current one first: a new message replaces it, never queues.
  bar->hide();
  bar->setText(text);
  bar->setStyleSheet(QStringLiteral("background: %1; color: white; border-radius: 12px; padding: 14px 18px;")
                         .arg(background.name()));
  // The bar keeps 16 pixels free at each side up to a width of 560. A window 400 wide gives 368;
  // one 1000 wide gives 560, placed at x = 220.
  int w = std::min(560, top->width() - 32);
  bar->setFixedWidth(w);
  // Text, style and width must be set before this, since the height of the wrapped text depends on
  // all three, and the next line uses that height to leave 24 pixels below the bar.
  bar->adjustSize();
  bar->move((top->width() - w) / 2, top->height() - bar->height() - 24);
  // Widgets added to the window after the bar was first created would otherwise lie above it.
  bar->raise();
  bar->show();
  QAccessibleEvent alert(bar, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
  // The timer was created together with the bar, so the lookup finds it. Starting a running timer
  // restarts it, so a message shown 3 seconds after another still gets its full 4 seconds.
  bar->findChild<QTimer*>(QStringLiteral("snack-timer"))->start(4000);
}

}  // namespace tarvo::app::brand
