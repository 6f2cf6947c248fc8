#pragma once
// TLS 1.3 inside QUIC: GnuTLS drives the handshake, we carry its messages in
// CRYPTO frames and install the secrets it hands out as packet keys.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "quic/crypto.h"
#include "quic/errors.h"

namespace tarvo::quic {

// How a server asks for client certificates, from the weakest to the strictest.
enum class ClientAuth : uint8_t {
  kNo = 0,               // none asked for
  kRequest = 1,          // asked for, not required, not verified
  kRequireAny = 2,       // required, not verified
  kVerifyIfGiven = 3,    // not required; one presented must chain to client_ca_pem
  kRequireAndVerify = 4  // required and must chain to client_ca_pem
};

// The library-neutral TLS record a connection is configured from. TLS over
// TCP (OpenSSL) and QUIC (GnuTLS) each build their sessions from it; a
// backend that cannot honour a field refuses the record rather than drop it.
struct TlsConfig {
  std::string server_name;        // client: SNI and the name verified; server: its own name
  std::vector<std::string> alpn;  // QUIC always negotiates a protocol, so it needs one
  bool insecure = false;          // client: skip chain verification
  std::string root_pem;           // client: trusted roots; empty = system roots (see use_system_roots)
  // With an empty root_pem: false trusts nothing at all (a store of no roots).
  bool use_system_roots = true;
  std::string certificate_pem;    // server certificate, or client certificate
  std::string key_pem;            // its private key
  uint16_t min_version = 0x0304;  // TLS version codes; 0 = the library's default; QUIC needs 1.3
  uint16_t max_version = 0x0304;
  std::vector<std::string> curves;  // "X25519", "P-256", "P-384", "P-521", "X448"; empty = default
  // Standard suite names. The TLS 1.3 ones ("TLS_AES_128_GCM_SHA256",
  // "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256") narrow the
  // TLS 1.3 suites, the others the TLS 1.2 ones; empty = defaults.
  std::vector<std::string> cipher_suites;

  // Client: a name the chain is verified against although no SNI is sent
  // (server_name then stays empty). Set, it verifies the chain even with pins.
  std::string verify_name;
  // SHA-256 digests of the peer leaf's DER SubjectPublicKeyInfo. Client: the
  // server's key must match one, and the chain is then not verified (unless
  // verify_name); server: a client certificate, when checked, must match one.
  // Digests of another length never match.
  std::vector<std::string> pinned_public_key_sha256;
  // Server: client certificates.
  ClientAuth client_auth = ClientAuth::kNo;
  std::string client_ca_pem;
  // Server, with no certificate_pem: issue a certificate for each requested
  // name from one key of this configuration.
  bool self_signed = false;
  // Wall-clock time for certificate checks; empty = the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

enum class Level : uint8_t { kInitial = 0, kEarly = 1, kHandshake = 2, kApplication = 3 };

// Credentials and settings shared by every session made from one config.
class TlsContext {
 public:
  static Result<std::shared_ptr<TlsContext>> Create(bool server, const TlsConfig& config);
  ~TlsContext();
  bool server() const { return server_; }
  const TlsConfig& config() const { return config_; }

 private:
  friend class TlsSession;
  struct Impl;
  TlsContext() = default;
  bool server_ = false;
  TlsConfig config_;
  std::unique_ptr<Impl> impl_;
};

class TlsSession {
 public:
  struct Callbacks {
    // Handshake bytes to send in CRYPTO frames at a level.
    std::function<void(Level, std::span<const uint8_t>)> send;
    // New keys for a level; either direction may be empty when only one is ready.
    std::function<void(Level, CipherSuite, std::span<const uint8_t> read, std::span<const uint8_t> write)>
        secrets;
  };

  // local_params are our encoded transport parameters. resume is a ticket
  // from an earlier session's OnTicket (client only; may be empty).
  // early_data: the client offers 0-RTT when the ticket allows it; the
  // server accepts 0-RTT and issues tickets that allow it.
  static Result<std::unique_ptr<TlsSession>> Create(std::shared_ptr<TlsContext> ctx, Callbacks cb,
                                                    std::vector<uint8_t> local_params,
                                                    std::span<const uint8_t> resume = {},
                                                    bool early_data = false);
  ~TlsSession();

  // Client: produces the ClientHello.
  std::optional<TransportError> Start();
  // Feeds received CRYPTO bytes (in order) and advances the handshake.
  std::optional<TransportError> Provide(Level level, std::span<const uint8_t> data);

  bool complete() const { return complete_; }
  const std::vector<uint8_t>& peer_params() const { return peer_params_; }
  bool has_peer_params() const { return has_peer_params_; }
  std::string alpn() const;
  bool resumed() const;
  // Early data was accepted (server: it took the client's; client: the
  // server confirmed it took ours).
  bool early_data_accepted() const;
  // Client: the latest ticket to resume with (empty until the server sent one).
  const std::vector<uint8_t>& ticket() const { return ticket_; }
  // Keying material of the TLS 1.3 exporter (RFC 8446 7.5) once the
  // handshake completed: both ends derive the same bytes for the same label
  // and context. The label is taken as bytes, not as text.
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::span<const uint8_t> label,
                                                    std::span<const uint8_t> context, size_t length) const;

 private:
  struct Glue;
  TlsSession() = default;
  std::optional<TransportError> Drive();

  std::shared_ptr<TlsContext> ctx_;
  Callbacks cb_;
  void* session_ = nullptr;  // gnutls_session_t, kept opaque to keep headers light
  std::vector<uint8_t> local_params_, peer_params_, ticket_;
  bool has_peer_params_ = false;
  bool complete_ = false;
  uint8_t alert_ = 0;
  bool has_alert_ = false;
  bool ticket_pending_ = false;
};

}  // namespace tarvo::quic
