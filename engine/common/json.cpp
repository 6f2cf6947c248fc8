/*
 * Turns JSON text into values or errors, and values back into compact text. Both parse entries go
 * through Parse, whose callback runs inside the library's parser, keeps the keys of the open
 * objects and throws types of its own to stop at a repeated key or too deep a nesting. The
 * extended entry first blanks comments with StripJSONComments, which keeps length and line feeds,
 * so an offset into the blanked text also fits the original.
 */
#include "engine/common/json.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/strings.h"

namespace corvane {
namespace {

// Deeper documents are refused rather than risking the stack of the decoders
// that walk them.
constexpr int kMaxDepth = 512;

// An input iterator that remembers how far the parser has read, so that errors
// found in parser callbacks can still point at a row and column.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, std::size_t* read, const char* base) : p_(p), read_(read), base_(base) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    // Copies of the iterator share read_, so the count reaches Parse whichever copy moves, and the
    // maximum keeps a lagging copy from turning it back. The end iterator has a null read_ and
    // counts nothing.
    if (read_ != nullptr) *read_ = std::max<std::size_t>(*read_, static_cast<std::size_t>(p_ - base_));
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* read_ = nullptr;
  const char* base_ = nullptr;
};

// Thrown by the callback in Parse and caught there. It does not derive from the library's
// exceptions, so the handlers for those cannot take it.
struct DuplicateKey {
  std::string key;
  std::string earlier;
  std::size_t offset;
};
struct TooDeep {
  std::size_t offset;
};

// offset counts the bytes consumed, the offending one included. In "{\n  \"a\": x\n}" the x is
// byte 10 and the line feed has index 1, so 10 - 1 - 1 gives row 2, column 8. An offset past the
// end is cut to the size, hence column 0 for an empty text.
std::string Position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t row = 1;
  std::size_t last_lf = std::string_view::npos;
  for (std::size_t i = 0; i < offset; i++) {
    if (text[i] == '\n') {
      row++;
      last_lf = i;
    }
  }
  std::size_t column = last_lf == std::string_view::npos ? offset : offset - last_lf - 1;
  return fmt::format("row {}, column {}", row, column);
}

// The library's message without its "[json.exception...] parse error at line
// L, column C: " prefix, which counts differently from our own position.
std::string ParseErrorMessage(const nlohmann::json::parse_error& e) {
  std::string what = e.what();
  auto bracket = what.find("] ");
  if (bracket != std::string::npos) what = what.substr(bracket + 2);
  if (what.rfind("parse error", 0) == 0) {
    auto colon = what.find(": ");
    if (colon != std::string::npos) what = what.substr(colon + 2);
  }
  return "json: " + what;
}

Result<JsonValue> Parse(std::string_view text, bool with_position) {
  std::size_t read = 0;
  // One map per open object, innermost last, from the lower-cased key to the spelling seen first.
  // Arrays add none.
  std::vector<std::unordered_map<std::string, std::string>> objects;
  auto callback = [&](int depth, JsonValue::parse_event_t event, JsonValue& parsed) -> bool {
    switch (event) {
      case JsonValue::parse_event_t::object_start:
      case JsonValue::parse_event_t::array_start:
        // depth counts the containers already open and is 0 for the outermost, so 512 levels pass
        // and opening the 513th throws.
        if (depth >= kMaxDepth) throw TooDeep{read};
        if (event == JsonValue::parse_event_t::object_start) objects.emplace_back();
        break;
      case JsonValue::parse_event_t::object_end:
        if (!objects.empty()) objects.pop_back();
        break;
      case JsonValue::parse_event_t::key: {
        if (objects.empty()) break;
        const std::string& key = parsed.get_ref<const std::string&>();
        auto [it, inserted] = objects.back().emplace(tarvo::ToLower(key), key);
        // The key event comes before the colon is read, so read stands just past the closing quote
        // of the repeated key.
        if (!inserted) throw DuplicateKey{key, it->second, read};
        break;
      }
      default:
        break;
    }
    return true;
  };
  const char* base = text.data();
  CountingIterator first(base, &read, base);
  CountingIterator last(base + text.size(), nullptr, base);
  try {
    return JsonValue::parse(first, last, callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    std::string msg = d.key == d.earlier
                          ? fmt::format("json: duplicate key \"{}\"", d.key)
                          : fmt::format("json: duplicate key \"{}\" (also written \"{}\")", d.key, d.earlier);
    if (with_position) msg += ": " + Position(text, d.offset);
    return Error::New(msg);
  } catch (const TooDeep& t) {
    std::string msg = fmt::format("json: nesting deeper than {} levels", kMaxDepth);
    if (with_position) msg += ": " + Position(text, t.offset);
    return Error::New(msg);
  } catch (const nlohmann::json::parse_error& e) {
    // parse_error derives from the library's exception type, so this handler must stay ahead of
    // the general one, which has no byte offset to report.
    std::string msg = ParseErrorMessage(e);
    if (with_position) msg += ": " + Position(text, e.byte);
    return Error::New(msg);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}

}  // namespace

Result<JsonValue> ParseJSON(std::string_view text) { return Parse(text, false); }

Result<JsonValue> ParseJSONExtended(std::string_view text) {
  std::string stripped = StripJSONComments(text);
  return Parse(stripped, true);
}

std::string StripJSONComments(std::string_view text) {
  std::string out(text);
  enum { kCode, kString, kLine, kBlock } state = kCode;
  for (std::size_t i = 0; i < out.size(); i++) {
    char c = out[i];
    switch (state) {
      case kCode:
        if (c == '"') {
          state = kString;
        } else if (c == '#') {
          state = kLine;
          out[i] = ' ';
        } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
          state = kLine;
          out[i] = out[i + 1] = ' ';
          i++;
        } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
          state = kBlock;
          out[i] = out[i + 1] = ' ';
          i++;
        }
        break;
      case kString:
        if (c == '\\') {
          i++;  // the escaped byte cannot end the string
        } else if (c == '"') {
          state = kCode;
        }
        break;
      case kLine:
        if (c == '\n') {
          state = kCode;
        } else {
          out[i] = ' ';
        }
        break;
      case kBlock:
        if (c == '*' && i + 1 < out.size() && out[i + 1] == '/') {
          out[i] = out[i + 1] = ' ';
          i++;
          state = kCode;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
    }
  }
  return out;
}

std::string DumpJSON(const JsonValue& value) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  // Valid non-ASCII text is written unescaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const char* JSONKindName(const JsonValue& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

}  // namespace corvane
