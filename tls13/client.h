#pragma once
// A sans-IO TLS 1.3 and 1.2 client. The caller moves bytes: what the peer sent goes
// to Feed, what TakeOutput returns goes to the peer. No resumption, no early
// data, no renegotiation; session tickets are read and dropped.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "tls13/handshake.h"
#include "tls13/hello_spec.h"
#include "tls13/record.h"

namespace tarvo::tls13 {

struct ClientConfig {
  // Sent as server_name unless empty or an address literal.
  std::string server_name;
  // Checks the server's chain against `chain`'s roots and clock, for
  // `chain.name` (set from server_name when empty).
  ChainCheck chain;
  bool insecure_skip_verify = false;
  // Called with the server's chain (DER, leaf first) after the checks above.
  std::function<Error(const std::vector<std::vector<uint8_t>>&)> verify_peer;

  // Offered in the hello's ALPN extension. With a preset, replaces the
  // preset's own list; empty, the preset's list goes.
  std::vector<std::string> alpn;
  std::vector<CipherSuite> suites = {CipherSuite::kAes128Gcm, CipherSuite::kChaCha20Poly1305,
                                     CipherSuite::kAes256Gcm};
  // TLS 1.2 is offered when min_version is 0x0303, with these suites (only
  // ECDHE with AES-GCM or ChaCha20-Poly1305 are finished).
  uint16_t min_version = 0x0303;
  std::vector<uint16_t> tls12_suites = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8};
  std::vector<uint16_t> groups = {group::kX25519, group::kSecp256r1, group::kSecp384r1};
  // The groups given a key share in the first hello.
  std::vector<uint16_t> key_share_groups = {group::kX25519};
  std::vector<uint16_t> signature_schemes = DefaultSignatureSchemes();

  // A browser's hello instead of ours: its suites, groups, schemes and
  // versions replace the fields above.
  std::optional<HelloSpec> hello;
  SessionIdGenerator session_id_generator;

  // The client certificate (DER, leaf first) and its key, sent when the
  // server asks; without them an empty certificate is sent.
  std::vector<std::vector<uint8_t>> certificate_chain;
  std::shared_ptr<EVP_PKEY> private_key;
};

class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues the ClientHello.
  Error Start();
  // Takes bytes from the peer. An error is final: the alert it names is
  // queued for the peer.
  Error Feed(std::span<const uint8_t> data);
  // Bytes to send to the peer, emptied by the call.
  std::vector<uint8_t> TakeOutput();
  // Application data received, emptied by the call.
  std::vector<uint8_t> TakeApplicationData();

  // Queues application data; only once the handshake is complete.
  Error Write(std::span<const uint8_t> data);
  // Sends a KeyUpdate, asking the peer to update its keys too when
  // `request_peer`.
  Error UpdateKeys(bool request_peer);
  // Queues close_notify; writing ends.
  Error CloseWrite();

  bool handshake_complete() const;
  // The peer sent close_notify.
  bool peer_closed() const;
  // The error that ended the connection, if any.
  const Error& failure() const;

  std::string negotiated_protocol() const;
  CipherSuite suite() const;
  // The negotiated suite's code point, TLS 1.2's included; 0 before the
  // server's answer.
  uint16_t suite_code() const;
  // 0x0304 or 0x0303 once the server has answered.
  uint16_t version() const;
  uint16_t group() const;
  bool hello_retried() const;
  // The algorithm the server's certificate came compressed with, or 0.
  uint16_t certificate_compression() const;
  const std::vector<std::vector<uint8_t>>& peer_certificates() const;
  // A stapled OCSP response and the signed certificate timestamps, when the
  // hello asked for them and the server sent them.
  const std::vector<uint8_t>& ocsp_response() const;
  const std::vector<std::vector<uint8_t>>& signed_certificate_timestamps() const;
  // TLS 1.2's first Finished (ours, in a full handshake); empty in TLS 1.3.
  const std::vector<uint8_t>& tls_unique() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tarvo::tls13
