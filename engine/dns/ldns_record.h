#pragma once
// One DNS resource record held by the DNS message library, in zone-file text and
// uncompressed wire form, plus the record-type and response-code name tables.
// The library's types stay out of this header.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"

struct ldns_struct_rr;

namespace corvane::dns {

class Record {
 public:
  Record() = default;
  Record(const Record& other);
  Record(Record&& other) noexcept : rr_(other.rr_) { other.rr_ = nullptr; }
  Record& operator=(Record other) noexcept {
    std::swap(rr_, other.rr_);
    return *this;
  }
  ~Record();

  // One record in master-file syntax; relative owner names are taken from the
  // root. The library's parse error text is the error.
  static Result<Record> FromText(std::string_view text);
  // One record in wire form (owner, type, class, TTL, rdata); bytes after the
  // record are ignored.
  static Result<Record> FromWire(std::span<const uint8_t> data);

  bool empty() const { return rr_ == nullptr; }
  // Zone-file presentation: tab-separated owner, TTL, class, type and data,
  // without a trailing newline or comments. Empty for an empty record.
  std::string Text() const;
  // Uncompressed wire form.
  Result<std::vector<uint8_t>> Wire() const;

  std::string Owner() const;
  uint16_t Type() const;
  uint16_t Class() const;
  uint32_t TTL() const;
  // The record's data fields in presentation form.
  std::vector<std::string> RdataText() const;

  friend bool operator==(const Record& a, const Record& b);

  ldns_struct_rr* get() const { return rr_; }

 private:
  explicit Record(ldns_struct_rr* rr) : rr_(rr) {}
  ldns_struct_rr* rr_ = nullptr;
};

// Record type mnemonics (upper case, exact match; no "TYPEn" form).
std::optional<uint16_t> RRTypeFromName(std::string_view name);
// The mnemonic, or empty when the type has none.
std::string RRTypeName(uint16_t type);

// Response-code mnemonics of the standard table; "NOTIMPL" is read as 4 as well.
std::optional<int> RcodeFromName(std::string_view name);
// The mnemonic ("NOTIMP" for 4), or empty when the code has none.
std::string RcodeName(int code);

}  // namespace corvane::dns
