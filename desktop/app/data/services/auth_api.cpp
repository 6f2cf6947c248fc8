#include "desktop/app/data/services/auth_api.h"

#include <openssl/evp.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QUrl>
#include <QTimer>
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
constexpr const char* kBadChallengeText = "Сервер вернул некорректную проверку безопасности.";
constexpr const char* kNoCounterText = "Не удалось пройти проверку безопасности. Повторите попытку.";
constexpr const char* kSolverFailedText = "Не удалось выполнить локальную проверку безопасности.";

bool IsAuthApiError(const Error& e) { return e.As<AuthApiException>() != nullptr; }

// "message", or "error" when "message" is absent or null; used trimmed when
// it is text that is not blank.
std::string ErrorMessage(const JsonValue& answer) {
  const JsonValue* v = nullptr;
  if (auto it = answer.find("message"); it != answer.end() && !it->is_null()) {
    v = &*it;
  } else if (auto e = answer.find("error"); e != answer.end()) {
    v = &*e;
  }
  if (v && v->is_string()) {
    std::string_view t = TrimSpace(v->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return kDefaultServerText;
}

// A number truncated; else the decimal text form; else the fallback.
int64_t IntOr(const JsonValue* v, bool parse_text, int64_t fallback) {
  if (v == nullptr) return fallback;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return fallback;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (!parse_text) return fallback;
  return ParseIntText(TextForm(*v)).value_or(fallback);
}

const JsonValue* Member(const JsonValue& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

int64_t NowSeconds() { return QDateTime::currentMSecsSinceEpoch() / 1000; }

}  // namespace

Error MakeAuthApiError(std::string message, std::optional<int> status) {
  return Error(std::make_shared<AuthApiException>(std::move(message), status));
}

AuthApi::AuthApi() : client_(std::make_shared<HttpClient>()) {}

void AuthApi::_request(const std::string& method, const std::string& path, const std::optional<JsonValue>& body,
                       const std::string& token, Done<Result<JsonValue>> done) {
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
  client_->Send(req, [done = std::move(done)](Result<HttpResponse> r) {
    if (!r.ok()) return done(MakeAuthApiError(kUnreachableText));
    JsonValue answer = DecodeObject(r->body).value_or(JsonValue::object());
    if (r->status >= 200 && r->status <= 299) return done(std::move(answer));
    done(MakeAuthApiError(ErrorMessage(answer), r->status));
  });
}

Result<JsonValue> _solveProofOfWork(const JsonValue& challenge, int64_t nowSeconds, const std::atomic<bool>* stop) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    const JsonValue* v = Member(challenge, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return TextForm(*v);
  };
  std::optional<std::string> algorithm = text("algorithm");
  std::string purpose = text("purpose").value_or("");
  std::string nonce = text("nonce").value_or("");
  int64_t expires = IntOr(Member(challenge, "expires"), true, 0);
  int64_t difficulty = IntOr(Member(challenge, "difficulty"), false, -1);
  int64_t maxnumber = IntOr(Member(challenge, "maxnumber"), false, -1);

  if (algorithm != "SHA-256" || nonce.empty() ||
      (purpose != "login" && purpose != "register" && purpose != "transfer"))
    return MakeAuthApiError(kBadChallengeText);
  if (expires <= nowSeconds || difficulty < 1 || difficulty > 6 || maxnumber < 1 || maxnumber > 1000000)
    return MakeAuthApiError(kBadChallengeText);

  // The fixed head of every text is digested once; each counter continues a copy.
  std::string head = nonce + "." + std::to_string(expires) + "." + purpose + ".";
  EVP_MD_CTX* base = EVP_MD_CTX_new();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!base || !ctx || EVP_DigestInit_ex(base, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(base, head.data(), head.size()) != 1) {
    EVP_MD_CTX_free(base);
    EVP_MD_CTX_free(ctx);
    return MakeAuthApiError(kSolverFailedText);
  }
  std::optional<int64_t> found;
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (int64_t counter = 0; counter <= maxnumber; ++counter) {
    if (stop && (counter & 0xFFF) == 0 && stop->load(std::memory_order_relaxed)) break;
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, counter);
    unsigned int len = 0;
    if (EVP_MD_CTX_copy_ex(ctx, base) != 1 || EVP_DigestUpdate(ctx, buf, static_cast<size_t>(end - buf)) != 1 ||
        EVP_DigestFinal_ex(ctx, digest, &len) != 1)
      break;
    // difficulty leading hex zeros: whole zero bytes, then a zero high nibble.
    int64_t full = difficulty / 2;
    bool ok = true;
    for (int64_t i = 0; i < full && ok; ++i) ok = digest[i] == 0;
    if (ok && (difficulty & 1)) ok = (digest[full] >> 4) == 0;
    if (ok) {
      found = counter;
      break;
    }
  }
  EVP_MD_CTX_free(base);
  EVP_MD_CTX_free(ctx);
  if (!found) return MakeAuthApiError(kNoCounterText);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 32; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  JsonValue captcha = challenge;
  captcha["counter"] = *found;
  captcha["hash"] = hex;
  return captcha;
}

void AuthApi::_createCaptcha(const std::string& purpose, Done<Result<JsonValue>> done) {
  int wait_ms = captcha_wait_ms;
  _request("GET", "/api/tarvo/auth/challenge?purpose=" + purpose, std::nullopt, "",
           [wait_ms, done = std::move(done)](Result<JsonValue> challenge) {
             if (!challenge.ok()) return done(challenge.error());
             auto stop = std::make_shared<std::atomic<bool>>(false);
             WithTimeout<Result<JsonValue>>(
                 wait_ms,
                 [challenge = std::move(challenge).value(), stop](Done<Result<JsonValue>> answer) {
                   // The worker owns copies of everything it reads; its answer
                   // comes back to the loop through the application object.
                   QPointer<QCoreApplication> app = QCoreApplication::instance();
                   auto worker = [challenge, stop, answer, app, now = NowSeconds()]() mutable {
                     Result<JsonValue> r = _solveProofOfWork(challenge, now, stop.get());
                     if (!app) return;
                     QMetaObject::invokeMethod(
                         app, [answer, r = std::move(r)]() mutable { answer(std::move(r)); }, Qt::QueuedConnection);
                   };
                   try {
                     std::thread(std::move(worker)).detach();
                   } catch (const std::system_error&) {
                     QTimer::singleShot(0, [answer] { answer(MakeAuthApiError(kSolverFailedText)); });
                   }
                 },
                 [stop, done](Result<JsonValue> r) {
                   stop->store(true);
                   if (!r.ok() && !IsAuthApiError(r.error())) return done(MakeAuthApiError(kSolverFailedText));
                   done(std::move(r));
                 },
                 [] { return Result<JsonValue>(MakeAuthApiError(kSolverFailedText)); });
           });
}

void AuthApi::beginEmailLogin(const std::string& email, const std::string& password, Done<Result<JsonValue>> done) {
  std::string trimmed(TrimSpace(email));
  _createCaptcha("login", [this, alive = std::weak_ptr<bool>(alive_), trimmed, password,
                           done = std::move(done)](Result<JsonValue> captcha) {
    if (alive.expired()) return;
    if (!captcha.ok()) return done(captcha.error());
    JsonValue body = JsonValue::object();
    body["email"] = trimmed;
    body["password"] = password;
    body["captcha"] = std::move(captcha).value();
    _request("POST", "/api/tarvo/auth/login", body, "", done);
  });
}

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
  _request("POST", "/api/tarvo/auth/logout", JsonValue::object(), token,
           [done = std::move(done)](Result<JsonValue> r) { done(r.ok() ? Error() : r.error()); });
}

std::string accountPortalUri() {
  QUrl base(QString::fromStdString(Settings().account_base_url));
  QUrl root;
  root.setScheme(base.scheme());
  root.setHost(base.host());
  root.setPort(base.port());
  root.setPath("/");
  return root.toString().toStdString();
}

}  // namespace tarvo::app
