#pragma once
// The ClientHello as a server reads it: every extension in order, and the
// ones a TLS 1.3 handshake needs decoded.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarvo::tls13 {

struct HelloExtension {
  uint16_t type;
  std::vector<uint8_t> data;
};

struct ClientHello {
  uint16_t legacy_version = 0;
  std::vector<uint8_t> random, session_id;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint8_t> compression_methods;
  std::vector<HelloExtension> extensions;

  std::string server_name;
  std::vector<uint16_t> supported_versions;
  std::vector<uint16_t> groups;
  struct Share {
    uint16_t group;
    std::vector<uint8_t> key;
  };
  std::vector<Share> key_shares;
  std::vector<uint16_t> signature_schemes;
  std::vector<std::string> alpn;
  std::vector<uint8_t> cookie;
  bool early_data = false;
  bool pre_shared_key = false;

  const HelloExtension* Find(uint16_t type) const;
};

// Parses a ClientHello body (after the four-byte message header). Malformed
// input is a decode_error or illegal_parameter error.
Result<ClientHello> ParseClientHello(std::span<const uint8_t> body);

}  // namespace tarvo::tls13
