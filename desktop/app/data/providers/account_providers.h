#pragma once
// Providers of the account's data: each an asynchronous value (loading, data
// or error) that runs again on every new session state. A provider runs only
// once something has read it; until then an invalidation only marks it stale.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/app/data/providers/auth_notifier.h"
#include "desktop/app/data/services/account_data.h"

namespace tarvo::app {

template <typename T>
struct AsyncValue {
  enum class Kind { loading, data, error };
  Kind kind = Kind::loading;
  std::optional<T> value;  // data
  Error error;             // error
};

template <typename T>
class Provider {
 public:
  using Compute = std::function<void(Done<Result<T>>)>;
  explicit Provider(Compute compute) : compute_(std::move(compute)) {}

  // The current value; the first read starts the computation.
  const AsyncValue<T>& read() {
    if (!watched_) {
      watched_ = true;
      Run();
    }
    return value_;
  }
  bool watched() const { return watched_; }
  // Called on every new value of a watched provider.
  void listen(std::function<void(const AsyncValue<T>&)> l) { listeners_.push_back(std::move(l)); }
  // Drops the value; a watched provider computes it again at once.
  void invalidate() {
    ++generation_;
    if (watched_) Run();
  }

 private:
  void Run() {
    uint64_t gen = ++generation_;
    // An error state keeps no earlier value of its own.
    Publish(AsyncValue<T>{});
    std::weak_ptr<bool> alive = alive_;
    compute_([this, alive, gen](Result<T> r) {
      if (alive.expired() || gen != generation_) return;  // a later run replaced this one
      AsyncValue<T> v;
      if (r.ok()) {
        v.kind = AsyncValue<T>::Kind::data;
        v.value = std::move(r).value();
      } else {
        v.kind = AsyncValue<T>::Kind::error;
        v.error = r.error();
      }
      Publish(std::move(v));
    });
  }
  void Publish(AsyncValue<T> v) {
    value_ = std::move(v);
    for (const auto& l : listeners_) l(value_);
  }

  Compute compute_;
  AsyncValue<T> value_;
  bool watched_ = false;
  uint64_t generation_ = 0;
  std::vector<std::function<void(const AsyncValue<T>&)>> listeners_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class AccountProviders;

class FamilyManager {
 public:
  FamilyManager(BackendClient& backend, AccountProviders& providers)
      : backend_(backend), providers_(providers) {}
  // Frees a seat; on success the account record, the seats and the family
  // are read again, in that order.
  void resetDevice(int64_t slotNumber, Done<Error> done);

 private:
  BackendClient& backend_;
  AccountProviders& providers_;
};

class AccountProviders {
 public:
  AccountProviders(BackendClient& backend, AuthNotifier& auth);

  Provider<SubscriptionInfo> subscriptionProvider;
  Provider<std::vector<DeviceSlotInfo>> vpnSlotsProvider;
  Provider<FamilyInfo> familyProvider;
  Provider<FamilyFriendsInfo> familyFriendsProvider;
  FamilyManager familyManager;
};

}  // namespace tarvo::app
