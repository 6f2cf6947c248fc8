/*
 * Takes a ClientHello apart from its raw record bytes. Compute checks the 5-byte record header,
 * ParseHandshake reads up to the compression methods, and ParseExtensions walks the rest, each
 * passing a narrower span to the next. A failed check ends the parse with a ParseError, whose
 * number tells which length or version check it was.
 */
#include "engine/common/tls/ja3.h"

#include "base/big_endian.h"

namespace corvane::tls::ja3 {
namespace {

Error Fail(const char* err_type, int check) {
  return Error(std::make_shared<const ParseError>(err_type, check));
}
Error Length(int check) { return Fail(ParseError::kLengthCheck, check); }
Error Version(int check) { return Fail(ParseError::kVersionCheck, check); }
Error Plain(const char* text) { return Fail(text, 0); }

bool KnownVersion(uint16_t v) { return v >= 0x0300 && v <= 0x0304; }

// The 16-bit values of p, a trailing odd byte left out.
std::vector<uint16_t> U16s(std::span<const uint8_t> p) {
  std::vector<uint16_t> out;
  out.reserve(p.size() / 2);
  // Five bytes give two values: the loop stops at i = 4, where no second byte is left.
  for (size_t i = 0; i + 1 < p.size(); i += 2) out.push_back(tarvo::LoadBE16(p, i));
  return out;
}

// Appends the values of a list whose length field of `header` bytes declares
// n bytes: every value that begins inside the n, so an odd n takes one byte
// past it. A list that would run past its extension fails `check`.
Error AppendList(std::span<const uint8_t> d, size_t header, size_t n, int check, std::vector<uint16_t>& out) {
  // Rounds up: n = 3 gives two values, so four bytes must be there after the header.
  size_t values = (n + 1) / 2;
  if (header + 2 * values > d.size()) return Length(check);
  for (size_t i = 0; i < values; ++i) out.push_back(tarvo::LoadBE16(d, header + 2 * i));
  return {};
}

Error ParseExtensions(std::span<const uint8_t> block, ClientHello& hello) {
  if (block.empty()) return {};
  if (block.size() < 2) return Length(9);
  // The size test above keeps this subtraction from wrapping below zero. A total smaller than the
  // block passes.
  if (tarvo::LoadBE16(block, 0) > block.size() - 2) return Length(10);
  // Stored only once the whole block has been read.
  std::string server_name;
  std::vector<uint16_t> extensions, curves, versions, signatures;
  std::vector<uint8_t> point_formats;
  // The walk covers everything after the total, not only what it declares.
  auto p = block.subspan(2);
  while (!p.empty()) {
    if (p.size() < 4) return Length(11);
    uint16_t type = tarvo::LoadBE16(p, 0);
    size_t len = tarvo::LoadBE16(p, 2);
    // A repeated extension is listed again here. Its server name, curves or point formats replace
    // the earlier ones, while versions and signature algorithms are added to them.
    extensions.push_back(type);
    if (p.size() < len + 4) return Length(12);
    auto d = p.subspan(4, len);
    switch (type) {
      case 0:  // server name
        // The five bytes are the list length, the name type and the name length. For
        // "example.test", len is 17 and the name length must be 12, so a list with a second name
        // fails check 14.
        if (len < 5) return Length(13);
        if (tarvo::LoadBE16(d, 3) != len - 5) return Length(14);
        if (d[2] != 0) return Plain("SNI type not supported");
        server_name.assign(reinterpret_cast<const char*>(d.data() + 5), len - 5);
        break;
      case 10:  // supported groups
        if (len < 2) return Length(15);
        if (tarvo::LoadBE16(d, 0) != len - 2) return Length(16);
        curves = U16s(d.subspan(2));
        break;
      case 11:  // point formats
        if (len == 0) return Length(17);
        if (d[0] != len - 1) return Length(18);
        point_formats.assign(d.begin() + 1, d.end());
        break;
      case 13:  // signature algorithms
        if (len < 2) return Length(20);
        if (Error err = AppendList(d, 2, tarvo::LoadBE16(d, 0), 20, signatures)) return err;
        break;
      case 43:  // supported versions
        if (len == 0) return Length(19);
        if (Error err = AppendList(d, 1, d[0], 19, versions)) return err;
        break;
      default:
        break;
    }
    // Moves on by at least 4 bytes even when len is 0, so the walk ends.
    p = p.subspan(4 + len);
  }
  hello.server_name = std::move(server_name);
  hello.extensions = std::move(extensions);
  hello.elliptic_curves = std::move(curves);
  hello.elliptic_curve_pf = std::move(point_formats);
  hello.versions = std::move(versions);
  hello.signature_algorithms = std::move(signatures);
  return {};
}

Error ParseHandshake(std::span<const uint8_t> m, ClientHello& hello) {
  // 39 bytes are the 4-byte message header, 2 of version, 32 of random and the session ID's
  // length, which makes m[38] the last byte that must exist.
  if (m.size() < 39) return Length(3);
  if (m[0] != 1) return Plain("handshake type not matching");
  size_t declared = size_t(m[1]) << 16 | size_t(m[2]) << 8 | m[3];
  // The message must fill the record exactly: 512 bytes need a declared 508. A hello split over
  // several records therefore fails here.
  if (declared != m.size() - 4) return Length(4);
  uint16_t version = tarvo::LoadBE16(m, 4);
  if (!KnownVersion(version)) return Version(2);
  // Version and cipher suites are stored as they are read, so they stay in hello when a later
  // check fails.
  hello.version = version;
  size_t session_id = m[38];
  if (m.size() < 39 + session_id) return Length(5);
  auto rest = m.subspan(39 + session_id);
  if (rest.size() < 2) return Length(6);
  size_t suites = tarvo::LoadBE16(rest, 0);
  // The 3 covers the two length bytes before the suites and the compression length after them.
  // With 4 bytes of suites, that length is rest[6], and with one compression method the extensions
  // start at rest[8].
  if (rest.size() < suites + 3) return Length(7);
  hello.cipher_suites = U16s(rest.subspan(2, suites));
  size_t compression = rest[2 + suites];
  if (rest.size() < suites + compression + 3) return Length(8);
  return ParseExtensions(rest.subspan(3 + suites + compression), hello);
}

}  // namespace

std::string ParseError::Text() const {
  if (err_type_ == kLengthCheck) return fmt::format("length check {} failed", check_);
  if (err_type_ == kVersionCheck) return fmt::format("version check {} failed", check_);
  return err_type_;
}

Error Compute(std::span<const uint8_t> record, ClientHello& hello) {
  // Clears what an earlier call left, so one object can be reused.
  hello = ClientHello{};
  if (record.size() < 5) return Length(1);
  if (record[0] != 22) return Plain("content type not matching");
  if (!KnownVersion(tarvo::LoadBE16(record, 1))) return Version(1);
  size_t length = tarvo::LoadBE16(record, 3);
  // Bytes after the declared record are allowed and ignored; a record cut short is not.
  if (length > record.size() - 5) return Length(2);
  return ParseHandshake(record.subspan(5, length), hello);
}

}  // namespace corvane::tls::ja3
