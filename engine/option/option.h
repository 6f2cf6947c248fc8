#pragma once
// The typed decoding layer of the configuration.
//
// A record lists its keys once, in its Fields(); decoding, encoding, the
// unknown-key check and DecodeRemainder all work from that list:
//
//   struct NTPOptions : Record {
//     bool enabled = false;
//     Duration interval{};
//     std::string server;
//     uint16_t server_port = 0;
//     DialerOptions dialer;  // embedded: its keys stand beside ours
//
//     void Fields(FieldVisitor& v) override {
//       v.Field("enabled", enabled);
//       v.Field("interval", interval);
//       v.Field("server", server);
//       v.Field("server_port", server_port);
//       v.Embed(dialer);
//     }
//   };
//
//   NTPOptions ntp;
//   if (Error err = ntp.Decode(ctx, json)) ...  // unknown keys refused
//   JsonValue out;
//   ntp.Encode(ctx, out);                       // empty keys left out
//
// Keys are written in the order they are declared. A key is left out when its
// value is empty (false, 0, "", empty list, unset optional, record whose own
// encoding is empty) unless declared with kAlways. JSON null leaves a field
// unchanged. A field may be any type for which DecodeValue/EncodeValue/
// IsZeroValue overloads exist (builtins, Duration, addresses, the value types
// of types.h), a Record, or std::vector / std::optional / StringMap of those.
// A list key accepts one bare value for a one-element list; lists of scalars
// write a one-element list back as the bare value.
//
// A record with a rule of its own overrides Decode (and Encode), typically
// decoding a frame record first and then calling DecodeRemainder:
//
//   Error Decode(const ContextPtr& ctx, const JsonValue& v) override {
//     Frame frame;
//     if (Error err = DecodeFieldsLenient(ctx, v, frame)) return err;
//     ... pick the target by frame.type ...
//     return DecodeRemainder(ctx, v, frame, *target);
//   }
//   Error Encode(const ContextPtr& ctx, JsonValue& out) const override {
//     return MergeObjects(ctx, {&frame, target}, out);
//   }
//
// Everything here works on JsonValue references, so this header needs only
// the JSON library's forward declarations; .cpp files that build or read
// values include <nlohmann/json.hpp>.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/common/context.h"
#include "engine/common/duration.h"
#include "engine/common/error.h"
#include "engine/common/json.h"
#include "engine/common/netaddr.h"

namespace corvane::option {

using corvane::Duration;
using corvane::JsonValue;

class FieldVisitor;

// Field flags.
inline constexpr int kAlways = 1;  // written even when empty

// A configuration record (the base of every options record).
class Record {
 public:
  virtual ~Record() = default;

  // Declares the record's keys, in order.
  virtual void Fields(FieldVisitor& v);

  // Decodes one JSON value into the record; by default the value must be an
  // object holding only declared keys.
  virtual Error Decode(const ContextPtr& ctx, const JsonValue& value);
  // Encodes the record; by default an object of its non-empty keys.
  virtual Error Encode(const ContextPtr& ctx, JsonValue& out) const;

 protected:
  Record() = default;
  Record(const Record&) = default;
  Record(Record&&) = default;
  Record& operator=(const Record&) = default;
  Record& operator=(Record&&) = default;
};

// How a field of type T is decoded, encoded and tested for emptiness.
struct FieldOps {
  Error (*decode)(const ContextPtr&, const JsonValue&, void*);
  Error (*encode)(const ContextPtr&, const void*, JsonValue&);
  bool (*is_zero)(const void*);
};

template <typename T>
struct FieldOpsFor;

class FieldVisitor {
 public:
  virtual ~FieldVisitor() = default;

  template <typename T>
  void Field(std::string_view key, T& value, int flags = 0) {
    Visit(key, &value, FieldOpsFor<T>::kOps, flags);
  }
  // The embedded record's keys stand beside the embedding record's own.
  void Embed(Record& record) { record.Fields(*this); }

  virtual void Visit(std::string_view key, void* value, const FieldOps& ops, int flags) = 0;
};

// ---------------------------------------------------------------------------
// Decoding helpers for records.

// Decodes the object into the record's declared fields; unknown keys refused
// ("json: unknown field \"key\"").
Error DecodeFields(const ContextPtr& ctx, const JsonValue& value, Record& record);
// The same, unknown keys ignored.
Error DecodeFieldsLenient(const ContextPtr& ctx, const JsonValue& value, Record& record);
// The object of the record's non-empty fields.
Error EncodeFields(const ContextPtr& ctx, const Record& record, JsonValue& out);
// The declared JSON keys of a record, embedded records included.
std::vector<std::string> FieldKeys(const Record& record);

// Removes every key that the frame record declares from the object and
// decodes the rest into the target with the target's own rule (by default:
// unknown keys refused).
Error DecodeRemainder(const ContextPtr& ctx, const JsonValue& object, const Record& frame, Record& target);

// Encodes each record as an object and merges them in order: keys keep the
// order of their first appearance, a later value replaces an earlier one. One
// record alone gives its own encoding. Null entries are skipped.
Error MergeObjects(const ContextPtr& ctx, std::initializer_list<const Record*> records, JsonValue& out);

// The record's encoding as compact JSON text.
Result<std::string> EncodeToString(const ContextPtr& ctx, const Record& record);

// A type error of the JSON reader: "json: cannot unmarshal <kind> into <what>".
// Decoders return it for a value of the wrong JSON kind; the record decoder
// adds the key of the field.
class JsonTypeError : public ErrorNode {
 public:
  JsonTypeError(std::string kind, std::string type, std::string field = {})
      : kind_(std::move(kind)), type_(std::move(type)), field_(std::move(field)) {}
  std::string Text() const override;
  const std::string& kind() const { return kind_; }
  const std::string& type() const { return type_; }
  const std::string& field() const { return field_; }

 private:
  std::string kind_, type_, field_;
};
Error TypeError(const JsonValue& value, std::string type);

// The unknown-key error of strict records.
Error UnknownFieldError(std::string_view key);

// ---------------------------------------------------------------------------
// Value codecs of plain types.

Error DecodeValue(const ContextPtr&, const JsonValue&, bool&);
Error DecodeValue(const ContextPtr&, const JsonValue&, std::string&);
Error DecodeValue(const ContextPtr&, const JsonValue&, int8_t&);
Error DecodeValue(const ContextPtr&, const JsonValue&, int16_t&);
Error DecodeValue(const ContextPtr&, const JsonValue&, int32_t&);
Error DecodeValue(const ContextPtr&, const JsonValue&, int64_t&);
Error DecodeValue(const ContextPtr&, const JsonValue&, uint8_t&);
Error DecodeValue(const ContextPtr&, const JsonValue&, uint16_t&);
Error DecodeValue(const ContextPtr&, const JsonValue&, uint32_t&);
Error DecodeValue(const ContextPtr&, const JsonValue&, uint64_t&);
Error DecodeValue(const ContextPtr&, const JsonValue&, double&);
Error DecodeValue(const ContextPtr&, const JsonValue&, Duration&);  // duration text
Error DecodeValue(const ContextPtr&, const JsonValue&, IPAddr&);
Error DecodeValue(const ContextPtr&, const JsonValue&, Prefix&);  // a bare address is a one-host prefix
// A raw JSON value kept as it is (for parts decoded later by their owner).
Error DecodeValue(const ContextPtr&, const JsonValue&, std::shared_ptr<JsonValue>&);

Error EncodeValue(const ContextPtr&, const bool&, JsonValue&);
Error EncodeValue(const ContextPtr&, const std::string&, JsonValue&);
Error EncodeValue(const ContextPtr&, const int8_t&, JsonValue&);
Error EncodeValue(const ContextPtr&, const int16_t&, JsonValue&);
Error EncodeValue(const ContextPtr&, const int32_t&, JsonValue&);
Error EncodeValue(const ContextPtr&, const int64_t&, JsonValue&);
Error EncodeValue(const ContextPtr&, const uint8_t&, JsonValue&);
Error EncodeValue(const ContextPtr&, const uint16_t&, JsonValue&);
Error EncodeValue(const ContextPtr&, const uint32_t&, JsonValue&);
Error EncodeValue(const ContextPtr&, const uint64_t&, JsonValue&);
Error EncodeValue(const ContextPtr&, const double&, JsonValue&);
Error EncodeValue(const ContextPtr&, const Duration&, JsonValue&);
Error EncodeValue(const ContextPtr&, const IPAddr&, JsonValue&);
Error EncodeValue(const ContextPtr&, const Prefix&, JsonValue&);
Error EncodeValue(const ContextPtr&, const std::shared_ptr<JsonValue>&, JsonValue&);

inline bool IsZeroValue(const bool& v) { return !v; }
inline bool IsZeroValue(const std::string& v) { return v.empty(); }
template <typename T>
requires std::is_arithmetic_v<T>
bool IsZeroValue(const T& v) { return v == T{}; }
template <typename T>
requires std::is_enum_v<T>
bool IsZeroValue(const T& v) { return v == T{}; }
inline bool IsZeroValue(const Duration& v) { return v.count() == 0; }
inline bool IsZeroValue(const IPAddr& v) { return !v.IsValid(); }
inline bool IsZeroValue(const Prefix& v) { return !v.addr.IsValid(); }
inline bool IsZeroValue(const std::shared_ptr<JsonValue>& v) { return v == nullptr; }

// A map from text keys to values that keeps the document's key order.
template <typename T>
using StringMap = std::vector<std::pair<std::string, T>>;

// ---------------------------------------------------------------------------
// Generic dispatch: records through their virtual rule, everything else
// through the overloads above (or those next to the value types).

template <typename T>
Error DecodeAny(const ContextPtr& ctx, const JsonValue& j, T& v);
template <typename T>
Error EncodeAny(const ContextPtr& ctx, const T& v, JsonValue& out);
template <typename T>
bool IsZeroAny(const T& v);

bool RecordIsZero(const ContextPtr& ctx, const Record& record);

// Non-template halves of the container codecs.
Error DecodeListImpl(const JsonValue& j, const std::function<void(std::size_t)>& resize,
                     const std::function<Error(std::size_t, const JsonValue&)>& element);
Error EncodeListImpl(std::size_t n, bool bare_single,
                     const std::function<Error(std::size_t, JsonValue&)>& element, JsonValue& out);
Error DecodeMapImpl(const JsonValue& j,
                    const std::function<Error(const std::string&, const JsonValue&)>& element);
Error EncodeMapImpl(std::size_t n, const std::function<const std::string&(std::size_t)>& key,
                    const std::function<Error(std::size_t, JsonValue&)>& element, JsonValue& out);

template <typename T>
Error DecodeValue(const ContextPtr& ctx, const JsonValue& j, std::vector<T>& v) {
  std::vector<T> out;
  Error err = DecodeListImpl(
      j, [&](std::size_t n) { out.resize(n); },
      [&](std::size_t i, const JsonValue& e) { return DecodeAny(ctx, e, out[i]); });
  if (!err) v = std::move(out);
  return err;
}
template <typename T>
Error EncodeValue(const ContextPtr& ctx, const std::vector<T>& v, JsonValue& out) {
  // Lists of records stay arrays; one scalar is written bare.
  constexpr bool kBare = !std::is_base_of_v<Record, T>;
  return EncodeListImpl(
      v.size(), kBare, [&](std::size_t i, JsonValue& e) { return EncodeAny(ctx, v[i], e); }, out);
}
template <typename T>
bool IsZeroValue(const std::vector<T>& v) {
  return v.empty();
}

template <typename T>
Error DecodeValue(const ContextPtr& ctx, const JsonValue& j, std::optional<T>& v) {
  T value{};
  if (Error err = DecodeAny(ctx, j, value)) return err;
  v = std::move(value);
  return {};
}
template <typename T>
Error EncodeValue(const ContextPtr& ctx, const std::optional<T>& v, JsonValue& out) {
  if (!v) return {};
  return EncodeAny(ctx, *v, out);
}
template <typename T>
bool IsZeroValue(const std::optional<T>& v) {
  return !v.has_value();
}

template <typename T>
Error DecodeValue(const ContextPtr& ctx, const JsonValue& j, std::vector<std::pair<std::string, T>>& v) {
  std::vector<std::pair<std::string, T>> out;
  Error err = DecodeMapImpl(j, [&](const std::string& key, const JsonValue& e) {
    out.emplace_back(key, T{});
    return DecodeAny(ctx, e, out.back().second);
  });
  if (!err) v = std::move(out);
  return err;
}
template <typename T>
Error EncodeValue(const ContextPtr& ctx, const std::vector<std::pair<std::string, T>>& v, JsonValue& out) {
  return EncodeMapImpl(
      v.size(), [&](std::size_t i) -> const std::string& { return v[i].first; },
      [&](std::size_t i, JsonValue& e) { return EncodeAny(ctx, v[i].second, e); }, out);
}

template <typename T>
Error DecodeAny(const ContextPtr& ctx, const JsonValue& j, T& v) {
  if constexpr (std::is_base_of_v<Record, T>) {
    return v.Decode(ctx, j);
  } else {
    return DecodeValue(ctx, j, v);
  }
}
template <typename T>
Error EncodeAny(const ContextPtr& ctx, const T& v, JsonValue& out) {
  if constexpr (std::is_base_of_v<Record, T>) {
    return v.Encode(ctx, out);
  } else {
    return EncodeValue(ctx, v, out);
  }
}
template <typename T>
bool IsZeroAny(const T& v) {
  if constexpr (std::is_base_of_v<Record, T>) {
    return RecordIsZero(Context::Background(), v);
  } else {
    return IsZeroValue(v);
  }
}

template <typename T>
struct FieldOpsFor {
  static Error Decode(const ContextPtr& ctx, const JsonValue& j, void* p) {
    return DecodeAny(ctx, j, *static_cast<T*>(p));
  }
  static Error Encode(const ContextPtr& ctx, const void* p, JsonValue& out) {
    return EncodeAny(ctx, *static_cast<const T*>(p), out);
  }
  static bool IsZero(const void* p) { return IsZeroAny(*static_cast<const T*>(p)); }
  static constexpr FieldOps kOps{&Decode, &Encode, &IsZero};
};

// ---------------------------------------------------------------------------
// Documentation site named at the end of some messages about removed forms.
// A setting: the default is this program's own documentation address.
std::string DocumentationSite();
void SetDocumentationSite(std::string site);

}  // namespace corvane::option
