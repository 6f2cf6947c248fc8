#pragma once
// Value types of predefined DNS answers: a response code and one resource
// record, as the "predefined" DNS rule action holds them.

#include "engine/dns/ldns_record.h"
#include "engine/option/option.h"

namespace corvane::option {

// A DNS response code; read as a number or a standard mnemonic, written as the
// mnemonic when it has one.
struct DNSRCode {
  int value = 0;
  friend bool operator==(const DNSRCode&, const DNSRCode&) = default;
};

Error DecodeValue(const ContextPtr& ctx, const JsonValue& j, DNSRCode& v);
Error EncodeValue(const ContextPtr& ctx, const DNSRCode& v, JsonValue& out);
inline bool IsZeroValue(const DNSRCode& v) { return v.value == 0; }

// One resource record given in zone-file text, or as Base64 of its wire form;
// it is written back in the form it was given.
struct DNSRecordOptions {
  dns::Record record;
  bool from_base64 = false;
};

Error DecodeValue(const ContextPtr& ctx, const JsonValue& j, DNSRecordOptions& v);
Error EncodeValue(const ContextPtr& ctx, const DNSRecordOptions& v, JsonValue& out);
inline bool IsZeroValue(const DNSRecordOptions& v) { return v.record.empty(); }

// The record from Base64 of its wire form.
Error UnmarshalBase64(std::string_view text, DNSRecordOptions& v);

}  // namespace corvane::option
