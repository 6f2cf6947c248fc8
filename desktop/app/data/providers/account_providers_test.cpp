// Account data: the seat getters, the shared request routine's retries and
// texts against the fake account service, and the providers' re-runs.

#include "desktop/app/data/providers/account_providers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <nlohmann/json.hpp>
#include <set>

#include "desktop/app/testing/account_service.h"
#include "desktop/app/testing/await.h"

namespace tarvo::app {
namespace {

using testing::Await;
using testing::FakeAccountService;
using testing::Spin;

// The records go through fromJson, so the rows cover both the lenient reading of numbers and the
// seat rules built on it.
TEST(SeatGetters, Table) {
  struct Row {
    const char* name;
    JsonValue record;
    std::vector<int64_t> seats;
    int64_t visible;
  };
  // A limit of 7 is cut to five seats, and 2.9 becomes 2. A member sees only the assigned seat:
  // seat 2 of 3 gives one, seat 4 of 3 gives none. The solo policy has no numbered seats yet shows
  // two devices, whatever slots_limit says.
  std::vector<Row> rows = {
      {"owner past five", {{"role", "owner"}, {"slots_limit", 7}}, {1, 2, 3, 4, 5}, 5},
      {"limit as text", {{"role", "owner"}, {"slots_limit", "3"}}, {1, 2, 3}, 3},
      {"member in range", {{"role", "member"}, {"slots_limit", 3}, {"assigned_slot", 2}}, {2}, 1},
      {"member past the limit", {{"role", "member"}, {"slots_limit", 3}, {"assigned_slot", 4}}, {}, 0},
      {"other role", {{"role", "guest"}, {"slots_limit", 3}}, {}, 0},
      {"solo pair",
       {{"role", "owner"}, {"slots_limit", 5}, {"device_slot_policy", "solo_platform_pair"}},
       {},
       2},
      {"fraction truncated", {{"role", "owner"}, {"slots_limit", 2.9}}, {1, 2}, 2},
      {"absent", JsonValue::object(), {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = SubscriptionInfo::fromJson(row.record);
    EXPECT_EQ(s.numberedDeviceSeats(), row.seats);
    EXPECT_EQ(s.visibleDeviceLimit(), row.visible);
  }
  EXPECT_EQ(SubscriptionInfo::fromJson(JsonValue::object()).role, "none");

  auto seat = [](int64_t n, bool bound, std::string platform) {
    return DeviceSlotInfo{n, bound, "", false, platform};
  };
  // Under the solo policy bound devices are counted by distinct platform: two on windows make 1,
  // android with windows makes 2. A bound seat without a platform adds nothing, nor does an
  // unbound one.
  auto solo = SubscriptionInfo::fromJson({{"role", "owner"}, {"device_slot_policy", "solo_platform_pair"}});
  EXPECT_EQ(solo.countBoundDevices({seat(1, true, "windows"), seat(2, true, "windows")}), 1);
  EXPECT_EQ(solo.countBoundDevices({seat(1, true, ""), seat(2, false, "android")}), 0);
  EXPECT_EQ(solo.countBoundDevices({seat(1, true, "android"), seat(2, true, "windows")}), 2);
  // With numbered seats the seat number counts, once each. Seat 1 appears twice and counts once, 6
  // is past the limit of 5 and 2 is not bound, so the result is 1.
  auto owner = SubscriptionInfo::fromJson({{"role", "owner"}, {"slots_limit", 5}});
  EXPECT_EQ(
      owner.countBoundDevices({seat(1, true, ""), seat(1, true, ""), seat(6, true, ""), seat(2, false, "")}),
      1);
}

// Starts with a session minted by the fake service and saved in the store, so requests carry an
// account without a login first.
class AccountDataTest : public ::testing::Test {
 protected:
  AccountDataTest() {
    auto minted = service.Control({{"mint", {{"user", "user@example.test"}}}});
    backend = std::make_unique<BackendClient>(store, std::nullopt);
    backend->authStore().save(minted["token"], minted["record"]);
  }
  // Turns the callback into a return value. If no answer comes, the result is an error like
  // others, so a test fails on its own check instead of reading an empty optional.
  Result<JsonValue> Call(const std::string& method, const std::string& path,
                         std::optional<JsonValue> body = {}) {
    auto r = Await<Result<JsonValue>>([&](auto d) { _requestJson(*backend, method, path, body, d); });
    return r ? std::move(*r) : Result<JsonValue>(Error::New("no answer"));
  }
  // Reduces a result to text and status for one comparison. Success becomes "<ok>", which matches
  // no expected text, and an error that is not a TarvoApiException keeps its text but has no
  // status.
  static std::pair<std::string, std::optional<int>> Failure(const Result<JsonValue>& r) {
    if (r.ok()) return {"<ok>", {}};
    auto* e = r.error().As<TarvoApiException>();
    return e ? std::make_pair(e->message, e->statusCode)
             : std::make_pair(r.error().Text(), std::optional<int>());
  }

  // Members go in reverse order of declaration, so the client is destroyed while the service and
  // the application object still exist.
  testing::TestApp app_;
  FakeAccountService service;
  std::shared_ptr<MemorySecureStore> store = std::make_shared<MemorySecureStore>();
  std::unique_ptr<BackendClient> backend;
};

TEST_F(AccountDataTest, ARetryDueAfterTheClientWentSendsNothing) {
  // Only one answer is scripted; a second request would get the service's usual reply and show up
  // in the log.
  service.Script("GET /api/tarvo/subscription", JsonValue::array({{{"status", 503}, {"json", nullptr}}}));
  bool answered = false;
  // Call() would wait for an answer, and here none may come.
  _requestJson(*backend, "GET", "/api/tarvo/subscription", std::nullopt,
               [&](Result<JsonValue>) { answered = true; });
  // Waits up to 500 times 10 ms for the first request and goes on as soon as it is logged.
  for (int i = 0; i < 500 && service.Requests().empty(); ++i) Spin(10);
  ASSERT_EQ(service.Requests().size(), 1u);
  backend.reset();  // signed out while the retry waits its 650 ms
  // Well past the 650 ms pause, so a retry that survived the client would have been sent by now.
  Spin(1200);
  EXPECT_EQ(service.Requests().size(), 1u);
  EXPECT_FALSE(answered);
}

TEST_F(AccountDataTest, RetriesAndTexts) {
  // GET: 503, a 650 ms pause, then the answer.
  service.Script("GET /api/tarvo/subscription", JsonValue::array({{{"status", 503}, {"json", nullptr}}}));
  QElapsedTimer t;
  t.start();
  auto r = Call("GET", "/api/tarvo/subscription");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Only a lower bound: a busy machine may take longer, but an answer before 650 ms would mean the
  // pause was skipped.
  EXPECT_GE(t.elapsed(), 650);
  EXPECT_EQ((*r)["display_name"], "Test User");

  // POST: one attempt only.
  service.Reset();
  service.Script("POST /api/tarvo/device-slot/reset",
                 JsonValue::array({{{"status", 503}, {"json", {{"message", " Занято "}}}}}));
  // The service's own message wins over the text made from the status, and the spaces around it
  // are trimmed.
  EXPECT_EQ(Failure(Call("POST", "/api/tarvo/device-slot/reset", JsonValue{{"slot_number", 1}})),
            std::make_pair(std::string("Занято"), std::optional<int>(503)));
  // A GET would be retried after the same 503. A POST may already have taken effect, so repeating
  // it could act twice.
  EXPECT_EQ(service.Requests().size(), 1u);

  struct Row {
    const char* name;
    JsonValue answers;
    std::string text;
    std::optional<int> status;
    size_t requests;
  };
  // A blank message falls back to the text with the status code. A 500 ends after one request,
  // while a 504 and a broken answer get one more try and then fail. A broken answer has no status
  // to report, hence the empty optional and the connection text.
  std::vector<Row> rows = {
      {"status text, not retried", JsonValue::array({{{"status", 500}, {"json", {{"message", "  "}}}}}),
       "Сервер не смог выполнить запрос (500).", 500, 1},
      {"504 twice",
       JsonValue::array({{{"status", 504}, {"json", nullptr}}, {{"status", 504}, {"json", nullptr}}}),
       "Сервер не смог выполнить запрос (504).", 504, 2},
      {"broken twice",
       JsonValue::array({{{"truncate", true}}, {{"truncate", true}}}),
       "Не удалось связаться с сервером. Проверьте интернет и повторите.",
       {},
       2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the log as well, so the count below belongs to this row alone.
    service.Reset();
    service.Script("GET /api/tarvo/family", row.answers);
    EXPECT_EQ(Failure(Call("GET", "/api/tarvo/family")), std::make_pair(row.text, row.status));
    EXPECT_EQ(service.Requests().size(), row.requests);
  }
}

TEST_F(AccountDataTest, SeatList) {
  // The bare 5 is not an object and is dropped without failing the list. The seat number "2" is
  // read from text, and a missing platform becomes an empty string.
  auto seats = ReadSlots({{"items", JsonValue::array({{{"slot_number", 1}, {"device_bound", true}},
                                                      5,
                                                      {{"slot_number", "2"}, {"platform", "windows"}}})}});
  ASSERT_TRUE(seats.ok());
  ASSERT_EQ(seats->size(), 2u);
  EXPECT_EQ((*seats)[0].platform, "");
  EXPECT_EQ((*seats)[1].slotNumber, 2);
  // Items of the wrong type are an error, not an empty list, which would pass for an account
  // without seats.
  auto bad = ReadSlots({{"items", JsonValue::object()}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().As<TarvoApiException>()->message, "Сервер вернул некорректный список устройств.");
}

// The account service binds a claimed seat to the device that claimed it: the
// seat list then shows it bound, so the dashboard counts it, until a reset.
TEST_F(AccountDataTest, AClaimedSeatIsBoundToItsDeviceUntilReset) {
  // An owner with three seats leaves room for both claims below.
  service.Control({{"subscription", {{"slots_limit", 3}, {"role", "owner"}}}});
  // Gives the seat number the service chose, or -1, which is no seat's number, after a failure
  // already reported.
  auto claim = [&](const std::string& device) {
    auto r = Call(
        "POST", "/api/tarvo/device-slot/claim",
        JsonValue{{"device_id", device}, {"device_label", "PC " + device}, {"device_platform", "windows"}});
    EXPECT_TRUE(r.ok()) << Failure(r).first;
    return r.ok() ? r->value("slot_number", int64_t{-1}) : int64_t{-1};
  };
  // Fetches the record and the seats anew each time and counts them with the account's own rules.
  // The -1 after a failure cannot equal an expected count.
  auto bound = [&] {
    auto sub = Call("GET", "/api/tarvo/subscription");
    auto list = Call("GET", "/api/tarvo/slots");
    EXPECT_TRUE(sub.ok() && list.ok());
    if (!sub.ok() || !list.ok()) return int64_t{-1};
    auto seats = ReadSlots(*list);
    EXPECT_TRUE(seats.ok());
    return seats.ok() ? SubscriptionInfo::fromJson(*sub).countBoundDevices(*seats) : int64_t{-1};
  };
  EXPECT_EQ(bound(), 0);
  const int64_t first = claim("pc-1");
  EXPECT_EQ(bound(), 1);
  auto list = Call("GET", "/api/tarvo/slots");
  ASSERT_TRUE(list.ok());
  auto seats = ReadSlots(*list);
  ASSERT_TRUE(seats.ok());
  // Three seats are allowed but one entry comes back: a seat nobody has claimed is not listed.
  ASSERT_EQ(seats->size(), 1u);
  EXPECT_EQ((*seats)[0].slotNumber, first);
  EXPECT_EQ((*seats)[0].deviceLabel, "PC pc-1");
  EXPECT_EQ((*seats)[0].platform, "windows");
  // The same PC again keeps its seat; another takes a seat of its own.
  EXPECT_EQ(claim("pc-1"), first);
  EXPECT_EQ(bound(), 1);
  EXPECT_NE(claim("pc-2"), first);
  EXPECT_EQ(bound(), 2);
  ASSERT_TRUE(Call("POST", "/api/tarvo/device-slot/reset", JsonValue{{"slot_number", first}}).ok());
  // Only the first PC's seat was freed; the second PC still holds its own.
  EXPECT_EQ(bound(), 1);
}

TEST_F(AccountDataTest, ProvidersFollowTheSession) {
  AuthApi api;
  VpnServicePlugin plugin{RunnerChannels{}};
  BackendClient signed_out(store, std::nullopt);
  AuthNotifier auth(signed_out, api, plugin);
  // Made after the client and the notifier, because it keeps references to both.
  AccountProviders providers(signed_out, auth);
  service.Reset();

  // Signed out: the defaults, no request.
  providers.subscriptionProvider.read();
  // The value is ignored: reading is what starts a provider, and Spin then lets the default arrive
  // from the event loop.
  providers.vpnSlotsProvider.read();
  Spin(100);
  EXPECT_EQ(providers.subscriptionProvider.read().value->role, "none");
  EXPECT_TRUE(providers.vpnSlotsProvider.read().value->empty());
  EXPECT_TRUE(service.Requests().empty());

  // One seat makes the signed-in list differ from the empty default, which the wait below depends
  // on.
  service.Control(
      {{"slots", JsonValue::array({{{"slot_number", 1}, {"device_bound", true}, {"platform", "windows"}}})}});
  ASSERT_TRUE(
      Await<bool>([&](auto d) { auth.loginWithEmail("user@example.test", "secret", d); }).value_or(false));
  QElapsedTimer t;
  t.start();
  // The signed-out default is also of kind "data", so the kind alone would end the wait too early;
  // a filled list proves that the new session was read.
  while (providers.vpnSlotsProvider.read().kind != AsyncValue<std::vector<DeviceSlotInfo>>::Kind::data ||
         providers.vpnSlotsProvider.read().value->empty()) {
    ASSERT_LT(t.elapsed(), 10000);
    Spin(20);
  }
  while (providers.subscriptionProvider.read().kind == AsyncValue<SubscriptionInfo>::Kind::loading) Spin(20);
  EXPECT_EQ(providers.subscriptionProvider.read().value->displayName, "Test User");

  // A reset reads the record, the seats and the family again, in that order;
  // the friends, never read, are never asked for.
  service.Reset();
  // A provider nobody has read is only marked stale by an invalidation. This read makes the family
  // take part in the reset; the wait and the second Reset() then keep its first request out of the
  // log.
  providers.familyProvider.read();
  Spin(300);
  service.Reset();
  std::vector<std::string> invalidated;
  // Each run publishes "loading" at once, before its request is answered, so these values record
  // the order of the invalidations whatever the order of the replies. The inner lambda is generic
  // because every provider has its own value type.
  auto on_loading = [&invalidated](const char* name) {
    return [&invalidated, name](const auto& v) {
      if (v.kind == std::decay_t<decltype(v)>::Kind::loading) invalidated.push_back(name);
    };
  };
  providers.subscriptionProvider.listen(on_loading("subscription"));
  providers.vpnSlotsProvider.listen(on_loading("slots"));
  providers.familyProvider.listen(on_loading("family"));
  // Listened to as well, so that an unwanted run of the friends would appear in the list.
  providers.familyFriendsProvider.listen(on_loading("friends"));
  auto e = Await<Error>([&](auto d) { providers.familyManager.resetDevice(1, d); });
  // The outer check is for an answer at all, the inner one for an empty Error, which means
  // success.
  ASSERT_TRUE(e && !*e);
  EXPECT_EQ(invalidated, (std::vector<std::string>{"subscription", "slots", "family"}));
  Spin(300);
  // The three reads run at once, so they reach the service in any order.
  std::multiset<std::string> paths;
  // A multiset ignores the order but keeps repeats, so a request sent twice would still fail the
  // comparison.
  for (const auto& req : service.Requests()) paths.insert(req["path"].get<std::string>());
  EXPECT_EQ(paths, (std::multiset<std::string>{"/api/tarvo/device-slot/reset", "/api/tarvo/subscription",
                                               "/api/tarvo/slots", "/api/tarvo/family"}));
}

}  // namespace
}  // namespace tarvo::app
