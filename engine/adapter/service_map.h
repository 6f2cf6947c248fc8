#pragma once
// The typed service registry carried in the root context: one implementation
// per interface type. The engine registers its managers, routers and optional
// services; components look their peers up. A later registration of a type
// replaces the earlier one.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "engine/common/context.h"

namespace corvane::adapter {

class ServiceMap {
 public:
  template <typename T>
  void Register(std::shared_ptr<T> service) {
    std::lock_guard lock(mu_);
    services_[std::type_index(typeid(T))] = std::move(service);
  }

  // Drops the registration of T when it is still `service`.
  template <typename T>
  void Unregister(const std::shared_ptr<T>& service) {
    std::lock_guard lock(mu_);
    auto it = services_.find(std::type_index(typeid(T)));
    if (it != services_.end() && it->second == std::static_pointer_cast<void>(service)) services_.erase(it);
  }

  // The implementation registered for T, or nullptr.
  template <typename T>
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mu_);
    auto it = services_.find(std::type_index(typeid(T)));
    return it == services_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> services_;
};

using ServiceMapPtr = std::shared_ptr<ServiceMap>;

// The map of the context, or nullptr.
ServiceMapPtr ServiceMapFromContext(const ContextPtr& ctx);
// The context itself when it already carries a map, else a child with a new one.
ContextPtr ContextWithServiceMap(const ContextPtr& parent);

// Registration and look-up through the context's map; registration without a
// map does nothing, look-up without one finds nothing.
template <typename T>
void RegisterService(const ContextPtr& ctx, std::shared_ptr<T> service) {
  if (auto m = ServiceMapFromContext(ctx)) m->Register<T>(std::move(service));
}

template <typename T>
std::shared_ptr<T> LookupService(const ContextPtr& ctx) {
  auto m = ServiceMapFromContext(ctx);
  return m ? m->Get<T>() : nullptr;
}

}  // namespace corvane::adapter
