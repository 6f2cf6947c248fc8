#pragma once
// A strict reader of one TLS record carrying a ClientHello, yielding what a
// client fingerprint is made of. The QUIC sniffer puts the hello it
// reassembled from CRYPTO frames behind a made-up record header; a length
// that does not add up tells it to wait for more of the hello. Every read is
// bounded by the length fields that enclose it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/common/error.h"

namespace corvane::tls::ja3 {

struct ClientHello {
  uint16_t version = 0;  // the legacy client version
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> extensions;            // every extension type in order, duplicates included
  std::vector<uint16_t> elliptic_curves;       // supported groups (10)
  std::vector<uint8_t> elliptic_curve_pf;      // point formats (11)
  std::vector<uint16_t> versions;              // supported versions (43)
  std::vector<uint16_t> signature_algorithms;  // (13)
  std::string server_name;                     // empty without a server-name extension
};

// The failure of one numbered check ("length check 7 failed") or a plain
// message (check 0).
class ParseError final : public ErrorNode {
 public:
  static constexpr const char* kLengthCheck = "length check %v failed";
  static constexpr const char* kVersionCheck = "version check %v failed";
  ParseError(std::string err_type, int check) : err_type_(std::move(err_type)), check_(check) {}
  std::string Text() const override;
  int check() const { return check_; }

 private:
  std::string err_type_;
  int check_;
};

// Parses a fresh record into `hello`. On failure `hello` keeps what was
// filled before the failing step: a failure among the extensions leaves the
// version and the suites and no extension field.
Error Compute(std::span<const uint8_t> payload, ClientHello& hello);

}  // namespace corvane::tls::ja3
