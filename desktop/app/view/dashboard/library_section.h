#pragma once
// The games section's library: the connection bar at its head, then search,
// filter, scan and the game grid. One function builds it, so the dashboard
// does not care which widget stands there.

class QWidget;

namespace tarvo::app {

class DashboardViewModel;

// model outlives the returned widget (both belong to the dashboard view).
QWidget* makeLibrarySection(DashboardViewModel& model, QWidget* parent);

}  // namespace tarvo::app
