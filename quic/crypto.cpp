/*
 * Turns TLS or Initial secrets into per-direction packet keys, then uses them to seal and open
 * QUIC packets and to mask their headers. A secret is expanded through HKDF labels into key, IV
 * and header key, after which Init builds the GnuTLS AEAD handle and the OpenSSL header cipher
 * that the packet calls share through Impl. Seal, Open and HeaderMask dereference that Impl, so
 * they need an object made by FromSecret or Next, not a default-constructed or moved-from one.
 * Setup and encryption failures abort the process, while a failed Open just returns false.
 */
#include "quic/crypto.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

namespace tarvo::quic {
namespace {

// ECB serves here as the bare block cipher: one sample block in, one mask block out. Init uses
// this for the AES suites only; HeaderMask names the ChaCha20 cipher itself.
const EVP_CIPHER* Hp(CipherSuite s) {
  switch (s) {
    case CipherSuite::kAes128Gcm:
      return EVP_aes_128_ecb();
    case CipherSuite::kAes256Gcm:
      return EVP_aes_256_ecb();
    case CipherSuite::kChaCha20Poly1305:
      return EVP_chacha20();
  }
  return nullptr;
}

constexpr uint8_t kInitialSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                    0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kInitialSaltV2[] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                      0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};
constexpr uint8_t kInitialSaltDraft29[] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                           0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr uint8_t kRetryKey[] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                 0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kRetryNonce[] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

// OpenSSL refusing a fixed, valid cipher setup means a broken library: stop.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "quic crypto: %s\n", what);
  std::abort();
}

// Packet protection runs once per packet, and OpenSSL's AEAD calls cost as
// much in parameter lookups (the IV length and the tag go through named
// parameters on every call) as a small packet costs to encrypt; GnuTLS's
// AEAD handle, already loaded for the handshake, takes nonce, header and tag
// in one call.
gnutls_cipher_algorithm_t AeadAlgorithm(CipherSuite s) {
  switch (s) {
    case CipherSuite::kAes128Gcm:
      return GNUTLS_CIPHER_AES_128_GCM;
    case CipherSuite::kAes256Gcm:
      return GNUTLS_CIPHER_AES_256_GCM;
    case CipherSuite::kChaCha20Poly1305:
      return GNUTLS_CIPHER_CHACHA20_POLY1305;
  }
  // An unknown suite makes gnutls_aead_cipher_init fail, so Init aborts instead of running without
  // a cipher.
  return GNUTLS_CIPHER_UNKNOWN;
}

// The GnuTLS handle type is itself a pointer, hence the remove_pointer_t in AeadPtr below.
struct AeadDeleter {
  void operator()(gnutls_aead_cipher_hd_t h) const { gnutls_aead_cipher_deinit(h); }
};
using AeadPtr = std::unique_ptr<std::remove_pointer_t<gnutls_aead_cipher_hd_t>, AeadDeleter>;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

}  // namespace

InitialSecrets DeriveInitialSecrets(std::span<const uint8_t> client_dcid) {
  // The optional always holds a value here, because kVersion1 has its own case in the overload
  // below.
  return *DeriveInitialSecrets(kVersion1, client_dcid);
}

std::optional<InitialSecrets> DeriveInitialSecrets(uint32_t version, std::span<const uint8_t> client_dcid) {
  std::span<const uint8_t> salt;
  switch (version) {
    case kVersion1:
      salt = kInitialSalt;
      break;
    case kVersion2:
      salt = kInitialSaltV2;
      break;
    case kVersionDraft29:
      salt = kInitialSaltDraft29;
      break;
    default:
      return std::nullopt;
  }
  // Initial packets precede cipher negotiation, so the suite is fixed; it selects SHA-256, whose
  // 32-byte output is the length of both secrets below.
  auto initial = HkdfExtract(CipherSuite::kAes128Gcm, salt, client_dcid);
  InitialSecrets s;
  s.client = HkdfExpandLabel(CipherSuite::kAes128Gcm, initial, "client in", {}, 32);
  s.server = HkdfExpandLabel(CipherSuite::kAes128Gcm, initial, "server in", {}, 32);
  return s;
}

// The header context is allocated with the Impl, but the AEAD handle stays null until Init fills
// it.
struct PacketKeys::Impl {
  AeadPtr aead;
  CtxPtr hp{EVP_CIPHER_CTX_new()};
};

// Defaulted here and not in the header because destroying a unique_ptr<Impl> needs the complete
// Impl type.
PacketKeys::PacketKeys() = default;
PacketKeys::~PacketKeys() = default;
PacketKeys::PacketKeys(PacketKeys&&) noexcept = default;
PacketKeys& PacketKeys::operator=(PacketKeys&&) noexcept = default;

PacketKeys PacketKeys::FromSecret(CipherSuite suite, std::span<const uint8_t> secret) {
  return FromSecret(suite, secret, kVersion1);
}

PacketKeys PacketKeys::FromSecret(CipherSuite suite, std::span<const uint8_t> secret, uint32_t version) {
  PacketKeys k;
  k.suite_ = suite;
  k.v2_labels_ = version == kVersion2;
  k.secret_.assign(secret.begin(), secret.end());
  k.key_ = HkdfExpandLabel(suite, secret, k.v2_labels_ ? "quicv2 key" : "quic key", {}, KeySize(suite));
  auto iv = HkdfExpandLabel(suite, secret, k.v2_labels_ ? "quicv2 iv" : "quic iv", {}, 12);
  std::copy(iv.begin(), iv.end(), k.iv_.begin());
  k.hp_ = HkdfExpandLabel(suite, secret, k.v2_labels_ ? "quicv2 hp" : "quic hp", {}, KeySize(suite));
  // Must come last: Init reads suite_, key_ and hp_.
  k.Init();
  return k;
}

// Expands the current secret into the next one, then takes key and IV from that new secret. The
// current object is left unchanged, so its keys can still open packets of the old generation.
PacketKeys PacketKeys::Next() const {
  PacketKeys k;
  k.suite_ = suite_;
  k.v2_labels_ = v2_labels_;
  k.secret_ = HkdfExpandLabel(suite_, secret_, v2_labels_ ? "quicv2 ku" : "quic ku", {}, HashSize(suite_));
  k.key_ = HkdfExpandLabel(suite_, k.secret_, v2_labels_ ? "quicv2 key" : "quic key", {}, KeySize(suite_));
  auto iv = HkdfExpandLabel(suite_, k.secret_, v2_labels_ ? "quicv2 iv" : "quic iv", {}, 12);
  std::copy(iv.begin(), iv.end(), k.iv_.begin());
  k.hp_ = hp_;
  k.Init();
  return k;
}

void PacketKeys::Init() {
  impl_ = std::make_unique<Impl>();
  gnutls_datum_t key{key_.data(), unsigned(key_.size())};
  gnutls_aead_cipher_hd_t aead = nullptr;
  if (gnutls_aead_cipher_init(&aead, AeadAlgorithm(suite_), &key) < 0) Fatal("cipher setup failed");
  impl_->aead.reset(aead);
  if (!impl_->hp) Fatal("cipher setup failed");
  // An AES header key is loaded once and reused for every packet. ChaCha20 takes the sample as its
  // IV, so HeaderMask has to set it up on each call.
  if (suite_ != CipherSuite::kChaCha20Poly1305 &&
      EVP_EncryptInit_ex(impl_->hp.get(), Hp(suite_), nullptr, hp_.data(), nullptr) != 1) {
    Fatal("header cipher setup failed");
  }
}

// XORs the packet number, big-endian, into the last eight IV bytes; the first four stay as
// derived. For pn 0x2700bff4 an IV ending in 4a41c144 gives a nonce ending in 6d417eb0. A packet
// number must not be sealed twice under one key, as that would repeat the nonce.
static void Nonce(const std::array<uint8_t, 12>& iv, uint64_t pn, uint8_t out[12]) {
  std::memcpy(out, iv.data(), 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= uint8_t(pn >> (8 * i));
}

void PacketKeys::Seal(uint64_t pn, std::span<const uint8_t> aad, std::vector<uint8_t>& payload,
                      size_t off) const {
  uint8_t nonce[12];
  Nonce(iv_, pn, nonce);
  // Taken before the resize so that the tag space is not encrypted as data. With 120 bytes and off
  // 20, n is 100, the vector grows to 136 and the tag lands at p + 100. off must not exceed the
  // payload size, since the subtraction is unsigned.
  size_t n = payload.size() - off;
  payload.resize(payload.size() + kAeadTagSize);
  // Fetched after the resize, which may move the buffer and invalidate earlier pointers or spans
  // into it.
  uint8_t* p = payload.data() + off;
  giovec_t header{const_cast<uint8_t*>(aad.data()), aad.size()};
  giovec_t body{p, n};
  size_t tag_size = kAeadTagSize;
  if (gnutls_aead_cipher_encryptv2(impl_->aead.get(), nonce, sizeof(nonce), &header, 1, &body, 1, p + n,
                                   &tag_size) < 0 ||
      tag_size != kAeadTagSize) {
    Fatal("packet encryption failed");
  }
}

bool PacketKeys::Open(uint64_t pn, std::span<const uint8_t> aad, std::span<const uint8_t> ct,
                      uint8_t* out) const {
  // Keeps the unsigned subtraction below from wrapping. Exactly 16 bytes pass: an empty plaintext
  // whose tag is still checked.
  if (ct.size() < kAeadTagSize) return false;
  uint8_t nonce[12];
  Nonce(iv_, pn, nonce);
  size_t n = ct.size() - kAeadTagSize;
  // Decrypted in place, in out: the tag is kept aside first, as out may be
  // where it lies.
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, ct.data() + n, kAeadTagSize);
  // memmove, because out may overlap the ciphertext at another offset.
  if (out != ct.data()) std::memmove(out, ct.data(), n);
  giovec_t header{const_cast<uint8_t*>(aad.data()), aad.size()};
  giovec_t body{out, n};
  // The return value decides whether out may be used: on false its bytes may already have been
  // overwritten and must be discarded.
  return gnutls_aead_cipher_decryptv2(impl_->aead.get(), nonce, sizeof(nonce), &header, 1, &body, 1, tag,
                                      kAeadTagSize) == 0;
}

// Although const, this drives the shared header context, so one object must not be used for it
// from two threads at once.
std::array<uint8_t, 5> PacketKeys::HeaderMask(std::span<const uint8_t, kHpSampleSize> sample) const {
  std::array<uint8_t, 5> mask{};
  int len = 0;
  EVP_CIPHER_CTX* ctx = impl_->hp.get();
  if (suite_ == CipherSuite::kChaCha20Poly1305) {
    // The sample is the 4-byte little-endian counter followed by the nonce,
    // which is exactly the 16-byte IV OpenSSL takes.
    static const uint8_t zeros[5] = {};
    // Encrypting zeros yields the raw keystream, whose first five bytes are the mask.
    if (EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, hp_.data(), sample.data()) != 1 ||
        EVP_EncryptUpdate(ctx, mask.data(), &len, zeros, 5) != 1) {
      Fatal("header mask failed");
    }
    return mask;
  }
  uint8_t block[16];
  // ECB keeps no chaining state between blocks and no final call is made, so the context is ready
  // for the next sample.
  if (EVP_EncryptUpdate(ctx, block, &len, sample.data(), 16) != 1) {
    Fatal("header mask failed");
  }
  std::memcpy(mask.data(), block, 5);
  return mask;
}

// Authenticates data without encrypting any, under a fixed key and nonce, so no PacketKeys is
// needed. An 8-byte id gives the input 0x08, the id, then the Retry bytes.
std::array<uint8_t, 16> RetryIntegrityTag(std::span<const uint8_t> original_dcid,
                                          std::span<const uint8_t> retry) {
  std::vector<uint8_t> aad;
  aad.push_back(uint8_t(original_dcid.size()));
  aad.insert(aad.end(), original_dcid.begin(), original_dcid.end());
  aad.insert(aad.end(), retry.begin(), retry.end());
  std::array<uint8_t, 16> tag{};
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The calls must run in this order: a null output marks the input as associated data, and the
  // tag can be read only after the final call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, kRetryKey, kRetryNonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nullptr, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) != 1) {
    Fatal("retry tag failed");
  }
  return tag;
}

}  // namespace tarvo::quic
