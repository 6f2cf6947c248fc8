/*
 * Stores one shared service registry in a context, so that contexts derived from it find the same
 * instance.
 */
#include "engine/adapter/service_map.h"

namespace corvane::adapter {
namespace {
const ContextKey<ServiceMapPtr> kServiceMapKey{"service-map"};
}

ServiceMapPtr ServiceMapFromContext(const ContextPtr& ctx) {
  if (!ctx) return nullptr;
  const ServiceMapPtr* m = ctx->Value(kServiceMapKey);
  return m ? *m : nullptr;
}

ContextPtr ContextWithServiceMap(const ContextPtr& parent) {
  // A second map here would hide the services already registered.
  if (ServiceMapFromContext(parent)) return parent;
  return WithValue(parent ? parent : Context::Background(), kServiceMapKey, std::make_shared<ServiceMap>());
}

}  // namespace corvane::adapter
