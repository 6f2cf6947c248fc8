// Start-up rules: an unreadable stored session is deleted before the run
// starts signed out; an expired one starts on the sign-in screen without a
// refresh; a valid one shows the dashboard at once, and a refused refresh
// brings the sign-in screen back.

#include "desktop/app/view/app_shell.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/app/testing/account_service.h"
#include "desktop/app/testing/session.h"
#include "desktop/app/testing/widgets.h"

namespace tarvo::app {
namespace {

using corvane::JsonValue;
using testing::SpinUntil;

// A store whose reads fail, as a locked or damaged keyring's do.
class UnreadableStore : public MemorySecureStore {
 public:
  // Fails from the event loop, not inside the call, so ReadStoredSession has returned by the time
  // the error arrives.
  void read(const std::string&, Done<Result<std::optional<std::string>>> done) override {
    QTimer::singleShot(0, [done] { done(Error::New("secure store read: the entry cannot be decrypted")); });
  }
  // Notes the key before the real removal, so a test can tell a requested deletion from an entry
  // that was absent all along.
  void remove(const std::string& key, Done<Error> done) override {
    removed.push_back(key);
    MemorySecureStore::remove(key, std::move(done));
  }
  std::vector<std::string> removed;
};

using testing::StoredSession;
using testing::UnknownToken;

class StartTest : public ::testing::Test {
 protected:
  StartTest() { testing::Widgets(); }

  // Runs the start-up path in one go: wait for the stored session, build the container on the same
  // store, then the shell. The launcher stub claims success and opens nothing.
  std::unique_ptr<MyApp> Start(std::shared_ptr<MemorySecureStore> store) {
    auto got = testing::Await<std::optional<std::string>>(
        [&](auto done) { ReadStoredSession(store, std::move(done)); });
    // EXPECT, because a fatal ASSERT cannot be used in a function that returns a value. The outer
    // optional tells whether an answer came, the inner one whether it held a session; value_or
    // folds no answer into no session.
    EXPECT_TRUE(got.has_value());
    stored = got.value_or(std::nullopt);
    auto container = std::make_unique<AppContainer>(store, stored, RunnerChannels{});
    return std::make_unique<MyApp>(std::move(container), [](const QUrl&) { return true; });
  }

  std::optional<std::string> stored;
};

TEST_F(StartTest, UnreadableSessionIsDeletedAndTheRunStartsSignedOut) {
  auto store = std::make_shared<UnreadableStore>();
  store->entries[kStoredSessionKey] = "garbled";
  auto app = Start(store);
  // The removal has finished before Start goes on, since a failed read is answered only from the
  // removal's callback.
  EXPECT_EQ(store->removed, std::vector<std::string>{kStoredSessionKey});
  EXPECT_EQ(store->entries.count(kStoredSessionKey), 0u);
  EXPECT_FALSE(stored.has_value());
  EXPECT_FALSE(app->showingDashboard());
  EXPECT_NE(dynamic_cast<AuthScreen*>(app->home()), nullptr);
}

// The read succeeds here, so ReadStoredSession does not delete: the text is valid JSON, but an
// array. The short spin gives a late write or removal time to show.
TEST_F(StartTest, TextThatIsNoObjectStartsSignedOutAndStays) {
  auto store = std::make_shared<MemorySecureStore>();
  store->entries[kStoredSessionKey] = "[1,2]";
  auto app = Start(store);
  EXPECT_FALSE(app->showingDashboard());
  testing::SpinWidgets(20);
  EXPECT_EQ(store->entries[kStoredSessionKey], "[1,2]");
}

// The base class is built first, so the application object exists before the service does.
class StartWithServiceTest : public StartTest {
 protected:
  testing::FakeAccountService service;
};

TEST_F(StartWithServiceTest, ExpiredSessionStartsOnSignInWithoutARefresh) {
  auto store = std::make_shared<MemorySecureStore>();
  const std::string text = StoredSession(UnknownToken(WallSeconds() - 5), JsonValue{{"id", "u1"}});
  store->entries[kStoredSessionKey] = text;
  auto app = Start(store);
  EXPECT_FALSE(app->showingDashboard());
  // An absence has to be waited for: 300 ms of event loop give a queued refresh the time to reach
  // the service.
  testing::SpinWidgets(300);
  EXPECT_TRUE(service.Requests().empty()) << service.Requests().dump();
  EXPECT_TRUE(store->entries.count(kStoredSessionKey));
}

TEST_F(StartWithServiceTest, ValidSessionShowsTheDashboardBeforeTheRefreshAnswers) {
  JsonValue minted = service.Control(JsonValue{{"mint", JsonValue{{"user", "user@example.test"}}}});
  // The 500 ms delay holds the refusal back, so the checks right after Start see the dashboard
  // with the refresh still pending.
  service.Script("POST /api/collections/users/auth-refresh",
                 JsonValue::array({JsonValue{{"status", 401}, {"json", JsonValue::object()}, {"delay_ms", 500}}}));
  auto store = std::make_shared<MemorySecureStore>();
  store->entries[kStoredSessionKey] = StoredSession(minted["token"].get<std::string>(), minted["record"]);
  auto app = Start(store);
  EXPECT_TRUE(app->showingDashboard());
  EXPECT_TRUE(app->container().auth.state().isLoading);  // the refresh is still out
  // Refused: signed out, the stored session deleted, the sign-in screen back.
  ASSERT_TRUE(SpinUntil([&] { return !app->showingDashboard(); }, 15000));
  EXPECT_NE(dynamic_cast<AuthScreen*>(app->home()), nullptr);
  // Waited for on its own, because the screen swap does not prove that the entry is already gone.
  ASSERT_TRUE(SpinUntil([&] { return store->entries.count(kStoredSessionKey) == 0; }));
}

TEST_F(StartWithServiceTest, ValidTokenWithoutARecordStartsSignedInWithAnEmptyOne) {
  JsonValue minted = service.Control(JsonValue{{"mint", JsonValue{{"user", "user@example.test"}}}});
  auto store = std::make_shared<MemorySecureStore>();
  // The token is valid but no record is stored beside it; the state must still carry one.
  store->entries[kStoredSessionKey] = testing::StoredSessionWithoutRecord(minted["token"].get<std::string>());
  auto app = Start(store);
  EXPECT_TRUE(app->showingDashboard());
  ASSERT_TRUE(app->container().auth.state().record.has_value());
}

}  // namespace
}  // namespace tarvo::app
