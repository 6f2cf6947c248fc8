/*
 * Wraps OpenSSL's digests, HMAC and AEAD ciphers in functions chosen by cipher suite. Hmac is the
 * base of both key derivations: HkdfExtract, HkdfExpandLabel and DeriveSecret for TLS 1.3, and
 * Prf12 for TLS 1.2. A Transcript collects handshake bytes, and its current hash is the context
 * that DeriveSecret takes. Derived keys then go into an Aead, with RecordNonce supplying a nonce
 * per record. OpenSSL failures abort the process through Fatal, except in Aead::Open, which
 * returns false because its input comes from the peer.
 */
#include "tls13/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvo::tls13 {
namespace {

// HashSize must agree with this choice: 48 bytes for SHA-384, 32 for SHA-256.
const EVP_MD* Md(CipherSuite s) { return s == CipherSuite::kAes256Gcm ? EVP_sha384() : EVP_sha256(); }

const EVP_CIPHER* Cipher(CipherSuite s) {
  switch (s) {
    case CipherSuite::kAes128Gcm:
      return EVP_aes_128_gcm();
    case CipherSuite::kAes256Gcm:
      return EVP_aes_256_gcm();
    case CipherSuite::kChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  // Reached only by a value outside the enum; a new suite needs its own case here.
  return nullptr;
}

// OpenSSL refusing a fixed, valid setup means a broken library: stop.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "tls13 crypto: %s\n", what);
  std::abort();
}

}  // namespace

uint16_t SuiteCode(CipherSuite s) {
  switch (s) {
    case CipherSuite::kAes128Gcm:
      return 0x1301;
    case CipherSuite::kAes256Gcm:
      return 0x1302;
    case CipherSuite::kChaCha20Poly1305:
      return 0x1303;
  }
  return 0;
}

// The inverse of SuiteCode. An unknown code such as 0x1304 gives nullopt, so the caller decides
// what to do with a suite it cannot use.
std::optional<CipherSuite> SuiteFromCode(uint16_t code) {
  switch (code) {
    case 0x1301:
      return CipherSuite::kAes128Gcm;
    case 0x1302:
      return CipherSuite::kAes256Gcm;
    case 0x1303:
      return CipherSuite::kChaCha20Poly1305;
  }
  return std::nullopt;
}

size_t HashSize(CipherSuite s) { return s == CipherSuite::kAes256Gcm ? 48 : 32; }
// In bytes. The Aead constructor aborts on a key of another length, so callers derive keys with
// this size.
size_t KeySize(CipherSuite s) { return s == CipherSuite::kAes128Gcm ? 16 : 32; }

std::vector<uint8_t> Hash(CipherSuite s, std::span<const uint8_t> data) {
  // Sized for the largest digest, then cut to the length OpenSSL reports.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, Md(s), nullptr) != 1) Fatal("hash failed");
  out.resize(len);
  return out;
}

std::vector<uint8_t> Hmac(CipherSuite s, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  // HMAC refuses a null key even when its length is zero.
  static const uint8_t kEmpty = 0;
  if (HMAC(Md(s), key.empty() ? &kEmpty : key.data(), int(key.size()), data.data(), data.size(), out.data(),
           &len) == nullptr) {
    Fatal("hmac failed");
  }
  out.resize(len);
  return out;
}

// The salt takes the place of HMAC's key and the keying material that of its message. HMAC pads
// short keys with zeros, so an empty salt gives the same result as a hash-sized run of zeros.
std::vector<uint8_t> HkdfExtract(CipherSuite s, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  return Hmac(s, salt, ikm);
}

std::vector<uint8_t> HkdfExpandLabel(CipherSuite s, std::span<const uint8_t> secret, std::string_view label,
                                     std::span<const uint8_t> context, size_t length) {
  // Two bytes of output length, then the label and the context, each behind a one-byte length; the
  // 10 reserved bytes are 2 + 1 + 6 + 1. Label "key" with length 16 and no context gives 00 10 09
  // "tls13 key" 00. The casts limit the label to 249 bytes and the context to 255.
  std::vector<uint8_t> info;
  info.reserve(10 + label.size() + context.size());
  info.push_back(uint8_t(length >> 8));
  info.push_back(uint8_t(length));
  info.push_back(uint8_t(6 + label.size()));
  for (char c : std::string_view("tls13 ")) info.push_back(uint8_t(c));
  for (char c : label) info.push_back(uint8_t(c));
  info.push_back(uint8_t(context.size()));
  info.insert(info.end(), context.begin(), context.end());

  std::vector<uint8_t> out, t;
  // Each block is the HMAC of the previous block, the info and a counter from 1; the first has no
  // previous block. For 48 bytes with SHA-256 two rounds make 64, and the resize drops the last
  // 16. The one-byte counter limits the output to 255 hash lengths.
  for (uint8_t i = 1; out.size() < length; ++i) {
    std::vector<uint8_t> block = t;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = Hmac(s, secret, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

// Takes a finished hash, not the messages. Where no messages are meant, pass the hash of empty
// input rather than an empty span, which would give another secret.
std::vector<uint8_t> DeriveSecret(CipherSuite s, std::span<const uint8_t> secret, std::string_view label,
                                  std::span<const uint8_t> transcript_hash) {
  return HkdfExpandLabel(s, secret, label, transcript_hash, HashSize(s));
}

std::vector<uint8_t> Prf12(CipherSuite s, std::span<const uint8_t> secret, std::string_view label,
                           std::span<const uint8_t> seed, size_t length) {
  std::vector<uint8_t> label_seed(label.begin(), label.end());
  label_seed.insert(label_seed.end(), seed.begin(), seed.end());
  // `a` starts as label plus seed and is hashed again each round; the output blocks are the HMAC
  // of `a` followed by label and seed. Feeding the output back instead of `a` would break the
  // chain. With SHA-256, 48 bytes take two rounds.
  std::vector<uint8_t> out, a = label_seed;
  while (out.size() < length) {
    a = Hmac(s, secret, a);
    std::vector<uint8_t> block = a;
    block.insert(block.end(), label_seed.begin(), label_seed.end());
    auto t = Hmac(s, secret, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

struct Transcript::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Transcript::Transcript(CipherSuite s) : suite_(s), impl_(std::make_unique<Impl>()) {
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, Md(s), nullptr) != 1) Fatal("hash setup failed");
}
// Defaulted here, where Impl is complete, since unique_ptr must be able to delete it. A moved-from
// Transcript has no Impl and may only be destroyed or assigned to.
Transcript::~Transcript() = default;
Transcript::Transcript(Transcript&&) noexcept = default;
Transcript& Transcript::operator=(Transcript&&) noexcept = default;

void Transcript::Add(std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) Fatal("hash failed");
}

std::vector<uint8_t> Transcript::Current() const {
  // Finalizing ends a digest context, so a copy is finalized and the original stays open for
  // further Add calls.
  Impl copy;
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (copy.ctx == nullptr || EVP_MD_CTX_copy_ex(copy.ctx, impl_->ctx) != 1 ||
      EVP_DigestFinal_ex(copy.ctx, out.data(), &len) != 1) {
    Fatal("hash failed");
  }
  out.resize(len);
  return out;
}

// The context keeps the key schedule of the cipher; each record only sets
// its nonce.
struct Aead::Impl {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

// Holds no key: valid() is false, and Seal and Open must not be called until a keyed Aead is moved
// in.
Aead::Aead() = default;
Aead::~Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

Aead::Aead(CipherSuite s, std::span<const uint8_t> key) : impl_(std::make_unique<Impl>()) {
  if (key.size() != KeySize(s)) Fatal("wrong key size");
  // Sets cipher and key once and leaves the nonce out. Seal and Open later pass null for both,
  // which keeps them.
  if (impl_->ctx == nullptr || EVP_CipherInit_ex(impl_->ctx, Cipher(s), nullptr, key.data(), nullptr, 1) != 1) {
    Fatal("cipher setup failed");
  }
}

// The tag goes through the provider's parameters directly: EVP_CIPHER_CTX_ctrl
// would build the same parameter list anew on every record.
void Aead::Seal(std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad,
                std::span<uint8_t> data, std::span<uint8_t, kAeadTagSize> tag) const {
  // The method is const but changes the shared context, so calls on one Aead must not overlap
  // between threads.
  EVP_CIPHER_CTX* ctx = impl_->ctx;
  int len = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), kAeadTagSize),
                         OSSL_PARAM_construct_end()};
  // The order is fixed: nonce, AAD, data, final, and only then the tag. A null output pointer
  // marks input as AAD, so empty spans are skipped rather than passed with a pointer that may be
  // null. A nonce must not be used twice with one key.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) != 1 ||
      (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) != 1) ||
      (!data.empty() && EVP_CipherUpdate(ctx, data.data(), &len, data.data(), int(data.size())) != 1) ||
      EVP_CipherFinal_ex(ctx, data.data() + data.size(), &len) != 1 || EVP_CIPHER_CTX_get_params(ctx, params) != 1) {
    Fatal("encryption failed");
  }
}

bool Aead::Open(std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad,
                std::span<uint8_t> data, std::span<const uint8_t, kAeadTagSize> tag) const {
  EVP_CIPHER_CTX* ctx = impl_->ctx;
  int len = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                           const_cast<uint8_t*>(tag.data()), kAeadTagSize),
                         OSSL_PARAM_construct_end()};
  // The 0 switches the context to decryption, so one Aead can both seal and open. The tag has to
  // be set before the final call, which compares it.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) != 1 ||
      (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) != 1) ||
      (!data.empty() && EVP_CipherUpdate(ctx, data.data(), &len, data.data(), int(data.size())) != 1) ||
      EVP_CIPHER_CTX_set_params(ctx, params) != 1) {
    return false;
  }
  // By now `data` has been overwritten with the decrypted bytes, so on false the caller must
  // discard it.
  return EVP_CipherFinal_ex(ctx, data.data() + data.size(), &len) == 1;
}

std::array<uint8_t, kAeadNonceSize> RecordNonce(std::span<const uint8_t, kAeadNonceSize> iv, uint64_t seq) {
  std::array<uint8_t, kAeadNonceSize> n;
  std::memcpy(n.data(), iv.data(), kAeadNonceSize);
  // The last byte takes the lowest eight bits: for seq 0x0102, byte 11 is XORed with 0x02 and byte
  // 10 with 0x01. The first four bytes keep the IV's value.
  for (int i = 0; i < 8; ++i) n[kAeadNonceSize - 1 - i] ^= uint8_t(seq >> (8 * i));
  return n;
}

void RandomBytes(std::span<uint8_t> out) {
  // Aborts rather than return with a buffer that was not filled.
  if (RAND_bytes(out.data(), int(out.size())) != 1) Fatal("no randomness");
}

}  // namespace tarvo::tls13
