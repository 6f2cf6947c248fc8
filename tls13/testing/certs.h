#pragma once
// Keys and certificates for handshake tests, in the forms the library takes.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::tls13::testing {

struct Identity {
  std::vector<std::vector<uint8_t>> chain;  // DER, leaf first
  std::shared_ptr<EVP_PKEY> key;
  std::string cert_pem, key_pem;           // the leaf and its key
  std::shared_ptr<X509_STORE> roots;       // trusts this identity
};

// A self-signed certificate for "localhost" and 127.0.0.1 with a key of
// `type` ("P-256", "RSA", "RSA-PSS", "ED25519"), valid from an hour ago for
// a day, or from `not_before` seconds (relative to now) for `days`.
Identity SelfSigned(const std::string& type, long not_before = -3600, long days = 1);
// An identity from PEM text (a testing::Authority leaf) with `ca_pem` trusted.
Identity FromPem(const std::string& cert_pem, const std::string& key_pem, const std::string& ca_pem);

}  // namespace tarvo::tls13::testing
