/*
 * Converts a peer's reserved bytes from and to JSON: text is decoded as base64, a list is checked
 * number by number, and encoding writes a list.
 */
#include "engine/protocol/wireguard/options.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace corvane::wireguard {

Error DecodeValue(const ContextPtr&, const JsonValue& j, ReservedBytes& v) {
  v.bytes.clear();
  if (j.is_string()) {
    auto bytes = tarvo::Base64Decode(j.get_ref<const std::string&>());
    if (!bytes) return Errorf("invalid base64 data: {}", j.get_ref<const std::string&>());
    v.bytes.assign(bytes->begin(), bytes->end());
    return {};
  }
  if (!j.is_array()) return option::TypeError(j, "[]uint8");
  for (const auto& item : j) {
    // Negative numbers and fractions fail the first test, 256 and above the second, before the
    // cast could cut them down.
    if (!item.is_number_unsigned() || item.get<uint64_t>() > 255) return option::TypeError(item, "uint8");
    v.bytes.push_back(static_cast<uint8_t>(item.get<uint64_t>()));
  }
  return {};
}

Error EncodeValue(const ContextPtr&, const ReservedBytes& v, JsonValue& out) {
  out = JsonValue::array();
  for (uint8_t b : v.bytes) out.push_back(b);
  return {};
}

}  // namespace corvane::wireguard
