#pragma once
// Test helper: a fresh self-signed ECDSA certificate for "localhost" and
// 127.0.0.1, made in memory, and the TLS records of a loopback pair over it.

#include <string>

#include "base/testing/certs.h"
#include "quic/tls.h"

namespace tarvo::quic::testing {

using tarvo::testing::MakeTestCert;
using tarvo::testing::TestCert;

// The server's record: the certificate with its key.
inline TlsConfig ServerTls(const TestCert& cert, std::string alpn = "h3") {
  TlsConfig c;
  c.alpn = {std::move(alpn)};
  c.certificate_pem = cert.cert_pem;
  c.key_pem = cert.key_pem;
  return c;
}

// The client's record: trusts the certificate alone, for "localhost".
inline TlsConfig ClientTls(const TestCert& cert, std::string alpn = "h3") {
  TlsConfig c;
  c.alpn = {std::move(alpn)};
  c.server_name = "localhost";
  c.root_pem = cert.cert_pem;
  return c;
}

}  // namespace tarvo::quic::testing
