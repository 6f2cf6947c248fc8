#pragma once
// Readers of a JSON answer or profile that take a missing member, a null
// and a value of the wrong kind alike as "not there", so the checks that use
// them refuse a malformed profile instead of throwing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/json.h"

namespace tarvo::app::json_members {

using corvane::JsonValue;

inline const JsonValue* At(const JsonValue& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

inline bool IsText(const JsonValue* v, const char* text) { return v && v->is_string() && *v == text; }
inline bool AbsentOrNull(const JsonValue* v) { return v == nullptr || v->is_null(); }

inline std::optional<int64_t> Integer(const JsonValue* v) {
  if (v && v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX) return std::nullopt;
    return v->get<int64_t>();
  }
  return std::nullopt;
}

// Objects of the list tagged tag.
inline std::vector<const JsonValue*> Tagged(const JsonValue* list, const char* tag) {
  std::vector<const JsonValue*> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& o : *list) {
    if (o.is_object() && IsText(At(o, "tag"), tag)) out.push_back(&o);
  }
  return out;
}

}  // namespace tarvo::app::json_members
