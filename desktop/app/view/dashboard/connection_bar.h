#pragma once
// The bar heading the games section: whether the game traffic is carried, the
// running and found counts, the connect or stop button, the mode and the exit
// region with each region's latency, the latency check, the last failure and
// the restart's outcome, and the latency demonstration. Its widgets are made
// once and updated in place from each new set of inputs.

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include "desktop/app/view/dashboard/dashboard_inputs.h"
#include "desktop/app/view/pieces.h"

class QGridLayout;
class QHBoxLayout;
class QVBoxLayout;

namespace tarvo::app {

class WindowsTrafficDemo;
namespace brand {
class Spinner;
}

// The exit-region dropdown: each entry the region's label, two blanks and its
// latency label in that latency's colour, closed or open.
class RelayDropdown : public QComboBox {
 public:
  explicit RelayDropdown(QWidget* parent = nullptr);
  // Entry data: the region, its keys, latency label and colour.
  static constexpr int kRelayRole = Qt::UserRole + 1;
  static constexpr int kKeyRole = Qt::UserRole + 2;
  static constexpr int kPingKeyRole = Qt::UserRole + 3;
  static constexpr int kPingRole = Qt::UserRole + 4;
  static constexpr int kPingColourRole = Qt::UserRole + 5;
  int indexOf(WindowsRelay relay) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class ConnectionBar : public QFrame {
 public:
  explicit ConnectionBar(QWidget* parent = nullptr);

  void setInputs(const DashboardInputs& in, const DashboardCallbacks& callbacks);
  void setTextScale(double scale);

  // Read by tests and by the screenshots' checks.
  QLabel* statusText() const { return status_text_; }
  QPushButton* toggle() const { return toggle_; }
  QPushButton* latencyButton() const { return latency_; }
  RelayDropdown* dropdown() const { return dropdown_; }
  dash::Segments* modes() const { return modes_; }
  QWidget* options() const { return options_; }
  dash::Notice* notice() const { return notice_; }
  QLabel* restartMessage() const { return restart_; }
  QLabel* latencyError() const { return latency_error_; }
  bool compact() const { return compact_; }
  bool tiny() const { return tiny_; }
  bool buttonBeside() const { return beside_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Arrange();
  void SyncLatencyButton();

  DashboardInputs in_;
  DashboardCallbacks callbacks_;
  double text_scale_ = 1.0;
  bool compact_ = false;
  bool tiny_ = false;
  bool beside_ = true;
  bool arranged_ = false;
  bool filling_ = false;

  QGridLayout* top_;
  QWidget* status_column_;
  dash::Dot* dot_;
  brand::Spinner* spinner_;
  QLabel* status_text_;
  dash::Counter* running_;
  dash::Counter* found_;
  QPushButton* toggle_;
  QWidget* options_;
  dash::Segments* modes_;
  QLabel* relay_caption_;
  RelayDropdown* dropdown_;
  QWidget* latency_box_;
  QPushButton* latency_;
  brand::Spinner* latency_spinner_;
  QLabel* latency_error_;
  QGridLayout* relay_grid_;
  dash::Notice* notice_;
  QLabel* restart_;
  WindowsTrafficDemo* demo_;
};

}  // namespace tarvo::app
