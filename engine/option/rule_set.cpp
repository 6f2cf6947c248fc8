#include "engine/option/rule_set.h"

#include <nlohmann/json.hpp>

namespace corvane::option {

Error RuleSet::Decode(const ContextPtr&, const JsonValue& value) {
  raw = std::make_shared<JsonValue>(value);
  return {};
}

Error RuleSet::Encode(const ContextPtr&, JsonValue& out) const {
  out = raw ? *raw : JsonValue::object();
  return {};
}

}  // namespace corvane::option
