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
#include "desktop/app/data/services/proof_of_work.h"
#include "engine/common/json.h"

namespace tarvo::app {

using corvane::JsonValue;

inline constexpr const char* kUnreachableText =
    "Не удалось связаться с сервером. Проверьте интернет и повторите.";

class AuthApi {
 public:
  AuthApi();

  void beginEmailLogin(const std::string& email, const std::string& password, Done<Result<JsonValue>> done);
  void verifyEmailCode(const std::string& code, const std::string& transactionId,
                       Done<Result<JsonValue>> done);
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

// The account portal: the root of the account service's host.
std::string accountPortalUri();

}  // namespace tarvo::app
