// The sign-in client against the fake account service (HTTPS on loopback with
// a test CA), and its proof of work on its own.

#include "desktop/app/data/services/auth_api.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "desktop/app/testing/account_service.h"
#include "desktop/app/testing/await.h"

namespace tarvo::app {
namespace {

using testing::Await;
using testing::FakeAccountService;

// What a test compares: the user's text and the status, which is empty when no answer came.
struct Outcome {
  std::string text;
  std::optional<int> status;
};

// Success and errors of another type get marked texts in angle brackets, so a comparison with an
// expected message fails readably instead of dereferencing a null pointer.
Outcome Failure(const Result<JsonValue>& r) {
  if (r.ok()) return {"<ok>", {}};
  auto* e = r.error().As<AuthApiException>();
  if (e == nullptr) return {"<other> " + r.error().Text(), {}};
  return {e->message, e->statusCode};
}

class AuthApiTest : public ::testing::Test {
 protected:
  // Waits up to 120 s, well above the default 45 s solver wait, so the client's own timeout shows
  // first. With no answer at all the result is a plain Error, which Failure marks as "<other>".
  Result<JsonValue> Run(std::function<void(Done<Result<JsonValue>>)> start) {
    auto got = Await<Result<JsonValue>>(start, 120000);
    return got ? std::move(*got) : Result<JsonValue>(Error::New("no answer"));
  }
  JsonValue LastRequest() { return service.Requests().back(); }

  // Members are built in this order and destroyed in reverse: the application exists before the
  // service and the client, and the client goes first.
  testing::TestApp app_;
  FakeAccountService service;
  AuthApi api;
};

TEST_F(AuthApiTest, EmailLoginCarriesTheSolvedChallenge) {
  // The service recomputes the digest and checks every member of the body in order.
  auto r = Run([&](auto d) { api.beginEmailLogin("  user@example.test ", "secret", d); });
  ASSERT_TRUE(r.ok()) << Failure(r).text;
  EXPECT_TRUE((*r)["token"].is_string());
  EXPECT_TRUE((*r)["record"].is_object());
  auto reqs = service.Requests();
  // Exactly two requests: the challenge, then the login that carries its solution.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/api/tarvo/auth/challenge?purpose=login");
  auto body = nlohmann::ordered_json::parse(reqs[1]["body"].get<std::string>());
  // The spaces around the address in the call above must be gone by now.
  EXPECT_EQ(body["email"], "user@example.test");
  EXPECT_EQ(body["password"], "secret");

  // The transfer code takes its own challenge, for its own purpose.
  r = Run([&](auto d) { api.redeemLoginTransferCode("TRANSFER1", d); });
  ASSERT_TRUE(r.ok()) << Failure(r).text;
  body = nlohmann::ordered_json::parse(LastRequest()["body"].get<std::string>());
  EXPECT_EQ(body["device_label"], "Приложение Tarvo · Android · код");
}

TEST_F(AuthApiTest, CodeStepCalls) {
  auto r = Run([&](auto d) { api.beginEmailLogin("code@example.test", "secret", d); });
  ASSERT_TRUE(r.ok()) << Failure(r).text;
  ASSERT_EQ((*r)["requires_code"], true);
  // The same transaction serves the resend, the wrong code and the right code below.
  std::string tx = (*r)["transaction_id"];
  r = Run([&](auto d) { api.resendEmailCode(tx, d); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["resend_after"], 45);
  r = Run([&](auto d) { api.verifyEmailCode("000000", tx, d); });
  EXPECT_EQ(Failure(r).text, "Неверный код.");
  EXPECT_EQ(Failure(r).status, 400);
  // A refused code must not use up the transaction, so the right one still works after it.
  r = Run([&](auto d) { api.verifyEmailCode("123456", tx, d); });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)["token"].is_string());
}

// Scripts one raw answer per row and checks the text and status that the caller gets. Resend is
// used because it sends a single request with no challenge before it.
TEST_F(AuthApiTest, AnswersAndTheirTexts) {
  struct Row {
    const char* name;
    JsonValue answer;
    std::string text;  // "<ok>" for a success
    std::optional<int> status;
    JsonValue want = nullptr;  // the decoded answer of a success
  };
  // Spelled out here because the client's constant is private to its source file; a change of
  // wording has to be made in both places.
  const std::string fallback = "Сервер не смог выполнить запрос. Повторите немного позже.";
  std::vector<Row> rows = {
      {"blank message hides error",
       {{"status", 400}, {"json", {{"message", "  "}, {"error", "x"}}}},
       fallback,
       400},
      {"error when message absent", {{"status", 409}, {"json", {{"error", " x "}}}}, "x", 409},
      {"error when message null",
       {{"status", 409}, {"json", {{"message", nullptr}, {"error", "y"}}}},
       "y",
       409},
      {"message trimmed", {{"status", 403}, {"json", {{"message", " Нет доступа "}}}}, "Нет доступа", 403},
      {"not text", {{"status", 500}, {"json", {{"message", 5}}}}, fallback, 500},
      {"not JSON", {{"status", 502}, {"text", "<html>"}}, fallback, 502},
      {"a redirect is an answer", {{"status", 302}, {"json", nullptr}}, fallback, 302},
      {"success not JSON", {{"status", 200}, {"text", "ok"}}, "<ok>", {}, JsonValue::object()},
      {"success list", {{"status", 200}, {"json", JsonValue::array({1})}}, "<ok>", {}, JsonValue::object()},
      {"not UTF-8", {{"status", 200}, {"raw_b64", "eyJhIjoiwCJ9"}}, "<ok>", {}, JsonValue::object()},
      {"broken off", {{"truncate", true}}, kUnreachableText, {}},
      {"oversized", {{"status", 200}, {"bytes", (1 << 20) + 1}}, kUnreachableText, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row left in the service, so each row meets only its own scripted
    // answer.
    service.Reset();
    service.Script("POST /api/tarvo/auth/resend-code", JsonValue::array({row.answer}));
    auto r = Run([&](auto d) { api.resendEmailCode("tx", d); });
    auto got = Failure(r);
    EXPECT_EQ(got.text, row.text);
    EXPECT_EQ(got.status, row.status);
    // The decoded answer is compared only on success; the failure rows leave want null.
    if (r.ok()) {
      EXPECT_EQ(*r, row.want);
    }
  }
}

TEST_F(AuthApiTest, LogoutSendsTheBareTokenOnlyWhenThereIsOne) {
  auto header = [](const JsonValue& req, const std::string& name) -> std::optional<std::string> {
    // Names are compared exactly, including case, and the first match is returned.
    for (const auto& h : req["headers"])
      if (h[0] == name) return h[1].get<std::string>();
    return std::nullopt;
  };
  // The service mints a session directly, so this test needs no login or proof of work.
  auto session = service.Control({{"mint", {{"user", "user@example.test"}}}});
  std::string token = session["token"];
  auto e = Await<Error>([&](auto d) { api.logout(token, d); });
  // Two checks: an answer came, and the Error in it is empty.
  ASSERT_TRUE(e && !*e);
  EXPECT_EQ(header(LastRequest(), "Authorization"), token);
  // Logout still sends an empty JSON object as its body.
  EXPECT_EQ(LastRequest()["body"], "{}");
  e = Await<Error>([&](auto d) { api.logout("", d); });
  EXPECT_EQ(header(LastRequest(), "Authorization"), std::nullopt);
}

TEST_F(AuthApiTest, ChallengeFailuresStopTheLogin) {
  // Every field but the algorithm is plausible, so the refusal must come from the algorithm check.
  service.Script("GET /api/tarvo/auth/challenge", JsonValue::array({{{"status", 200},
                                                                     {"json",
                                                                      {{"algorithm", "SHA-1"},
                                                                       {"nonce", "n"},
                                                                       {"purpose", "login"},
                                                                       {"expires", 9999999999},
                                                                       {"difficulty", 1},
                                                                       {"maxnumber", 10}}}}}));
  auto r = Run([&](auto d) { api.beginEmailLogin("user@example.test", "secret", d); });
  EXPECT_EQ(Failure(r).text, "Сервер вернул некорректную проверку безопасности.");

  // A solver that outlasts the wait: its late answer is dropped and no login is sent.
  service.Control({{"difficulty", 6}, {"maxnumber", 1000000}});
  api.captcha_wait_ms = 1;
  r = Run([&](auto d) { api.beginEmailLogin("user@example.test", "secret", d); });
  EXPECT_EQ(Failure(r).text, "Не удалось выполнить локальную проверку безопасности.");
  // Keeps the loop turning so that a late solver answer has the chance to cause a login request,
  // which the loop below would then find.
  testing::Spin(200);
  for (const auto& req : service.Requests()) EXPECT_NE(req["path"], "/api/tarvo/auth/login");
}

TEST_F(AuthApiTest, PortalIsTheServiceHostRoot) {
  // The service listens on a port of its own, so this also proves that the port survives the
  // rebuild of the address.
  EXPECT_EQ(accountPortalUri(), "https://127.0.0.1:" + std::to_string(service.port) + "/");
}

// The first counter whose digest has n leading hex zeros.
int64_t FirstCounter(const std::string& head, int n, int64_t limit = 5000000) {
  // A plain search written apart from the solver, so the two can be compared. The limit is
  // exclusive: limit 1 tries counter 0 alone.
  for (int64_t c = 0; c < limit; ++c) {
    std::string t = head + std::to_string(c);
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(t.data()), t.size(), d);
    bool ok = true;
    // Each byte holds two hex digits, high half first: for n = 3 this checks d[0] >> 4, d[0] &
    // 0x0F and d[1] >> 4.
    for (int i = 0; i < n && ok; ++i) ok = ((i % 2 == 0) ? d[i / 2] >> 4 : d[i / 2] & 0x0F) == 0;
    if (ok) return c;
  }
  // No counter below the limit passed; callers must tell this from a valid 0.
  return -1;
}

TEST(ProofOfWork, Table) {
  // A fixed clock passed to the solver, so the expiry rows do not depend on the real time.
  const int64_t now = 1'800'000'000;
  // A challenge that solves as it stands; each row changes one field. Difficulty 2 passes about
  // one counter in 256, so the solved rows finish quickly.
  JsonValue base = {{"algorithm", "SHA-256"}, {"nonce", "abc"},  {"purpose", "login"},
                    {"expires", now + 60},    {"difficulty", 2}, {"maxnumber", 1000000}};
  const std::string bad = "Сервер вернул некорректную проверку безопасности.";
  struct Row {
    const char* name;
    std::function<void(JsonValue&)> change;
    std::string want;  // "" for solved
  };
  std::vector<Row> rows = {
      {"plain", [](JsonValue&) {}, ""},
      {"register solves too", [](JsonValue& c) { c["purpose"] = "register"; }, ""},
      {"expires as numeric text", [&](JsonValue& c) { c["expires"] = std::to_string(now + 60); }, ""},
      {"fractional difficulty truncated", [](JsonValue& c) { c["difficulty"] = 2.9; }, ""},
      {"difficulty as text", [](JsonValue& c) { c["difficulty"] = "2"; }, bad},
      {"expiry equal to now", [&](JsonValue& c) { c["expires"] = now; }, bad},
      {"expiry not a number", [](JsonValue& c) { c["expires"] = "soon"; }, bad},
      {"difficulty 0", [](JsonValue& c) { c["difficulty"] = 0; }, bad},
      {"difficulty 7", [](JsonValue& c) { c["difficulty"] = 7; }, bad},
      {"maxnumber 0", [](JsonValue& c) { c["maxnumber"] = 0; }, bad},
      {"maxnumber past a million", [](JsonValue& c) { c["maxnumber"] = 1000001; }, bad},
      {"other algorithm", [](JsonValue& c) { c["algorithm"] = "sha-256"; }, bad},
      {"empty nonce", [](JsonValue& c) { c["nonce"] = ""; }, bad},
      {"no purpose", [](JsonValue& c) { c.erase("purpose"); }, bad},
      {"other purpose", [](JsonValue& c) { c["purpose"] = "signup"; }, bad},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    JsonValue c = base;
    // A member the solver does not know; the key count below fails if it is dropped.
    c["extra"] = "kept";
    row.change(c);
    auto r = _solveProofOfWork(c, now);
    if (!row.want.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().As<AuthApiException>()->message, row.want);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // The challenge unchanged and in order, then the counter and the digest.
    std::vector<std::string> keys;
    for (auto& [k, v] : r->items()) keys.push_back(k);
    // Two more than the challenge had: the counter and the digest.
    ASSERT_EQ(keys.size(), c.size() + 2);
    EXPECT_EQ(keys[keys.size() - 2], "counter");
    EXPECT_EQ(keys.back(), "hash");
    // For the plain row the hashed text starts with "abc.1800000060.login." and the counter
    // follows in decimal. The row with the expiry as text must give the same head.
    std::string head = "abc." + std::to_string(now + 60) + "." + c["purpose"].get<std::string>() + ".";
    // Must be the first passing counter, not just one that passes.
    EXPECT_EQ((*r)["counter"], FirstCounter(head, 2));
    EXPECT_EQ((*r)["hash"].get<std::string>().substr(0, 2), "00");
  }
}

TEST(ProofOfWork, CounterBounds) {
  const int64_t now = 1'800'000'000;
  // Find a nonce whose first passing counter is above 0, then bound the search at it.
  std::string nonce;
  int64_t first = 0;
  // Goes on to the next nonce as long as counter 0 already passes, since the range could not be
  // cut off below that.
  for (int i = 0; first == 0; ++i) {
    nonce = "n" + std::to_string(i);
    first = FirstCounter(nonce + "." + std::to_string(now + 9) + ".login.", 1);
  }
  JsonValue c = {{"algorithm", "SHA-256"}, {"nonce", nonce},  {"purpose", "login"},
                 {"expires", now + 9},     {"difficulty", 1}, {"maxnumber", first}};
  auto r = _solveProofOfWork(c, now);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["counter"], first);  // maxnumber itself is still tried
  // With first = 7 the range now ends at 6, where no counter passes, so the search must run out.
  c["maxnumber"] = first - 1;
  // When first is 1 the new maxnumber would be 0, which is refused as a malformed challenge with a
  // different text, so the case is left out.
  if (first - 1 >= 1) {
    r = _solveProofOfWork(c, now);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().As<AuthApiException>()->message,
              "Не удалось пройти проверку безопасности. Повторите попытку.");
  }
  // Counter 0 comes first: a nonce whose counter 0 passes answers 0.
  for (int i = 0;; ++i) {
    nonce = "z" + std::to_string(i);
    // With limit 1 the result is 0 or -1, so this stops at the first nonce whose counter 0 passes,
    // about one in 16.
    if (FirstCounter(nonce + "." + std::to_string(now + 9) + ".login.", 1, 1) == 0) break;
  }
  c["nonce"] = nonce;
  c["maxnumber"] = 5;
  EXPECT_EQ((*_solveProofOfWork(c, now))["counter"], 0);
}

}  // namespace
}  // namespace tarvo::app
