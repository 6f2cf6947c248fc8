/*
 * Claims device slots and downloads connection profiles over HTTP. Both send through
 * _requestWithRetry, whose tries share one Tries object, and the client's type decides how
 * failures are retried. Answers are then checked field by field before the caller gets them. A
 * download answered with 404 first asks the server to generate the slot's profile, then downloads
 * once more.
 */
#include "desktop/app/data/services/tarvo_secure_config.h"

#include <QTimer>
#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/strings.h"
#include "desktop/app/core/settings.h"
#include "desktop/app/data/services/control_plane_client.h"

namespace tarvo::app {

using corvane::JsonValue;

namespace {

constexpr const char* kBadProfile = "Сервер вернул некорректный игровой профиль.";
constexpr const char* kUnavailable =
    "Сервер временно не ответил. Проверьте интернет и нажмите «Запустить» ещё раз.";

bool IsOneOf(const std::string& s, std::initializer_list<const char*> options) {
  for (const char* o : options)
    if (s == o) return true;
  return false;
}

Error AnswerError(const HttpResponse& r) {
  return MakeConfigError(TarvoSecureConfig::_serverMessage(r.status, r.body), r.status,
                         TarvoSecureConfig::_safeResponseDiagnosticCode(r.body));
}

// Shared by the callbacks of all tries of one request; they alone keep it alive between tries,
// through the pauses as well.
struct Tries {
  HttpRequest request;
  std::shared_ptr<HttpClient> client;
  bool too_large_ends;
  int tries = 0;
  Done<Result<HttpResponse>> done;
};

void NextTry(std::shared_ptr<Tries> t);

// A try on the physical-network client: every answer is returned, and the
// first transport failure ends the routine, since the client has then chosen
// its route for good. When the try's time runs out while the native side
// still carries the request, that request is waited for (at most 45 s) and
// its answer taken, so two requests never run at once.
void ControlPlaneTry(std::shared_ptr<Tries> t, std::shared_ptr<TarvoControlPlaneNetworkClient> client) {
  client->setRequestTimeoutMs(t->request.head_timeout_ms);
  // The request's answer and the clock compete to end the try. The finished flag lets only the
  // first through, so done runs once.
  struct Try {
    std::shared_ptr<Tries> tries;
    std::shared_ptr<TarvoControlPlaneNetworkClient> client;
    bool finished = false;
    Deadline limit;
    void Finish(Result<HttpResponse> r) {
      if (finished) return;
      finished = true;
      limit.Cancel();
      tries->done(std::move(r));
    }
    // Answers of any status, a denied physical network and errors other than HttpFailure pass
    // through unchanged. Only an HttpFailure marks the client and becomes "network_unavailable".
    void End(Result<HttpResponse> r) {
      if (r.ok() || r.error().As<TarvoPhysicalNetworkDenied>() || !r.error().As<HttpFailure>())
        return Finish(std::move(r));
      client->markRequestTransportFailure();
      Finish(MakeConfigError(kUnavailable, std::nullopt, "network_unavailable"));
    }
  };
  auto attempt = std::make_shared<Try>();
  attempt->tries = std::move(t);
  attempt->client = client;
  client->Send(attempt->tries->request, [attempt](Result<HttpResponse> r) { attempt->End(std::move(r)); });
  // Weakly: the request holds the try until it answers; the clock only looks.
  attempt->limit = Deadline(attempt->tries->request.head_timeout_ms, [weak = std::weak_ptr<Try>(attempt)] {
    auto a = weak.lock();
    // Testing finished also covers an answer that arrived before limit was assigned, when Finish
    // had no running clock to cancel.
    if (!a || a->finished) return;
    if (!a->client->hasPendingPhysicalRequest()) {
      return a->End(Error(std::make_shared<HttpFailure>(HttpFailure::Kind::kTimeout, "try")));
    }
    // This callback holds the try strongly, so it lives until the wait ends.
    a->client->waitForPendingPhysicalRequest([a](Result<bool> waited) {
      if (a->finished || waited.ok()) return;  // the request's own answer follows
      a->Finish(MakeConfigError("Сетевой запрос ещё выполняется. Повторите запуск через несколько секунд.",
                                std::nullopt, "control_plane_request_still_running"));
    });
  });
}

// The count goes up before sending, so the first try sees tries == 1.
void NextTry(std::shared_ptr<Tries> t) {
  ++t->tries;
  if (auto cp = std::dynamic_pointer_cast<TarvoControlPlaneNetworkClient>(t->client))
    return ControlPlaneTry(t, cp);
  auto client = t->client ? t->client : std::make_shared<HttpClient>();
  // With no client given, each try gets its own; the callback's capture keeps it alive until the
  // answer.
  bool own = !t->client;
  client->Send(t->request, [t, client, own](Result<HttpResponse> r) {
    // A client made for this try is closed when the try ends.
    if (own) client->Close();
    if (r.ok()) {
      // Only the first try's gateway error is retried. A 503 on try 2 is handed to the caller as
      // the answer, even if try 1 was a transport failure.
      if ((r->status == 502 || r->status == 503 || r->status == 504) && t->tries == 1)
        return After(TarvoSecureConfig::kRetryPauseMs, [t] { NextTry(t); });
      return t->done(std::move(r));
    }
    auto* f = r.error().As<HttpFailure>();
    // The raw error is passed on, so the caller can still recognise kTooLarge and choose its own
    // message.
    if (f && f->kind == HttpFailure::Kind::kTooLarge && t->too_large_ends) return t->done(r.error());
    // Four failed tries include three pauses, 1950 ms in all. Errors other than HttpFailure are
    // retried here too, unlike on the physical-network client.
    if (t->tries >= 4) return t->done(MakeConfigError(kUnavailable, std::nullopt, "network_unavailable"));
    After(TarvoSecureConfig::kRetryPauseMs, [t] { NextTry(t); });
  });
}

// Step 6 of a download: the 200 answer's body as the profile text, or the
// refusal.
// A profile that cannot be used: the plain refusal, or for a region the
// message that names its exit.
Error BadProfile(AndroidKvzrRegion region) {
  if (region == AndroidKvzrRegion::standard)
    return MakeConfigError(kBadProfile, std::nullopt, "config_error");
  return MakeConfigError(std::string("Сервер не подтвердил выход «") + Info(region).label +
                             "». Выберите другой регион или повторите позже.",
                         std::nullopt, "android_regional_profile_invalid");
}

// The checks change the parsed profile in place: DNS servers are rewritten and the regional marker
// removed. The returned text is therefore the edited profile, not the received body.
Result<std::string> ReadProfile(const std::string& body, const std::string& mode, AndroidKvzrRegion region) {
  auto profile = DecodeObject(body);
  if (!profile) return BadProfile(region);
  if (mode == "dns-only" && !TarvoSecureConfig::_pinOwnedSmartDns(*profile)) return BadProfile(region);
  if (region == AndroidKvzrRegion::standard) {
    // The marker and the requested region must agree: a standard request refuses a profile that
    // carries it, while a regional one has it validated and stripped. There, a truthy result means
    // refusal.
    if (profile->contains("tarvo_android_kvzr")) return BadProfile(region);
  } else if (AndroidRegionalConnectionProfile::validateAndStripMarker(*profile, region)) {
    return BadProfile(region);
  }
  return profile->dump();
}

}  // namespace

Error MakeConfigError(std::string message, std::optional<int> status, std::string code) {
  return Error(std::make_shared<TarvoConfigException>(std::move(message), status, std::move(code)));
}

void TarvoSecureConfig::_requestWithRetry(HttpRequest request, std::shared_ptr<HttpClient> client,
                                          Done<Result<HttpResponse>> done, bool too_large_ends) {
  request.body_timeout_ms = -1;  // the per-try limit covers the whole exchange
  // The count starts at 0 because NextTry raises it before each send.
  NextTry(std::make_shared<Tries>(
      Tries{std::move(request), std::move(client), too_large_ends, 0, std::move(done)}));
}

// A non-blank "message" in the body wins over the status. A 403 whose message is only blanks gets
// the session text, and a bare 500 gets the general text ending in "(500)".
std::string TarvoSecureConfig::_serverMessage(int status, const std::string& body) {
  if (auto o = DecodeObject(body)) {
    if (auto it = o->find("message"); it != o->end() && it->is_string()) {
      std::string_view t = TrimSpace(it->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
    }
  }
  if (status == 401 || status == 403) return "Сессия истекла. Войдите в аккаунт ещё раз.";
  if (status == 409) return "Все устройства тарифа уже заняты. Освободите одно в личном кабинете.";
  return "Не удалось загрузить игровой профиль (" + std::to_string(status) + ").";
}

// Only a short identifier from the body becomes part of the code: {"error":"Slot_Taken"} gives
// "server_slot_taken". "code" is consulted only when "error" is missing or null, so
// {"error":5,"code":"x"} gives "server_error".
std::string TarvoSecureConfig::_safeResponseDiagnosticCode(const std::string& body) {
  static const std::regex kWord("^[A-Za-z][A-Za-z0-9_]{0,63}$");
  auto o = DecodeObject(body);
  if (!o) return "server_error";
  const JsonValue* v = nullptr;
  if (auto it = o->find("error"); it != o->end() && !it->is_null()) {
    v = &*it;
  } else if (auto c = o->find("code"); c != o->end()) {
    v = &*c;
  }
  if (v && v->is_string() && std::regex_match(v->get_ref<const std::string&>(), kWord))
    return "server_" + ToLower(v->get<std::string>());
  return "server_error";
}

// Works in place and reports whether at least one server was rewritten. All entries tagged
// "dns-smart" are changed, not just the first; other entries stay as received.
bool TarvoSecureConfig::_pinOwnedSmartDns(JsonValue& profile) {
  auto dns = profile.find("dns");
  if (dns == profile.end() || !dns->is_object()) return false;
  auto servers = dns->find("servers");
  if (servers == dns->end() || !servers->is_array()) return false;
  bool replaced = false;
  for (auto& s : *servers) {
    if (!s.is_object()) continue;
    auto tag = s.find("tag");
    if (tag == s.end() || *tag != "dns-smart") continue;
    // Members already there keep their place; new ones follow in this order.
    s["type"] = "https";
    s["server"] = Settings().doh_server;
    s["server_port"] = 443;
    s["path"] = "/dns-query";
    // The whole tls member is replaced, so options received inside it do not survive.
    s["tls"] = JsonValue{{"enabled", true}, {"server_name", Settings().doh_server_name}};
    s["domain_resolver"] = "dns-local";
    replaced = true;
  }
  return replaced;
}

void TarvoSecureConfig::claimDeviceSlot(const std::string& deviceId, const std::string& deviceLabel,
                                        const std::string& authToken, Done<Result<TarvoDeviceClaim>> done,
                                        std::shared_ptr<HttpClient> client) {
  JsonValue body = JsonValue::object();
  body["device_id"] = deviceId;
  body["device_label"] = deviceLabel;
  body["device_platform"] = "windows";
  HttpRequest req;
  req.method = "POST";
  req.path = "/api/tarvo/device-slot/claim";
  req.headers = {
      {"Authorization", authToken}, {"Accept", "application/json"}, {"Content-Type", "application/json"}};
  req.body = body.dump();
  req.head_timeout_ms = 12000;
  _requestWithRetry(req, std::move(client), [done = std::move(done)](Result<HttpResponse> r) {
    if (!r.ok()) return done(r.error());
    if (r->status != 200) return done(AnswerError(*r));
    static const std::regex kToken("^[A-Za-z0-9._-]{32,256}$");
    // Holds done by reference, which is enough because bad is called only within this callback.
    auto bad = [&] {
      done(MakeConfigError("Сервер вернул некорректный номер устройства.", std::nullopt,
                           "invalid_claim_response"));
    };
    auto o = DecodeObject(r->body);
    if (!o) return bad();
    auto slot = o->find("slot_number");
    auto token = o->find("device_token");
    // The token's type is not checked here: TextForm makes text of whatever came, and the pattern
    // below refuses the short "null".
    if (slot == o->end() || !slot->is_number() || token == o->end()) return bad();
    // Fractions are cut before the range check: 3.7 becomes slot 3, while 0.9 becomes 0 and is
    // refused. Checking the range first keeps the later cast to int within bounds.
    double n = std::trunc(slot->get<double>());
    if (!(n >= 1 && n <= 6)) return bad();
    std::string text(TrimSpace(TextForm(*token)));
    if (!std::regex_match(text, kToken)) return bad();
    done(TarvoDeviceClaim{static_cast<int>(n), text});
  });
}

void TarvoSecureConfig::fetchConfig(const ConfigRequest& request, Done<Result<std::string>> done,
                                    std::shared_ptr<HttpClient> client) {
  // The checks and the mode header use this trimmed, lower-case form; windowsEgress is compared
  // exactly as given.
  std::string mode = ToLower(TrimSpace(request.mode));
  auto refuse = [&done](const char* text) {
    // The refusal is queued with its own copy of done, so it arrives from the event loop after
    // fetchConfig has returned, not inside the caller's call.
    QTimer::singleShot(0, [done, text] { done(MakeConfigError(text, std::nullopt, "config_error")); });
  };
  if (!IsOneOf(mode, {"hysteria", "dns-only", "split", "kvzr"}))
    return refuse("Неизвестный режим игрового маршрута.");
  if (request.windowsEgress &&
      (mode != "kvzr" || !IsOneOf(*request.windowsEgress,
                                  {"moscow", "novosibirsk", "helsinki", "warsaw", "frankfurt", "tokyo"})))
    return refuse("Неизвестный регион KVZR для Windows.");
  if (request.windowsPacketRaceProbe && (mode != "kvzr" || !request.requestPacketRace))
    return refuse("Некорректный запрос проверки Packet Race.");
  const AndroidKvzrRegion region = request.androidRegion;
  const bool regional = region != AndroidKvzrRegion::standard;
  // A regional request excludes windowsEgress, so the Android and Windows egress headers are never
  // sent together.
  if (regional && (mode != "kvzr" || request.windowsEgress))
    return refuse("Неизвестный регион Tarvo для Android.");

  HttpRequest get;
  get.method = "GET";
  get.path = "/api/tarvo/config/" + std::to_string(request.slotNumber);
  get.head_timeout_ms = 15000;
  get.body_limit = kProfileLimit;
  get.headers = {{"Authorization", request.authToken},
                 {"Accept", "application/json"},
                 {"X-Tarvo-Device-Id", request.deviceId},
                 {"X-Tarvo-Device-Token", request.deviceToken}};
  // A "hysteria" request carries no mode header at all.
  if (mode != "hysteria") get.headers.emplace_back("X-Tarvo-Traffic-Mode", mode);
  if (mode == "kvzr") get.headers.emplace_back("X-Tarvo-KVZR-Stack", "system");
  if (regional) {
    get.headers.emplace_back("X-Tarvo-Android-Egress", Info(region).name);
    get.headers.emplace_back("X-Tarvo-Packet-Race-Capability", "v2");
  } else {
    get.headers.emplace_back("X-Tarvo-Packet-Race-Capability", "v1");
  }
  if (request.windowsEgress) {
    get.headers.emplace_back("X-Tarvo-Windows-Egress", *request.windowsEgress);
    get.headers.emplace_back("X-Tarvo-Windows-Egress-Version", "3");
  }
  if (request.windowsPacketRaceProbe)
    get.headers.emplace_back("X-Tarvo-Windows-Probe", "packet-race-echo-v1");

  // Ends both the first download and the one after generation. It captures copies because the
  // caller's request may be gone by then. An oversized answer is reported as an unusable profile,
  // not as a network failure.
  auto finish = [mode, region, done](Result<HttpResponse> r) {
    if (!r.ok()) {
      auto* f = r.error().As<HttpFailure>();
      if (f && f->kind == HttpFailure::Kind::kTooLarge) return done(BadProfile(region));
      return done(r.error());
    }
    if (r->status != 200) return done(AnswerError(*r));
    done(ReadProfile(r->body, mode, region));
  };

  _requestWithRetry(
      get, client,
      [get, client, request, finish](Result<HttpResponse> r) {
        // Only a 404 on the first download leads to generation. A second 404 goes through finish
        // as an ordinary refusal, so the sequence cannot loop.
        if (!r.ok() || r->status != 404) return finish(std::move(r));
        // The seat has no profile yet: ask for it to be made, then download again.
        JsonValue body = JsonValue::object();
        body["slot_number"] = request.slotNumber;
        HttpRequest gen;
        gen.method = "POST";
        gen.path = "/api/tarvo/generate-slot";
        gen.headers = {{"Authorization", request.authToken},
                       {"Accept", "application/json"},
                       {"Content-Type", "application/json"}};
        gen.body = body.dump();
        gen.head_timeout_ms = 20000;
        // Here too_large_ends stays false, so an oversized generation answer counts as a failed
        // try.
        _requestWithRetry(gen, client, [get, client, finish](Result<HttpResponse> g) {
          if (!g.ok()) return finish(g.error());
          // Any 2xx status is enough; the generation answer's body is not read.
          if (g->status < 200 || g->status > 299) return finish(AnswerError(*g));
          // The same request is sent again with a fresh count of tries.
          _requestWithRetry(get, client, finish, true);
        });
      },
      true);
}

}  // namespace tarvo::app
