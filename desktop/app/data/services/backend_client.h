#pragma once
// The account backend client: the session (token and account record) in an
// auth store that mirrors itself into the secure store, its validity test, and
// the session refresh.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "desktop/app/core/async.h"
#include "desktop/app/data/services/http.h"
#include "desktop/app/data/services/secure_store.h"
#include "engine/common/json.h"

namespace tarvo::app {

using corvane::JsonValue;

inline constexpr const char* kStoredSessionKey = "tarvo_pb_auth_v1";

// A failed backend call: the HTTP status (0 when no answer came) and the
// decoded answer object (empty when there was none).
class BackendError : public ErrorNode {
 public:
  BackendError(int status, JsonValue response) : status(status), response(std::move(response)) {}
  std::string Text() const override;
  int status;
  JsonValue response;
};

class AuthStore {
 public:
  explicit AuthStore(std::shared_ptr<SecureStore> store) : store_(std::move(store)) {}

  const std::string& token() const { return token_; }
  const std::optional<JsonValue>& record() const { return record_; }
  // Signed in: a three-part token whose middle part is base64url JSON with an
  // "exp" after now, and a record.
  bool isValid() const;

  // Loads a stored session text; text that is not a JSON object leaves the
  // store empty. A loaded session is saved back.
  void load(const std::optional<std::string>& text);
  // Both queue their write to the secure store; writes run in order, and
  // callers never wait for them.
  void save(std::string token, JsonValue record);
  void clear();

  // Called after each queued write has finished (tests wait on it).
  std::function<void()> on_written;

 private:
  void Enqueue(std::function<void(Done<Error>)> op);
  void RunNext();

  std::shared_ptr<SecureStore> store_;
  std::string token_;
  std::optional<JsonValue> record_;
  std::deque<std::function<void(Done<Error>)>> queue_;
  bool writing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class BackendClient {
 public:
  BackendClient(std::shared_ptr<SecureStore> store, const std::optional<std::string>& initialText);

  AuthStore& authStore() { return auth_store_; }
  // Expires when the client goes: a retry scheduled for later checks it.
  std::weak_ptr<const void> lifetime() const { return lifetime_; }
  // The auth refresh of the "users" collection: the stored token goes out,
  // the new token and record are saved. Fails with a BackendError.
  void authRefresh(Done<Result<JsonValue>> done);

 private:
  AuthStore auth_store_;
  std::shared_ptr<HttpClient> client_;
  std::shared_ptr<const void> lifetime_ = std::make_shared<int>(0);
};

// Whole seconds since the epoch by the wall clock.
int64_t WallSeconds();

}  // namespace tarvo::app
