/*
 * Loads the account's subscription, seats, family and friends, and frees seats. Each computation
 * looks at the session first, then sends a GET and has a reader turn the JSON into its own type. A
 * new session state invalidates all four providers, and those already read run again.
 */
#include "desktop/app/data/providers/account_providers.h"

#include <nlohmann/json.hpp>

namespace tarvo::app {

namespace {

// Signed out (or without a record): the default value at once, no request.
template <typename T>
typename Provider<T>::Compute Signed(BackendClient& backend, AuthNotifier& auth, std::string path,
                                     T signed_out, std::function<Result<T>(const JsonValue&)> read) {
  // The client and the notifier are held by reference and must outlive the providers; the rest is
  // copied.
  return [&backend, &auth, path, signed_out, read](Done<Result<T>> done) {
    if (!auth.state().isAuthenticated || !auth.state().record) {
      // Answering from the event loop, as a network reply would, lets the first read() return
      // "loading" in this case too.
      QTimer::singleShot(0, [done, signed_out] { done(signed_out); });
      return;
    }
    _requestJson(backend, "GET", path, std::nullopt, [done, read](Result<JsonValue> r) {
      if (!r.ok()) return done(r.error());
      done(read(*r));
    });
  };
}

}  // namespace

AccountProviders::AccountProviders(BackendClient& backend, AuthNotifier& auth)
    : subscriptionProvider(
          Signed<SubscriptionInfo>(backend, auth, "/api/tarvo/subscription", SubscriptionInfo{},
                                   [](const JsonValue& a) { return SubscriptionInfo::fromJson(a); })),
      vpnSlotsProvider(Signed<std::vector<DeviceSlotInfo>>(backend, auth, "/api/tarvo/slots", {}, ReadSlots)),
      familyProvider(Signed<FamilyInfo>(backend, auth, "/api/tarvo/family", FamilyInfo{},
                                        [](const JsonValue& a) { return FamilyInfo::fromJson(a); })),
      familyFriendsProvider(
          Signed<FamilyFriendsInfo>(backend, auth, "/api/tarvo/family/friends", FamilyFriendsInfo{},
                                    [](const JsonValue& a) { return FamilyFriendsInfo::fromJson(a); })),
      familyManager(backend, *this) {
  auth.listen([this](const AuthState&, const AuthState&) {
    subscriptionProvider.invalidate();
    vpnSlotsProvider.invalidate();
    familyProvider.invalidate();
    familyFriendsProvider.invalidate();
  });
}

void FamilyManager::resetDevice(int64_t slotNumber, Done<Error> done) {
  JsonValue body = JsonValue::object();
  body["slot_number"] = slotNumber;
  _requestJson(backend_, "POST", "/api/tarvo/device-slot/reset", body, [this, done](Result<JsonValue> r) {
    // A failed reset leaves the providers' values as they are.
    if (!r.ok()) return done(r.error());
    providers_.subscriptionProvider.invalidate();
    providers_.vpnSlotsProvider.invalidate();
    providers_.familyProvider.invalidate();
    // An empty Error means success. It reports that the new reads have begun, not that they have
    // finished.
    done(Error());
  });
}

}  // namespace tarvo::app
