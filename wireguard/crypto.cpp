/*
 * Wraps OpenSSL and libsodium into the fixed set of operations the handshake and the transport
 * need. Key agreement feeds Kdf, which is built on HmacBlake2s, and the derived keys go to the
 * AEAD calls. Seal and Open make a context for each call, while PacketCipher keeps one with its
 * key loaded and changes the nonce per message. Library failures end the process through Check;
 * input that fails to authenticate, or a useless peer key, is reported as false instead.
 */
#include "wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace tarvo::wireguard {
namespace {

// A broken library or an allocation failure leaves nothing sensible to do
// in the middle of a handshake.
void Check(bool ok) {
  if (!ok) std::abort();
}

EVP_MAC* FetchMac(const char* name) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, name, nullptr);
  Check(mac != nullptr);
  return mac;
}

const EVP_CIPHER* ChaCha() {
  // A function-local static is fetched once, with thread-safe initialisation, and kept for the
  // life of the process, which spares a provider lookup on each packet. Blake2sMd and the MAC
  // functions do the same.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  Check(cipher != nullptr);
  return cipher;
}

const EVP_MD* Blake2sMd() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  Check(md != nullptr);
  return md;
}

std::array<uint8_t, 12> Nonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  // Four zero bytes come first, then the counter in little-endian order: counter 0x0102 gives n[4]
  // = 0x02 and n[5] = 0x01.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

// The caller owns the result and has to release it with EVP_PKEY_free.
EVP_PKEY* RawKey(const Key& k, bool is_private) {
  EVP_PKEY* p = is_private ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), k.size())
                           : EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, k.data(), k.size());
  Check(p != nullptr);
  return p;
}

}  // namespace

bool IsZero(std::span<const uint8_t> b) {
  uint8_t acc = 0;
  // ORs the bytes together without an early exit, so the running time does not depend on where a
  // non-zero byte stands. An empty span counts as zero.
  for (uint8_t c : b) acc |= c;
  return acc == 0;
}

std::string HexKey(const Key& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (uint8_t b : key) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Aborts when the generator fails, since going on would mean keys and indexes made of predictable
// bytes.
void RandomBytes(std::span<uint8_t> out) { Check(RAND_bytes(out.data(), static_cast<int>(out.size())) == 1); }

Key GeneratePrivateKey() {
  Key k;
  RandomBytes(k);
  // Clearing the low three bits makes the scalar a multiple of 8; the next step clears bit 255 and
  // sets bit 254. A first byte of 0xff becomes 0xf8, and a last byte of 0xff becomes 0x7f.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key PublicKey(const Key& private_key) {
  EVP_PKEY* p = RawKey(private_key, true);
  Key out;
  size_t len = out.size();
  // len goes in as the room in the buffer and comes back as the bytes written, hence the second
  // test.
  Check(EVP_PKEY_get_raw_public_key(p, out.data(), &len) == 1 && len == out.size());
  EVP_PKEY_free(p);
  return out;
}

bool SharedSecret(const Key& private_key, const Key& public_key, Key* out) {
  EVP_PKEY* priv = RawKey(private_key, true);
  EVP_PKEY* pub = RawKey(public_key, false);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  size_t len = out->size();
  // OpenSSL itself refuses a derivation that ends in all zeros.
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pub) == 1 &&
            EVP_PKEY_derive(ctx, out->data(), &len) == 1 && len == out->size();
  // The three frees run on success and failure alike and accept null, so a context that could not
  // be made needs no path of its own.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  // The output is wiped on failure, so a caller is not left with a partial secret.
  if (!ok || IsZero(*out)) {
    out->fill(0);
    return false;
  }
  return true;
}

// Hashes a followed by b as one message without joining them in a buffer; an empty b adds nothing.
Hash Blake2s(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Hash out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  Check(ctx != nullptr && EVP_DigestInit_ex(ctx, Blake2sMd(), nullptr) == 1 &&
        EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
        EVP_DigestFinal_ex(ctx, out.data(), &len) == 1);
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac KeyedMac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  static EVP_MAC* mac = FetchMac("BLAKE2SMAC");
  Mac out;
  size_t size = out.size();
  // The size has to be set because BLAKE2SMAC gives 32 bytes by default, and a shortened 32-byte
  // result differs from a true 16-byte one. The parameter keeps a pointer to size, which must
  // therefore outlive the init call.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  size_t len = 0;
  Check(ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
        EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
        EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

Hash HmacBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  static EVP_MAC* mac = FetchMac("HMAC");
  Hash out;
  // A writable array, because the parameter constructor takes a non-const char pointer; the length
  // 0 makes it use strlen.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  size_t len = 0;
  Check(ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
        EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
        EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

void Kdf(const Hash& chaining_key, std::span<const uint8_t> input, Hash* t1, Hash* t2, Hash* t3) {
  // Extracts one key from both inputs, then expands it: t1 = HMAC(prk, 1), t2 = HMAC(prk, t1 | 2),
  // t3 = HMAC(prk, t2 | 3). Both inputs are used up before an output is written, so t1 may point
  // at the chaining key itself. t3 is filled only when t2 is given too.
  Hash prk = HmacBlake2s(chaining_key, input);
  uint8_t one = 1;
  *t1 = HmacBlake2s(prk, {&one, 1});
  if (t2 != nullptr) {
    std::array<uint8_t, 33> buf;
    std::memcpy(buf.data(), t1->data(), 32);
    buf[32] = 2;
    *t2 = HmacBlake2s(prk, buf);
    if (t3 != nullptr) {
      std::memcpy(buf.data(), t2->data(), 32);
      buf[32] = 3;
      *t3 = HmacBlake2s(prk, buf);
    }
  }
  // Each output can be computed from prk, so it is wiped with a call the optimiser will not
  // remove.
  OPENSSL_cleanse(prk.data(), prk.size());
}

void Seal(const Key& key, uint64_t counter, std::span<const uint8_t> plain, std::span<const uint8_t> ad,
          uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto nonce = Nonce(counter);
  int len = 0;
  // The update with a null output feeds the associated data. The ciphertext is as long as the
  // plaintext and the tag follows it, so 32 bytes in take 48 bytes of out. The tag exists only
  // after the final call.
  Check(ctx != nullptr && EVP_EncryptInit_ex(ctx, ChaCha(), nullptr, key.data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1 &&
        EVP_EncryptUpdate(ctx, out, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, out + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTag, out + plain.size()) == 1);
  EVP_CIPHER_CTX_free(ctx);
}

bool Open(const Key& key, uint64_t counter, std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
          uint8_t* out) {
  // Without this test the subtraction below would wrap around. Exactly 16 bytes is a valid sealed
  // empty message.
  if (sealed.size() < kAeadTag) return false;
  size_t n = sealed.size() - kAeadTag;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto nonce = Nonce(counter);
  int len = 0;
  Check(ctx != nullptr && EVP_DecryptInit_ex(ctx, ChaCha(), nullptr, key.data(), nonce.data()) == 1);
  // These steps depend on received data, so a failure is returned and does not abort. out is
  // written before the tag is verified; its contents count only when the result is true.
  bool ok = EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTag,
                                const_cast<uint8_t*>(sealed.data() + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void XSeal(const Key& key, const std::array<uint8_t, 24>& nonce, std::span<const uint8_t> plain,
           std::span<const uint8_t> ad, uint8_t* out) {
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), ad.data(), ad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool XOpen(const Key& key, const std::array<uint8_t, 24>& nonce, std::span<const uint8_t> sealed,
           std::span<const uint8_t> ad, uint8_t* out) {
  unsigned long long len = 0;
  // libsodium returns 0 on success and refuses input shorter than the tag by itself, so no length
  // test is needed here.
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(),
                                                    ad.data(), ad.size(), nonce.data(), key.data()) == 0;
}

PacketCipher::PacketCipher(const Key& key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
  Check(ctx_ != nullptr &&
        EVP_CipherInit_ex(ctx_, ChaCha(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1);
}

PacketCipher::~PacketCipher() { EVP_CIPHER_CTX_free(ctx_); }

void PacketCipher::Seal(uint64_t counter, std::span<const uint8_t> plain, uint8_t* out) {
  auto nonce = Nonce(counter);
  int len = 0;
  // The null cipher and key keep what the constructor loaded; only the nonce changes and the tag
  // computation starts afresh. A counter must not be used twice with one key, since that repeats
  // the key stream.
  Check(EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 1) == 1 &&
        EVP_CipherUpdate(ctx_, out, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
        EVP_CipherFinal_ex(ctx_, out + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kAeadTag, out + plain.size()) == 1);
}

bool PacketCipher::Open(uint64_t counter, std::span<const uint8_t> sealed, uint8_t* out) {
  if (sealed.size() < kAeadTag) return false;
  size_t n = sealed.size() - kAeadTag;
  auto nonce = Nonce(counter);
  int len = 0;
  Check(EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 0) == 1);
  // The tag is copied first: an in-place open overwrites the ciphertext,
  // not the tag behind it, but the library wants a writable pointer.
  std::array<uint8_t, kAeadTag> tag;
  std::memcpy(tag.data(), sealed.data() + n, kAeadTag);
  // Decryption comes before verification, so out already holds bytes when a bad tag makes this
  // false.
  return EVP_CipherUpdate(ctx_, out, &len, sealed.data(), static_cast<int>(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kAeadTag, tag.data()) == 1 &&
         EVP_CipherFinal_ex(ctx_, out + len, &len) == 1;
}

Tai64n Tai64nOf(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // TAI64 labels count from 2^62; the 10 is the offset between TAI and UTC at the start of 1970.
  uint64_t secs = 0x400000000000000aULL + static_cast<uint64_t>(ns / 1000000000);
  // Clears the low 24 bits, a step of about 16.8 ms: 500000000 becomes 486539264. Two stamps
  // within one step are equal, and ReceiveInitiation refuses an equal one as a replay.
  uint32_t nanos = static_cast<uint32_t>(ns % 1000000000) & ~uint32_t{0xffffff};
  Tai64n out;
  // Big-endian order makes a plain memcmp of two stamps a comparison in time, which the replay
  // check needs.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

Tai64n Tai64nNow() { return Tai64nOf(std::chrono::system_clock::now()); }

}  // namespace tarvo::wireguard
