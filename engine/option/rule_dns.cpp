#include "engine/option/rule_dns.h"

#include <nlohmann/json.hpp>

namespace corvane::option {

Error DNSRule::Decode(const ContextPtr&, const JsonValue& value) {
  raw = std::make_shared<JsonValue>(value);
  return {};
}

Error DNSRule::Encode(const ContextPtr&, JsonValue& out) const {
  out = raw ? *raw : JsonValue::object();
  return {};
}

}  // namespace corvane::option
