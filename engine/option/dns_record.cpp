/*
 * Converts DNS response codes and resource records between JSON values and their in-memory form.
 * The decoders write their target after the input has passed its checks, so a refused value leaves
 * the old one in place. A record remembers whether it came as Base64 or as text, and encoding
 * reads that flag to choose the same form again.
 */
#include "engine/option/dns_record.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "engine/common/base64.h"

namespace corvane::option {

Error DecodeValue(const ContextPtr&, const JsonValue& j, DNSRCode& v) {
  if (j.is_number_integer()) {
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      // Compared before the cast: 2147483648 is refused here instead of turning into a negative
      // int.
      if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) return TypeError(j, "int");
      v.value = static_cast<int>(u);
      return {};
    }
    auto i = j.get<int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
      return TypeError(j, "int");
    v.value = static_cast<int>(i);
    return {};
  }
  if (!j.is_string()) return TypeError(j, "string");
  const auto& name = j.get_ref<const std::string&>();
  auto code = dns::RcodeFromName(name);
  if (!code) return Errorf("unknown rcode: {}", name);
  v.value = *code;
  return {};
}

Error EncodeValue(const ContextPtr&, const DNSRCode& v, JsonValue& out) {
  std::string name = dns::RcodeName(v.value);
  // A code without a mnemonic is written as its number, which the integer branch of the decoder
  // reads back.
  if (name.empty()) {
    out = v.value;
  } else {
    out = std::move(name);
  }
  return {};
}

Error UnmarshalBase64(std::string_view text, DNSRecordOptions& v) {
  auto bytes = Base64Decode(text);
  if (!bytes) return Error::New("parse binary DNS record");
  auto rr = dns::Record::FromWire(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!rr) return Error::New("parse binary DNS record");
  v.record = std::move(*rr);
  v.from_base64 = true;
  return {};
}

Error DecodeValue(const ContextPtr&, const JsonValue& j, DNSRecordOptions& v) {
  if (!j.is_string()) return TypeError(j, "string");
  const auto& text = j.get_ref<const std::string&>();
  // Base64 is tried first. Text that decodes as Base64 but holds no valid wire record is an error;
  // it is not tried again as zone-file text.
  if (Base64Decode(text)) return UnmarshalBase64(text, v);
  // The library keeps an A record's address in its four-byte form already.
  auto rr = dns::Record::FromText(text);
  if (!rr) return rr.error();
  v.record = std::move(*rr);
  v.from_base64 = false;
  return {};
}

Error EncodeValue(const ContextPtr&, const DNSRecordOptions& v, JsonValue& out) {
  if (!v.from_base64) {
    out = v.record.Text();
    return {};
  }
  auto wire = v.record.Wire();
  if (!wire) return wire.error();
  out = Base64Encode(std::string_view(reinterpret_cast<const char*>(wire->data()), wire->size()));
  return {};
}

}  // namespace corvane::option
