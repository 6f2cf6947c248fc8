/*
 * Builds the games widget and binds it to the shared model in both directions. Inputs flow in
 * through a listener that runs after model changes. User actions flow out through lambdas that
 * look up the callbacks when they fire, so a replaced set takes effect without rebuilding the
 * view.
 */
#include "desktop/app/view/dashboard/library_section.h"

#include "desktop/app/view/dashboard/view_model.h"
#include "desktop/app/view/library/game_library_view.h"

namespace tarvo::app {

namespace {

// The library calls whatever callbacks the latest inputs came with.
LibraryCallbacks Forwarding(DashboardViewModel& model) {
  // The lambdas hold this pointer, not a copy of the callbacks, so the model must outlive the
  // view. An unset callback makes its action do nothing.
  DashboardViewModel* m = &model;
  LibraryCallbacks c;
  c.onQuickScan = [m] {
    if (m->callbacks().onQuickScan) m->callbacks().onQuickScan();
  };
  c.onDeepScan = [m] {
    if (m->callbacks().onDeepScan) m->callbacks().onDeepScan();
  };
  c.onCancelScan = [m] {
    if (m->callbacks().onCancelScan) m->callbacks().onCancelScan();
  };
  c.onGameEnabledChanged = [m](const std::string& title, bool on) {
    if (m->callbacks().onGameEnabledChanged) m->callbacks().onGameEnabledChanged(title, on);
  };
  c.onPickGameExecutable = [m](const std::string& title) {
    if (m->callbacks().onPickGameExecutable) m->callbacks().onPickGameExecutable(title);
  };
  c.onRemoveGameExecutable = [m](const std::string& title, const std::string& path) {
    if (m->callbacks().onRemoveGameExecutable) m->callbacks().onRemoveGameExecutable(title, path);
  };
  return c;
}

}  // namespace

QWidget* makeLibrarySection(DashboardViewModel& model, QWidget* parent) {
  auto* view = new GameLibraryView(model.iconCache(), Forwarding(model), parent);
  if (QWidget* header = model.header()) view->setHeader(header);
  DashboardViewModel* m = &model;
  model.listen([view, m] {
    if (view->textScale() != m->textScale()) view->setTextScale(m->textScale());
    view->update(m->inputs());
  });
  // The listener runs on later changes, so what the model already holds is pushed once here.
  view->update(model.inputs());
  return view;
}

}  // namespace tarvo::app
