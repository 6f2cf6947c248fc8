/*
 * Plays a made-up latency chart that scrolls from right to left. A timer ticks the trace, which
 * moves its phase on each frame, takes a new sample from the random source once a sample's time
 * has passed, and then notifies the plot to repaint. Every sample carries both a direct and a
 * proxied value, and a mix kept beside it decides which is drawn, so switching the state changes
 * the samples to come and not those already on screen. The plot keeps the grid and the line as
 * pictures, which makes most frames a mere shift. The timer runs only while the widget is shown
 * and the application is visible.
 */
#include "desktop/app/view/traffic_demo.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "desktop/app/brand/theme.h"

namespace tarvo::app {

// A given seed makes the sequence repeatable; without one, two draws of the random device fill the
// upper and lower halves of the seed.
SeededDemoRandom::SeededDemoRandom(std::optional<uint64_t> seed)
    : engine_(seed ? *seed : (uint64_t(std::random_device{}()) << 32 | std::random_device{}())) {}

// Both ends are included.
int SeededDemoRandom::Between(int a, int b) { return std::uniform_int_distribution<int>(a, b)(engine_); }
double SeededDemoRandom::Unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(engine_); }
bool SeededDemoRandom::Coin() { return (engine_() >> 63) != 0; }

// 32 to 103 samples pass before the first loss and 5 to 19 before the first spike. Changing the
// order of draws, here or below, changes what a given seed produces.
_TrafficDemoSource::_TrafficDemoSource(std::unique_ptr<DemoRandom> random) : random_(std::move(random)) {
  until_loss_ = random_->Between(32, 103);
  until_spike_ = random_->Between(5, 19);
}

double _TrafficDemoSource::NextSpike() {
  if (until_spike_-- == 0) {
    spike_position_ = 0;
    // The peak lies within the first five samples and inside the spike: a length of 1 forces it to
    // 0, a length of 14 allows 0 to 4.
    spike_length_ = random_->Between(1, 14);
    spike_peak_ = random_->Between(0, std::min(spike_length_ - 1, 4));
    spike_height_ = 12 + 54 * random_->Unit();
    int gap = random_->Between(0, 3) == 0 ? random_->Between(3, 9) : random_->Between(10, 40);
    // This call already delivers the spike's first sample, hence the minus one: length 5 and gap
    // 10 give 14, and the next spike starts 15 samples after this one. One gap in four is a short
    // one.
    until_spike_ = spike_length_ + gap - 1;
  }
  if (spike_position_ >= spike_length_) return 0;
  int p = spike_position_++;
  // Rises linearly to 1 at the peak and falls off after it; squaring below sharpens the tip.
  // Length 5 with the peak at 2 gives 1/3, 2/3, 1, 2/3, 1/3, and so 1/9, 4/9, 1, 4/9, 1/9 of the
  // height.
  double x = p < spike_peak_ ? double(p + 1) / (spike_peak_ + 1)
                             : 1.0 - double(p - spike_peak_) / (spike_length_ - spike_peak_);
  return spike_height_ * x * x;
}

bool _TrafficDemoSource::NextLoss() {
  // until_loss_ stands still while a burst runs, which is why the burst's length is taken off it
  // below.
  if (lost_remaining_ > 0) {
    --lost_remaining_;
    return true;
  }
  if (until_loss_-- > 0) return false;
  // A burst starts with this sample; the next one starts 240 to 720 samples
  // after it, its own length included.
  int kind = random_->Between(0, 11);
  // Of twelve equal chances four give 1 or 2 lost samples, six give 3 to 8 and two give 9 to 20.
  int length = kind < 4 ? random_->Between(1, 2) : kind < 10 ? random_->Between(3, 8) : random_->Between(9, 20);
  lost_remaining_ = length - 1;
  until_loss_ = random_->Between(240, 720) - length;
  return true;
}

TrafficSample _TrafficDemoSource::next() {
  if (regime_left_ == 0) {
    // The sample that draws the number counts too, so a regime lasts 8 to 37 samples. Half of them
    // are calm, with a jitter target of 1.5 to 4.5, the others reach from 3 to 16.
    regime_left_ = random_->Between(7, 36);
    jitter_target_ = random_->Coin() ? 1.5 + 3 * random_->Unit() : 3 + 13 * random_->Unit();
  } else {
    --regime_left_;
  }
  // Closes 14 percent of the distance per sample, so a new regime fades in: after five samples a
  // little under half of the difference is left.
  jitter_ += (jitter_target_ - jitter_) * 0.14;
  // The decay pulls the drift back towards zero, so the random steps cannot carry it away for
  // good.
  drift_ = drift_ * 0.88 + random_->Noise() * 1.6;
  double value = drift_ + random_->Noise() * jitter_;
  // Both are called for every sample, lost or not, since their countdowns are measured in calls.
  double spike = NextSpike();
  bool lost = NextLoss();
  TrafficSample s;
  // A lost sample leaves direct empty. The limits keep the rest inside the chart's scale of 0 to
  // 120.
  if (!lost) s.direct = std::clamp(value + 45 + spike, 1.0, 118.0);
  // The same swings, much reduced: a value of 10 with a spike of 50 gives 105 direct but 54.2
  // here. This one is never lost.
  s.proxy = value * 0.22 + 45 + spike * 0.14;
  return s;
}

TrafficDemoTrace::TrafficDemoTrace(bool active, RandomFactory random)
    : source_(random ? random() : std::make_unique<SeededDemoRandom>()) {
  target_mix_ = active ? kDemoMixSteps : 0;
  // The history is filled before the first frame and its mix set to the target, so the chart opens
  // full and in a settled state.
  for (auto& s : samples_) s = source_.next();
  latest_mix_ = target_mix_;
  mix_.fill(target_mix_);
}

void TrafficDemoTrace::advanceFrame() {
  phase_us_ += kDemoFrameUs;
  if (phase_us_ >= kDemoSampleUs) {
    // The remainder is kept instead of starting from zero, so the sample rate stays true when a
    // sample is not a whole number of frames.
    phase_us_ -= kDemoSampleUs;
    // head_ points at the oldest slot. Sample and mix are replaced together before it moves on,
    // which keeps the two rings in step.
    samples_[head_] = source_.next();
    // One step per sample at most; after a step up the second test cannot undo it, since the mix
    // is then no higher than the target.
    if (latest_mix_ < target_mix_) ++latest_mix_;
    if (latest_mix_ > target_mix_) --latest_mix_;
    mix_[head_] = latest_mix_;
    head_ = (head_ + 1) % kDemoSamples;
    // Counts changes of the data, not frames, so the plot redraws its line only when it has to.
    ++revision_;
  }
  Notify();
}

void TrafficDemoTrace::setProxyActive(bool active, bool animate) {
  target_mix_ = active ? kDemoMixSteps : 0;
  // When animated, only the target changes here and each later sample takes one step towards it.
  // Otherwise the whole history is recoloured at once.
  if (animate) return;
  latest_mix_ = target_mix_;
  mix_.fill(target_mix_);
  ++revision_;
  Notify();
}

void TrafficDemoTrace::Notify() {
  for (const auto& l : listeners_) l();
}

std::optional<double> DemoValue(const TrafficSample& s, double mix) {
  if (mix <= 0) return s.direct;
  // A gap needs a mix of zero: as soon as the proxy has a share, a lost direct sample shows the
  // proxied value. With both present, 85 and 45 at a mix of 0.25 give 75.
  if (mix >= 1 || !s.direct) return s.proxy;
  return *s.direct + (s.proxy - *s.direct) * mix;
}

namespace {

constexpr QRgb kDemoOn = 0x34D399;

QColor Blend(double mix) {
  QColor off = brand::Color(brand::kError), on = brand::Color(kDemoOn);
  mix = std::clamp(mix, 0.0, 1.0);
  return QColor::fromRgbF(off.redF() + (on.redF() - off.redF()) * mix,
                          off.greenF() + (on.greenF() - off.greenF()) * mix,
                          off.blueF() + (on.blueF() - off.blueF()) * mix);
}

QFont LabelFont() {
  QFont f = brand::Font(9);
  f.setPixelSize(12);
  return f;
}

// The label style's line height: 1.25 of its size.
constexpr double kLabelLine = 12 * 1.25;

}  // namespace

TrafficDemoPlot::TrafficDemoPlot(TrafficDemoTrace& trace, QWidget* parent)
    : QWidget(parent), trace_(trace), background_(brand::Color(brand::kSurface)) {
  // Only the plot repaints on a frame, and it paints every pixel it owns, so
  // nothing behind it is drawn again.
  setAttribute(Qt::WA_OpaquePaintEvent, true);
  // The trace keeps this callback, so no frame may be advanced once the plot is gone.
  trace_.listen([this] { update(); });
}

void TrafficDemoPlot::setInsets(double top, double height) {
  if (top == top_ && height == height_) return;
  top_ = top;
  height_ = height;
  still_ = QPixmap();
  update();
}

void TrafficDemoPlot::setBackground(QColor colour) {
  background_ = colour;
  // The background is painted into the kept picture, so that has to be made again.
  still_ = QPixmap();
  update();
}

void TrafficDemoPlot::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  still_ = QPixmap();
}

void TrafficDemoPlot::PaintStill() {
  const qreal dpr = devicePixelRatioF();
  // Sized in device pixels but drawn in logical ones, which keeps the lines sharp on a scaled
  // screen.
  still_ = QPixmap(size() * dpr);
  still_.setDevicePixelRatio(dpr);
  still_.fill(background_);
  QPainter p(&still_);
  p.setRenderHint(QPainter::Antialiasing);
  const double W = width(), T = top_, B = top_ + height_;
  QColor grid = brand::Color(brand::kOnSurface);
  grid.setAlphaF(0.15);
  QColor guide = brand::Color(brand::kMuted);
  guide.setAlphaF(0.65);
  p.setPen(QPen(grid, 1));
  for (int i = 0; i <= 6; ++i) {
    // The last line would lie on the right edge and lose half its width; at a width of 600 it
    // moves to 599.5.
    double x = std::min(i * W / 6, W - 0.5);
    p.drawLine(QPointF(x, T), QPointF(x, B));
  }
  p.drawLine(QPointF(0, T), QPointF(W, T));
  p.drawLine(QPointF(0, B), QPointF(W, B));
  p.setPen(QPen(guide, 1));
  // 45 on the scale of 120 is 0.375 of the height: 27 pixels above the bottom of a 72 pixel plot.
  // The dashes are 3 pixels long, one every 8.
  const double gy = B - 45.0 / 120.0 * (B - T);
  for (double x = 0; x < W; x += 8) p.drawLine(QPointF(x, gy), QPointF(std::min(x + 3, W), gy));
}

// Each pair is the first lost sample and the one after the last: samples 10 to 12 give (10, 13). A
// gap that reaches the newest sample is closed at the end of the walk.
std::vector<std::pair<int, int>> TrafficDemoPlot::gaps() const {
  std::vector<std::pair<int, int>> out;
  // The newest sample counts only once the phase has left zero and the picture has begun to slide.
  const int last = trace_.phaseUs() > 0 ? kDemoSamples : kDemoSamples - 1;
  int open = -1;  // the first sample of the gap being walked
  for (int i = 0; i < last; ++i) {
    bool gap = !DemoValue(trace_.sampleAt(i), trace_.proxyMixAt(i));
    if (gap && open < 0) open = i;
    if (!gap && open >= 0) {
      out.emplace_back(open, i);
      open = -1;
    }
  }
  if (open >= 0) out.emplace_back(open, last);
  return out;
}

void TrafficDemoPlot::paintEvent(QPaintEvent*) {
  const double W = width();
  if (W <= 0) return;
  // The grid and the dashed 45 ms guide change only with the size.
  if (still_.isNull() || still_.size() != size() * devicePixelRatioF()) PaintStill();
  QPainter p(this);
  p.drawPixmap(0, 0, still_);
  p.setRenderHint(QPainter::Antialiasing);
  const double B = top_ + height_;
  const QColor variant = brand::Color(brand::kMuted);

  // The share of a sample's time already passed. The picture slides left by up to one interval,
  // and when a new sample shifts the indices by one the phase falls back, so the motion has no
  // jump. At a width of 720 and half a phase, sample 10 is at 47.5.
  const double f = trace_.phaseUs() / double(kDemoSampleUs);
  const double sw = W / 144;
  auto x_of = [&](double i) { return (i - f) * sw; };
  if (line_revision_ != trace_.revision() || line_.isNull() ||
      line_.width() != std::ceil(W + 2 * sw) * devicePixelRatioF())
    PaintLine(sw);
  // Sample i sits at (i + 1) * sw in the line's picture.
  p.drawPixmap(QPointF(std::round(-(1 + f) * sw * devicePixelRatioF()) / devicePixelRatioF(), 0), line_);

  // Crosses under the gaps.
  p.setPen(QPen(variant, 1.4, Qt::SolidLine, Qt::RoundCap));
  const double my = B + 9;
  for (auto [a, b] : gaps()) {
    // A gap reaches half an interval to either side of its samples. Parts beyond the edges are
    // clamped away, and one wholly outside shrinks to nothing and is skipped.
    double x0 = std::clamp(x_of(a - 0.5), 0.0, W), x1 = std::clamp(x_of(b - 0.5), 0.0, W);
    if (x1 <= x0) continue;
    double c = (x0 + x1) / 2, h = 2.4;
    p.drawLine(QPointF(c - h, my - h), QPointF(c + h, my + h));
    p.drawLine(QPointF(c - h, my + h), QPointF(c + h, my - h));
    // The cross takes 2.4 to each side and a space of 2 follows, 8.8 in all; only a wider gap has
    // room for lines beside it.
    if (x1 - x0 > 8.8) {
      if (c - h - 2 > x0) p.drawLine(QPointF(x0, my), QPointF(c - h - 2, my));
      if (x1 > c + h + 2) p.drawLine(QPointF(c + h + 2, my), QPointF(x1, my));
    }
  }
}

void TrafficDemoPlot::PaintLine(double sw) {
  const qreal dpr = devicePixelRatioF();
  // One spare interval on either side, so that sliding by up to one interval never uncovers an end
  // of the line.
  const double LW = std::ceil(width() + 2 * sw);
  line_ = QPixmap(QSize(static_cast<int>(LW), height()) * dpr);
  line_.setDevicePixelRatio(dpr);
  line_.fill(Qt::transparent);
  line_revision_ = trace_.revision();
  QPainter p(&line_);
  p.setRenderHint(QPainter::Antialiasing);
  const double T = top_, B = top_ + height_;
  auto y_of = [&](double ms) { return B - ms / 120.0 * (B - T); };
  auto x_of = [&](int i) { return (i + 1) * sw; };

  // Consecutive values joined, a gap breaking the line. Drawn as separate
  // segments with round ends, which join as round joins do: a stroked path
  // of the same points costs the raster engine several times more.
  std::vector<QLineF> segments;
  segments.reserve(kDemoSamples);
  std::optional<QPointF> last;
  for (int i = 0; i < kDemoSamples; ++i) {
    auto v = DemoValue(trace_.sampleAt(i), trace_.proxyMixAt(i));
    if (!v) {
      last.reset();
      continue;
    }
    QPointF pt(x_of(i), y_of(*v));
    // A value with a gap on both sides has nothing to join and leaves no mark.
    if (last) segments.emplace_back(*last, pt);
    last = pt;
  }
  // A single colour when every mix is the same; else stops where the mix
  // changes, constant colour between equal neighbours.
  auto mix_at = [&](int i) { return trace_.proxyMixAt(i); };
  bool uniform = true;
  for (int i = 1; i < kDemoSamples && uniform; ++i) uniform = mix_at(i) == mix_at(0);
  QBrush stroke;
  if (uniform) {
    stroke = Blend(mix_at(0));
  } else {
    QLinearGradient g(0, 0, LW, 0);
    g.setColorAt(0, Blend(mix_at(0)));
    for (int i = 0; i < kDemoSamples; ++i) {
      double m = mix_at(i);
      // Mixes of 0, 0, 0.5, 1, 1 get stops at the second, third and fourth sample, so the colour
      // changes only between those.
      bool differs = (i > 0 && mix_at(i - 1) != m) || (i + 1 < kDemoSamples && mix_at(i + 1) != m);
      if (differs) g.setColorAt(x_of(i) / LW, Blend(m));
    }
    g.setColorAt(1, Blend(mix_at(kDemoSamples - 1)));
    stroke = g;
  }
  p.setPen(QPen(stroke, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  for (const QLineF& l : segments) p.drawLine(l);
}

namespace {

// The chart's row: it lays its labels and plot out itself on every resize.
class DemoChart : public QWidget {
 public:
  // The layout function sets this widget's height and so can cause another resize; LayoutChart
  // sets it only when it differs, which ends the cycle.
  explicit DemoChart(std::function<void()> relayout, QWidget* parent)
      : QWidget(parent), relayout_(std::move(relayout)) {}

 protected:
  void resizeEvent(QResizeEvent*) override { relayout_(); }

 private:
  std::function<void()> relayout_;
};

QLabel* LegendEntry(const QString& text, QColor colour, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setFont(LabelFont());
  l->setTextFormat(Qt::RichText);
  l->setText(QStringLiteral("<b style=\"color:%1\">—</b> <span style=\"color:%2\">%3</span>")
                 .arg(colour.name(), brand::Color(brand::kMuted).name(), text.toHtmlEscaped()));
  return l;
}

}  // namespace

QString TrafficDemo::Description(bool active) {
  return QStringLiteral("Симуляция работы Tarvo. Условная задержка за последние ") + QString::number(18) +
         QStringLiteral(" секунд. ") +
         (active ? QStringLiteral("Tarvo включен: новые точки без потерь.")
                 : QStringLiteral("Tarvo выключен: разрывы и крестики отмечают потери пакетов."));
}

TrafficDemo::TrafficDemo(bool active, bool mobile, QWidget* parent, TrafficDemoTrace::RandomFactory random)
    : QWidget(parent), active_(active), mobile_(mobile), trace_(active, std::move(random)) {
  const QString prefix = mobile_ ? QStringLiteral("mobile") : QStringLiteral("desktop");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (mobile_) {
    auto* title = new QLabel(QStringLiteral("Симуляция работы Tarvo"), this);
    QFont f = LabelFont();
    f.setBold(true);
    title->setFont(f);
    column->addWidget(title);
    column->addSpacing(8);
  }
  chart_ = new DemoChart([this] { LayoutChart(); }, this);
  chart_->setObjectName(prefix + QStringLiteral("-traffic-demo-chart"));
  chart_->setAccessibleName(QStringLiteral("Симуляция работы Tarvo"));
  chart_->setAccessibleDescription(Description(active_));
  // From high to low, the order in which LayoutChart pairs the labels with 120, 45 and 0.
  const QStringList texts = mobile_ ? QStringList{QStringLiteral("Высокая"), QStringLiteral("Средняя"),
                                                  QStringLiteral("Низкая")}
                                    : QStringList{QStringLiteral("Высокий мс"), QStringLiteral("Средний мс"),
                                                  QStringLiteral("Низкий мс")};
  for (const QString& t : texts) {
    auto* l = new QLabel(t, chart_);
    l->setFont(LabelFont());
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(brand::Color(brand::kMuted).name()));
    // The chart is described as a whole; its parts are hidden from assistive technology.
    l->setAccessibleName(QString());
    axis_labels_.push_back(l);
  }
  plot_ = new TrafficDemoPlot(trace_, chart_);
  plot_->setObjectName(prefix + QStringLiteral("-traffic-demo-plot"));
  column->addWidget(chart_);
  column->addSpacing(4);

  auto* legend = new QWidget(this);
  legend->setObjectName(prefix + QStringLiteral("-traffic-demo-legend"));
  auto* row = new QHBoxLayout(legend);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(mobile_ ? 16 : 24);
  auto plain = [&](const QString& t) {
    auto* l = new QLabel(t, legend);
    l->setFont(LabelFont());
    l->setStyleSheet(QStringLiteral("color: %1;").arg(brand::Color(brand::kMuted).name()));
    return l;
  };
  if (!mobile_) row->addWidget(plain(QStringLiteral("Симуляция работы Tarvo | × потери пакетов")));
  row->addWidget(LegendEntry(QStringLiteral("Tarvo выключен"), brand::Color(brand::kError), legend));
  row->addWidget(LegendEntry(QStringLiteral("Tarvo включен"), QColor::fromRgb(kDemoOn), legend));
  if (mobile_) row->addWidget(plain(QStringLiteral("× Потери пакетов")));
  row->addStretch();
  column->addWidget(legend);

  timer_ = new QTimer(this);
  timer_->setInterval(kDemoFrameUs / 1000);
  timer_->setTimerType(Qt::PreciseTimer);
  // The trace counts ticks, not clock time: a late tick still moves it by one frame, and after a
  // pause it goes on where it stopped.
  QObject::connect(timer_, &QTimer::timeout, this, [this] { trace_.advanceFrame(); });
  app_state_ = QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                                [this](Qt::ApplicationState) { SyncPlayback(); });
  // Sets the chart's fixed height before the first resize, so the surrounding layout knows it from
  // the start.
  LayoutChart();
}

// The trace is a member and goes before the child widgets, the timer among them, so both sources
// of calls into it are cut off first.
TrafficDemo::~TrafficDemo() {
  QObject::disconnect(app_state_);
  timer_->stop();
}

void TrafficDemo::setActive(bool active) {
  // Setting the same state again does nothing. A change made while playback is stopped shows only
  // as new samples come in later.
  if (active == active_) return;
  active_ = active;
  chart_->setAccessibleDescription(Description(active_));
  // Linux has no request to turn animations off: the change is always animated.
  trace_.setProxyActive(active_, true);
}

bool TrafficDemo::playing() const { return timer_->isActive(); }

void TrafficDemo::showEvent(QShowEvent*) {
  shown_ = true;
  SyncPlayback();
}

void TrafficDemo::hideEvent(QHideEvent*) {
  shown_ = false;
  SyncPlayback();
}

void TrafficDemo::SyncPlayback() {
  const Qt::ApplicationState state = QGuiApplication::applicationState();
  // An inactive application has merely lost the focus and may still be in view, so it keeps
  // playing; hidden or suspended it does not.
  const bool app_visible = state == Qt::ApplicationActive || state == Qt::ApplicationInactive;
  const bool run = app_visible && shown_ && isVisible();
  // A running timer is left alone, since starting it again would restart its interval.
  if (run && !timer_->isActive()) timer_->start();
  if (!run && timer_->isActive()) timer_->stop();
}

void TrafficDemo::LayoutChart() {
  const double w = chart_->width();
  const double gap = std::min(0.06 * w, 12.0);
  // Caps the labels so that the plot keeps the larger part: at a width of 600 on the desktop the
  // gap is 12 and the limit about 247 pixels.
  const double label_max = std::max(0.0, (w - gap) * (mobile_ ? 0.32 : 0.42));
  QFontMetricsF fm(LabelFont());
  double widest = 0;
  for (auto* l : axis_labels_) widest = std::max(widest, std::min(label_max, fm.horizontalAdvance(l->text()) + 1));
  const double tallest = kLabelLine;
  const double plot_h = std::max(mobile_ ? 82.0 : 72.0, 3 * (tallest + 3));
  // Half a label fits above the top line. The 14 pixels below hold the crosses, which are centred
  // 9 under the plot and reach 2.4 further. With a plot of 72 the total is 7.5 + 72 + 14, rounded
  // up to 94.
  const double top = tallest / 2, bottom = std::max(14.0, tallest / 2);
  const int total = static_cast<int>(std::ceil(top + plot_h + bottom));
  if (chart_->minimumHeight() != total) chart_->setFixedHeight(total);
  const double values[] = {120, 45, 0};
  for (size_t i = 0; i < axis_labels_.size(); ++i) {
    // The same scale as in the plot: 45 lands at 7.5 + 0.625 * 72 = 52.5, the height of the dashed
    // guide.
    double y = top + (1 - values[i] / 120) * plot_h;
    axis_labels_[i]->setGeometry(QRect(0, static_cast<int>(std::round(y - tallest / 2)),
                                       static_cast<int>(std::ceil(widest)), static_cast<int>(std::ceil(tallest))));
  }
  const int px = static_cast<int>(std::ceil(widest + gap));
  plot_->setGeometry(px, 0, std::max(0, chart_->width() - px), total);
  // The plot has to get the very top and height used for the labels, or its lines would no longer
  // meet them.
  plot_->setInsets(top, plot_h);
}

}  // namespace tarvo::app
