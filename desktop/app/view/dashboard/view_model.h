#pragma once
// What the dashboard's sections share: the latest inputs and callbacks, the
// text scale, the icon cache that lives as long as the view, and the games
// section's header (the connection bar). A section listens and updates its own
// widgets in place when new inputs arrive.

#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

#include "desktop/app/dashboard/icon_cache.h"
#include "desktop/app/view/dashboard/dashboard_inputs.h"

class QWidget;

namespace tarvo::app {

class DashboardViewModel {
 public:
  // Without the runner's channel there are no icons to read: letters only.
  explicit DashboardViewModel(channel::MethodChannel* windows)
      : icons_(windows != nullptr ? std::make_unique<WindowsGameIconCache>(windows) : nullptr) {}

  const DashboardInputs& inputs() const { return inputs_; }
  const DashboardCallbacks& callbacks() const { return callbacks_; }
  double textScale() const { return text_scale_; }
  // Null without the runner's channel.
  WindowsGameIconCache* iconCache() { return icons_.get(); }
  // The connection bar; the games section places it above (or in) its grid.
  QWidget* header() const { return header_; }

  // Called after every change of inputs or text scale; no unlisten: listeners
  // are the sections, which live exactly as long as the view.
  void listen(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

  void set(DashboardInputs inputs, DashboardCallbacks callbacks, double textScale) {
    inputs_ = std::move(inputs);
    callbacks_ = std::move(callbacks);
    text_scale_ = textScale;
    for (const auto& l : listeners_) l();
  }
  void setHeader(QWidget* header) { header_ = header; }

 private:
  DashboardInputs inputs_;
  DashboardCallbacks callbacks_;
  double text_scale_ = 1.0;
  std::unique_ptr<WindowsGameIconCache> icons_;
  QPointer<QWidget> header_;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace tarvo::app
