/*
 * Reads integers of either width as 64-bit and finds map entries by linear scan, so the first of
 * duplicate keys wins.
 */
#include "desktop/channel/value.h"

namespace tarvo::channel {

std::optional<int64_t> Value::AsInteger() const {
  if (auto* v = AsInt32()) return *v;
  if (auto* v = AsInt64()) return *v;
  return std::nullopt;
}

const Value* Value::Find(std::string_view key) const {
  const Map* map = AsMap();
  if (map == nullptr) return nullptr;
  for (const auto& [k, v] : *map) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace tarvo::channel
