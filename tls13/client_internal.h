#pragma once
// The client's handshake state, shared by its TLS 1.3 and TLS 1.2 halves.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tls13/channel.h"
#include "tls13/client.h"
#include "tls13/hello_spec.h"
#include "tls13/wire.h"

namespace tarvo::tls13 {

struct Client::State {
  enum class Phase {
    kIdle,
    kServerHello,
    kEncryptedExtensions,
    kCertificateOrRequest,
    kCertificate,
    kCertificateVerify,
    kFinished,
    // TLS 1.2
    kCertificate12,
    kServerKeyExchange12,
    kCertificateRequestOrDone12,
    kServerHelloDone12,
    kChangeCipherSpec12,
    kFinished12,
    kConnected,
  };

  ClientConfig config;
  Phase phase = Phase::kIdle;
  Channel ch;

  std::array<uint8_t, 32> random{};
  std::array<uint8_t, 32> session_id{};
  std::vector<KeyShare> shares;
  std::vector<uint8_t> cookie;
  std::vector<uint8_t> first_hello;  // kept until the suite, and so the hash, is known
  bool retried = false;

  CipherSuite suite = CipherSuite::kAes128Gcm;
  uint16_t group = 0;
  std::vector<uint8_t> handshake_secret, master_secret;
  std::vector<uint8_t> client_hs_secret, server_hs_secret;

  std::string alpn;
  std::vector<std::vector<uint8_t>> peer_certs;
  std::shared_ptr<EVP_PKEY> peer_key;
  bool cert_requested = false;
  std::vector<uint8_t> cert_request_context;
  std::vector<uint16_t> cert_request_schemes;

  // TLS 1.2
  bool tls12 = false;
  uint16_t suite12 = 0;
  bool ems = false;
  std::vector<uint8_t> server_random;
  std::vector<uint8_t> messages12;  // every handshake message, for the client's signature
  std::vector<uint8_t> master12;
  RecordCipher server_keys12;  // from the key block until the server's change_cipher_spec
  std::span<const uint8_t> client_random() const { return random; }

  // The hello's shape, resolved at Start, and what it fixes per connection.
  HelloSpec spec;
  std::array<uint16_t, 5> grease{};
  std::vector<size_t> order;
  std::vector<std::string> alpn_offer;
  std::vector<uint8_t> grease_ech_enc, grease_ech_payload;

  void ResolveSpec();
  std::vector<uint8_t> BuildHello();
  bool offers_tls12() const { return config.min_version <= 0x0303; }
  Error ApplyAlpn(std::span<const uint8_t> data);
  Error CheckServerChain();
  Error OnCompressedCertificate(std::span<const uint8_t> body);
  bool alps_accepted = false;
  uint16_t cert_compression = 0;
  std::vector<uint8_t> ocsp, tls_unique;
  std::vector<std::vector<uint8_t>> scts;
  bool ReadStatus(std::span<const uint8_t> data);
  bool ReadScts(std::span<const uint8_t> data);
  Error OnMessage(HandshakeType type, std::span<const uint8_t> msg);
  Error OnServerHello(std::span<const uint8_t> msg, std::span<const uint8_t> body);
  Error OnEncryptedExtensions(std::span<const uint8_t> body);
  Error OnCertificateRequest(std::span<const uint8_t> body);
  Error OnCertificate(std::span<const uint8_t> body);
  Error OnCertificateVerify(std::span<const uint8_t> body);
  Error OnFinished(std::span<const uint8_t> body);
  Error SendClientFlight();

  using Extensions = std::vector<std::pair<uint16_t, std::span<const uint8_t>>>;
  Error StartTls12(std::span<const uint8_t> msg, uint16_t suite_code, const Extensions& exts);
  Error OnMessage12(HandshakeType type, std::span<const uint8_t> msg);
  Error OnCertificate12(std::span<const uint8_t> body);
  Error OnServerKeyExchange12(std::span<const uint8_t> body);
  Error OnCertificateRequest12(std::span<const uint8_t> body);
  Error SendClientFlight12();
  Error OnChangeCipherSpec12();
  Error OnFinished12(std::span<const uint8_t> msg);
};

// The hello of a client without a preset: its suites, groups and schemes in
// our order.
HelloSpec DefaultHelloSpec(const ClientConfig& config);

// The TLS 1.2 suites we finish: ECDHE key exchange with an AEAD. Their AEAD
// and PRF hash are those of the TLS 1.3 suite of the same cipher; nullopt for
// any other suite.
std::optional<CipherSuite> Tls12Aead(uint16_t code);
// Whether a TLS 1.2 suite is authenticated by an ECDSA (else RSA) key.
bool Tls12Ecdsa(uint16_t code);
// A TLS 1.2 suite's registered name, for errors; hex for unknown ones.
std::string Tls12SuiteName(uint16_t code);

}  // namespace tarvo::tls13
