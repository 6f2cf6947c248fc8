#pragma once
// The UI's session state: restored and refreshed at start, the three ways of
// signing in, and a sign-out that happens only once the running connection is
// confirmed stopped. Every change replaces the whole state and tells the
// listeners the old and the new value; no operation fails towards its caller.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/core/async.h"
#include "desktop/app/data/services/auth_api.h"
#include "desktop/app/data/services/backend_client.h"
#include "desktop/app/domain/vpn_plugin/vpn_service_plugin.h"

namespace tarvo::app {

struct AuthState {
  bool isAuthenticated = false;
  std::optional<JsonValue> record;
  std::optional<std::string> errorMessage;
  bool isLoading = false;
  std::optional<std::string> pendingEmail;
  std::optional<std::string> transactionId;
  int resendAfter = 0;

  bool operator==(const AuthState&) const = default;
};

class AuthNotifier {
 public:
  using Listener = std::function<void(const AuthState& previous, const AuthState& next)>;

  // Starts the stored session's refresh when it is signed in.
  AuthNotifier(BackendClient& backend, AuthApi& api, const VpnServicePlugin& plugin);

  const AuthState& state() const { return state_; }
  void listen(Listener listener) { listeners_.push_back(std::move(listener)); }

  void loginWithEmail(const std::string& email, const std::string& password, Done<bool> done);
  void loginWithEmailCode(const std::string& code, Done<bool> done);
  void loginWithTransferCode(const std::string& code, Done<bool> done);
  void resendEmailCode(Done<bool> done);
  void clearLoginError();
  void cancelEmailCodeLogin();
  void logout(Done<bool> done);

  // The limits of the spec; tests may shorten none of them but may read them.
  static constexpr int kRefreshMs = 12000;
  static constexpr int kStopVpnMs = 8000;
  static constexpr int kStopVpnPauseMs = 250;

 private:
  void Set(AuthState next);
  void RefreshStoredSession();
  // Saves a session answer; false (with the state untouched) when incomplete.
  Error SaveAuthResponse(const JsonValue& answer);
  void StopVpnThen(int attempt, Done<bool> stopped);
  // The code step, loading, with its fields kept; none (and done answered
  // false) without a pending login, or while loading when refused then.
  std::optional<AuthState> EnterCodeStepLoading(bool refuse_while_loading, const Done<bool>& done);

  BackendClient& backend_;
  AuthApi& api_;
  const VpnServicePlugin& plugin_;
  AuthState state_;
  std::vector<Listener> listeners_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "resend_after" read into 0..600 seconds; 60 when absent or unreadable.
int _intValue(const JsonValue* value);
// The user's text for a failed step.
std::string _message(const Error& failure);

}  // namespace tarvo::app
