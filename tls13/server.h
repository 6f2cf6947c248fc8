#pragma once
// A sans-IO TLS 1.3 server, driven like Client. No resumption, no tickets,
// no early data (offered early data is skipped).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "tls13/handshake.h"
#include "tls13/hello.h"
#include "tls13/record.h"

namespace tarvo::tls13 {

struct ServerCertificate {
  std::vector<std::vector<uint8_t>> chain;  // DER, leaf first
  std::shared_ptr<EVP_PKEY> key;
};

// How far the server goes with a client's certificate.
enum class ClientAuth {
  kNone,              // not asked for
  kRequest,           // asked for, not checked
  kRequireAny,        // required, not checked
  kVerifyIfGiven,     // checked when sent
  kRequireAndVerify,  // required and checked
};

struct ServerConfig {
  // The certificate for a hello; an error ends the handshake.
  std::function<Result<ServerCertificate>(const ClientHello&)> get_certificate;
  // The server's protocols, in its order of preference. A client offering
  // none of them is refused.
  std::vector<std::string> alpn;
  std::vector<CipherSuite> suites = {CipherSuite::kAes128Gcm, CipherSuite::kChaCha20Poly1305,
                                     CipherSuite::kAes256Gcm};
  std::vector<uint16_t> groups = {group::kX25519, group::kSecp256r1, group::kSecp384r1};
  std::vector<uint16_t> signature_schemes = DefaultSignatureSchemes();

  // Algorithms to compress the certificate with, in our order, when the
  // client offers one of them (1 zlib, 2 brotli, 3 zstd).
  std::vector<uint16_t> cert_compression;

  ClientAuth client_auth = ClientAuth::kNone;
  // Roots and clock for the client's chain (its name is not checked).
  ChainCheck client_chain;
  // Called with the client's chain after the checks above (pins).
  std::function<Error(const std::vector<std::vector<uint8_t>>&)> verify_peer;
};

class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Error Feed(std::span<const uint8_t> data);
  std::vector<uint8_t> TakeOutput();
  std::vector<uint8_t> TakeApplicationData();
  Error Write(std::span<const uint8_t> data);
  Error UpdateKeys(bool request_peer);
  Error CloseWrite();

  bool handshake_complete() const;
  bool peer_closed() const;
  const Error& failure() const;

  // Known once the ClientHello is read.
  const ClientHello* client_hello() const;
  std::string negotiated_protocol() const;
  CipherSuite suite() const;
  uint16_t group() const;
  bool hello_retried() const;
  const std::vector<std::vector<uint8_t>>& peer_certificates() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tarvo::tls13
