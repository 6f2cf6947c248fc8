// The signed-in home as the shell makes it: the stored connection options and
// the account's seats reach the dashboard view through the state, and a
// choice made in the view comes back from the state as a new input.

#include "desktop/app/view/dashboard/dashboard_home.h"

#include <gtest/gtest.h>

#include "desktop/app/dashboard/dashboard_state.h"
#include "desktop/app/testing/account_service.h"
#include "desktop/app/testing/session.h"
#include "desktop/app/testing/widgets.h"
#include "desktop/app/view/app_shell.h"

namespace tarvo::app {
namespace {

using corvane::JsonValue;
using testing::SpinUntil;

TEST(DashboardHomeTest, StoredOptionsAndTheSeatsReachTheViewAndAChoiceComesBack) {
  testing::Widgets();
  testing::FakeAccountService service;
  service.Control(JsonValue{
      {"subscription", JsonValue{{"slots_limit", 5}, {"role", "owner"}, {"display_name", "олег"}}},
      {"slots", JsonValue::array({JsonValue{{"id", "a"}, {"slot_number", 1}, {"device_bound", true},
                                            {"device_label", "ПК"}, {"shared", false}, {"platform", "windows"}},
                                  JsonValue{{"id", "b"}, {"slot_number", 2}, {"device_bound", true},
                                            {"device_label", "Телефон"}, {"shared", false},
                                            {"platform", "android"}}})}});
  JsonValue minted = service.Control(JsonValue{{"mint", JsonValue{{"user", "user@example.test"}}}});
  auto store = std::make_shared<MemorySecureStore>();
  store->entries[kStoredSessionKey] = testing::StoredSession(minted["token"].get<std::string>(), minted["record"]);
  store->entries[kConnectionOptionsKey] = R"({"mode":"tunnel","relay":"tokyo","auto_restart_games":true})";
  auto container = std::make_unique<AppContainer>(store, store->entries[kStoredSessionKey], RunnerChannels{});
  MyApp app(std::move(container), [](const QUrl&) { return true; });
  ASSERT_TRUE(app.showingDashboard());
  auto* home = dynamic_cast<DashboardHome*>(app.home());
  ASSERT_NE(home, nullptr);
  WindowsDesktopDashboard* view = home->view();

  ASSERT_TRUE(SpinUntil([&] { return view->model().inputs().preferencesLoaded; }));
  EXPECT_TRUE(view->connectionBar()->modes()->button("tunnel")->isChecked());
  auto* dropdown = view->connectionBar()->dropdown();
  EXPECT_EQ(dropdown->currentIndex(), dropdown->indexOf(WindowsRelay::tokyo));
  EXPECT_TRUE(view->settings()->autoRestart()->isChecked());
  EXPECT_EQ(view->model().inputs().games.size(), 101u);
  ASSERT_TRUE(SpinUntil([&] { return view->badge()->text() == QStringLiteral("2/5"); }))
      << view->badge()->text().toStdString();
  EXPECT_EQ(view->avatar()->text(), QStringLiteral("О"));

  // The choice goes to the state, which stores it and passes it back.
  dropdown->activated(dropdown->indexOf(WindowsRelay::warsaw));
  ASSERT_TRUE(SpinUntil([&] { return dropdown->currentIndex() == dropdown->indexOf(WindowsRelay::warsaw); }));
  EXPECT_TRUE(SpinUntil(
      [&] { return store->entries[kConnectionOptionsKey].find("\"warsaw\"") != std::string::npos; }));
}

}  // namespace
}  // namespace tarvo::app
