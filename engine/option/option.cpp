/*
 * Reads and writes option records as JSON, driven by the field list that a record reports about
 * itself. Fields() hands a collector the key, the address and the conversion functions of its
 * members; decoding looks up the keys of a JSON object in that list, and encoding walks the list
 * and skips zero values. Below that are the conversions for plain values, lists and maps, and
 * helpers for records that share one JSON object. Decoding stops at the first error, and fields
 * filled before it keep their new values.
 */
#include "engine/option/option.h"

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace corvane::option {
namespace {

// One reported member with its type erased. The value pointer leads into the record and ops to a
// table owned elsewhere, so an entry is usable only while both exist and the record stays where it
// is.
struct FieldEntry {
  std::string key;
  void* value;
  const FieldOps* ops;
  int flags;
};

class Collector : public FieldVisitor {
 public:
  void Visit(std::string_view key, void* value, const FieldOps& ops, int flags) override {
    // A record that visits its own member before its base's members therefore replaces the base's
    // key.
    for (const auto& f : fields) {
      if (f.key == key) return;  // the first declaration of a key wins
    }
    fields.push_back({std::string(key), value, &ops, flags});
  }
  std::vector<FieldEntry> fields;
};

std::vector<FieldEntry> Collect(const Record& record) {
  Collector c;
  // Fields() only hands out addresses; encoders never write through them.
  const_cast<Record&>(record).Fields(c);
  return std::move(c.fields);
}

// Puts the key into a type error that has none yet. As errors pass outward through nested objects,
// the innermost key is kept: once "enabled" is filled in, the level that holds "tls" returns the
// error untouched. An error that merely contains a type error is also left alone, since rebuilding
// it would lose the rest.
Error AddField(const Error& err, const std::string& key) {
  if (auto* te = err.As<JsonTypeError>(); te != nullptr && te->field().empty() && err.node() == te) {
    return Error(std::make_shared<JsonTypeError>(te->kind(), te->type(), key));
  }
  return err;
}

// Goes through the keys of the JSON object, not the record's fields, so a key that is missing
// leaves its member at the value it had before.
Error DecodeObject(const ContextPtr& ctx, const JsonValue& value, Record& record, bool strict) {
  if (!value.is_object()) return TypeError(value, "object");
  auto fields = Collect(record);
  for (auto it = value.begin(); it != value.end(); ++it) {
    const FieldEntry* field = nullptr;
    for (const auto& f : fields) {
      if (f.key == it.key()) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      if (strict) return UnknownFieldError(it.key());
      continue;
    }
    // Null counts as an absent key: it does not reset the member. The key has been looked up by
    // then, so an unknown key is refused in strict mode even when its value is null.
    if (it.value().is_null()) continue;
    if (Error err = field->ops->decode(ctx, it.value(), field->value)) return AddField(err, field->key);
  }
  return {};
}

// Reads an integer without rounding or wrapping; the range is tested in 64 bits before the cast.
// The type text only serves the error message.
template <typename T>
Error DecodeInteger(const JsonValue& j, T& v, const char* type) {
  if (!j.is_number()) return TypeError(j, type);
  // A number written with a fraction or exponent is refused even if it is whole, such as 53.0.
  if (j.is_number_float()) {
    return Errorf("json: cannot unmarshal number {} into value of type {}", DumpJSON(j), type);
  }
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    // For a uint16, 70000 is stopped here because it exceeds 65535; a bare cast would give 4464.
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return Errorf("json: cannot unmarshal number {} into value of type {}", u, type);
    }
    v = static_cast<T>(u);
    return {};
  }
  auto i = j.get<int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    // The sign is tested first: for uint64, -1 converted to unsigned equals the maximum and would
    // pass the second test.
    if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return Errorf("json: cannot unmarshal number {} into value of type {}", i, type);
    }
  } else {
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      return Errorf("json: cannot unmarshal number {} into value of type {}", i, type);
    }
  }
  v = static_cast<T>(i);
  return {};
}

// Guards the string behind Site(). Site() returns a reference and does not lock, so its callers
// must hold this mutex while they use the result.
std::mutex site_mu;
std::string& Site() {
  static std::string site = "https://corvane.example";
  return site;
}

}  // namespace

// A record that does not override this has no keys: it accepts only an empty object and encodes to
// one.
void Record::Fields(FieldVisitor&) {}

Error Record::Decode(const ContextPtr& ctx, const JsonValue& value) {
  return DecodeFields(ctx, value, *this);
}

Error Record::Encode(const ContextPtr& ctx, JsonValue& out) const { return EncodeFields(ctx, *this, out); }

Error DecodeFields(const ContextPtr& ctx, const JsonValue& value, Record& record) {
  return DecodeObject(ctx, value, record, true);
}

Error DecodeFieldsLenient(const ContextPtr& ctx, const JsonValue& value, Record& record) {
  return DecodeObject(ctx, value, record, false);
}

Error EncodeFields(const ContextPtr& ctx, const Record& record, JsonValue& out) {
  out = JsonValue::object();
  for (const auto& f : Collect(record)) {
    // Dropping zero values means a zero set over a non-zero default would read back as that
    // default; kAlways forces such a field to be written.
    if (!(f.flags & kAlways) && f.ops->is_zero(f.value)) continue;
    JsonValue v;
    if (Error err = f.ops->encode(ctx, f.value, v)) return err;
    out[f.key] = std::move(v);
  }
  return {};
}

std::vector<std::string> FieldKeys(const Record& record) {
  std::vector<std::string> keys;
  for (auto& f : Collect(record)) keys.push_back(std::move(f.key));
  return keys;
}

// Judges a record by what it would write, so members without keys do not count. A record that
// fails to encode is reported as not zero, so it is not mistaken for an empty one.
bool RecordIsZero(const ContextPtr& ctx, const Record& record) {
  JsonValue v;
  if (record.Encode(ctx, v)) return false;
  return v.is_null() || (v.is_object() && v.empty());
}

// Decodes into target what is left of the object once the frame's keys are removed. With a frame
// of "type" and "tag", {"type":"udp","tag":"u","server":"x"} leaves {"server":"x"}, so a strict
// target does not refuse the frame's keys. The keys are erased from a copy, as the input is const.
Error DecodeRemainder(const ContextPtr& ctx, const JsonValue& object, const Record& frame, Record& target) {
  if (!object.is_object()) return TypeError(object, "object");
  JsonValue rest = object;
  for (const auto& key : FieldKeys(frame)) rest.erase(key);
  return target.Decode(ctx, rest);
}

// Writes several records side by side into one object. Null records are skipped, and on a shared
// key the later record wins.
Error MergeObjects(const ContextPtr& ctx, std::initializer_list<const Record*> records, JsonValue& out) {
  std::vector<const Record*> list;
  for (const Record* r : records) {
    if (r != nullptr) list.push_back(r);
  }
  // A lone record is passed through as it is, so here the result need not be an object.
  if (list.size() == 1) return list[0]->Encode(ctx, out);
  out = JsonValue::object();
  for (const Record* r : list) {
    JsonValue v;
    if (Error err = r->Encode(ctx, v)) return err;
    if (v.is_null()) continue;
    if (!v.is_object()) return Errorf("json: cannot merge {} into object", JSONKindName(v));
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = std::move(it.value());
  }
  return {};
}

Result<std::string> EncodeToString(const ContextPtr& ctx, const Record& record) {
  JsonValue v;
  if (Error err = record.Encode(ctx, v)) return err;
  return DumpJSON(v);
}

std::string JsonTypeError::Text() const {
  if (field_.empty()) return fmt::format("json: cannot unmarshal {} into value of type {}", kind_, type_);
  return fmt::format("json: cannot unmarshal {} into field {} of type {}", kind_, field_, type_);
}

Error TypeError(const JsonValue& value, std::string type) {
  return Error(std::make_shared<JsonTypeError>(JSONKindName(value), std::move(type)));
}

Error UnknownFieldError(std::string_view key) {
  return Error::New("json: unknown field " + tarvo::Quote(key));
}

// --- plain values -----------------------------------------------------------

Error DecodeValue(const ContextPtr&, const JsonValue& j, bool& v) {
  if (!j.is_boolean()) return TypeError(j, "bool");
  v = j.get<bool>();
  return {};
}
Error DecodeValue(const ContextPtr&, const JsonValue& j, std::string& v) {
  if (!j.is_string()) return TypeError(j, "string");
  v = j.get<std::string>();
  return {};
}
Error DecodeValue(const ContextPtr&, const JsonValue& j, int8_t& v) { return DecodeInteger(j, v, "int8"); }
Error DecodeValue(const ContextPtr&, const JsonValue& j, int16_t& v) { return DecodeInteger(j, v, "int16"); }
Error DecodeValue(const ContextPtr&, const JsonValue& j, int32_t& v) { return DecodeInteger(j, v, "int32"); }
Error DecodeValue(const ContextPtr&, const JsonValue& j, int64_t& v) { return DecodeInteger(j, v, "int64"); }
Error DecodeValue(const ContextPtr&, const JsonValue& j, uint8_t& v) { return DecodeInteger(j, v, "uint8"); }
Error DecodeValue(const ContextPtr&, const JsonValue& j, uint16_t& v) {
  return DecodeInteger(j, v, "uint16");
}
Error DecodeValue(const ContextPtr&, const JsonValue& j, uint32_t& v) {
  return DecodeInteger(j, v, "uint32");
}
Error DecodeValue(const ContextPtr&, const JsonValue& j, uint64_t& v) {
  return DecodeInteger(j, v, "uint64");
}
Error DecodeValue(const ContextPtr&, const JsonValue& j, double& v) {
  if (!j.is_number()) return TypeError(j, "float64");
  v = j.get<double>();
  return {};
}
Error DecodeValue(const ContextPtr&, const JsonValue& j, Duration& v) {
  if (!j.is_string()) return TypeError(j, "duration");
  auto d = ParseDuration(j.get_ref<const std::string&>());
  if (!d) return d.error();
  v = *d;
  return {};
}
Error DecodeValue(const ContextPtr&, const JsonValue& j, IPAddr& v) {
  if (!j.is_string()) return TypeError(j, "address");
  const auto& s = j.get_ref<const std::string&>();
  // The empty string stands for the unset address, matching the encoder, which writes an invalid
  // address as "".
  if (s.empty()) {
    v = IPAddr();
    return {};
  }
  auto a = IPAddr::Parse(s);
  if (!a) return Errorf("invalid IP address: {}", tarvo::Quote(s));
  v = *a;
  return {};
}
Error DecodeValue(const ContextPtr&, const JsonValue& j, Prefix& v) {
  if (!j.is_string()) return TypeError(j, "prefix");
  const auto& s = j.get_ref<const std::string&>();
  if (s.empty()) {
    v = Prefix();
    return {};
  }
  if (auto p = Prefix::Parse(s)) {
    v = *p;
    return {};
  }
  if (auto a = IPAddr::Parse(s)) {
    v = Prefix{*a, a->BitLen()};
    return {};
  }
  return Errorf("invalid IP prefix: {}", tarvo::Quote(s));
}
Error DecodeValue(const ContextPtr&, const JsonValue& j, std::shared_ptr<JsonValue>& v) {
  // Keeps a copy of the subtree, so the value does not depend on the parsed document staying
  // alive.
  v = std::make_shared<JsonValue>(j);
  return {};
}

Error EncodeValue(const ContextPtr&, const bool& v, JsonValue& out) {
  out = v;
  return {};
}
Error EncodeValue(const ContextPtr&, const std::string& v, JsonValue& out) {
  out = v;
  return {};
}
Error EncodeValue(const ContextPtr&, const int8_t& v, JsonValue& out) {
  out = static_cast<int64_t>(v);
  return {};
}
Error EncodeValue(const ContextPtr&, const int16_t& v, JsonValue& out) {
  out = static_cast<int64_t>(v);
  return {};
}
Error EncodeValue(const ContextPtr&, const int32_t& v, JsonValue& out) {
  out = static_cast<int64_t>(v);
  return {};
}
Error EncodeValue(const ContextPtr&, const int64_t& v, JsonValue& out) {
  out = v;
  return {};
}
Error EncodeValue(const ContextPtr&, const uint8_t& v, JsonValue& out) {
  out = static_cast<uint64_t>(v);
  return {};
}
Error EncodeValue(const ContextPtr&, const uint16_t& v, JsonValue& out) {
  out = static_cast<uint64_t>(v);
  return {};
}
Error EncodeValue(const ContextPtr&, const uint32_t& v, JsonValue& out) {
  out = static_cast<uint64_t>(v);
  return {};
}
Error EncodeValue(const ContextPtr&, const uint64_t& v, JsonValue& out) {
  out = v;
  return {};
}
Error EncodeValue(const ContextPtr&, const double& v, JsonValue& out) {
  out = v;
  return {};
}
Error EncodeValue(const ContextPtr&, const Duration& v, JsonValue& out) {
  out = FormatDuration(v);
  return {};
}
Error EncodeValue(const ContextPtr&, const IPAddr& v, JsonValue& out) {
  out = v.IsValid() ? v.String() : std::string();
  return {};
}
Error EncodeValue(const ContextPtr&, const Prefix& v, JsonValue& out) {
  out = v.addr.IsValid() ? v.String() : std::string();
  return {};
}
Error EncodeValue(const ContextPtr&, const std::shared_ptr<JsonValue>& v, JsonValue& out) {
  out = v ? *v : JsonValue();
  return {};
}

// --- containers -------------------------------------------------------------

Error DecodeListImpl(const JsonValue& j, const std::function<void(std::size_t)>& resize,
                     const std::function<Error(std::size_t, const JsonValue&)>& element) {
  // A value that is not an array is read as a list of one, so 53 and [53] mean the same.
  if (!j.is_array()) {
    resize(1);
    return element(0, j);
  }
  // A null element is refused like any value of the wrong kind: a list never
  // holds elements that decoding did not fill.
  resize(j.size());
  // The list was sized beforehand because element(i) fills a slot that must already exist. After
  // an error the remaining slots keep their initial values.
  for (std::size_t i = 0; i < j.size(); i++) {
    if (Error err = element(i, j[i])) return err;
  }
  return {};
}

Error EncodeListImpl(std::size_t n, bool bare_single,
                     const std::function<Error(std::size_t, JsonValue&)>& element, JsonValue& out) {
  // The counterpart of the bare form accepted on reading: with bare_single set, a list of one is
  // written without brackets. An empty list still gives [].
  if (n == 1 && bare_single) return element(0, out);
  out = JsonValue::array();
  for (std::size_t i = 0; i < n; i++) {
    JsonValue v;
    if (Error err = element(i, v)) return err;
    out.push_back(std::move(v));
  }
  return {};
}

Error DecodeMapImpl(const JsonValue& j,
                    const std::function<Error(const std::string&, const JsonValue&)>& element) {
  if (!j.is_object()) return TypeError(j, "map");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (Error err = element(it.key(), it.value())) return err;
  }
  return {};
}

// Both callbacks take the same index and must refer to the same entry. If two entries had equal
// keys, the later one would replace the earlier.
Error EncodeMapImpl(std::size_t n, const std::function<const std::string&(std::size_t)>& key,
                    const std::function<Error(std::size_t, JsonValue&)>& element, JsonValue& out) {
  out = JsonValue::object();
  for (std::size_t i = 0; i < n; i++) {
    JsonValue v;
    if (Error err = element(i, v)) return err;
    out[key(i)] = std::move(v);
  }
  return {};
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later
// SetDocumentationSite.
std::string DocumentationSite() {
  std::lock_guard lock(site_mu);
  return Site();
}

void SetDocumentationSite(std::string site) {
  std::lock_guard lock(site_mu);
  Site() = std::move(site);
}

}  // namespace corvane::option
