#pragma once
// Decode-then-encode helpers for option records: the error text of a decode,
// the JSON text of an encode.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engine/common/json.h"
#include "engine/option/option.h"

namespace corvane::option::testing {

// Decodes the text into a fresh T; the error text, or empty on success.
template <typename T>
std::string DecodeText(const ContextPtr& ctx, std::string_view text, T& out) {
  auto json = ParseJSON(text);
  if (!json) return "parse: " + json.error().Text();
  Error err = out.Decode(ctx, *json);
  return err ? err.Text() : std::string();
}

template <typename T>
std::string Encoded(const ContextPtr& ctx, const T& value) {
  JsonValue out;
  if (Error err = value.Encode(ctx, out)) return "encode: " + err.Text();
  return DumpJSON(out);
}

}  // namespace corvane::option::testing
