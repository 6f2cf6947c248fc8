#pragma once
// JSON documents of the configuration. Only the forward declarations of the
// JSON library are pulled in here; code that reads values includes
// <nlohmann/json.hpp> in its .cpp file.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "engine/common/error.h"

namespace corvane {

// Member order matters for configuration documents, so objects keep it.
using JsonValue = nlohmann::ordered_json;

// The strict entry: exactly one JSON value, no comments, no text after it.
// Keys repeated within one object, also when they differ only in letter case,
// are refused: a document must mean the same to every reader.
Result<JsonValue> ParseJSON(std::string_view text);

// The extended entry used for configuration files: comments ("#" and "//" to
// the end of the line, "/* ... */" blocks) outside quoted strings are blanked
// before parsing, so rows and columns still match the text as written. A syntax
// error ends with ": row N, column M".
Result<JsonValue> ParseJSONExtended(std::string_view text);

// The text with every comment replaced by blanks (line feeds kept).
std::string StripJSONComments(std::string_view text);

// Compact encoding (no blanks), member order kept.
std::string DumpJSON(const JsonValue& value);

// The JSON kind of a value as the decoders name it in type errors: "object",
// "array", "string", "number", "bool" or "null".
const char* JSONKindName(const JsonValue& value);

}  // namespace corvane
