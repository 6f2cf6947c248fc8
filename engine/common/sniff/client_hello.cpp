/*
 * Parses a TLS record from the outside in: record header, handshake header and fixed fields, then
 * the extension block. Each layer checks a declared length against the bytes it holds before
 * slicing, and hands a narrower span to the next. The numbers in the length and version errors
 * tell which check stopped the parse. All layers fill one ClientHello, which reaches the caller
 * only if every one of them succeeds.
 */
#include "engine/common/sniff/client_hello.h"

namespace corvane::sniff {
namespace {

Error LengthCheck(int n) { return Errorf("length check {} failed", n); }
Error VersionCheck(int n) { return Errorf("version check {} failed", n); }

// Big-endian. The caller must already have checked that at + 1 lies inside p.
uint16_t U16(std::span<const uint8_t> p, size_t at) { return uint16_t(p[at] << 8 | p[at + 1]); }

bool KnownVersion(uint16_t v) { return v >= 0x0300 && v <= 0x0304; }

std::vector<uint16_t> U16List(std::span<const uint8_t> p) {
  std::vector<uint16_t> out;
  // An odd last byte is dropped: five bytes give two values.
  for (size_t i = 0; i + 1 < p.size(); i += 2) out.push_back(U16(p, i));
  return out;
}

Error ParseExtensions(std::span<const uint8_t> block, ClientHello& hello) {
  if (block.empty()) return {};
  if (block.size() < 2) return LengthCheck(9);
  if (U16(block, 0) > block.size() - 2) return LengthCheck(10);
  // The walk covers everything after the total, not only what it declares.
  auto p = block.subspan(2);
  while (!p.empty()) {
    if (p.size() < 4) return LengthCheck(11);
    uint16_t type = U16(p, 0);
    size_t len = U16(p, 2);
    hello.extensions.push_back(type);
    // The sum is made in size_t, so a length near 65535 does not wrap.
    if (p.size() < len + 4) return LengthCheck(12);
    auto d = p.subspan(4, len);
    switch (type) {
      case 0:  // server_name
        // Layout: list length (2), name type (1), name length (2), name. One name must fill the
        // extension: "sni.test" gives len 13 and a name length of 8.
        if (len < 5) return LengthCheck(13);
        if (U16(d, 3) != len - 5) return LengthCheck(14);
        if (d[2] != 0) return Error::New("SNI type not supported");
        hello.server_name.assign(reinterpret_cast<const char*>(d.data() + 5), len - 5);
        break;
      case 10:  // supported_groups
        if (len < 2) return LengthCheck(15);
        if (U16(d, 0) != len - 2) return LengthCheck(16);
        hello.supported_groups = U16List(d.subspan(2));
        break;
      case 11:  // ec_point_formats
        if (len == 0) return LengthCheck(17);
        if (d[0] != len - 1) return LengthCheck(18);
        hello.point_formats.assign(d.begin() + 1, d.end());
        break;
      case 13: {  // signature_algorithms
        if (len < 2) return LengthCheck(20);
        size_t n = U16(d, 0);
        // The inner length may claim more than the extension holds: read no
        // further than the extension.
        hello.signature_algorithms = U16List(d.subspan(2, std::min(n, len - 2)));
        break;
      }
      case 43: {  // supported_versions
        if (len == 0) return LengthCheck(19);
        // The count is capped as above: a count of 6 in a 5-byte extension reads 4 bytes, two
        // versions.
        size_t n = d[0];
        hello.supported_versions = U16List(d.subspan(1, std::min(n, len - 1)));
        break;
      }
      default:
        break;
    }
    p = p.subspan(4 + len);
  }
  return {};
}

Error ParseHandshake(std::span<const uint8_t> m, ClientHello& hello) {
  // 4 header bytes, 2 of version, 32 of random and the session ID length make 39, so m[38] can be
  // read below.
  if (m.size() < 39) return LengthCheck(3);
  if (m[0] != 1) return Error::New("handshake type not matching");
  size_t declared = size_t(m[1]) << 16 | size_t(m[2]) << 8 | m[3];
  // The message must fill the record exactly; a hello split over records or followed by another
  // message fails here.
  if (declared != m.size() - 4) return LengthCheck(4);
  uint16_t version = U16(m, 4);
  if (!KnownVersion(version)) return VersionCheck(2);
  hello.version = version;
  size_t session_id = m[38];
  if (m.size() < 39 + session_id) return LengthCheck(5);
  auto rest = m.subspan(39 + session_id);
  if (rest.size() < 2) return LengthCheck(6);
  size_t suites = U16(rest, 0);
  // The 3 covers the two length bytes of the suites and the one of the compression methods, which
  // is read at rest[2 + suites].
  if (rest.size() < suites + 3) return LengthCheck(7);
  hello.cipher_suites = U16List(rest.subspan(2, suites));
  size_t compression = rest[2 + suites];
  if (rest.size() < suites + compression + 3) return LengthCheck(8);
  return ParseExtensions(rest.subspan(3 + suites + compression), hello);
}

}  // namespace

Result<ClientHello> ParseClientHelloRecord(std::span<const uint8_t> record) {
  if (record.size() < 5) return LengthCheck(1);
  if (record[0] != 22) return Error::New("content type not matching");
  if (!KnownVersion(U16(record, 1))) return VersionCheck(1);
  size_t length = U16(record, 3);
  // Bytes after the record are allowed; the slice below leaves them out.
  if (length > record.size() - 5) return LengthCheck(2);
  ClientHello hello;
  if (Error err = ParseHandshake(record.subspan(5, length), hello)) return err;
  return hello;
}

}  // namespace corvane::sniff
