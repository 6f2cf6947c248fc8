#pragma once
// The primitives of the TLS 1.3 key schedule and record protection, shared
// with QUIC's packet protection: the three cipher suites' hashes, HKDF with
// TLS 1.3's labels, and their AEADs.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tarvo::tls13 {

enum class CipherSuite { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kAeadNonceSize = 12;

// The suite's code point on the wire (TLS_AES_128_GCM_SHA256 is 0x1301).
uint16_t SuiteCode(CipherSuite s);
std::optional<CipherSuite> SuiteFromCode(uint16_t code);

size_t HashSize(CipherSuite s);
size_t KeySize(CipherSuite s);

std::vector<uint8_t> Hash(CipherSuite s, std::span<const uint8_t> data);
std::vector<uint8_t> Hmac(CipherSuite s, std::span<const uint8_t> key, std::span<const uint8_t> data);
std::vector<uint8_t> HkdfExtract(CipherSuite s, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// HKDF-Expand-Label of TLS 1.3 with the "tls13 " prefix added here.
std::vector<uint8_t> HkdfExpandLabel(CipherSuite s, std::span<const uint8_t> secret, std::string_view label,
                                     std::span<const uint8_t> context, size_t length);
// Derive-Secret: the label over the hash of the messages so far.
std::vector<uint8_t> DeriveSecret(CipherSuite s, std::span<const uint8_t> secret, std::string_view label,
                                  std::span<const uint8_t> transcript_hash);

// TLS 1.2's PRF (P_hash over the suite's hash).
std::vector<uint8_t> Prf12(CipherSuite s, std::span<const uint8_t> secret, std::string_view label,
                           std::span<const uint8_t> seed, size_t length);

// The running hash of a handshake. Its value can be read at any point and
// hashing goes on.
class Transcript {
 public:
  explicit Transcript(CipherSuite s);
  ~Transcript();
  Transcript(Transcript&&) noexcept;
  Transcript& operator=(Transcript&&) noexcept;

  void Add(std::span<const uint8_t> data);
  std::vector<uint8_t> Current() const;
  CipherSuite suite() const { return suite_; }

 private:
  struct Impl;
  CipherSuite suite_;
  std::unique_ptr<Impl> impl_;
};

// One key of one of the suites' AEADs. The nonce is the caller's: TLS and
// QUIC each mix their own counters into their IVs.
class Aead {
 public:
  Aead();
  Aead(CipherSuite s, std::span<const uint8_t> key);
  ~Aead();
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;

  bool valid() const { return impl_ != nullptr; }

  // Encrypts `data` in place and writes the tag to `tag`.
  void Seal(std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad, std::span<uint8_t> data,
            std::span<uint8_t, kAeadTagSize> tag) const;
  // Decrypts `data` in place; false when the tag does not authenticate it.
  bool Open(std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad, std::span<uint8_t> data,
            std::span<const uint8_t, kAeadTagSize> tag) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The per-record nonce: the IV with the sequence number XORed into its tail.
std::array<uint8_t, kAeadNonceSize> RecordNonce(std::span<const uint8_t, kAeadNonceSize> iv, uint64_t seq);

// Cryptographically strong random bytes.
void RandomBytes(std::span<uint8_t> out);

}  // namespace tarvo::tls13
