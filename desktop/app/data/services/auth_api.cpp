/*
 * Turns each sign-in call into a JSON request and its outcome into either the decoded answer
 * object or an AuthApiException with a text for the user. Password login and the transfer code
 * first fetch a challenge, have a detached thread solve it within a time limit, and put the result
 * in their body as "captcha"; the other calls go straight to _request. The solver's answer is
 * posted back to the Qt loop, so callers need that loop running. A call that continues after the
 * challenge looks at the weak alive_ flag first and ends silently, without calling done, when its
 * AuthApi is gone.
 */
#include "desktop/app/data/services/auth_api.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/strings.h"
#include "desktop/app/core/settings.h"

namespace tarvo::app {

namespace {

constexpr const char* kDefaultServerText = "Сервер не смог выполнить запрос. Повторите немного позже.";
constexpr const char* kSolverFailedText = "Не удалось выполнить локальную проверку безопасности.";

// Tells errors that already carry a text for the user from other failures, whose text is replaced
// before it reaches the caller.
bool IsAuthApiError(const Error& e) { return e.As<AuthApiException>() != nullptr; }

// "message", or "error" when "message" is absent or null; used trimmed when
// it is text that is not blank.
std::string ErrorMessage(const JsonValue& answer) {
  const JsonValue* v = nullptr;
  // A message that is present but blank or not text still wins over "error": {"message": "  ",
  // "error": "x"} gives the default text, not "x".
  if (auto it = answer.find("message"); it != answer.end() && !it->is_null()) {
    v = &*it;
  } else if (auto e = answer.find("error"); e != answer.end()) {
    v = &*e;
  }
  if (v && v->is_string()) {
    // The trimmed view points into the answer's own string, so it is copied before it is returned.
    std::string_view t = TrimSpace(v->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return kDefaultServerText;
}

int64_t NowSeconds() { return QDateTime::currentMSecsSinceEpoch() / 1000; }

}  // namespace

AuthApi::AuthApi() : client_(std::make_shared<HttpClient>()) {}

// Shared by all calls here. An absent body sends neither a body nor a Content-Type, and an empty
// token sends no Authorization header; a given token goes out bare, with no scheme word before it.
void AuthApi::_request(const std::string& method, const std::string& path,
                       const std::optional<JsonValue>& body, const std::string& token,
                       Done<Result<JsonValue>> done) {
  HttpRequest req;
  req.method = method;
  req.path = path;
  req.headers.emplace_back("Accept", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", token);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body->dump();
  }
  req.head_timeout_ms = 25000;
  // The body gets its own bounded read after the head.
  req.body_timeout_ms = 25000;
  req.body_limit = kAnswerLimit;
  // The callback keeps only done and nothing of this object, so it needs no alive_ check.
  client_->Send(req, [done = std::move(done)](Result<HttpResponse> r) {
    // No complete answer arrived, so the error has no status code; callers can tell it from a
    // refusal by that.
    if (!r.ok()) return done(MakeAuthApiError(kUnreachableText));
    // An answer that is not a JSON object counts as an empty one: status 200 with "ok" succeeds
    // with {}, while 502 with HTML fails with the default text.
    JsonValue answer = DecodeObject(r->body).value_or(JsonValue::object());
    if (r->status >= 200 && r->status <= 299) return done(std::move(answer));
    done(MakeAuthApiError(ErrorMessage(answer), r->status));
  });
}

void AuthApi::_createCaptcha(const std::string& purpose, Done<Result<JsonValue>> done) {
  // Copied now because the callback below does not hold this object; changing the field later
  // affects only later calls.
  int wait_ms = captcha_wait_ms;
  _request("GET", "/api/tarvo/auth/challenge?purpose=" + purpose, std::nullopt, "",
           [wait_ms, done = std::move(done)](Result<JsonValue> challenge) {
             if (!challenge.ok()) return done(challenge.error());
             // Shared by the loop and the worker thread, either of which may finish last, so both
             // hold a reference to the flag.
             auto stop = std::make_shared<std::atomic<bool>>(false);
             WithTimeout<Result<JsonValue>>(
                 wait_ms,
                 [challenge = std::move(challenge).value(), stop](Done<Result<JsonValue>> answer) {
                   // The worker owns copies of everything it reads; its answer
                   // comes back to the loop through the application object.
                   QPointer<QCoreApplication> app = QCoreApplication::instance();
                   // The time is read here, before the thread starts, so the challenge's expiry is
                   // judged against the moment it was handed over.
                   auto worker = [challenge, stop, answer, app, now = NowSeconds()]() mutable {
                     Result<JsonValue> r = _solveProofOfWork(challenge, now, stop.get());
                     if (!app) return;
                     // The queued connection moves the answer to the application object's thread,
                     // so done and any request it starts run there and not on the worker.
                     QMetaObject::invokeMethod(
                         app, [answer, r = std::move(r)]() mutable { answer(std::move(r)); },
                         Qt::QueuedConnection);
                   };
                   try {
                     // Detached so that the loop never waits in a join; the constructor throws
                     // std::system_error when no thread can be started.
                     std::thread(std::move(worker)).detach();
                   } catch (const std::system_error&) {
                     // Answers on the next turn of the loop, not from inside the start function.
                     QTimer::singleShot(0, [answer] { answer(MakeAuthApiError(kSolverFailedText)); });
                   }
                 },
                 [stop, done](Result<JsonValue> r) {
                   // Set on every outcome; after a timeout the solver may still be running, and
                   // this is the flag it was given.
                   stop->store(true);
                   if (!r.ok() && !IsAuthApiError(r.error()))
                     return done(MakeAuthApiError(kSolverFailedText));
                   done(std::move(r));
                 },
                 [] { return Result<JsonValue>(MakeAuthApiError(kSolverFailedText)); });
           });
}

// Only the e-mail is trimmed; the password is sent exactly as given. Both are copied into the
// callback because the caller's references may be gone once the challenge is solved.
void AuthApi::beginEmailLogin(const std::string& email, const std::string& password,
                              Done<Result<JsonValue>> done) {
  std::string trimmed(TrimSpace(email));
  _createCaptcha("login", [this, alive = std::weak_ptr<bool>(alive_), trimmed, password,
                           done = std::move(done)](Result<JsonValue> captcha) {
    if (alive.expired()) return;
    if (!captcha.ok()) return done(captcha.error());
    JsonValue body = JsonValue::object();
    // Keep the order email, password, captcha: the fake service in the tests checks the members in
    // sequence.
    body["email"] = trimmed;
    body["password"] = password;
    body["captcha"] = std::move(captcha).value();
    _request("POST", "/api/tarvo/auth/login", body, "", done);
  });
}

// Needs the transaction_id from a login answer that asked for a code. No new proof of work is made
// for this step or for a resend.
void AuthApi::verifyEmailCode(const std::string& code, const std::string& transactionId,
                              Done<Result<JsonValue>> done) {
  JsonValue body = JsonValue::object();
  body["transaction_id"] = transactionId;
  body["code"] = code;
  body["device_label"] = "Приложение Tarvo · Android · email";
  _request("POST", "/api/tarvo/auth/verify-code", body, "", std::move(done));
}

void AuthApi::resendEmailCode(const std::string& transactionId, Done<Result<JsonValue>> done) {
  JsonValue body = JsonValue::object();
  body["transaction_id"] = transactionId;
  _request("POST", "/api/tarvo/auth/resend-code", body, "", std::move(done));
}

void AuthApi::redeemLoginTransferCode(const std::string& code, Done<Result<JsonValue>> done) {
  // The purpose differs from the login's, so a challenge is fetched for this call alone.
  _createCaptcha("transfer", [this, alive = std::weak_ptr<bool>(alive_), code,
                              done = std::move(done)](Result<JsonValue> captcha) {
    if (alive.expired()) return;
    if (!captcha.ok()) return done(captcha.error());
    JsonValue body = JsonValue::object();
    body["code"] = code;
    body["captcha"] = std::move(captcha).value();
    body["device_label"] = "Приложение Tarvo · Android · код";
    _request("POST", "/api/tarvo/auth/login-transfer/redeem-code", body, "", done);
  });
}

void AuthApi::logout(const std::string& token, Done<Error> done) {
  // An empty Error reports success; the answer's content is dropped.
  _request("POST", "/api/tarvo/auth/logout", JsonValue::object(), token,
           [done = std::move(done)](Result<JsonValue> r) { done(r.ok() ? Error() : r.error()); });
}

std::string accountPortalUri() {
  QUrl base(QString::fromStdString(Settings().account_base_url));
  QUrl root;
  // Only scheme, host and port are carried over, so a path or query in the configured base is
  // lost: port 8443 with path /api gives port 8443 with path /. Without an explicit port, QUrl
  // passes -1 along, which leaves it unset.
  root.setScheme(base.scheme());
  root.setHost(base.host());
  root.setPort(base.port());
  root.setPath("/");
  return root.toString().toStdString();
}

}  // namespace tarvo::app
