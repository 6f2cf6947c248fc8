#include "engine/option/dns.h"

#include <nlohmann/json.hpp>

namespace corvane::option {

Error DNSOptions::Decode(const ContextPtr&, const JsonValue& value) {
  raw = std::make_shared<JsonValue>(value);
  return {};
}

Error DNSOptions::Encode(const ContextPtr&, JsonValue& out) const {
  out = raw ? *raw : JsonValue::object();
  return {};
}

}  // namespace corvane::option
