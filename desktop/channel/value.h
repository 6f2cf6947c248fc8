#pragma once
// The values that cross a method channel: null, booleans, 32- and 64-bit
// integers, UTF-8 texts, byte arrays, lists and maps with text keys. They
// cross by copy; nothing is shared between the two sides.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvo::channel {

class Value;
using List = std::vector<Value>;
using Bytes = std::vector<uint8_t>;
// Entries in the order they were made; keys are looked up by text.
using Map = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}                      // NOLINT(google-explicit-constructor)
  Value(bool v) : v_(v) {}                      // NOLINT(google-explicit-constructor)
  Value(int32_t v) : v_(v) {}                   // NOLINT(google-explicit-constructor)
  Value(int64_t v) : v_(v) {}                   // NOLINT(google-explicit-constructor)
  Value(std::string v) : v_(std::move(v)) {}    // NOLINT(google-explicit-constructor)
  Value(const char* v) : v_(std::string(v)) {}  // NOLINT(google-explicit-constructor)
  Value(Bytes v) : v_(std::move(v)) {}          // NOLINT(google-explicit-constructor)
  Value(List v) : v_(std::move(v)) {}           // NOLINT(google-explicit-constructor)
  Value(Map v) : v_(std::move(v)) {}            // NOLINT(google-explicit-constructor)

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int32_t* AsInt32() const { return std::get_if<int32_t>(&v_); }
  const int64_t* AsInt64() const { return std::get_if<int64_t>(&v_); }
  // Either width, as every reader of an integer accepts both.
  std::optional<int64_t> AsInteger() const;
  const std::string* AsText() const { return std::get_if<std::string>(&v_); }
  const Bytes* AsBytes() const { return std::get_if<Bytes>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  const Map* AsMap() const { return std::get_if<Map>(&v_); }

  // The entry under key when this is a map holding it; else nullptr.
  const Value* Find(std::string_view key) const;

  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  std::variant<std::monostate, bool, int32_t, int64_t, std::string, Bytes, List, Map> v_;
};

}  // namespace tarvo::channel
