#pragma once
// The sign-in challenge's proof of work, and the sign-in client's one failure
// type. Apart from the rest of the client: it runs on a worker of its own and
// in the benchmark, with no Qt.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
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

// The proof of work for a challenge at the given time (whole seconds since
// the epoch): the challenge with "counter" and "hash" appended. stop, when it
// turns true, ends the search early (with the "no counter" failure).
Result<JsonValue> _solveProofOfWork(const JsonValue& challenge, int64_t nowSeconds,
                                    const std::atomic<bool>* stop = nullptr);

}  // namespace tarvo::app
