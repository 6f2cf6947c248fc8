#pragma once
// A strict reader of one TLS record carrying a ClientHello, for the QUIC
// sniffer, which puts the hello it reassembled from CRYPTO frames behind a
// made-up record header. It yields the server name and the fields a client
// family is told apart by; any length that does not add up fails, which the
// sniffer takes as "the rest has not arrived yet".

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/common/error.h"

namespace corvane::sniff {

struct ClientHello {
  uint16_t version = 0;  // legacy client version
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> extensions;  // every extension type, in order
  std::vector<uint16_t> supported_groups;
  std::vector<uint8_t> point_formats;
  std::vector<uint16_t> supported_versions;
  std::vector<uint16_t> signature_algorithms;
  std::string server_name;  // empty without a server_name extension
};

// Errors: "content type not matching", "handshake type not matching", "SNI
// type not supported", "length check N failed", "version check N failed".
Result<ClientHello> ParseClientHelloRecord(std::span<const uint8_t> record);

}  // namespace corvane::sniff
