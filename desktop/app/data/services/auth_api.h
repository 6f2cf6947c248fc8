#pragma once
// The account service's sign-in calls: e-mail and password behind a proof of
// work, the e-mail code and its resend, the one-time transfer code (also
// behind a proof of work) and the server-side logout. Every failure is an
// AuthApiException with a text for the user.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "desktop/app/core/async.h"
#include "desktop/app/data/services/http.h"
#include "engine/common/json.h"

namespace tarvo::app {

using corvane::JsonValue;

class AuthApiException : public ErrorNode {
 public:
  AuthApiException(std::string message, std::optional<int> statusCode)
      : message(std::move(message)), statusCode(statusCode) {}
  std::string Text() const override { return message; }
  std::string message;
  std::optional<int> statusCode;
};

Error MakeAuthApiError(std::string message, std::optional<int> status = std::nullopt);

inline constexpr const char* kUnreachableText = "Не удалось связаться с сервером. Проверьте интернет и повторите.";

class AuthApi {
 public:
  AuthApi();

  void beginEmailLogin(const std::string& email, const std::string& password, Done<Result<JsonValue>> done);
  void verifyEmailCode(const std::string& code, const std::string& transactionId, Done<Result<JsonValue>> done);
  void resendEmailCode(const std::string& transactionId, Done<Result<JsonValue>> done);
  void redeemLoginTransferCode(const std::string& code, Done<Result<JsonValue>> done);
  void logout(const std::string& token, Done<Error> done);

  void _createCaptcha(const std::string& purpose, Done<Result<JsonValue>> done);
  void _request(const std::string& method, const std::string& path, const std::optional<JsonValue>& body,
                const std::string& token, Done<Result<JsonValue>> done);

  // How long the caller waits for the solver; tests shorten it.
  int captcha_wait_ms = 45000;

 private:
  std::shared_ptr<HttpClient> client_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The proof of work for a challenge at the given time (whole seconds since
// the epoch): the challenge with "counter" and "hash" appended. stop, when it
// turns true, ends the search early (with the "no counter" failure).
Result<JsonValue> _solveProofOfWork(const JsonValue& challenge, int64_t nowSeconds,
                                    const std::atomic<bool>* stop = nullptr);

// The account portal: the root of the account service's host.
std::string accountPortalUri();

}  // namespace tarvo::app
