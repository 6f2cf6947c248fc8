#include "engine/option/rule.h"

#include <nlohmann/json.hpp>

namespace corvane::option {

Error Rule::Decode(const ContextPtr&, const JsonValue& value) {
  raw = std::make_shared<JsonValue>(value);
  return {};
}

Error Rule::Encode(const ContextPtr&, JsonValue& out) const {
  out = raw ? *raw : JsonValue::object();
  return {};
}

}  // namespace corvane::option
