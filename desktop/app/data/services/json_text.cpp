/*
 * Strict parsing helpers that answer unusable input with an empty optional.
 */
#include "desktop/app/data/services/json_text.h"

#include <charconv>

#include "base/strings.h"

namespace tarvo::app {

std::optional<corvane::JsonValue> DecodeObject(const std::string& body) {
  if (!IsValidUtf8(body)) return std::nullopt;
  auto parsed = corvane::ParseJSON(body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

std::string TextForm(const corvane::JsonValue& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::optional<int64_t> ParseIntText(const std::string& text) {
  std::string_view s = TrimSpace(text);
  // std::from_chars accepts a minus but no plus, so a leading plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12a", "1.5" and numbers beyond int64 give none.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace tarvo::app
