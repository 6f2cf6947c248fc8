#pragma once
// The primitives of VMess on libcrypto: the nested-HMAC key derivation, the
// user's command key, the encrypted authentication ID, the AEAD header seal,
// the payload AEADs with their chunk nonces, SHAKE128 length masks, the
// legacy AES-CFB stream and the FNV-1a checksum.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "engine/common/error.h"

namespace corvane::vmess {

using Bytes16 = std::array<uint8_t, 16>;
using Bytes32 = std::array<uint8_t, 32>;

// The key derivation: HMAC-SHA256 keyed "VMess AEAD KDF", with each path
// element wrapping the previous level as HMAC over it, applied to `key`.
Bytes32 KDF(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path);
Bytes16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path);
std::span<const uint8_t> AsBytes(std::string_view text);

// MD5 of the UUID and the protocol's fixed text: the key every header of
// the user is sealed with.
Bytes16 CmdKey(const tarvo::Uuid& uuid);
Bytes16 Md5(std::span<const uint8_t> data);
Bytes32 Sha256(std::span<const uint8_t> data);
uint32_t Fnv1a(std::span<const uint8_t> data);

// The authentication ID: time (8 bytes), 4 random bytes and the CRC-32 of
// those 12, encrypted as one AES-128 block under KDF16(cmd key, "AES Auth ID
// Encryption").
class AuthIDCipher {
 public:
  explicit AuthIDCipher(const Bytes16& cmd_key);
  Bytes16 Create(int64_t unix_time, std::span<const uint8_t, 4> random) const;
  // The time it carries, or nothing when the checksum does not match.
  std::optional<int64_t> Open(std::span<const uint8_t, 16> auth_id) const;

 private:
  std::shared_ptr<EVP_CIPHER_CTX> enc_, dec_;
};

// An AEAD with a 12-byte nonce and 16-byte tag, key set once.
class Aead {
 public:
  enum Kind { kAes128Gcm, kChaCha20Poly1305 };
  static constexpr size_t kTag = 16;
  // ChaCha20-Poly1305 takes a 32-byte key: give it ChaChaKey's.
  Aead(Kind kind, std::span<const uint8_t> key);
  // out = ciphertext and tag; in and out may be the same memory.
  void Seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad, std::span<const uint8_t> in,
            uint8_t* out);
  // in holds ciphertext and tag; plaintext to out (may alias in).
  bool Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad, std::span<const uint8_t> in,
            uint8_t* out);

 private:
  std::shared_ptr<EVP_CIPHER_CTX> enc_, dec_;
};
// MD5 of the key, then MD5 of that: the 32 bytes ChaCha20-Poly1305 takes.
Bytes32 ChaChaKey(std::span<const uint8_t, 16> key);

// Chunk nonces: a 16-bit big-endian count, then bytes 2..11 of the IV.
class ChunkNonce {
 public:
  explicit ChunkNonce(const Bytes16& iv);
  std::span<const uint8_t, 12> Next();

 private:
  std::array<uint8_t, 12> nonce_;
  uint16_t count_ = 0;
};

// SHAKE128 as an endless stream of 16-bit masks.
class Shake128 {
 public:
  explicit Shake128(std::span<const uint8_t> seed);
  uint16_t Next();
  void Squeeze(std::span<uint8_t> out);

 private:
  void Permute();
  std::array<uint64_t, 25> state_{};
  size_t offset_ = 0;  // bytes of the current block already taken
};

// AES-128-CFB as a stream: each call goes on where the last stopped.
class CfbStream {
 public:
  CfbStream(const Bytes16& key, const Bytes16& iv, bool encrypt);
  void Apply(std::span<const uint8_t> in, uint8_t* out);

 private:
  std::shared_ptr<EVP_CIPHER_CTX> ctx_;
};

// The AEAD request header, as the client sends it: auth ID, sealed length,
// connection nonce, sealed header.
std::vector<uint8_t> SealHeader(const Bytes16& cmd_key, std::span<const uint8_t> header, int64_t unix_time,
                                std::span<const uint8_t, 4> auth_random,
                                std::span<const uint8_t, 8> connection_nonce);
inline constexpr size_t kSealedHeaderPrefix = 16 + 2 + Aead::kTag + 8;
// The length sealed behind an auth ID, or nothing when it does not open.
std::optional<uint16_t> OpenHeaderLength(const Bytes16& cmd_key, std::span<const uint8_t, 16> auth_id,
                                         std::span<const uint8_t, 18> sealed,
                                         std::span<const uint8_t, 8> connection_nonce);
// Opens the sealed header in place; its plaintext is the first size-16 bytes.
bool OpenHeader(const Bytes16& cmd_key, std::span<const uint8_t, 16> auth_id,
                std::span<const uint8_t, 8> connection_nonce, std::span<uint8_t> sealed);

// The legacy request's authentication: HMAC-MD5 of the time, 8 bytes
// big-endian, keyed with a user ID.
Bytes16 LegacyAuth(const tarvo::Uuid& id, int64_t unix_time);
// The legacy header's IV: MD5 of the time written four times.
Bytes16 LegacyHeaderIV(int64_t unix_time);
// The alter IDs that follow a UUID, each from the one before.
std::vector<tarvo::Uuid> AlterIDs(const tarvo::Uuid& primary, int count);

}  // namespace corvane::vmess
