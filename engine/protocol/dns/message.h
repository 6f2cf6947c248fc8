#pragma once
// DNS messages in wire form (RFC 1035, EDNS0 of RFC 6891): a message value with
// its header, question and three record sections, packed with or without name
// compression and unpacked with every count, length and pointer bounded.
//
// Names are kept in presentation form, fully qualified ("example.com.", the
// root "."), with "\." and "\DDD" escapes for bytes that would otherwise be
// ambiguous, so any label read from the wire packs back to the same bytes.
// Record data is kept in uncompressed wire form: names inside the data of the
// types that may carry compressed names are expanded when read and may be
// compressed again when written.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"

namespace corvane::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeSVCB = 64;
inline constexpr uint16_t kTypeHTTPS = 65;
inline constexpr uint16_t kTypeANY = 255;

inline constexpr uint16_t kClassINET = 1;

inline constexpr int kRcodeSuccess = 0;
inline constexpr int kRcodeFormatError = 1;
inline constexpr int kRcodeServerFailure = 2;
inline constexpr int kRcodeNameError = 3;
inline constexpr int kRcodeNotImplemented = 4;
inline constexpr int kRcodeRefused = 5;

// The largest message a two-byte length or one UDP datagram can carry.
inline constexpr size_t kMaxMessageSize = 65535;
// The size every DNS peer accepts without EDNS0.
inline constexpr size_t kMinMessageSize = 512;

struct Question {
  std::string name;
  uint16_t type = 0;
  uint16_t qclass = kClassINET;

  friend bool operator==(const Question&, const Question&) = default;
};

struct RR {
  std::string name;
  uint16_t type = 0;
  uint16_t rclass = kClassINET;  // for OPT: the UDP payload size
  uint32_t ttl = 0;              // for OPT: extended rcode, version and flags
  std::vector<uint8_t> rdata;    // uncompressed wire form

  friend bool operator==(const RR&, const RR&) = default;
};

class Message {
 public:
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;
  bool authenticated_data = false;
  bool checking_disabled = false;
  uint8_t rcode = 0;  // the header's four bits

  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> ns;
  std::vector<RR> extra;

  // Whether Pack compresses names.
  bool compress = false;

  // Appends the packed message to out; out is unchanged on failure.
  Error PackTo(std::vector<uint8_t>& out) const;
  Result<std::vector<uint8_t>> Pack() const;
  // The number of bytes Pack would produce (0 when it would fail).
  size_t PackedLength() const;

  friend bool operator==(const Message&, const Message&) = default;
};

// Reads one message; bytes after it are ignored.
Result<Message> Unpack(std::span<const uint8_t> data);

// Reads one record in uncompressed wire form (owner, type, class, TTL, data).
Result<RR> UnpackRR(std::span<const uint8_t> data);
// The record in uncompressed wire form.
Result<std::vector<uint8_t>> PackRR(const RR& rr);

// The library's short-read error: a message or field ends before its length.
const Error& ErrShortRead();

// Names.
// The wire form of a presentation name (a missing final dot is implied).
Result<std::vector<uint8_t>> NameToWire(std::string_view name);
// "example.com." for "example.com" and for "example.com."; "." for "" .
std::string Fqdn(std::string_view name);
// One trailing dot removed.
std::string_view FqdnToDomain(std::string_view name);

// Cuts the message to at most `limit` bytes (with compression on): the
// question and the first OPT record always stay, then as many answer,
// authority and other additional records fit, in that order; TC is set when an
// answer or authority record had to go.
void Truncate(Message& msg, size_t limit);

// A status answer to `query`: its ID and question, QR, AA, RD and RA set.
Message StatusResponse(const Message& query, int rcode);

}  // namespace corvane::dns
