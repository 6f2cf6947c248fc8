#pragma once
// The signed-in home screen on the PC: a sidebar (games, devices, settings),
// a header and the chosen section. Made once; every new set of inputs updates
// its widgets in place, so the section, the library's filter and search, the
// scroll positions and the icon cache survive every update. It holds no
// connection, game or account logic: it shows inputs and calls callbacks.

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QWidget>
#include <array>
#include <memory>

class QGridLayout;

#include "desktop/app/view/dashboard/connection_bar.h"
#include "desktop/app/view/dashboard/dashboard_inputs.h"
#include "desktop/app/view/dashboard/settings_section.h"
#include "desktop/app/view/dashboard/view_model.h"

namespace tarvo::app {

enum class DesktopSection { games, devices, settings };

class WindowsDesktopDashboard : public QWidget {
 public:
  // windows: the runner's channel, for the icon cache (may be null in tests).
  WindowsDesktopDashboard(channel::MethodChannel* windows, DashboardCallbacks callbacks,
                          ClipboardWriter clipboard = {}, QWidget* parent = nullptr);
  ~WindowsDesktopDashboard() override;

  void setInputs(const DashboardInputs& inputs, const DashboardCallbacks& callbacks);
  void setInputs(const DashboardInputs& inputs) { setInputs(inputs, callbacks_); }
  // The user's text scale factor (1 by default).
  void setTextScale(double scale);
  double textScale() const { return text_scale_; }

  DesktopSection section() const { return section_; }
  bool narrowSidebar() const { return narrow_; }
  DashboardViewModel& model() { return *model_; }

  QWidget* sidebar() const { return sidebar_; }
  QPushButton* navButton(DesktopSection s) const { return nav_[static_cast<int>(s)]; }
  QLabel* badge() const { return badge_; }
  QLabel* avatar() const { return avatar_; }
  QLabel* profileLabel() const { return profile_; }
  QToolButton* logoutButton() const { return logout_; }
  QLabel* headerTitle() const { return title_; }
  QWidget* headerStatus() const { return small_status_; }
  QLabel* headerStatusText() const { return small_status_text_; }
  ConnectionBar* connectionBar() const { return bar_; }
  SettingsSection* settings() const { return settings_; }
  QWidget* devices() const { return devices_; }
  QWidget* games() const { return games_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Select(DesktopSection s);
  void Arrange();
  void SyncNavigation();

  DashboardInputs inputs_;
  DashboardCallbacks callbacks_;
  std::unique_ptr<DashboardViewModel> model_;
  double text_scale_ = 1.0;
  DesktopSection section_ = DesktopSection::games;
  bool narrow_ = false;
  bool arranged_ = false;

  QWidget* sidebar_;
  QWidget* brand_wide_;
  QWidget* brand_narrow_;
  std::array<QPushButton*, 3> nav_{};
  std::array<QLabel*, 3> nav_icon_{};
  std::array<QLabel*, 3> nav_text_{};
  QLabel* badge_;
  QWidget* footer_;
  QGridLayout* footer_grid_;
  QLabel* avatar_;
  dash::ElidedLabel* profile_;
  QToolButton* logout_;
  QLabel* title_;
  QWidget* small_status_;
  dash::Dot* small_dot_;
  QLabel* small_status_text_;
  QStackedWidget* stack_;
  ConnectionBar* bar_;
  QWidget* games_;
  QWidget* devices_;
  SettingsSection* settings_;
};

}  // namespace tarvo::app
