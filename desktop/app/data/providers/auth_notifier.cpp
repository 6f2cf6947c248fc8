/*
 * Keeps the UI's sign-in state: each operation builds a complete AuthState, and Set swaps it in
 * and tells the listeners. A stored session counts as signed in at once and is then confirmed by a
 * refresh. Answers to the password, emailed code and transfer code steps go through
 * SaveAuthResponse, which writes the store before it publishes the signed-in state. A password
 * answer may instead carry a transaction id, which the code and resend steps then need in state_.
 * Callbacks hold a weak copy of alive_ and drop their answer, without calling done, once the
 * notifier is gone.
 */
#include "desktop/app/data/providers/auth_notifier.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tarvo::app {

namespace {

constexpr const char* kRefreshWarning = "Не удалось обновить сессию. Используется сохранённый вход.";
constexpr const char* kStartFailed = "Не удалось начать вход. Повторите попытку.";
constexpr const char* kIncomplete = "Сервер вернул неполный ответ авторизации.";
constexpr const char* kDefaultText = "Не удалось выполнить вход. Повторите немного позже.";
constexpr const char* kLogoutCancelled =
    "Не удалось подтвердить отключение Tarvo. Выход отменён; повторите попытку.";

AuthState SignedOut() { return AuthState{}; }

AuthState Loading() {
  AuthState s;
  s.isLoading = true;
  return s;
}

Error Plain(const char* text) { return MakeAuthApiError(text); }

}  // namespace

int _intValue(const JsonValue* value) {
  auto clamp = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, 600)); };
  if (value == nullptr) return 60;
  if (value->is_number_integer()) {
    // Capped while still unsigned: a value above INT64_MAX would turn negative in the cast and
    // clamp to 0 instead of 600.
    if (value->is_number_unsigned())
      return clamp(static_cast<int64_t>(std::min<uint64_t>(value->get<uint64_t>(), 600)));
    return clamp(value->get<int64_t>());
  }
  if (value->is_number_float()) {
    double d = std::trunc(value->get<double>());
    // NaN passes through trunc and clamp unchanged, and casting it to an integer is undefined, so
    // it has to leave here.
    if (std::isnan(d)) return 60;
    // Bounded as a double first so that the cast is defined even for infinity. 1e300 becomes 601
    // and then 600; -5.5 is truncated to -5, becomes -1 and then 0.
    return clamp(static_cast<int64_t>(std::clamp(d, -1.0, 601.0)));
  }
  auto parsed = ParseIntText(TextForm(*value));
  return parsed ? clamp(*parsed) : 60;
}

// An AuthApiException supplies its own message. A BackendError counts only if its response has a
// string "message"; other failures get the default text.
std::string _message(const Error& failure) {
  if (auto* e = failure.As<AuthApiException>()) return e->message;
  if (auto* b = failure.As<BackendError>()) {
    if (auto it = b->response.find("message"); it != b->response.end() && it->is_string())
      return it->get<std::string>();
  }
  return kDefaultText;
}

// The first state is written straight into state_, since no listener can be registered yet. A
// store that is not valid, or has no record, leaves the default signed-out state and sends
// nothing.
AuthNotifier::AuthNotifier(BackendClient& backend, AuthApi& api, const VpnServicePlugin& plugin)
    : backend_(backend), api_(api), plugin_(plugin) {
  AuthStore& store = backend_.authStore();
  if (store.isValid() && store.record()) {
    state_.isAuthenticated = true;
    state_.record = store.record();
    state_.isLoading = true;
    RefreshStoredSession();
  }
}

// state_ already holds the new value when the listeners run, so state() agrees with their second
// argument. Nothing is compared: a state equal to the old one is reported too.
void AuthNotifier::Set(AuthState next) {
  AuthState previous = std::exchange(state_, std::move(next));
  for (const auto& l : listeners_) l(previous, state_);
}

// Ends in one of three states: signed in with the answer's record, signed out, or still signed in
// on the stored record with a warning.
void AuthNotifier::RefreshStoredSession() {
  std::weak_ptr<bool> alive = alive_;
  WithTimeout<Result<JsonValue>>(
      kRefreshMs, [this](Done<Result<JsonValue>> d) { backend_.authRefresh(std::move(d)); },
      [this, alive](Result<JsonValue> r) {
        if (alive.expired()) return;
        AuthStore& store = backend_.authStore();
        AuthState next;
        if (r.ok()) {
          next.isAuthenticated = true;
          next.record = (*r)["record"];
          return Set(next);
        }
        auto* b = r.error().As<BackendError>();
        // Only these two statuses delete the stored session. Another status, such as 500, or the
        // timeout says nothing definite about the token, so the user stays signed in below.
        if (b && (b->status == 401 || b->status == 403)) {
          store.clear();
          return Set(SignedOut());
        }
        next.isAuthenticated = true;
        next.record = store.record();
        next.errorMessage = kRefreshWarning;
        Set(next);
      },
      [] { return Result<JsonValue>(Error::New("session refresh: no answer in time")); });
}

// Checks both fields before it writes, so an incomplete answer leaves store and state as they
// were. Success is an empty Error, which tests false; callers decide with "if (e)".
Error AuthNotifier::SaveAuthResponse(const JsonValue& answer) {
  auto token = answer.find("token");
  auto record = answer.find("record");
  if (token == answer.end() || !token->is_string() || token->get<std::string>().empty() ||
      record == answer.end() || !record->is_object())
    return Plain(kIncomplete);
  // Saved before Set, so a listener that reacts to the signed-in state already finds the session
  // in the store.
  backend_.authStore().save(token->get<std::string>(), *record);
  AuthState next;
  next.isAuthenticated = true;
  next.record = *record;
  Set(next);
  return Error();
}

// Replaces the whole state at the start, which also drops a transaction left pending by an earlier
// attempt.
void AuthNotifier::loginWithEmail(const std::string& email, const std::string& password, Done<bool> done) {
  Set(Loading());
  // The request gets the address as typed; the trimmed copy is only kept as pendingEmail.
  std::string trimmed(TrimSpace(email));
  std::weak_ptr<bool> alive = alive_;
  api_.beginEmailLogin(email, password, [this, alive, trimmed, done = std::move(done)](Result<JsonValue> r) {
    if (alive.expired()) return;
    // Captures by reference, which holds because it is called only before this callback returns.
    auto fail = [&](const Error& e) {
      AuthState s = SignedOut();
      s.errorMessage = _message(e);
      Set(s);
      done(false);
    };
    if (!r.ok()) return fail(r.error());
    const JsonValue& answer = *r;
    auto token = answer.find("token");
    auto record = answer.find("record");
    // Tests types, not content: an empty token still goes to SaveAuthResponse, so it is reported
    // as an incomplete answer and not as a failed start.
    if (token != answer.end() && token->is_string() && record != answer.end() && record->is_object()) {
      Error e = SaveAuthResponse(answer);
      if (e) return fail(e);
      return done(true);
    }
    auto requires_code = answer.find("requires_code");
    auto tx = answer.find("transaction_id");
    // Only a JSON true counts here, not 1 or the text "true", and the transaction id must be
    // non-empty because the next steps depend on it.
    if (requires_code == answer.end() || *requires_code != true || tx == answer.end() || !tx->is_string() ||
        tx->get<std::string>().empty())
      return fail(Plain(kStartFailed));
    AuthState s;
    s.pendingEmail = trimmed;
    s.transactionId = tx->get<std::string>();
    auto after = answer.find("resend_after");
    s.resendAfter = _intValue(after == answer.end() ? nullptr : &*after);
    Set(s);
    // True here means that the code step was reached, not that the user is signed in;
    // isAuthenticated is still false.
    done(true);
  });
}

std::optional<AuthState> AuthNotifier::EnterCodeStepLoading(bool refuse_while_loading,
                                                            const Done<bool>& done) {
  if (!state_.transactionId || (refuse_while_loading && state_.isLoading)) {
    // Answered from the event loop, so done does not run before the calling method has returned.
    QTimer::singleShot(0, [done] { done(false); });
    return std::nullopt;
  }
  AuthState step = state_;
  step.isLoading = true;
  step.errorMessage.reset();
  Set(step);
  return step;
}

// Passes false, so a code can be submitted even while another step is loading.
void AuthNotifier::loginWithEmailCode(const std::string& code, Done<bool> done) {
  std::optional<AuthState> entered = EnterCodeStepLoading(false, done);
  if (!entered) return;
  AuthState step = *entered;
  std::weak_ptr<bool> alive = alive_;
  api_.verifyEmailCode(code, *step.transactionId,
                       [this, alive, step, done = std::move(done)](Result<JsonValue> r) {
                         if (alive.expired()) return;
                         Error e = r.ok() ? SaveAuthResponse(*r) : r.error();
                         if (!e) return done(true);
                         // The snapshot still holds the transaction id, address and wait, so the
                         // user can try another code for the same transaction.
                         AuthState back = step;
                         back.isLoading = false;
                         back.errorMessage = _message(e);
                         Set(back);
                         done(false);
                       });
}

// Unlike the emailed code there is no transaction to go back to, so a failure ends in the
// signed-out state with an error text.
void AuthNotifier::loginWithTransferCode(const std::string& code, Done<bool> done) {
  Set(Loading());
  std::weak_ptr<bool> alive = alive_;
  api_.redeemLoginTransferCode(code, [this, alive, done = std::move(done)](Result<JsonValue> r) {
    if (alive.expired()) return;
    Error e = r.ok() ? SaveAuthResponse(*r) : r.error();
    if (!e) return done(true);
    AuthState s = SignedOut();
    s.errorMessage = _message(e);
    Set(s);
    done(false);
  });
}

// Refused while a step is loading, so that a second click does not send a second request.
void AuthNotifier::resendEmailCode(Done<bool> done) {
  std::optional<AuthState> entered = EnterCodeStepLoading(true, done);
  if (!entered) return;
  AuthState step = *entered;
  std::weak_ptr<bool> alive = alive_;
  api_.resendEmailCode(*step.transactionId, [this, alive, step, done = std::move(done)](Result<JsonValue> r) {
    if (alive.expired()) return;
    AuthState next = step;
    next.isLoading = false;
    if (r.ok()) {
      auto after = r->find("resend_after");
      next.resendAfter = _intValue(after == r->end() ? nullptr : &*after);
      Set(next);
      return done(true);
    }
    next.errorMessage = _message(r.error());
    // A 429 sets the wait to 60 seconds; after other failures the previous wait stays.
    if (auto* e = r.error().As<AuthApiException>(); e && e->statusCode == 429) next.resendAfter = 60;
    Set(next);
    done(false);
  });
}

void AuthNotifier::clearLoginError() {
  // Without an error there is nothing to change, and the listeners are not called.
  if (!state_.errorMessage) return;
  AuthState next = state_;
  next.errorMessage.reset();
  Set(next);
}

void AuthNotifier::cancelEmailCodeLogin() {
  // Without this check a signed-in user would look signed out while the store still held the
  // session.
  if (state_.isAuthenticated) return;
  Set(SignedOut());
}

// Makes at most two attempts. A timeout is turned into the answer false, so silence and refusal
// share the retry path; the longest wait is 8000 + 250 + 8000 = 16250 ms.
void AuthNotifier::StopVpnThen(int attempt, Done<bool> stopped) {
  std::weak_ptr<bool> alive = alive_;
  WithTimeout<Result<bool>>(
      kStopVpnMs, [this](Done<Result<bool>> d) { plugin_.stopVpn(std::move(d)); },
      [this, alive, attempt, stopped = std::move(stopped)](Result<bool> r) {
        if (alive.expired()) return;
        if (r.ok() && *r) return stopped(true);
        if (attempt >= 2) return stopped(false);
        After(kStopVpnPauseMs, [this, alive, attempt, stopped] {
          // Checked again because the notifier may be destroyed during the pause.
          if (!alive.expired()) StopVpnThen(attempt + 1, stopped);
        });
      },
      [] { return Result<bool>(false); });
}

// Order matters: the VPN must be confirmed stopped before the service is told and the store
// cleared. If it is not, the session stays and done gets false.
void AuthNotifier::logout(Done<bool> done) {
  std::string token = backend_.authStore().token();
  std::weak_ptr<bool> alive = alive_;
  StopVpnThen(1, [this, alive, token, done = std::move(done)](bool stopped) {
    if (alive.expired()) return;
    if (!stopped) {
      AuthStore& store = backend_.authStore();
      AuthState s;
      // Rebuilt from the store, not from state_, because the store may have changed while the stop
      // was awaited.
      s.isAuthenticated = store.isValid();
      s.record = store.record();
      s.errorMessage = kLogoutCancelled;
      Set(s);
      return done(false);
    }
    auto finish = [this, alive, done] {
      if (alive.expired()) return;
      backend_.authStore().clear();
      Set(SignedOut());
      done(true);
    };
    if (token.empty()) return finish();
    // The service's error is ignored: once it has answered, the local sign-out completes either
    // way.
    api_.logout(token, [finish](Error) { finish(); });
  });
}

}  // namespace tarvo::app
