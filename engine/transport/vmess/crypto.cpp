/*
 * Provides the key derivation, ciphers and header formats of VMess. CmdKey turns a user's UUID
 * into the key from which KDF derives separate keys and nonces for the auth ID, the header length
 * and the header. SealHeader joins these pieces into one buffer; a receiver undoes it in order
 * with AuthIDCipher::Open, OpenHeaderLength and OpenHeader. Aead, ChunkNonce, Shake128 and
 * CfbStream are building blocks, of which the last three carry state from call to call, so both
 * ends must make the same calls in the same order. The legacy functions derive their values from
 * the time and the UUID with MD5.
 */
#include "engine/transport/vmess/crypto.h"

#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <bit>
#include <cstring>

namespace corvane::vmess {

namespace {

static_assert(std::endian::native == std::endian::little, "the SHAKE state is read as little-endian lanes");

// Makes a context bound to one key and direction. The key's length is not checked against the
// cipher, so the caller must pass the right size. A null iv is for modes without one, or for AEAD,
// where each message sets its own nonce later.
std::shared_ptr<EVP_CIPHER_CTX> NewCipher(const EVP_CIPHER* cipher, std::span<const uint8_t> key,
                                          const uint8_t* iv, bool encrypt) {
  std::shared_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0);
  return ctx;
}

void PutBE64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t GetBE64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | in[i];
  return v;
}

// One level of the derivation: level 0 is HMAC-SHA256 keyed with the fixed
// salt; level k is HMAC keyed with path[k-1] over level k-1 as its hash
// (block size 64, output 32).
Bytes32 KDFLevel(std::span<const std::span<const uint8_t>> path, size_t level,
                 std::span<const uint8_t> data) {
  Bytes32 out;
  if (level == 0) {
    static constexpr std::string_view kSalt = "VMess AEAD KDF";
    unsigned int n = 0;
    HMAC(EVP_sha256(), kSalt.data(), static_cast<int>(kSalt.size()), data.data(), data.size(), out.data(),
         &n);
    return out;
  }
  // The HMAC key block, zero-filled to 64 bytes. A longer path element is first hashed with this
  // level's own hash, which is the level below and not plain SHA-256.
  std::array<uint8_t, 64> key{};
  const auto k = path[level - 1];
  if (k.size() > key.size()) {
    const Bytes32 hashed = KDFLevel(path, level - 1, k);
    std::memcpy(key.data(), hashed.data(), hashed.size());
  } else {
    std::memcpy(key.data(), k.data(), k.size());
  }
  std::vector<uint8_t> inner(64 + data.size());
  for (size_t i = 0; i < 64; ++i) inner[i] = key[i] ^ 0x36;
  std::memcpy(inner.data() + 64, data.data(), data.size());
  // Both the inner and the outer hash go one level down, so the work doubles with each path
  // element: three short elements cost 2 * 2 * 2 = 8 HMAC-SHA256 runs.
  const Bytes32 inner_hash = KDFLevel(path, level - 1, inner);
  std::array<uint8_t, 64 + 32> outer;
  for (size_t i = 0; i < 64; ++i) outer[i] = key[i] ^ 0x5c;
  std::memcpy(outer.data() + 64, inner_hash.data(), inner_hash.size());
  return KDFLevel(path, level - 1, outer);
}

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000, 0x000000000000808B,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008A, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000A, 0x000000008000808B, 0x800000000000008B, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};
// Read in step with kLanes: entry i is the rotation for the value that moves into lane kLanes[i],
// so the two tables must keep the same order.
constexpr int kRotations[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kLanes[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                            15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};
// Bytes of the 200-byte state that take input and give output. The other 32 are changed by Permute
// alone.
constexpr size_t kShakeRate = 168;

}  // namespace

std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The key argument is the message being hashed, while the path elements serve as HMAC keys, the
// last one outermost. Changing the order of the path therefore changes the result.
Bytes32 KDF(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path) {
  const std::vector<std::span<const uint8_t>> levels(path);
  return KDFLevel(levels, levels.size(), key);
}

Bytes16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path) {
  const Bytes32 full = KDF(key, path);
  Bytes16 out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

Bytes16 Md5(std::span<const uint8_t> data) {
  Bytes16 out;
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

Bytes32 Sha256(std::span<const uint8_t> data) {
  Bytes32 out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// MD5 over the 16 raw UUID bytes followed by the salt as its 36 characters of text, not as a
// parsed UUID.
Bytes16 CmdKey(const tarvo::Uuid& uuid) {
  static constexpr std::string_view kSalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  std::array<uint8_t, 16 + kSalt.size()> in;
  std::memcpy(in.data(), uuid.data(), 16);
  std::memcpy(in.data() + 16, kSalt.data(), kSalt.size());
  return Md5(in);
}

// XOR comes before the multiplication, and the product wraps at 32 bits. Empty input gives the
// starting value.
uint32_t Fnv1a(std::span<const uint8_t> data) {
  uint32_t h = 0x811c9dc5;
  for (uint8_t b : data) h = (h ^ b) * 0x01000193;
  return h;
}

AuthIDCipher::AuthIDCipher(const Bytes16& cmd_key) {
  const Bytes16 key = KDF16(cmd_key, {AsBytes("AES Auth ID Encryption")});
  enc_ = NewCipher(EVP_aes_128_ecb(), key, nullptr, true);
  dec_ = NewCipher(EVP_aes_128_ecb(), key, nullptr, false);
  // Input is exactly one block. With padding left on, decryption would hold that block back and
  // Open would have nothing to check.
  EVP_CIPHER_CTX_set_padding(enc_.get(), 0);
  EVP_CIPHER_CTX_set_padding(dec_.get(), 0);
}

// The plain block is the time in 8 big-endian bytes, 4 random bytes, then the CRC-32 of those 12,
// also big-endian: 0x12345678 is stored as 12 34 56 78. ECB keeps nothing between blocks, so the
// context is reused without a new init.
Bytes16 AuthIDCipher::Create(int64_t unix_time, std::span<const uint8_t, 4> random) const {
  Bytes16 plain;
  PutBE64(plain.data(), static_cast<uint64_t>(unix_time));
  std::memcpy(plain.data() + 8, random.data(), 4);
  const uint32_t crc = static_cast<uint32_t>(crc32(0, plain.data(), 12));
  for (int i = 0; i < 4; ++i) plain[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  Bytes16 out;
  int n = 0;
  EVP_CipherUpdate(enc_.get(), out.data(), &n, plain.data(), 16);
  return out;
}

// A matching CRC shows that the block was made with this key. The time is returned as carried,
// without being compared with the clock.
std::optional<int64_t> AuthIDCipher::Open(std::span<const uint8_t, 16> auth_id) const {
  Bytes16 plain;
  int n = 0;
  EVP_CipherUpdate(dec_.get(), plain.data(), &n, auth_id.data(), 16);
  const uint32_t crc = static_cast<uint32_t>(crc32(0, plain.data(), 12));
  const uint32_t carried =
      static_cast<uint32_t>(plain[12]) << 24 | plain[13] << 16 | plain[14] << 8 | plain[15];
  if (crc != carried) return std::nullopt;
  return static_cast<int64_t>(GetBE64(plain.data()));
}

// The key must be 16 bytes for AES-128-GCM and 32 for ChaCha20-Poly1305; ChaChaKey stretches a
// 16-byte key to the latter.
Aead::Aead(Kind kind, std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = kind == kAes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  enc_ = NewCipher(cipher, key, nullptr, true);
  dec_ = NewCipher(cipher, key, nullptr, false);
}

// Writes in.size() bytes of ciphertext and then the tag, so out needs room for in.size() + kTag.
// The init call changes the nonce and keeps the key schedule. The tag can be fetched after the
// final call, not before. A nonce must not be used twice with one key.
void Aead::Seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad, std::span<const uint8_t> in,
                uint8_t* out) {
  EVP_CIPHER_CTX* c = enc_.get();
  int n = 0;
  EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce.data(), 1);
  if (!aad.empty()) EVP_CipherUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  if (!in.empty()) EVP_CipherUpdate(c, out, &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(c, out + in.size(), &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTag, out + in.size());
}

bool Aead::Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad, std::span<const uint8_t> in,
                uint8_t* out) {
  if (in.size() < kTag) return false;
  EVP_CIPHER_CTX* c = dec_.get();
  const size_t length = in.size() - kTag;
  // Copied because the control call takes a non-const pointer, while the input is const.
  uint8_t tag[kTag];
  std::memcpy(tag, in.data() + length, kTag);
  int n = 0;
  EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce.data(), 0);
  if (!aad.empty()) EVP_CipherUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  if (length > 0) EVP_CipherUpdate(c, out, &n, in.data(), static_cast<int>(length));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTag, tag);
  // The tag is checked here, after the plaintext was already written to out. On false the caller
  // must not use those bytes.
  return EVP_CipherFinal_ex(c, out + length, &n) == 1;
}

// MD5 of the key, followed by MD5 of that first digest.
Bytes32 ChaChaKey(std::span<const uint8_t, 16> key) {
  Bytes32 out;
  const Bytes16 first = Md5(key);
  const Bytes16 second = Md5(first);
  std::memcpy(out.data(), first.data(), 16);
  std::memcpy(out.data() + 16, second.data(), 16);
  return out;
}

ChunkNonce::ChunkNonce(const Bytes16& iv) { std::memcpy(nonce_.data(), iv.data(), 12); }

// The count replaces the first two bytes and the other ten stay from the IV: a count of 258 gives
// 01 02 in front. The returned span views the member array, so the next call overwrites it.
std::span<const uint8_t, 12> ChunkNonce::Next() {
  nonce_[0] = static_cast<uint8_t>(count_ >> 8);
  nonce_[1] = static_cast<uint8_t>(count_);
  ++count_;
  return nonce_;
}

// Absorbs full blocks of 168 bytes, then the rest with its padding. Less than a block is left by
// then, so the padding always fits: a 16-byte seed puts 0x1f at byte 16 and 0x80 at byte 167. With
// 167 bytes left both land on the last byte, which is why they are XORed in. The closing Permute
// makes the first output block ready.
Shake128::Shake128(std::span<const uint8_t> seed) {
  auto* bytes = reinterpret_cast<uint8_t*>(state_.data());
  while (seed.size() >= kShakeRate) {
    for (size_t i = 0; i < kShakeRate; ++i) bytes[i] ^= seed[i];
    Permute();
    seed = seed.subspan(kShakeRate);
  }
  for (size_t i = 0; i < seed.size(); ++i) bytes[i] ^= seed[i];
  bytes[seed.size()] ^= 0x1f;
  bytes[kShakeRate - 1] ^= 0x80;
  Permute();
}

void Shake128::Permute() {
  auto& st = state_;
  for (uint64_t rc : kRoundConstants) {
    uint64_t bc[5];
    for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; ++i) {
      const uint64_t t = bc[(i + 4) % 5] ^ std::rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    // Moves 24 lanes along one cycle with a single spare value. Lane 1 goes to lane 10, the old
    // lane 10 to lane 7, and so on until lane 1 is filled last; lane 0 stays in place.
    uint64_t t = st[1];
    for (int i = 0; i < 24; ++i) {
      const int j = kLanes[i];
      const uint64_t next = st[j];
      st[j] = std::rotl(t, kRotations[i]);
      t = next;
    }
    for (int j = 0; j < 25; j += 5) {
      // The row is copied first because its lanes are overwritten while their old values are still
      // needed.
      for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
      for (int i = 0; i < 5; ++i) st[j + i] ^= ~bc[(i + 1) % 5] & bc[(i + 2) % 5];
    }
    st[0] ^= rc;
  }
}

// Continues the output where the last call stopped. Permute runs when more bytes are wanted, not
// when a block is used up: from offset 160, a request for 20 bytes copies 8, permutes, and copies
// 12.
void Shake128::Squeeze(std::span<uint8_t> out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(state_.data());
  for (size_t done = 0; done < out.size();) {
    if (offset_ == kShakeRate) {
      Permute();
      offset_ = 0;
    }
    const size_t n = std::min(out.size() - done, kShakeRate - offset_);
    std::memcpy(out.data() + done, bytes + offset_, n);
    offset_ += n;
    done += n;
  }
}

uint16_t Shake128::Next() {
  uint8_t b[2];
  Squeeze(b);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

CfbStream::CfbStream(const Bytes16& key, const Bytes16& iv, bool encrypt)
    : ctx_(NewCipher(EVP_aes_128_cfb128(), key, iv.data(), encrypt)) {}

// The context remembers its place in the stream, so data must be passed in order, though it may be
// split anywhere. Output is as long as input.
void CfbStream::Apply(std::span<const uint8_t> in, uint8_t* out) {
  int n = 0;
  if (!in.empty()) EVP_CipherUpdate(ctx_.get(), out, &n, in.data(), static_cast<int>(in.size()));
}

// Layout: auth ID (16), sealed length (2 + 16 tag), connection nonce (8), sealed header with its
// tag. The header must be shorter than 65536 bytes to fit the length field. Both seals take the
// auth ID as additional data, so neither opens beside a different one.
std::vector<uint8_t> SealHeader(const Bytes16& cmd_key, std::span<const uint8_t> header, int64_t unix_time,
                                std::span<const uint8_t, 4> auth_random,
                                std::span<const uint8_t, 8> connection_nonce) {
  const Bytes16 auth_id = AuthIDCipher(cmd_key).Create(unix_time, auth_random);
  std::vector<uint8_t> out(kSealedHeaderPrefix + header.size() + Aead::kTag);
  std::memcpy(out.data(), auth_id.data(), 16);
  const uint8_t length[2] = {static_cast<uint8_t>(header.size() >> 8), static_cast<uint8_t>(header.size())};
  {
    const Bytes16 key = KDF16(cmd_key, {AsBytes("VMess Header AEAD Key_Length"), auth_id, connection_nonce});
    const Bytes32 nonce =
        KDF(cmd_key, {AsBytes("VMess Header AEAD Nonce_Length"), auth_id, connection_nonce});
    Aead(Aead::kAes128Gcm, key).Seal(std::span(nonce).first<12>(), auth_id, length, out.data() + 16);
  }
  std::memcpy(out.data() + 16 + 18, connection_nonce.data(), 8);
  {
    const Bytes16 key = KDF16(cmd_key, {AsBytes("VMess Header AEAD Key"), auth_id, connection_nonce});
    const Bytes32 nonce = KDF(cmd_key, {AsBytes("VMess Header AEAD Nonce"), auth_id, connection_nonce});
    Aead(Aead::kAes128Gcm, key)
        .Seal(std::span(nonce).first<12>(), auth_id, header, out.data() + kSealedHeaderPrefix);
  }
  return out;
}

// Gives the length of the plain header, without its tag, so for 100 the caller still has 116
// sealed bytes to read. The labels must match those in SealHeader exactly.
std::optional<uint16_t> OpenHeaderLength(const Bytes16& cmd_key, std::span<const uint8_t, 16> auth_id,
                                         std::span<const uint8_t, 18> sealed,
                                         std::span<const uint8_t, 8> connection_nonce) {
  const Bytes16 key = KDF16(cmd_key, {AsBytes("VMess Header AEAD Key_Length"), auth_id, connection_nonce});
  const Bytes32 nonce = KDF(cmd_key, {AsBytes("VMess Header AEAD Nonce_Length"), auth_id, connection_nonce});
  uint8_t plain[18];
  if (!Aead(Aead::kAes128Gcm, key).Open(std::span(nonce).first<12>(), auth_id, sealed, plain))
    return std::nullopt;
  return static_cast<uint16_t>(plain[0] << 8 | plain[1]);
}

// Decrypts in place: on true the header is in the first sealed.size() - kTag bytes, with the tag
// still behind it. On false the buffer has been overwritten and must be dropped.
bool OpenHeader(const Bytes16& cmd_key, std::span<const uint8_t, 16> auth_id,
                std::span<const uint8_t, 8> connection_nonce, std::span<uint8_t> sealed) {
  const Bytes16 key = KDF16(cmd_key, {AsBytes("VMess Header AEAD Key"), auth_id, connection_nonce});
  const Bytes32 nonce = KDF(cmd_key, {AsBytes("VMess Header AEAD Nonce"), auth_id, connection_nonce});
  return Aead(Aead::kAes128Gcm, key).Open(std::span(nonce).first<12>(), auth_id, sealed, sealed.data());
}

// HMAC-MD5 keyed with the ID over the time in 8 big-endian bytes. The result depends on nothing
// else, so the other end can compute the same value for a given second.
Bytes16 LegacyAuth(const tarvo::Uuid& id, int64_t unix_time) {
  uint8_t t[8];
  PutBE64(t, static_cast<uint64_t>(unix_time));
  Bytes16 out;
  unsigned int n = 0;
  HMAC(EVP_md5(), id.data(), static_cast<int>(id.size()), t, sizeof(t), out.data(), &n);
  return out;
}

// MD5 over the same 8-byte time repeated four times.
Bytes16 LegacyHeaderIV(int64_t unix_time) {
  uint8_t t[32];
  for (int i = 0; i < 4; ++i) PutBE64(t + 8 * i, static_cast<uint64_t>(unix_time));
  return Md5(t);
}

// Builds a chain: the first ID is MD5 of the primary and kNext, the second is MD5 of the first and
// kNext. The primary itself is not in the result, and a count of zero or less gives an empty list.
std::vector<tarvo::Uuid> AlterIDs(const tarvo::Uuid& primary, int count) {
  static constexpr std::string_view kNext = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
  static constexpr std::string_view kAgain = "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";
  std::vector<tarvo::Uuid> out;
  tarvo::Uuid previous = primary;
  for (int i = 0; i < count; ++i) {
    std::shared_ptr<EVP_MD_CTX> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
    EVP_DigestUpdate(md.get(), previous.data(), previous.size());
    EVP_DigestUpdate(md.get(), kNext.data(), kNext.size());
    tarvo::Uuid next;
    for (;;) {
      // The running hash so far, without ending it: a copy is finished.
      std::shared_ptr<EVP_MD_CTX> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      EVP_MD_CTX_copy_ex(copy.get(), md.get());
      unsigned int n = 0;
      EVP_DigestFinal_ex(copy.get(), next.data(), &n);
      if (next != previous) break;
      // A digest equal to its predecessor would make the chain repeat, so more text is added to
      // the running hash until the two differ.
      EVP_DigestUpdate(md.get(), kAgain.data(), kAgain.size());
    }
    out.push_back(next);
    previous = next;
  }
  return out;
}

}  // namespace corvane::vmess
