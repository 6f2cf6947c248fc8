#pragma once
// How the UI reads the account service's JSON: strict UTF-8 objects, the text
// form of a value, and integers that may come as numbers or numeric text.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/common/json.h"

namespace tarvo::app {

// The body as strict UTF-8 JSON when it is an object; else none.
std::optional<corvane::JsonValue> DecodeObject(const std::string& body);
// A JSON value's text form as the UI's messages read it: texts unquoted,
// everything else as compact JSON ("null" for null).
std::string TextForm(const corvane::JsonValue& value);
// A decimal integer from text (blanks around it and a sign allowed).
std::optional<int64_t> ParseIntText(const std::string& text);

}  // namespace tarvo::app
