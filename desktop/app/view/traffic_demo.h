#pragma once
// The animated latency chart that illustrates what the product does: a
// simulated game latency over the last 18 s, with gaps and crosses for lost
// packets while the product is off, and a smooth loss-free line near 45 ms
// while it is on. Nothing is measured: the points come from a random model.

#include <QPixmap>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

class QTimer;
class QLabel;

namespace tarvo::app {

// The model's random draws. The product seeds nothing; tests give a seed or
// script the draws.
class DemoRandom {
 public:
  virtual ~DemoRandom() = default;
  // A uniform integer in a..b, both included.
  virtual int Between(int a, int b) = 0;
  // A uniform real in [0, 1).
  virtual double Unit() = 0;
  virtual bool Coin() = 0;
  // A uniform real in [-1, 1).
  double Noise() { return Unit() * 2 - 1; }
};

class SeededDemoRandom : public DemoRandom {
 public:
  // No seed: one from the system's entropy source.
  explicit SeededDemoRandom(std::optional<uint64_t> seed = std::nullopt);
  int Between(int a, int b) override;
  double Unit() override;
  bool Coin() override;

 private:
  std::mt19937_64 engine_;
};

struct TrafficSample {
  std::optional<double> direct;  // none: a lost packet
  double proxy = 0;
};

class _TrafficDemoSource {
 public:
  explicit _TrafficDemoSource(std::unique_ptr<DemoRandom> random);
  TrafficSample next();

 private:
  double NextSpike();
  bool NextLoss();

  std::unique_ptr<DemoRandom> random_;
  int lost_remaining_ = 0;
  int regime_left_ = 0;
  double jitter_ = 3.0;
  double jitter_target_ = 3.0;
  double drift_ = 0;
  int until_loss_ = 0;
  int until_spike_ = 0;
  int spike_position_ = 0;
  int spike_length_ = 0;
  int spike_peak_ = 0;
  double spike_height_ = 0;
};

inline constexpr int kDemoSamples = 146;
inline constexpr int kDemoFrameUs = 40000;
inline constexpr int kDemoSampleUs = 125000;
inline constexpr int kDemoMixSteps = 6;

// The history: two rings of 146 entries, advanced by 40 ms frames; a sample
// every 125 ms.
class TrafficDemoTrace {
 public:
  using RandomFactory = std::function<std::unique_ptr<DemoRandom>()>;
  TrafficDemoTrace(bool active, RandomFactory random = {});

  void advanceFrame();
  // The i-th entry from the oldest.
  const TrafficSample& sampleAt(int i) const { return samples_[(head_ + i) % kDemoSamples]; }
  double proxyMixAt(int i) const { return mix_[(head_ + i) % kDemoSamples] / double(kDemoMixSteps); }
  void setProxyActive(bool active, bool animate);
  int phaseUs() const { return phase_us_; }
  int latestMix() const { return latest_mix_; }
  // Changes whenever a sample or a mix entry changes (not with the phase).
  uint64_t revision() const { return revision_; }
  // Called on every frame and every change.
  void listen(std::function<void()> l) { listeners_.push_back(std::move(l)); }

 private:
  void Notify();

  _TrafficDemoSource source_;
  std::array<TrafficSample, kDemoSamples> samples_;
  std::array<int, kDemoSamples> mix_{};
  int latest_mix_ = 0;
  int target_mix_ = 0;
  int head_ = 0;
  int phase_us_ = 0;
  uint64_t revision_ = 0;
  std::vector<std::function<void()>> listeners_;
};

// The value drawn for a sample at a mix, none for a gap.
std::optional<double> DemoValue(const TrafficSample& s, double mix);

// The plot: the part that repaints on every frame.
class TrafficDemoPlot : public QWidget {
 public:
  TrafficDemoPlot(TrafficDemoTrace& trace, QWidget* parent);
  void setInsets(double top, double height);
  // The plot fills its own area with this colour, so a frame repaints the
  // plot alone and nothing behind it: the colour of what it sits on.
  void setBackground(QColor colour);
  // The gaps as sample ranges [a, b), for tests and the painter.
  std::vector<std::pair<int, int>> gaps() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The background, grid and guide, drawn once per size.
  void PaintStill();
  // The line, drawn once per sample at phase 0 with a sample's width to
  // spare either side; a frame draws it shifted by the phase, which gives the
  // same picture (the gradient's edge blends are linear in the phase too).
  void PaintLine(double sample_width);

  TrafficDemoTrace& trace_;
  double top_ = 0;
  double height_ = 72;
  QColor background_;
  QPixmap still_;
  QPixmap line_;
  uint64_t line_revision_ = ~uint64_t{0};
};

// The chart with its labels and legend. Plays while the application and the
// widget are visible.
class TrafficDemo : public QWidget {
 public:
  TrafficDemo(bool active, bool mobile, QWidget* parent = nullptr, TrafficDemoTrace::RandomFactory random = {});
  ~TrafficDemo() override;

  void setActive(bool active);
  bool active() const { return active_; }
  bool playing() const;
  TrafficDemoTrace& trace() { return trace_; }
  TrafficDemoPlot* plot() const { return plot_; }
  QWidget* chart() const { return chart_; }

  static QString Description(bool active);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void SyncPlayback();
  void LayoutChart();

  bool active_;
  bool mobile_;
  TrafficDemoTrace trace_;
  QWidget* chart_;
  TrafficDemoPlot* plot_;
  std::vector<QLabel*> axis_labels_;
  QTimer* timer_;
  bool shown_ = false;
  QMetaObject::Connection app_state_;
};

// The desktop's wrapper, placed by the dashboard's connection bar.
class WindowsTrafficDemo : public TrafficDemo {
 public:
  explicit WindowsTrafficDemo(bool active, QWidget* parent = nullptr) : TrafficDemo(active, false, parent) {}
};

}  // namespace tarvo::app
