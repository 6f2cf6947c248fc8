#pragma once
// The games section: the library view with the connection bar at its head,
// fed the dashboard's inputs and calling its callbacks.

class QWidget;

namespace tarvo::app {

class DashboardViewModel;

// model outlives the returned widget (both belong to the dashboard view).
QWidget* makeLibrarySection(DashboardViewModel& model, QWidget* parent);

}  // namespace tarvo::app
