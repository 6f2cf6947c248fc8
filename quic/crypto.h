#pragma once
// Packet protection: key derivation from TLS secrets, the AEAD of the three
// TLS 1.3 cipher suites, header protection and key update.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tls13/crypto.h"

namespace tarvo::quic {

// One copy of the suites, HKDF and randomness serves TLS and QUIC.
using tls13::CipherSuite;
using tls13::HashSize;
using tls13::HkdfExpandLabel;
using tls13::HkdfExtract;
using tls13::kAeadTagSize;
using tls13::KeySize;
using tls13::RandomBytes;

inline constexpr size_t kHpSampleSize = 16;
inline constexpr uint32_t kVersion1 = 0x00000001;
// QUIC version 2 (RFC 9369) and the last draft version clients still send.
inline constexpr uint32_t kVersion2 = 0x6b3343cf;
inline constexpr uint32_t kVersionDraft29 = 0xff00001d;

struct InitialSecrets {
  std::vector<uint8_t> client;
  std::vector<uint8_t> server;
};
// Initial secrets for version 1 from the client's first destination connection id.
InitialSecrets DeriveInitialSecrets(std::span<const uint8_t> client_dcid);
// The same for version 1, version 2 or draft 29, each with its own salt;
// nullopt for any other version.
std::optional<InitialSecrets> DeriveInitialSecrets(uint32_t version, std::span<const uint8_t> client_dcid);

// One direction of one encryption level: AEAD key and IV, header protection
// key, and the secret they came from (kept for key update).
class PacketKeys {
 public:
  PacketKeys();
  ~PacketKeys();
  PacketKeys(PacketKeys&&) noexcept;
  PacketKeys& operator=(PacketKeys&&) noexcept;

  // Derives AEAD, IV and header protection keys from a traffic secret.
  static PacketKeys FromSecret(CipherSuite suite, std::span<const uint8_t> secret);
  // The same with the labels of `version`: version 2 has its own ("quicv2
  // key"...), draft 29 shares version 1's.
  static PacketKeys FromSecret(CipherSuite suite, std::span<const uint8_t> secret, uint32_t version);

  // The next generation after a key update: new AEAD keys, same header key.
  PacketKeys Next() const;

  CipherSuite suite() const { return suite_; }
  bool valid() const { return impl_ != nullptr; }
  const std::vector<uint8_t>& secret() const { return secret_; }
  const std::vector<uint8_t>& key() const { return key_; }
  const std::array<uint8_t, 12>& iv() const { return iv_; }
  const std::vector<uint8_t>& hp_key() const { return hp_; }

  // Encrypts payload in place and appends the tag (payload grows by 16).
  // aad is the packet header with the unprotected packet number.
  void Seal(uint64_t pn, std::span<const uint8_t> aad, std::vector<uint8_t>& payload,
            size_t payload_offset) const;
  // Decrypts ciphertext (tag included) into out; false when authentication fails.
  bool Open(uint64_t pn, std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext,
            uint8_t* out) const;

  // The five-byte header protection mask for a 16-byte sample.
  std::array<uint8_t, 5> HeaderMask(std::span<const uint8_t, kHpSampleSize> sample) const;

 private:
  struct Impl;
  CipherSuite suite_ = CipherSuite::kAes128Gcm;
  bool v2_labels_ = false;
  std::vector<uint8_t> secret_, key_, hp_;
  std::array<uint8_t, 12> iv_{};
  std::unique_ptr<Impl> impl_;
  void Init();
};

// The Retry integrity tag of version 1 over the pseudo-packet (original
// destination id with its length byte, then the Retry packet without tag).
std::array<uint8_t, 16> RetryIntegrityTag(std::span<const uint8_t> original_dcid,
                                          std::span<const uint8_t> retry_without_tag);

}  // namespace tarvo::quic
