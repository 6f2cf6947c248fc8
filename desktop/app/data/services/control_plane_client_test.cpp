// The physical-network client against a scripted native side on the typed
// channel and the fake account service as the plain route; then the retry
// routine's handling of it.

#include "desktop/app/data/services/control_plane_client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <optional>

#include "desktop/app/data/services/tarvo_secure_config.h"
#include "desktop/app/testing/account_service.h"
#include "desktop/app/testing/await.h"

namespace tarvo::app {
namespace {

using channel::Map;
using channel::MethodCall;
using channel::MethodResult;
using channel::Reply;
using channel::Value;
using corvane::JsonValue;
using testing::Await;
using testing::FakeAccountService;

// The native side: answers as scripted, or holds the reply until told.
class NativeSide {
 public:
  // The handler captures this, so the object must stay where it was built. It reads hold and
  // answer at each call, which lets a test change them between requests.
  explicit NativeSide(QObject* ui) : vpn("tarvo/vpn", ui) {
    vpn.SetHandler([this](const MethodCall& call, Reply reply) {
      calls.push_back(call);
      if (hold) {
        // Keeping the reply leaves the client's request pending until Release. There is room for
        // one: a second held call would replace the first.
        held.emplace(std::move(reply));
        return;
      }
      Give(reply);
    });
  }
  void Give(Reply& reply) {
    if (answer.kind == MethodResult::Kind::kSuccess) return reply.Success(answer.value);
    if (answer.kind == MethodResult::Kind::kError) return reply.Error(answer.code, answer.message);
    reply.NotImplemented();
  }
  // Gives the answer as it stands now, not as it stood when the call came in. It leaves hold set,
  // so a later call is held again.
  void Release() {
    if (held) Give(*held);
    held.reset();
  }

  channel::MethodChannel vpn;
  MethodResult answer;  // not implemented unless set
  bool hold = false;
  std::optional<Reply> held;
  std::vector<MethodCall> calls;
};

MethodResult Answered(Value v) { return {MethodResult::Kind::kSuccess, std::move(v), "", ""}; }
// The message is fixed because the tests tell failures apart by code alone.
MethodResult Failed(std::string code) { return {MethodResult::Kind::kError, {}, std::move(code), "refused"}; }

class ControlPlaneTest : public ::testing::Test {
 protected:
  // Runs the event loop until the client answers. The 30 s allowed here outlast the client's
  // default 10 s limit, and running out becomes a "no answer" error instead of a crash on an empty
  // optional.
  Result<HttpResponse> Send(const std::shared_ptr<TarvoControlPlaneNetworkClient>& client, HttpRequest req) {
    auto r = Await<Result<HttpResponse>>([&](auto d) { client->Send(req, d); }, 30000);
    return r ? std::move(*r) : Result<HttpResponse>(Error::New("no answer"));
  }
  static HttpRequest Get(std::string path) {
    HttpRequest req;
    req.path = std::move(path);
    req.headers = {{"Authorization", "t"}, {"Accept", "application/json"}};
    return req;
  }
  // Turns any outcome into one comparable text. An HttpFailure reads "detail | url", so a test can
  // compare it whole or cut it at the bar; the angle brackets keep successes and denials apart
  // from failure details.
  static std::string FailureText(const Result<HttpResponse>& r) {
    if (r.ok()) return "<ok " + std::to_string(r->status) + ">";
    if (auto* f = r.error().As<HttpFailure>()) return f->detail + " | " + f->url;
    if (r.error().As<TarvoPhysicalNetworkDenied>()) return "<denied>";
    return r.error().Text();
  }
  std::shared_ptr<TarvoControlPlaneNetworkClient> Client(bool fallback = true) {
    return std::make_shared<TarvoControlPlaneNetworkClient>(&native.vpn, fallback);
  }

  // Members are built in this order and destroyed in reverse: native takes the address of ui_, so
  // ui_ has to come first and outlive the channel, and the application object outlives them both.
  testing::TestApp app_;
  FakeAccountService service;
  QObject ui_;
  NativeSide native{&ui_};
  std::string base = Settings().account_base_url;
};

TEST_F(ControlPlaneTest, TheNativeSideCarriesTheRequest) {
  struct Case {
    int timeout_ms;
    int64_t sent_ms;
  };
  // The sent time is the limit less 500 with a floor of 1000: 1200 gives 700 and 300 gives -200,
  // both raised to 1000, while 10000 gives 9500.
  for (Case c : {Case{1200, 1000}, Case{10000, 9500}, Case{300, 1000}}) {
    native.calls.clear();
    native.answer = Answered(Map{{"statusCode", int64_t{201}}, {"body", "{\"a\":1}"}});
    auto client = Client();
    client->setRequestTimeoutMs(c.timeout_ms);
    HttpRequest req = Get("/api/tarvo/slots");
    req.method = "POST";
    req.body = "{\"x\":2}";
    auto r = Send(client, req);
    ASSERT_TRUE(r.ok()) << FailureText(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "{\"a\":1}");
    ASSERT_EQ(native.calls.size(), 1u);
    const MethodCall& call = native.calls[0];
    EXPECT_EQ(call.method, "requestControlPlaneOnPhysicalNetwork");
    EXPECT_EQ(*call.argument.Find("method")->AsText(), "POST");
    EXPECT_EQ(*call.argument.Find("url")->AsText(), base + "/api/tarvo/slots");
    EXPECT_EQ(*call.argument.Find("body")->AsText(), "{\"x\":2}");
    // The two headers are the ones Get puts on every request.
    EXPECT_EQ(call.argument.Find("headers")->AsMap()->size(), 2u);
    EXPECT_EQ(call.argument.Find("timeoutMillis")->AsInteger(), c.sent_ms) << c.timeout_ms;
    EXPECT_FALSE(client->transportFailed());
  }
  EXPECT_TRUE(service.Requests().empty()) << "the plain route was used";
}

TEST_F(ControlPlaneTest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    const char* path;
    const char* text;
  };
  const char* kOutside = "Request is outside the Tarvo control-plane API";
  // The first path turns the base host into user info and makes evil.test the host. The second
  // changes the port, or makes the URL invalid if the base already names one. The last lacks the
  // slash after "tarvo" that the prefix test requires.
  for (Case c : {Case{"@evil.test/api/tarvo/slots", kOutside}, Case{":8443/api/tarvo/slots", kOutside},
                 Case{"/api/other/slots", kOutside}, Case{"/api/tarvoish", kOutside}}) {
    auto r = Send(Client(), Get(c.path));
    EXPECT_EQ(FailureText(r), std::string(c.text) + " | " + base + c.path) << c.path;
  }
  // The path is a permitted one, so the closed flag alone causes this refusal.
  auto closed = Client();
  closed->Close();
  EXPECT_EQ(FailureText(Send(closed, Get("/api/tarvo/slots"))),
            "Control-plane client is closed | " + base + "/api/tarvo/slots");
  EXPECT_TRUE(native.calls.empty());
  EXPECT_TRUE(service.Requests().empty());
}

// Each row sends twice through one client: the first send shows how the native outcome is
// reported, the second which route the client uses from then on.
TEST_F(ControlPlaneTest, NativeFailuresAndTheOneWayFallback) {
  struct Case {
    const char* name;
    MethodResult answer;
    bool fallback;
    std::string result;  // "<ok 200>": the plain route answered
    bool later_calls_native;
  };
  std::vector<Case> cases = {
      {"missing handler, fallback", MethodResult{}, true, "<ok 200>", false},
      {"missing handler, no fallback", MethodResult{}, false,
       "Physical control-plane transport is unavailable", true},
      {"platform error, fallback", Failed("IO"), true, "<ok 200>", false},
      {"platform error, no fallback", Failed("IO"), false, "Physical control-plane transport failed", true},
      {"denied", Failed("CONTROL_PLANE_PHYSICAL_NETWORK_DENIED"), true, "<denied>", true},
      {"no status", Answered(Map{{"body", "x"}}), true, "Invalid Tarvo control-plane response", true},
      {"body not text", Answered(Map{{"statusCode", int64_t{200}}, {"body", int64_t{1}}}), true,
       "Invalid Tarvo control-plane response", true},
  };
  for (auto& c : cases) {
    service.Reset();
    // Two answers, because a row that falls back takes the plain route for both of its sends.
    service.Script("GET /api/tarvo/slots",
                   JsonValue::array({{{"status", 200}, {"json", JsonValue::object()}},
                                     {{"status", 200}, {"json", JsonValue::object()}}}));
    native.calls.clear();
    native.answer = c.answer;
    auto client = Client(c.fallback);
    auto r = Send(client, Get("/api/tarvo/slots"));
    std::string text = FailureText(r);
    // Drops the URL part, so the table can hold bare failure details.
    if (!r.ok() && text != "<denied>") text = text.substr(0, text.find(" | "));
    EXPECT_EQ(text, c.result) << c.name;
    // The malformed rows still count as native successes, so Send leaves the failure flag unset
    // for them.
    bool native_failed = c.answer.kind != MethodResult::Kind::kSuccess;
    EXPECT_EQ(client->transportFailed(), native_failed) << c.name;
    // Once the plain route is taken, the native side is never asked again,
    // and a transport failure is no longer marked.
    native.answer = Answered(Map{{"statusCode", int64_t{204}}, {"body", ""}});
    auto second = Send(client, Get("/api/tarvo/slots"));
    EXPECT_EQ(native.calls.size(), c.later_calls_native ? 2u : 1u) << c.name;
    // The status tells the routes apart: 204 is set on the native side alone, 200 comes from the
    // plain route's script.
    EXPECT_EQ(second.ok() ? second->status : 0, c.later_calls_native ? 204 : 200) << c.name;
  }
}

// The native answer stays at its default, not implemented, so each client falls back on its first
// send. The limit itself passes, since the size test is "greater than": 1048576 is accepted and
// 1048577 refused.
TEST_F(ControlPlaneTest, ThePlainRouteHoldsAnswersToOneMebibyte) {
  struct Case {
    JsonValue answer;
    std::string result;
  };
  std::vector<Case> cases = {
      {{{"status", 200}, {"bytes", 1048576}}, "<ok 200>"},
      {{{"status", 200}, {"bytes", 1048577}}, "Control-plane response exceeds 1 MiB limit"},
      // Refused on its head alone: the body never comes.
      {{{"status", 200}, {"declare", 1048577}}, "Control-plane response exceeds 1 MiB limit"},
  };
  for (auto& c : cases) {
    service.Script("GET /api/tarvo/slots", JsonValue::array({c.answer}));
    auto client = Client();
    auto r = Send(client, Get("/api/tarvo/slots"));
    std::string text = FailureText(r);
    EXPECT_EQ(text.substr(0, text.find(" | ")), c.result) << c.answer.dump();
    if (!r.ok()) {
      // The base client's own size failure carries no URL; this holds because SendByDefaultRoute
      // replaces it with one that does.
      EXPECT_EQ(r.error().As<HttpFailure>()->url, base + "/api/tarvo/slots");
    }
  }
}

TEST_F(ControlPlaneTest, WaitingForTheRequestInFlight) {
  auto client = Client();
  // Nothing in flight: answers at once.
  EXPECT_TRUE(
      Await<Result<bool>>([&](auto d) { client->waitForPendingPhysicalRequest(d); }, 1000).has_value());
  // With the reply held, the request stays in flight for as long as the test needs.
  native.hold = true;
  native.answer = Answered(Map{{"statusCode", int64_t{200}}, {"body", "{}"}});
  std::optional<Result<HttpResponse>> answer;
  client->Send(Get("/api/tarvo/slots"), [&](Result<HttpResponse> r) { answer = std::move(r); });
  // Lets the event loop run so the call can reach the handler; the next line stops the test if it
  // has not.
  testing::Spin(100);
  ASSERT_TRUE(native.held);
  EXPECT_TRUE(client->hasPendingPhysicalRequest());
  std::optional<Result<bool>> waited;
  client->waitForPendingPhysicalRequest([&](Result<bool> r) { waited = std::move(r); });
  testing::Spin(50);
  // The wait must stay silent while the reply is held; 50 ms is far below its own 45 s limit, so a
  // time-out cannot interfere.
  EXPECT_FALSE(waited);
  native.Release();
  testing::Spin(100);
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->ok());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok());
  EXPECT_FALSE(client->hasPendingPhysicalRequest());
}

// The retry routine with this client: any answer is final, the first
// transport failure ends it, and a try that outlasts its time waits for the
// native side's answer instead of starting a second request.
TEST_F(ControlPlaneTest, TheRetryRoutineKnowsTheClient) {
  auto retry = [&](const std::shared_ptr<TarvoControlPlaneNetworkClient>& client, int try_ms) {
    HttpRequest req = Get("/api/tarvo/slots");
    // The time for one try travels in the request's head limit, and the check for 5000 below shows
    // that the routine hands it on to the client.
    req.head_timeout_ms = try_ms;
    auto r = Await<Result<HttpResponse>>(
        [&](auto d) { TarvoSecureConfig::_requestWithRetry(req, client, d); }, 30000);
    return r ? std::move(*r) : Result<HttpResponse>(Error::New("no answer"));
  };
  auto code = [](const Result<HttpResponse>& r) -> std::string {
    if (r.ok()) return "status " + std::to_string(r->status);
    if (auto* e = r.error().As<TarvoConfigException>()) return e->code;
    if (r.error().As<TarvoPhysicalNetworkDenied>()) return "denied";
    return r.error().Text();
  };

  native.answer = Answered(Map{{"statusCode", int64_t{503}}, {"body", "{}"}});
  auto client = Client();
  EXPECT_EQ(code(retry(client, 5000)), "status 503");
  EXPECT_EQ(client->requestTimeoutMs(), 5000);
  EXPECT_EQ(native.calls.size(), 1u) << "a 503 is not retried with this client";

  native.calls.clear();
  native.answer = Failed("CONTROL_PLANE_PHYSICAL_NETWORK_DENIED");
  EXPECT_EQ(code(retry(Client(), 5000)), "denied");

  native.calls.clear();
  native.answer = Answered(Map{{"body", "x"}});
  client = Client();
  EXPECT_EQ(code(retry(client, 5000)), "network_unavailable");
  EXPECT_EQ(native.calls.size(), 1u);
  // Send does not set this flag for a malformed success, so it was set through
  // markRequestTransportFailure, the one other place that does.
  EXPECT_TRUE(client->transportFailed());

  // The try's time runs out while the native side still works: its answer,
  // when it comes, is the routine's.
  native.calls.clear();
  native.hold = true;
  native.answer = Answered(Map{{"statusCode", int64_t{200}}, {"body", "late"}});
  client = Client();
  HttpRequest req = Get("/api/tarvo/slots");
  // Short enough for the try to run out during the 600 ms spin below, while the reply is still
  // held.
  req.head_timeout_ms = 200;
  std::optional<Result<HttpResponse>> got;
  TarvoSecureConfig::_requestWithRetry(req, client, [&](Result<HttpResponse> r) { got = std::move(r); });
  testing::Spin(600);
  EXPECT_FALSE(got) << "gave up on a request the native side still carries";
  // Ending the pending request releases the routine's wait, and the late 200 becomes the final
  // result.
  native.Release();
  testing::Spin(100);
  ASSERT_TRUE(got);
  EXPECT_EQ(code(*got), "status 200");
  // One call proves that the expired try did not start a second request beside the first.
  EXPECT_EQ(native.calls.size(), 1u);
  // Covers the whole test: these clients allow the fallback, yet no step here, not even the
  // denial, reached the plain route.
  EXPECT_TRUE(service.Requests().empty());
}

}  // namespace
}  // namespace tarvo::app
