/*
 * Wraps a single ldns resource record as a value that owns its handle, and maps record types and
 * response codes to and from mnemonics. A record enters through FromText or FromWire, which pass a
 * fresh ldns record to the private constructor, and leaves through Text, Wire or the field
 * accessors. Strings and wire buffers allocated by ldns are put in an owner first and then copied
 * into standard containers. An empty record holds a null pointer, which the accessors here test
 * before they call ldns.
 */
#include "engine/dns/ldns_record.h"

#include <ldns/ldns.h>

#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

namespace corvane::dns {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

struct RdfDeleter {
  void operator()(ldns_rdf* p) const { ldns_rdf_deep_free(p); }
};

Error LdnsError(ldns_status status) { return Error::New(ldns_get_errorstr_by_id(status)); }

// Takes ownership of a malloc'd string: the owner exists before the copy, so the buffer is freed
// even if building the std::string throws. Null becomes an empty string.
std::string TakeString(char* s) {
  std::unique_ptr<char, FreeDeleter> owned(s);
  return s != nullptr ? std::string(s) : std::string();
}

// The library has no table beyond the original eleven codes, so ours is kept here.
constexpr std::array<std::pair<int, const char*>, 20> kRcodes = {{
    {0, "NOERROR"},  {1, "FORMERR"},    {2, "SERVFAIL"}, {3, "NXDOMAIN"},  {4, "NOTIMP"},
    {5, "REFUSED"},  {6, "YXDOMAIN"},   {7, "YXRRSET"},  {8, "NXRRSET"},   {9, "NOTAUTH"},
    {10, "NOTZONE"}, {11, "DSOTYPENI"}, {16, "BADSIG"},  {17, "BADKEY"},   {18, "BADTIME"},
    {19, "BADMODE"}, {20, "BADNAME"},   {21, "BADALG"},  {22, "BADTRUNC"}, {23, "BADCOOKIE"},
}};

// Built once on first use, and never destroyed, so the reference stays valid during static
// destruction. The transparent std::less<> lets RRTypeFromName search by string_view without
// building a string.
const std::map<std::string, uint16_t, std::less<>>& TypeTable() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, uint16_t, std::less<>>();
    // The counter is wider than the type code: a uint16_t would wrap from 0xFFFF to 0 and the loop
    // would not end.
    for (uint32_t t = 1; t <= 0xFFFF; ++t) {
      const ldns_rr_descriptor* d = ldns_rr_descript(static_cast<uint16_t>(t));
      // A descriptor that carries another type number does not describe t, so it must not lend t
      // its name.
      if (d == nullptr || d->_type != t || d->_name == nullptr) continue;
      std::string name = d->_name;
      if (name.empty() || name.rfind("TYPE", 0) == 0) continue;
      m->emplace(std::move(name), static_cast<uint16_t>(t));
    }
    return m;
  }();
  return *table;
}

}  // namespace

// Clones the ldns record, so that each Record frees its own handle. Copy assignment relies on this
// too, since it takes its argument by value and swaps.
Record::Record(const Record& other) : rr_(other.rr_ ? ldns_rr_clone(other.rr_) : nullptr) {}

Record::~Record() {
  if (rr_ != nullptr) ldns_rr_free(rr_);
}

Result<Record> Record::FromText(std::string_view text) {
  // The library needs a terminated string, which a string_view does not promise.
  std::string s(text);
  ldns_rdf* root_raw = nullptr;
  if (ldns_status st = ldns_str2rdf_dname(&root_raw, "."); st != LDNS_STATUS_OK) return LdnsError(st);
  std::unique_ptr<ldns_rdf, RdfDeleter> root(root_raw);
  ldns_rr* rr = nullptr;
  ldns_status st = ldns_rr_new_frm_str(&rr, s.c_str(), 0, root.get(), nullptr);
  if (st != LDNS_STATUS_OK) {
    if (rr != nullptr) ldns_rr_free(rr);
    return LdnsError(st);
  }
  return Record(rr);
}

Result<Record> Record::FromWire(std::span<const uint8_t> data) {
  ldns_rr* rr = nullptr;
  size_t pos = 0;
  // Read as an answer because a question entry has no TTL or rdata.
  ldns_status st = ldns_wire2rr(&rr, data.data(), data.size(), &pos, LDNS_SECTION_ANSWER);
  if (st != LDNS_STATUS_OK) {
    if (rr != nullptr) ldns_rr_free(rr);
    return LdnsError(st);
  }
  return Record(rr);
}

std::string Record::Text() const {
  if (rr_ == nullptr) return {};
  std::string s = TakeString(ldns_rr2str_fmt(ldns_output_format_nocomments, rr_));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

Result<std::vector<uint8_t>> Record::Wire() const {
  if (rr_ == nullptr) return Error::New("empty DNS record");
  uint8_t* raw = nullptr;
  size_t size = 0;
  ldns_status st = ldns_rr2wire(&raw, rr_, LDNS_SECTION_ANSWER, &size);
  // Owned before the status check, so the error return frees the buffer as well.
  std::unique_ptr<uint8_t, FreeDeleter> owned(raw);
  if (st != LDNS_STATUS_OK) return LdnsError(st);
  return std::vector<uint8_t>(raw, raw + size);
}

std::string Record::Owner() const {
  if (rr_ == nullptr || ldns_rr_owner(rr_) == nullptr) return {};
  return TakeString(ldns_rdf2str(ldns_rr_owner(rr_)));
}

uint16_t Record::Type() const { return rr_ ? static_cast<uint16_t>(ldns_rr_get_type(rr_)) : 0; }
uint16_t Record::Class() const { return rr_ ? static_cast<uint16_t>(ldns_rr_get_class(rr_)) : 0; }
uint32_t Record::TTL() const { return rr_ ? ldns_rr_ttl(rr_) : 0; }

std::vector<std::string> Record::RdataText() const {
  std::vector<std::string> out;
  if (rr_ == nullptr) return out;
  for (size_t i = 0; i < ldns_rr_rd_count(rr_); ++i)
    out.push_back(TakeString(ldns_rdf2str(ldns_rr_rdf(rr_, i))));
  return out;
}

bool operator==(const Record& a, const Record& b) {
  // Two empty records are equal; an empty one never equals a filled one.
  if (a.rr_ == nullptr || b.rr_ == nullptr) return a.rr_ == b.rr_;
  // ldns_rr_compare leaves the TTL out, so it is compared here: the same A record with TTL 300 and
  // 60 is unequal.
  return ldns_rr_compare(a.rr_, b.rr_) == 0 && ldns_rr_ttl(a.rr_) == ldns_rr_ttl(b.rr_);
}

std::optional<uint16_t> RRTypeFromName(std::string_view name) {
  const auto& table = TypeTable();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string RRTypeName(uint16_t type) {
  const ldns_rr_descriptor* d = ldns_rr_descript(type);
  // Applies the same filters as TypeTable, so a name given here is one that table also accepts.
  if (d == nullptr || d->_type != type || d->_name == nullptr) return {};
  std::string name = d->_name;
  if (name.rfind("TYPE", 0) == 0) return {};
  return name;
}

std::optional<int> RcodeFromName(std::string_view name) {
  if (name == "NOTIMPL") return 4;
  for (const auto& [code, n] : kRcodes) {
    if (name == n) return code;
  }
  return std::nullopt;
}

std::string RcodeName(int code) {
  // Searches by code, not by position, because the codes jump from 11 to 16: index 12 holds
  // BADSIG, whose code is 16.
  for (const auto& [c, n] : kRcodes) {
    if (c == code) return n;
  }
  return {};
}

}  // namespace corvane::dns
