#pragma once
// The primitives of the WireGuard handshake and transport: X25519,
// BLAKE2s (hash, keyed MAC, HMAC and the HKDF built on it),
// ChaCha20-Poly1305 with the protocol's counter nonce, XChaCha20-Poly1305
// for cookies, and TAI64N time stamps.

#include <openssl/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace tarvo::wireguard {

using Key = std::array<uint8_t, 32>;
using Hash = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;
using Tai64n = std::array<uint8_t, 12>;

inline constexpr size_t kAeadTag = 16;

bool IsZero(std::span<const uint8_t> b);
// Lower-case hexadecimal, as the configuration text writes keys.
std::string HexKey(const Key& key);

// A fresh private key, clamped as the protocol writes them.
Key GeneratePrivateKey();
Key PublicKey(const Key& private_key);
// False when the peer's key gives the all-zero shared secret (a small-order
// point): such a handshake must not go on.
bool SharedSecret(const Key& private_key, const Key& public_key, Key* out);

Hash Blake2s(std::span<const uint8_t> a, std::span<const uint8_t> b = {});
// BLAKE2s keyed with `key`, 16 bytes out.
Mac KeyedMac(std::span<const uint8_t> key, std::span<const uint8_t> data);
Hash HmacBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> data);
// HKDF over HMAC-BLAKE2s with one to three outputs.
void Kdf(const Hash& chaining_key, std::span<const uint8_t> input, Hash* t1, Hash* t2 = nullptr,
         Hash* t3 = nullptr);

// Seals or opens with a one-shot context; `out` has room for the input plus
// (on sealing) the tag. Open returns false on a bad tag.
void Seal(const Key& key, uint64_t counter, std::span<const uint8_t> plain, std::span<const uint8_t> ad,
          uint8_t* out);
bool Open(const Key& key, uint64_t counter, std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
          uint8_t* out);
void XSeal(const Key& key, const std::array<uint8_t, 24>& nonce, std::span<const uint8_t> plain,
           std::span<const uint8_t> ad, uint8_t* out);
bool XOpen(const Key& key, const std::array<uint8_t, 24>& nonce, std::span<const uint8_t> sealed,
           std::span<const uint8_t> ad, uint8_t* out);

// One direction of a transport session: the key is set once and each
// message only changes the nonce. Not shared between threads.
class PacketCipher {
 public:
  PacketCipher(const Key& key, bool encrypt);
  ~PacketCipher();
  PacketCipher(const PacketCipher&) = delete;
  PacketCipher& operator=(const PacketCipher&) = delete;

  // In place is allowed (out == in.data()).
  void Seal(uint64_t counter, std::span<const uint8_t> plain, uint8_t* out);
  bool Open(uint64_t counter, std::span<const uint8_t> sealed, uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_;
};

// TAI64N of the wall clock, its nanoseconds rounded down to a multiple of
// 2^24 so that the stamp does not tell the precise time of a handshake.
Tai64n Tai64nNow();
Tai64n Tai64nOf(std::chrono::system_clock::time_point t);

void RandomBytes(std::span<uint8_t> out);

}  // namespace tarvo::wireguard
