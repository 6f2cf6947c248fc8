// Seat claim and profile download against the fake account service: the
// header table, the retry routine's pauses, seat generation, and the texts
// and codes of every refusal.

#include "desktop/app/data/services/tarvo_secure_config.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <nlohmann/json.hpp>

#include "desktop/app/testing/account_service.h"
#include "desktop/app/testing/await.h"
#include "desktop/app/testing/regional_profile.h"

namespace tarvo::app {
namespace {

using corvane::JsonValue;
using testing::Await;
using testing::FakeAccountService;

// Flat form of a failed result, so one EXPECT_EQ compares text, HTTP status and code together. An
// empty status means the refusal carries no HTTP status, as with a request turned down before
// sending.
struct Refusal {
  std::string message;
  std::optional<int> status;
  std::string code;
  bool operator==(const Refusal&) const = default;
};

// GoogleTest prints a mismatch through this operator. The code comes first, and a missing status
// reads "none".
std::ostream& operator<<(std::ostream& os, const Refusal& r) {
  return os << r.code << " / " << (r.status ? std::to_string(*r.status) : "none") << " / " << r.message;
}

// Success becomes the value {"<ok>", {}, ""}, so a table can expect it like any refusal. An error
// of another type keeps its text but gets the code "<not a config exception>", which equals no
// expected row, so a wrong error type fails the test even when the text is right.
template <typename T>
Refusal RefusalOf(const Result<T>& r) {
  if (r.ok()) return {"<ok>", {}, ""};
  auto* e = r.error().template As<TarvoConfigException>();
  if (e == nullptr) return {r.error().Text(), {}, "<not a config exception>"};
  return {e->message, e->statusCode, e->code};
}

class SecureConfigTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so service and profile are ready to use. Each
  // test starts with a newly minted token and the same profile published under "default" and
  // "helsinki"; a test that needs others calls Control again.
  SecureConfigTest() {
    auto minted = service.Control({{"mint", {{"user", "user@example.test"}}}});
    token = minted["token"];
    service.Control({{"profiles", {{"default", profile}, {"helsinki", profile}}}});
  }
  // Takes the request by value: identity and seat are overwritten on a copy, so a caller can
  // change its own request and fetch again. The seat is fixed at 1, which is why the scripted
  // paths below end in config/1. A fetch that does not call back in time comes back as the plain
  // error "no answer".
  Result<std::string> Fetch(ConfigRequest req) {
    req.authToken = token;
    req.deviceId = "d" + std::string(47, '0');
    req.deviceToken = "dt-" + std::string(40, 'x');
    req.slotNumber = 1;
    auto r = Await<Result<std::string>>([&](auto d) { TarvoSecureConfig::fetchConfig(req, d); }, 120000);
    return r ? std::move(*r) : Result<std::string>(Error::New("no answer"));
  }
  Result<TarvoDeviceClaim> Claim() {
    // The wait has to outlast the slowest claim in these tests: FourTimeoutsAreNetworkUnavailable
    // runs for about 50 seconds.
    auto r = Await<Result<TarvoDeviceClaim>>(
        [&](auto d) { TarvoSecureConfig::claimDeviceSlot("dev-id", "PC host", token, d); }, 120000);
    return r ? std::move(*r) : Result<TarvoDeviceClaim>(Error::New("no answer"));
  }
  // A full Windows request that the service accepts, and the starting point for the rows that
  // break one part of it. The padded, upper-case mode must still reach the header as kvzr.
  ConfigRequest Kvzr() {
    ConfigRequest r;
    r.mode = " KVZR ";
    r.requestPacketRace = true;
    r.windowsEgress = "helsinki";
    r.windowsPacketRaceProbe = true;
    return r;
  }

  // Declared first, so it is built before the service and destroyed after it.
  testing::TestApp app_;
  FakeAccountService service;
  std::string token;
  // Members deliberately out of alphabetical order: the order must survive.
  JsonValue profile = {{"outbounds", JsonValue::array({{{"type", "hysteria2"}, {"tag", "game-transport"}}})},
                       {"dns",
                        {{"servers", JsonValue::array({{{"tag", "dns-smart"}, {"type", "udp"}, {"x", 1}},
                                                       {{"tag", "other"}}})}}},
                       {"b", 1},
                       {"a", 2}};
};

TEST_F(SecureConfigTest, DownloadSendsTheHeaderTableAndKeepsMemberOrder) {
  // The service checks each header's presence and order for the request's form.
  for (const char* mode : {"hysteria", "split", "dns-only"}) {
    ConfigRequest r;
    r.mode = mode;
    auto got = Fetch(r);
    ASSERT_TRUE(got.ok()) << mode << ": " << RefusalOf(got);
  }
  auto got = Fetch(Kvzr());
  ASSERT_TRUE(got.ok()) << RefusalOf(got);
  // Compared as text, so a changed member order fails as well as a changed value. A parser that
  // sorted members would put a before b and dns before outbounds.
  EXPECT_EQ(*got, profile.dump());
  auto sent = service.Requests().back()["headers"];
  std::vector<std::string> ours;
  // Each header is a [name, value] pair. rfind with position 0 can match only at the start, so
  // this is a prefix test, and the vector keeps the order of sending.
  for (const auto& h : sent)
    if (h[0].get<std::string>().rfind("X-Tarvo", 0) == 0)
      ours.push_back(h[0].get<std::string>() + "=" + h[1].get<std::string>());
  // The vectors must match element by element, so a missing, extra or reordered header fails.
  EXPECT_EQ(ours, (std::vector<std::string>{
                      "X-Tarvo-Device-Id=d" + std::string(47, '0'),
                      "X-Tarvo-Device-Token=dt-" + std::string(40, 'x'), "X-Tarvo-Traffic-Mode=kvzr",
                      "X-Tarvo-KVZR-Stack=system", "X-Tarvo-Packet-Race-Capability=v1",
                      "X-Tarvo-Windows-Egress=helsinki", "X-Tarvo-Windows-Egress-Version=3",
                      "X-Tarvo-Windows-Probe=packet-race-echo-v1"}));
}

// The mobile edition's regional download: its own headers, the regional
// check with the marker stripped, and a refusal that names the exit.
TEST_F(SecureConfigTest, RegionalDownload) {
  JsonValue regional = testing::ValidRegionalProfile(AndroidKvzrRegion::helsinki);
  JsonValue broken = regional;
  // For Moscow this copy is wrong twice: its final route is not game-transport, and it still
  // carries the Helsinki marker.
  broken["route"]["final"] = "direct";
  service.Control({{"profiles", {{"android-helsinki", regional}, {"android-moscow", broken}}}});
  ConfigRequest r;
  r.mode = "kvzr";
  r.androidRegion = AndroidKvzrRegion::helsinki;
  auto got = Fetch(r);
  ASSERT_TRUE(got.ok()) << RefusalOf(got);
  // The expected text is the published profile minus its marker, which shows that stripping
  // changes nothing else.
  regional.erase("tarvo_android_kvzr");
  EXPECT_EQ(*got, regional.dump());
  std::vector<std::string> ours;
  // A named copy keeps the list alive through the loop: before C++23 a range-for that reaches into
  // a temporary does not extend its lifetime.
  JsonValue requests = service.Requests();
  for (const auto& h : requests.back()["headers"])
    if (h[0].get<std::string>().rfind("X-Tarvo-", 0) == 0 && h[0] != "X-Tarvo-Device-Id" &&
        h[0] != "X-Tarvo-Device-Token")
      ours.push_back(h[0].get<std::string>() + "=" + h[1].get<std::string>());
  // A mobile region asks for capability v2, where the Windows form above sends v1, and no Windows
  // header may appear.
  EXPECT_EQ(ours, (std::vector<std::string>{"X-Tarvo-Traffic-Mode=kvzr", "X-Tarvo-KVZR-Stack=system",
                                            "X-Tarvo-Android-Egress=helsinki",
                                            "X-Tarvo-Packet-Race-Capability=v2"}));
  // Same request, other region. The download itself succeeds and the refusal comes from checking
  // the content, so there is no HTTP status; the text carries the label «Москва».
  r.androidRegion = AndroidKvzrRegion::moscow;
  EXPECT_EQ(RefusalOf(Fetch(r)),
            (Refusal{"Сервер не подтвердил выход «Москва». Выберите другой регион или повторите позже.",
                     {},
                     "android_regional_profile_invalid"}));
  // The standard download still refuses a profile that carries the marker.
  service.Control({{"profiles", {{"default", testing::ValidRegionalProfile(AndroidKvzrRegion::helsinki)}}}});
  r.androidRegion = AndroidKvzrRegion::standard;
  EXPECT_EQ(RefusalOf(Fetch(r)),
            (Refusal{"Сервер вернул некорректный игровой профиль.", {}, "config_error"}));
}

TEST_F(SecureConfigTest, SmartDnsIsPinnedForDnsOnly) {
  // Must be set before the fetch, which writes these two values into the dns-smart server.
  MutableSettings().doh_server = "203.0.113.53";
  MutableSettings().doh_server_name = "dns.example.test";
  ConfigRequest r;
  r.mode = "dns-only";
  auto got = Fetch(r);
  ASSERT_TRUE(got.ok());
  // An ordered parse keeps the member order for the dump below. There type turns from udp to https
  // in its old place, the unrelated x stays, and the new members follow at the end. The server
  // without the dns-smart tag stays as it was.
  auto p = nlohmann::ordered_json::parse(*got);
  EXPECT_EQ(
      p["dns"]["servers"][0].dump(),
      R"({"tag":"dns-smart","type":"https","x":1,"server":"203.0.113.53","server_port":443,"path":"/dns-query",)"
      R"("tls":{"enabled":true,"server_name":"dns.example.test"},"domain_resolver":"dns-local"})");
  EXPECT_EQ(p["dns"]["servers"][1].dump(), R"({"tag":"other"})");
}

TEST_F(SecureConfigTest, LocalRefusalsSendNothing) {
  const std::string config_error = "config_error";
  struct Row {
    std::function<void(ConfigRequest&)> change;
    std::string text;
  };
  // Each row breaks a request that is otherwise accepted. The mode may vary in case and spaces but
  // the egress may not: "Helsinki" is refused. In the fourth row the probe is still requested
  // while Packet Race is not, and that pair is refused.
  std::vector<Row> rows = {
      {[](auto& r) { r.mode = "vpn"; }, "Неизвестный режим игрового маршрута."},
      {[](auto& r) { r.mode = "split"; }, "Неизвестный регион KVZR для Windows."},
      {[](auto& r) { r.windowsEgress = "Helsinki"; }, "Неизвестный регион KVZR для Windows."},
      {[](auto& r) { r.requestPacketRace = false; }, "Некорректный запрос проверки Packet Race."},
      // A region of the mobile edition with a Windows egress, or outside "kvzr".
      {[](auto& r) {
         // With the probe off, what is left to refuse is a mobile region next to the Windows
         // egress that Kvzr() sets.
         r.windowsPacketRaceProbe = false;
         r.androidRegion = AndroidKvzrRegion::moscow;
       },
       "Неизвестный регион Tarvo для Android."},
      {[](auto& r) {
         r.windowsPacketRaceProbe = false;
         // No Windows egress this time, so the split mode is what the mobile region does not fit.
         r.windowsEgress.reset();
         r.mode = "split";
         r.androidRegion = AndroidKvzrRegion::moscow;
       },
       "Неизвестный регион Tarvo для Android."},
  };
  // Clears the request log, so that a request found after the loop was sent by one of the rows.
  service.Reset();
  for (const auto& row : rows) {
    ConfigRequest r = Kvzr();
    row.change(r);
    EXPECT_EQ(RefusalOf(Fetch(r)), (Refusal{row.text, {}, config_error}));
  }
  EXPECT_TRUE(service.Requests().empty());
}

TEST_F(SecureConfigTest, AnswersThatAreNoProfile) {
  // For a 200 with unusable content: the refusal has no HTTP status, because the status was not
  // the problem.
  const Refusal bad{"Сервер вернул некорректный игровой профиль.", {}, "config_error"};
  struct Row {
    const char* name;
    JsonValue answers;
    Refusal want;
  };
  // A 503 needs two scripted answers, since the first is retried and the second is the one
  // reported; 409 and 401 end the fetch at once. The service's message is trimmed, and its code is
  // lowered and prefixed: RATE_LIMITED gives server_rate_limited. A null error field falls through
  // to code, so slots_full gives server_slots_full.
  std::vector<Row> rows = {
      {"503 then 503",
       JsonValue::array({{{"status", 503}, {"json", nullptr}}, {{"status", 503}, {"json", nullptr}}}),
       {"Не удалось загрузить игровой профиль (503).", 503, "server_error"}},
      {"503 with the service's code",
       JsonValue::array({{{"status", 503}, {"json", nullptr}},
                         {{"status", 503}, {"json", {{"message", " Занято "}, {"error", "RATE_LIMITED"}}}}}),
       {"Занято", 503, "server_rate_limited"}},
      {"409",
       JsonValue::array({{{"status", 409}, {"json", {{"error", nullptr}, {"code", "slots_full"}}}}}),
       {"Все устройства тарифа уже заняты. Освободите одно в личном кабинете.", 409, "server_slots_full"}},
      {"401",
       JsonValue::array({{{"status", 401}, {"text", "no"}}}),
       {"Сессия истекла. Войдите в аккаунт ещё раз.", 401, "server_error"}},
      {"not an object", JsonValue::array({{{"status", 200}, {"json", JsonValue::array()}}}), bad},
      {"not UTF-8", JsonValue::array({{{"status", 200}, {"raw_b64", "eyJhIjoiwCJ9"}}}), bad},
      {"regional marker", JsonValue::array({{{"status", 200}, {"json", {{"tarvo_android_kvzr", 1}}}}}), bad},
      {"larger than the pipe carries", JsonValue::array({{{"status", 200}, {"bytes", kProfileLimit + 1}}}),
       bad},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service.Script("GET /api/tarvo/config/1", row.answers);
    ConfigRequest r;
    r.mode = "kvzr";
    EXPECT_EQ(RefusalOf(Fetch(r)), row.want);
  }
}

TEST_F(SecureConfigTest, FirstTryGatewayErrorIsRetriedOnceAfterAPause) {
  // Empties the request log, so the count below covers this fetch alone. The token and the
  // published profiles survive it, or the fetch could not succeed.
  service.Reset();
  // Only the first request meets the 503; once the script is used up, the service answers from its
  // published profile.
  service.Script("GET /api/tarvo/config/1", JsonValue::array({{{"status", 503}, {"json", nullptr}}}));
  ConfigRequest r;
  r.mode = "kvzr";
  ASSERT_TRUE(Fetch(r).ok());
  auto reqs = service.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Arrival times are in seconds, so the lower bound is the 650 ms pause. The upper bound leaves
  // 0.85 s for the exchange itself.
  double pause = reqs[1]["at"].get<double>() - reqs[0]["at"].get<double>();
  EXPECT_GE(pause, 0.650);
  EXPECT_LT(pause, 1.5);
}

TEST_F(SecureConfigTest, SeatGeneration) {
  service.Control({{"profiles", {{"other", profile}}}});  // no profile yet for this seat
  service.Reset();
  // The 404 makes the client generate the seat and download again; the second scripted answer
  // stands for the generated profile.
  service.Script("GET /api/tarvo/config/1", JsonValue::array({{{"status", 404}, {"json", nullptr}},
                                                              {{"status", 200}, {"json", profile}}}));
  ConfigRequest r;
  r.mode = "kvzr";
  auto got = Fetch(r);
  ASSERT_TRUE(got.ok()) << RefusalOf(got);
  std::vector<std::string> paths;
  for (const auto& q : service.Requests())
    paths.push_back(q["method"].get<std::string>() + " " + q["path"].get<std::string>());
  // Exactly three requests: a 404 is not retried like a 503, and generation is asked for once.
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /api/tarvo/config/1", "POST /api/tarvo/generate-slot",
                                             "GET /api/tarvo/config/1"}));

  // Now generation itself is refused. A 403 gives the same sign-in text as a 401, but the refusal
  // keeps its own status.
  service.Script("POST /api/tarvo/generate-slot", JsonValue::array({{{"status", 403}, {"json", nullptr}}}));
  EXPECT_EQ(RefusalOf(Fetch(r)),
            (Refusal{"Сессия истекла. Войдите в аккаунт ещё раз.", 403, "server_error"}));
}

TEST_F(SecureConfigTest, ClaimAnswers) {
  auto ok = Claim();
  ASSERT_TRUE(ok.ok()) << RefusalOf(ok);
  EXPECT_EQ(ok->slotNumber, 1);
  EXPECT_EQ(ok->deviceToken.size(), 43u);
  // Comparing the dump of an ordered parse fixes the names, their order and the absence of other
  // members. The platform is not passed to the claim; the client adds it.
  auto body = nlohmann::ordered_json::parse(service.Requests().back()["body"].get<std::string>());
  EXPECT_EQ(body.dump(), R"({"device_id":"dev-id","device_label":"PC host","device_platform":"windows"})");

  const Refusal invalid{"Сервер вернул некорректный номер устройства.", {}, "invalid_claim_response"};
  struct Row {
    const char* name;
    JsonValue answer;
    Refusal want;
  };
  // Seat 7 comes with a good token and the 31-character token with a good seat, so each row has
  // one fault. In the fourth row 34 characters lose their two spaces, and the remaining 32 are
  // enough; 2.7 is cut to 2, not rounded to 3. The 409 body is null, so the text comes from the
  // status and the code falls back to server_error.
  std::vector<Row> rows = {
      {"seat 7",
       {{"status", 200}, {"json", {{"slot_number", 7}, {"device_token", std::string(40, 'a')}}}},
       invalid},
      {"31-character token",
       {{"status", 200}, {"json", {{"slot_number", 2}, {"device_token", std::string(31, 'a')}}}},
       invalid},
      {"not JSON", {{"status", 200}, {"text", "slot 2"}}, invalid},
      {"fraction cut, token trimmed",
       {{"status", 200},
        {"json", {{"slot_number", 2.7}, {"device_token", " " + std::string(32, 'a') + " "}}}},
       {"<ok>", {}, ""}},
      {"409",
       {{"status", 409}, {"json", nullptr}},
       {"Все устройства тарифа уже заняты. Освободите одно в личном кабинете.", 409, "server_error"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service.Script("POST /api/tarvo/device-slot/claim", JsonValue::array({row.answer}));
    auto r = Claim();
    EXPECT_EQ(RefusalOf(r), row.want);
    if (r.ok()) {
      EXPECT_EQ(r->slotNumber, 2);
    }
  }
}

TEST_F(SecureConfigTest, FourTimeoutsAreNetworkUnavailable) {
  service.Reset();
  // The delay has to pass the 12000 ms limit of one attempt. At 12600 it does, and it still ends
  // before the next attempt begins at 12650.
  JsonValue slow = {{"delay_ms", 12600}, {"status", 200}, {"json", nullptr}};
  service.Script("POST /api/tarvo/device-slot/claim", JsonValue::array({slow, slow, slow, slow}));
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(RefusalOf(Claim()),
            (Refusal{"Сервер временно не ответил. Проверьте интернет и нажмите «Запустить» ещё раз.",
                     {},
                     "network_unavailable"}));
  // Four full timeouts with a pause between them and none after the last: 48000 + 1950 = 49950 ms.
  // The 4000 ms of slack is less than one more attempt, so a fifth would break the upper bound.
  EXPECT_GE(t.elapsed(), 4 * 12000 + 3 * 650);
  EXPECT_LT(t.elapsed(), 4 * 12000 + 3 * 650 + 4000);
  EXPECT_EQ(service.Requests().size(), 4u);
}

// Needs no service: the function turns a response body into a code. The error field counts first,
// and code is read when error is null; with error 5 the string in code is not used.
TEST(DiagnosticCode, Table) {
  struct Row {
    std::string body;
    std::string want;
  };
  // The limit is 64 characters: an a followed by 63 b's passes, 65 a's do not. That body is joined
  // from raw strings, where )" closes the first literal right after the a. A leading digit or a
  // space also ends in server_error.
  for (const auto& row : std::vector<Row>{
           {R"({"error":"SLOT_LIMIT_REACHED"})", "server_slot_limit_reached"},
           {R"({"error":null,"code":"Busy"})", "server_busy"},
           {R"({"error":"9lives"})", "server_error"},
           {R"({"error":")" + std::string(65, 'a') + R"("})", "server_error"},
           {R"({"error":"a)" + std::string(63, 'b') + R"("})", "server_a" + std::string(63, 'b')},
           {R"({"error":5,"code":"x"})", "server_error"},
           {R"({"error":"has space"})", "server_error"},
           {"not json", "server_error"},
       }) {
    EXPECT_EQ(TarvoSecureConfig::_safeResponseDiagnosticCode(row.body), row.want) << row.body;
  }
}

}  // namespace
}  // namespace tarvo::app
