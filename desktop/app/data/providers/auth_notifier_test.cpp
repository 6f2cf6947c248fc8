// Session transitions against the fake account service, with a fake runner
// answering "stopVpn" on the typed channel.

#include "desktop/app/data/providers/auth_notifier.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "desktop/app/testing/account_service.h"
#include "desktop/app/testing/await.h"
#include "desktop/app/testing/session.h"

namespace tarvo::app {
namespace {

using channel::MethodCall;
using channel::Reply;
using testing::Await;
using testing::FakeAccountService;
using testing::Spin;

using testing::StoredSession;
using testing::UnknownToken;

// Joins a fake account service, an in-memory secure store and a fake runner. Each call on the VPN
// channel is timestamped and answered with the next entry of stop_answers; once that list is empty
// the call stays open and the notifier's own timeout has to end it.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    vpn_.SetHandler([this](const MethodCall&, Reply reply) {
      stop_calls.push_back(WallMs());
      if (stop_answers.empty()) return held_.push_back(std::move(reply));  // never answered
      bool a = stop_answers.front();
      stop_answers.erase(stop_answers.begin());
      reply.Success(a);
    });
  }

  // A notifier over a store that starts with the given stored session text.
  std::unique_ptr<AuthNotifier> Make(std::optional<std::string> stored) {
    // The same text goes into the store and to the client. With no text, an entry from an earlier
    // Make in the same test is not removed here. Each Make also replaces backend, so a notifier
    // from an earlier call must not be used afterwards.
    if (stored) store->entries[kStoredSessionKey] = *stored;
    backend = std::make_unique<BackendClient>(store, stored);
    auto n = std::make_unique<AuthNotifier>(*backend, api, plugin);
    // Registered after construction, so states begins with the first change and not with the
    // initial state.
    n->listen([this](const AuthState&, const AuthState& next) { states.push_back(next); });
    return n;
  }
  // Runs the loop until the notifier's state is no longer loading.
  void Settle(AuthNotifier& n, int limit_ms = 20000) {
    // The default limit of 20 s lies above the 12 s refresh timeout, so even an unanswered refresh
    // can settle.
    QElapsedTimer t;
    t.start();
    while (n.state().isLoading && t.elapsed() < limit_ms) Spin(20);
    Spin(50);  // the auth store's queued write
  }
  static int64_t WallMs() { return QDateTime::currentMSecsSinceEpoch(); }
  // Waits up to 60 s, well above the 16.25 s that a failing sign-out takes. No answer within that
  // time reads as false.
  bool Step(std::function<void(Done<bool>)> op) { return Await<bool>(op, 60000).value_or(false); }

  // Declared first, so it is built before the Qt objects below and destroyed after them. In the
  // same way vpn_ follows ui_, and plugin follows vpn_, because each takes the address of the
  // earlier one.
  testing::TestApp app_;
  QObject ui_;
  channel::MethodChannel vpn_{"tarvo/vpn", &ui_};
  std::vector<Reply> held_;
  std::vector<bool> stop_answers;
  std::vector<int64_t> stop_calls;
  FakeAccountService service;
  std::shared_ptr<MemorySecureStore> store = std::make_shared<MemorySecureStore>();
  std::unique_ptr<BackendClient> backend;
  AuthApi api;
  VpnServicePlugin plugin{RunnerChannels{nullptr, &vpn_}};
  std::vector<AuthState> states;
};

// The token is minted by the service itself, so the refresh succeeds. The first two checks run
// before the loop does: the user counts as signed in while the refresh is still pending.
TEST_F(SessionTest, StoredSessionIsRefreshedAtStart) {
  auto minted = service.Control({{"mint", {{"user", "user@example.test"}}}});
  auto n = Make(StoredSession(minted["token"], minted["record"]));
  EXPECT_TRUE(n->state().isAuthenticated);
  EXPECT_TRUE(n->state().isLoading);
  Settle(*n);
  EXPECT_TRUE(n->state().isAuthenticated);
  EXPECT_FALSE(n->state().errorMessage);
  auto saved = nlohmann::ordered_json::parse(store->entries[kStoredSessionKey]);
  EXPECT_NE(saved["token"], minted["token"]);  // the refreshed token was stored
  EXPECT_EQ(saved["model"], minted["record"]);
  EXPECT_EQ(service.Requests().back()["path"], "/api/collections/users/auth-refresh");
}

// The expiry 600 s ahead makes the stored session valid at start, so the sign-out has to come from
// the service refusing the token.
TEST_F(SessionTest, RefreshRefusedSignsOutAndDeletesTheSession) {
  auto n = Make(StoredSession(UnknownToken(WallSeconds() + 600), {{"id", "u1"}}));
  ASSERT_TRUE(n->state().isAuthenticated);
  Settle(*n);
  // Comparing with a default state also proves that no error text or loading flag is left behind.
  EXPECT_EQ(n->state(), AuthState{});
  EXPECT_EQ(store->entries.count(kStoredSessionKey), 0u);
}

TEST_F(SessionTest, RefreshFailureKeepsTheStoredSignIn) {
  // A 500 is neither 401 nor 403, so the notifier must keep the stored record and only add the
  // warning.
  service.Script("POST /api/collections/users/auth-refresh",
                 JsonValue::array({{{"status", 500}, {"json", nullptr}}}));
  auto n = Make(StoredSession(UnknownToken(WallSeconds() + 600), {{"id", "u1"}}));
  Settle(*n);
  EXPECT_TRUE(n->state().isAuthenticated);
  EXPECT_EQ(n->state().record, JsonValue({{"id", "u1"}}));
  EXPECT_EQ(n->state().errorMessage, "Не удалось обновить сессию. Используется сохранённый вход.");
  EXPECT_EQ(store->entries.count(kStoredSessionKey), 1u);
}

// Three texts that must not count as a session: one that expired a second ago, one that is not
// JSON, and one whose token has two parts where a JWT has three.
TEST_F(SessionTest, ExpiredOrUnreadableStoredSessionStartsSignedOut) {
  for (std::string stored : {StoredSession(UnknownToken(WallSeconds() - 1), {{"id", "u1"}}),
                             std::string("not json"), StoredSession("a.b", {{"id", "u1"}})}) {
    service.Reset();
    auto n = Make(stored);
    EXPECT_EQ(n->state(), AuthState{});
    // Gives a refresh started by mistake time to reach the service before the request list is
    // checked.
    Spin(100);
    EXPECT_TRUE(service.Requests().empty());
  }
}

// Follows both outcomes of the password step: n gets a session at once, while m is sent to the
// code step and goes through resend, a wrong code and the right one.
TEST_F(SessionTest, EmailLoginWithAndWithoutCode) {
  auto n = Make(std::nullopt);
  EXPECT_TRUE(Step([&](auto d) { n->loginWithEmail("user@example.test", "secret", d); }));
  ASSERT_GE(states.size(), 2u);
  EXPECT_TRUE(states[0].isLoading);
  EXPECT_TRUE(n->state().isAuthenticated);
  EXPECT_FALSE(n->state().isLoading);
  Spin(50);
  EXPECT_EQ(store->entries.count(kStoredSessionKey), 1u);

  auto m = Make(std::nullopt);
  // The spaces around the address check that pendingEmail is trimmed.
  EXPECT_TRUE(Step([&](auto d) { m->loginWithEmail(" code@example.test ", "secret", d); }));
  EXPECT_FALSE(m->state().isAuthenticated);
  EXPECT_EQ(m->state().pendingEmail, "code@example.test");
  EXPECT_EQ(m->state().resendAfter, 30);
  ASSERT_TRUE(m->state().transactionId);

  EXPECT_TRUE(Step([&](auto d) { m->resendEmailCode(d); }));
  // The resend answer's own wait replaces the 30 from the login answer.
  EXPECT_EQ(m->state().resendAfter, 45);
  // The first answer serves the next resend and the second the one after it. The 429 raises the
  // wait from 45 to 60, and the 500 must leave it there.
  service.Script("POST /api/tarvo/auth/resend-code",
                 JsonValue::array({{{"status", 429}, {"json", {{"message", "Подождите"}}}},
                                   {{"status", 500}, {"json", nullptr}}}));
  EXPECT_FALSE(Step([&](auto d) { m->resendEmailCode(d); }));
  EXPECT_EQ(m->state().resendAfter, 60);
  EXPECT_EQ(m->state().errorMessage, "Подождите");
  m->clearLoginError();
  EXPECT_FALSE(Step([&](auto d) { m->resendEmailCode(d); }));
  EXPECT_EQ(m->state().resendAfter, 60);  // another status keeps the wait

  EXPECT_FALSE(Step([&](auto d) { m->loginWithEmailCode("000000", d); }));
  EXPECT_EQ(m->state().errorMessage, "Неверный код.");
  // A wrong code keeps the transaction, which is what lets the right code below succeed without a
  // new login.
  EXPECT_TRUE(m->state().transactionId);
  EXPECT_FALSE(m->state().isLoading);
  EXPECT_TRUE(Step([&](auto d) { m->loginWithEmailCode("123456", d); }));
  EXPECT_TRUE(m->state().isAuthenticated);
  // The signed-in state is built from a fresh AuthState, so nothing of the code step remains.
  EXPECT_FALSE(m->state().transactionId);

  // Signed in: leaving the code step changes nothing.
  size_t seen = states.size();
  m->cancelEmailCodeLogin();
  m->clearLoginError();
  // Both calls return before Set, so the listener saw no further state.
  EXPECT_EQ(states.size(), seen);
}

TEST_F(SessionTest, LoginAnswersThatAreNotASession) {
  struct Row {
    const char* name;
    JsonValue answer;
    std::string text;
  };
  // The empty token passes the type check in loginWithEmail and fails in SaveAuthResponse, hence
  // its different text. The next two rows offer neither a session nor a usable transaction id.
  std::vector<Row> rows = {
      {"empty token", {{"token", ""}, {"record", {{"id", 1}}}}, "Сервер вернул неполный ответ авторизации."},
      {"neither", {{"ok", true}}, "Не удалось начать вход. Повторите попытку."},
      {"code without id",
       {{"requires_code", true}, {"transaction_id", ""}},
       "Не удалось начать вход. Повторите попытку."},
      {"service text", nullptr, "Неверный e-mail или пароль."},
  };
  auto n = Make(std::nullopt);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A null answer scripts nothing, so the fake service replies to the wrong password itself and
    // its own text must reach the state.
    if (!row.answer.is_null())
      service.Script("POST /api/tarvo/auth/login",
                     JsonValue::array({{{"status", 200}, {"json", row.answer}}}));
    EXPECT_FALSE(Step([&](auto d) { n->loginWithEmail("user@example.test", "wrong", d); }));
    EXPECT_FALSE(n->state().isAuthenticated);
    EXPECT_EQ(n->state().errorMessage, row.text);
  }
  // The transfer code: a wrong one, then the right one.
  EXPECT_FALSE(Step([&](auto d) { n->loginWithTransferCode("NOPE", d); }));
  EXPECT_EQ(n->state().errorMessage, "Код не подошёл.");
  EXPECT_TRUE(Step([&](auto d) { n->loginWithTransferCode("TRANSFER1", d); }));
  EXPECT_TRUE(n->state().isAuthenticated);
}

TEST_F(SessionTest, SignOutWaitsForTheConnectionToStop) {
  auto n = Make(std::nullopt);
  ASSERT_TRUE(Step([&](auto d) { n->loginWithEmail("user@example.test", "secret", d); }));
  Spin(50);
  std::string token = backend->authStore().token();

  // False, then true after the pause: signed out, the service told, the session deleted.
  stop_answers = {false, true};
  EXPECT_TRUE(Step([&](auto d) { n->logout(d); }));
  ASSERT_EQ(stop_calls.size(), 2u);
  // The gap between the two calls must be at least kStopVpnPauseMs.
  EXPECT_GE(stop_calls[1] - stop_calls[0], 250);
  EXPECT_EQ(n->state(), AuthState{});
  Spin(50);
  EXPECT_EQ(store->entries.count(kStoredSessionKey), 0u);
  auto last = service.Requests().back();
  EXPECT_EQ(last["path"], "/api/tarvo/auth/logout");
}

// stop_answers stays empty, so both stop calls run into their timeout and the sign-out has to be
// cancelled.
TEST_F(SessionTest, SignOutGivesUpWhenTheRunnerNeverAnswers) {
  auto n = Make(std::nullopt);
  ASSERT_TRUE(Step([&](auto d) { n->loginWithEmail("user@example.test", "secret", d); }));
  Spin(50);
  stop_calls.clear();
  QElapsedTimer t;
  t.start();
  EXPECT_FALSE(Step([&](auto d) { n->logout(d); }));
  // Two timeouts of 8000 ms and one pause of 250 ms make 16250 ms; the upper bound allows 3 s more
  // for a slow machine.
  EXPECT_GE(t.elapsed(), 2 * 8000 + 250);
  EXPECT_LT(t.elapsed(), 2 * 8000 + 250 + 3000);
  EXPECT_EQ(stop_calls.size(), 2u);
  EXPECT_TRUE(n->state().isAuthenticated);
  EXPECT_EQ(n->state().errorMessage,
            "Не удалось подтвердить отключение Tarvo. Выход отменён; повторите попытку.");
  EXPECT_EQ(store->entries.count(kStoredSessionKey), 1u);
  // The service must not hear of a sign-out that was cancelled, or the session kept here could be
  // ended there.
  for (const auto& req : service.Requests()) EXPECT_NE(req["path"], "/api/tarvo/auth/logout");
}

TEST(SessionValues, IntValue) {
  struct Row {
    JsonValue v;
    int want;
  };
  // 900 and -5 hit the two bounds. 12.7 and 599.99 show that fractions are cut and not rounded,
  // and -0.5 is cut to zero. The text "45" is parsed, while "abc", true and null fall back to 60.
  for (const auto& row : std::vector<Row>{{900, 600},
                                          {-5, 0},
                                          {12.7, 12},
                                          {"45", 45},
                                          {"abc", 60},
                                          {true, 60},
                                          {nullptr, 60},
                                          {599.99, 599},
                                          {-0.5, 0}}) {
    EXPECT_EQ(_intValue(&row.v), row.want) << row.v.dump();
  }
  // A null pointer is how callers pass an absent field.
  EXPECT_EQ(_intValue(nullptr), 60);
}

}  // namespace
}  // namespace tarvo::app
