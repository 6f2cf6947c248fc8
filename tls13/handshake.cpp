/*
 * Does the public-key work of the handshake on top of OpenSSL: ephemeral key shares, signatures
 * and certificate chains, plus the framing of handshake messages. A KeyShare is generated first,
 * its public part goes to the peer, and Agree turns the peer's share into the shared secret.
 * VerifyChain or CertificatePublicKey yields a key for VerifySignature, which checks it over the
 * bytes built by CertificateVerifyInput. SchemeFitsKey guards both signing and verifying. Failures
 * come back as alerts, and OpenSSL's per-thread error queue is emptied on the way so that old
 * entries are not blamed for a later failure.
 */
#include "tls13/handshake.h"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "tls13/alert.h"

namespace tarvo::tls13 {
namespace {

// Null means the group is not a NIST curve; KeyShareSupported, Generate and Agree use it as that
// test too.
const char* CurveName(uint16_t group) {
  switch (group) {
    case group::kSecp256r1:
      return "P-256";
    case group::kSecp384r1:
      return "P-384";
    case group::kSecp521r1:
      return "P-521";
  }
  return nullptr;
}

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(X509* c) const { X509_free(c); }
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
  // Frees the certificates along with the stack, so whatever is pushed must be owned by the stack
  // alone.
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
template <typename T>
using Owned = std::unique_ptr<T, CtxFree>;

// Takes over the caller's reference without adding one; ShareKey is for keys the caller keeps.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

// What a scheme hashes with and how it pads; null md for Ed25519.
struct SchemeInfo {
  const EVP_MD* md;
  bool pss;
  // The name EVP_PKEY_is_a compares. "RSA" and "RSA-PSS" are distinct key types, so the rsae and
  // pss schemes do not accept each other's keys.
  const char* key_type;
  // The curve as OpenSSL reports it for a key, hence "prime256v1" and not "P-256"; null where the
  // scheme names no curve.
  const char* curve;
};
// Returns false for an unknown scheme and leaves `out` unset, so the result must be checked before
// `out` is read.
bool Info(uint16_t s, SchemeInfo* out) {
  switch (s) {
    case scheme::kEcdsaSecp256r1Sha256:
      *out = {EVP_sha256(), false, "EC", "prime256v1"};
      return true;
    case scheme::kEcdsaSecp384r1Sha384:
      *out = {EVP_sha384(), false, "EC", "secp384r1"};
      return true;
    case scheme::kEcdsaSecp521r1Sha512:
      *out = {EVP_sha512(), false, "EC", "secp521r1"};
      return true;
    case scheme::kRsaPssRsaeSha256:
      *out = {EVP_sha256(), true, "RSA", nullptr};
      return true;
    case scheme::kRsaPssRsaeSha384:
      *out = {EVP_sha384(), true, "RSA", nullptr};
      return true;
    case scheme::kRsaPssRsaeSha512:
      *out = {EVP_sha512(), true, "RSA", nullptr};
      return true;
    case scheme::kRsaPssPssSha256:
      *out = {EVP_sha256(), true, "RSA-PSS", nullptr};
      return true;
    case scheme::kRsaPssPssSha384:
      *out = {EVP_sha384(), true, "RSA-PSS", nullptr};
      return true;
    case scheme::kRsaPssPssSha512:
      *out = {EVP_sha512(), true, "RSA-PSS", nullptr};
      return true;
    case scheme::kEd25519:
      *out = {nullptr, false, "ED25519", nullptr};
      return true;
    case scheme::kRsaPkcs1Sha256:
      *out = {EVP_sha256(), false, "RSA", nullptr};
      return true;
    case scheme::kRsaPkcs1Sha1:
      *out = {EVP_sha1(), false, "RSA", nullptr};
      return true;
    case scheme::kEcdsaSha1:
      *out = {EVP_sha1(), false, "EC", nullptr};
      return true;
    case scheme::kRsaPkcs1Sha384:
      *out = {EVP_sha384(), false, "RSA", nullptr};
      return true;
    case scheme::kRsaPkcs1Sha512:
      *out = {EVP_sha512(), false, "RSA", nullptr};
      return true;
  }
  return false;
}

std::string OpenSslError() {
  // Takes the oldest queued error, usually nearest the cause, and drops the rest. Call it before
  // anything else clears the queue.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

}  // namespace

// In order of preference. The two SHA-1 schemes that Info knows are left out, and SchemeFitsKey
// refuses the PKCS #1 ones unless tls12 is set.
const std::vector<uint16_t>& DefaultSignatureSchemes() {
  static const std::vector<uint16_t> kSchemes = {
      scheme::kEcdsaSecp256r1Sha256, scheme::kRsaPssRsaeSha256, scheme::kEd25519,
      scheme::kEcdsaSecp384r1Sha384, scheme::kRsaPssRsaeSha384, scheme::kEcdsaSecp521r1Sha512,
      scheme::kRsaPssRsaeSha512,     scheme::kRsaPssPssSha256,  scheme::kRsaPssPssSha384,
      scheme::kRsaPssPssSha512,      scheme::kRsaPkcs1Sha256,   scheme::kRsaPkcs1Sha384,
      scheme::kRsaPkcs1Sha512};
  return kSchemes;
}

void AppendHandshake(HandshakeType type, std::span<const uint8_t> body, std::vector<uint8_t>& out) {
  out.push_back(uint8_t(type));
  // The length is 24 bits, big-endian: a body of 300 bytes gives 00 01 2c. The body must stay
  // below 2^24 bytes. Output is appended, so several messages can share one buffer.
  out.push_back(uint8_t(body.size() >> 16));
  out.push_back(uint8_t(body.size() >> 8));
  out.push_back(uint8_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// A ServerHello with this fixed value as its random is a HelloRetryRequest.
std::span<const uint8_t, 32> HelloRetryRandom() {
  // SHA-256 of "HelloRetryRequest".
  static const uint8_t kRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                      0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                      0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
  return kRandom;
}

void EvpPkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

// Adds a reference, so the caller's own stays valid and must still be released by the caller.
std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* key) {
  if (key == nullptr) return nullptr;
  EVP_PKEY_up_ref(key);
  return Own(key);
}

namespace {

// Null for any group that is not finite-field; Agree also uses this to decide on padding.
const char* FfdheName(uint16_t group) {
  switch (group) {
    case group::kFfdhe2048:
      return "ffdhe2048";
    case group::kFfdhe3072:
      return "ffdhe3072";
    case group::kFfdhe4096:
      return "ffdhe4096";
  }
  return nullptr;
}

}  // namespace

// Must accept the same groups that Generate has a branch for.
bool KeyShareSupported(uint16_t g) {
  return g == group::kX25519 || g == group::kX448 || CurveName(g) != nullptr || FfdheName(g) != nullptr;
}

Result<KeyShare> KeyShare::Generate(uint16_t g) {
  EVP_PKEY* key = nullptr;
  if (g == group::kX25519) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  } else if (g == group::kX448) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X448");
  } else if (const char* curve = CurveName(g)) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  } else if (const char* name = FfdheName(g)) {
    // DH takes its group as a named parameter, so it needs a keygen context instead of the
    // one-call form. Length 0 lets OpenSSL measure the string.
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(name), 0),
                           OSSL_PARAM_construct_end()};
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1) {
      key = nullptr;
    }
  } else {
    return LocalAlert(AlertDescription::kInternalError, "unsupported key share group " + std::to_string(g));
  }
  if (key == nullptr) return LocalAlert(AlertDescription::kInternalError, "key generation: " + OpenSslError());
  KeyShare s;
  s.group_ = g;
  // Owned before the public key is exported, so the error return below releases it.
  s.key_ = Own(key);
  unsigned char* pub = nullptr;
  // OpenSSL allocates the encoding, hence the copy and OPENSSL_free. For P-256 it is 65 bytes: the
  // 0x04 prefix and two 32-byte coordinates.
  size_t n = EVP_PKEY_get1_encoded_public_key(key, &pub);
  if (n == 0) return LocalAlert(AlertDescription::kInternalError, "key generation: " + OpenSslError());
  s.public_.assign(pub, pub + n);
  OPENSSL_free(pub);
  return s;
}

// The peer's share must be as long as our own for the group, 32 bytes for X25519. That comparison
// comes first, and since public_ is not empty after Generate, peer[0] is read only when it exists.
// Bad shares and failed derivations alike become an illegal_parameter alert.
Result<std::vector<uint8_t>> KeyShare::Agree(std::span<const uint8_t> peer) const {
  auto bad = [] { return LocalAlert(AlertDescription::kIllegalParameter, "invalid server key share"); };
  // Encoded points of the NIST curves are uncompressed (0x04, X, Y) in TLS 1.3.
  if (peer.size() != public_.size() || (CurveName(group_) != nullptr && peer[0] != 4)) return bad();
  EVP_PKEY* raw = nullptr;
  if (group_ == group::kX25519 || group_ == group::kX448) {
    raw = EVP_PKEY_new_raw_public_key(group_ == group::kX25519 ? EVP_PKEY_X25519 : EVP_PKEY_X448, nullptr,
                                      peer.data(), peer.size());
  } else {
    // An encoded EC or DH key does not name its group, so the parameters are copied from our key
    // before the peer's bytes are set.
    raw = EVP_PKEY_new();
    if (raw != nullptr && (EVP_PKEY_copy_parameters(raw, key_.get()) != 1 ||
                           EVP_PKEY_set1_encoded_public_key(raw, peer.data(), peer.size()) != 1)) {
      EVP_PKEY_free(raw);
      raw = nullptr;
    }
  }
  // A rejected share leaves errors queued; they are dropped because the alert has its own text.
  ERR_clear_error();
  if (raw == nullptr) return bad();
  auto theirs = Own(raw);
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  size_t len = 0;
  // Finite-field secrets keep their leading zeros in TLS 1.3.
  bool ffdhe = FfdheName(group_) != nullptr;
  // Setting the peer also validates its key against ours. The derive call with a null buffer only
  // asks for the size. Without the padding, a finite-field secret with a leading zero byte would
  // come out shorter and the two sides would disagree on the keys.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || (ffdhe && EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) != 1) ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 || EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    ERR_clear_error();
    return bad();
  }
  std::vector<uint8_t> out(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    ERR_clear_error();
    return bad();
  }
  out.resize(len);
  // X25519 with a low-order point gives all zeros.
  bool zero = true;
  // Runs for every group and looks at all bytes, without stopping at the first nonzero one.
  for (uint8_t b : out) zero = zero && b == 0;
  if (zero) return bad();
  return out;
}

std::vector<uint8_t> CertificateVerifyInput(bool server, std::span<const uint8_t> transcript_hash) {
  // 64 spaces, the context string, a zero byte and the hash: 64 + 33 + 1 + 32 = 130 bytes with
  // SHA-256. The string differs by role, so a server's signature cannot pass for a client's.
  std::vector<uint8_t> in(64, 0x20);
  std::string_view ctx = server ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
  in.insert(in.end(), ctx.begin(), ctx.end());
  in.push_back(0);
  in.insert(in.end(), transcript_hash.begin(), transcript_hash.end());
  return in;
}

// False for a null key or an unknown scheme, so Sign and VerifySignature need no checks of their
// own for these.
bool SchemeFitsKey(uint16_t s, EVP_PKEY* key, bool tls12) {
  SchemeInfo info;
  if (key == nullptr || !Info(s, &info) || !EVP_PKEY_is_a(key, info.key_type)) return false;
  // PKCS #1 and SHA-1 are TLS 1.2's only.
  bool pkcs1 = s == scheme::kRsaPkcs1Sha256 || s == scheme::kRsaPkcs1Sha384 || s == scheme::kRsaPkcs1Sha512 ||
               s == scheme::kRsaPkcs1Sha1 || s == scheme::kEcdsaSha1;
  if (pkcs1 && !tls12) return false;
  // TLS 1.3 ties each ECDSA scheme to one curve, while TLS 1.2 fixes only the hash. A P-384 key
  // with kEcdsaSecp256r1Sha256 is thus refused here but accepted with tls12 set.
  if (info.curve != nullptr && !tls12) {
    char name[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) != 1) {
      return false;
    }
    return std::strcmp(name, info.curve) == 0;
  }
  return true;
}

// An empty Error means the signature is good. A scheme that does not fit the key gives
// illegal_parameter; a signature that does not match gives decrypt_error.
Error VerifySignature(uint16_t s, EVP_PKEY* key, std::span<const uint8_t> input, std::span<const uint8_t> sig,
                      bool tls12) {
  SchemeInfo info;
  if (!Info(s, &info) || !SchemeFitsKey(s, key, tls12)) {
    return LocalAlert(AlertDescription::kIllegalParameter, "certificate used with invalid signature algorithm");
  }
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // Belongs to the digest context once init has set it, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, info.md, nullptr, key) == 1;
  if (ok && info.pss) {
    // The salt is as long as the digest, as TLS requires; Sign sets the same.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // The one-call form is needed for Ed25519, which cannot take its input in pieces.
  ok = ok && EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), input.data(), input.size()) == 1;
  ERR_clear_error();
  if (!ok) return LocalAlert(AlertDescription::kDecryptError, "invalid signature by the peer certificate");
  return {};
}

// Mirrors VerifySignature, but failures are internal_error, since the key and the choice of scheme
// are ours and not the peer's.
Result<std::vector<uint8_t>> Sign(uint16_t s, EVP_PKEY* key, std::span<const uint8_t> input, bool tls12) {
  SchemeInfo info;
  if (!Info(s, &info) || !SchemeFitsKey(s, key, tls12)) {
    return LocalAlert(AlertDescription::kInternalError, "key does not fit signature algorithm");
  }
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestSignInit(ctx.get(), &pctx, info.md, nullptr, key) == 1;
  if (ok && info.pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  size_t len = 0;
  // The first call only reports the maximum size. ECDSA signatures are DER and vary in length, so
  // the second call sets the real one and the buffer is cut to it.
  ok = ok && EVP_DigestSign(ctx.get(), nullptr, &len, input.data(), input.size()) == 1;
  std::vector<uint8_t> sig(len);
  ok = ok && EVP_DigestSign(ctx.get(), sig.data(), &len, input.data(), input.size()) == 1;
  if (!ok) return LocalAlert(AlertDescription::kInternalError, "signing: " + OpenSslError());
  sig.resize(len);
  return sig;
}

namespace {

Result<Owned<X509>> ParseCert(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  // Parsing moves `p` past the certificate; bytes left over after it make the input invalid.
  if (x == nullptr || p != der.data() + der.size()) {
    X509_free(x);
    ERR_clear_error();
    return LocalAlert(AlertDescription::kBadCertificate, "failed to parse certificate");
  }
  return Owned<X509>(x);
}

// Built once, on first use, and shared by each VerifyChain call that brings no roots of its own.
// Errors from loading the default paths are dropped; with no roots found, chains simply fail to
// verify.
std::shared_ptr<X509_STORE> SystemRoots() {
  static std::shared_ptr<X509_STORE> roots = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    ERR_clear_error();
    return std::shared_ptr<X509_STORE>(s, X509_STORE_free);
  }();
  return roots;
}

}  // namespace

// Only parses the certificate and takes out its key. No chain, name or date is checked, so the
// result says nothing about whom the key belongs to.
Result<std::shared_ptr<EVP_PKEY>> CertificatePublicKey(std::span<const uint8_t> der) {
  auto cert = ParseCert(der);
  if (!cert) return cert.error();
  EVP_PKEY* key = X509_get_pubkey(cert->get());
  if (key == nullptr) {
    ERR_clear_error();
    return LocalAlert(AlertDescription::kUnsupportedCertificate, "unsupported certificate key");
  }
  return Own(key);
}

// The first certificate is the leaf; the others are only offered to OpenSSL as possible
// intermediates and are not trusted for being sent. On success the leaf's public key is returned,
// ready for VerifySignature.
Result<std::shared_ptr<EVP_PKEY>> VerifyChain(const std::vector<std::vector<uint8_t>>& chain,
                                              const ChainCheck& check) {
  if (chain.empty()) return LocalAlert(AlertDescription::kCertificateRequired, "no certificate received");
  auto leaf = ParseCert(chain[0]);
  if (!leaf) return leaf.error();
  Owned<STACK_OF(X509)> rest(sk_X509_new_null());
  for (size_t i = 1; i < chain.size(); ++i) {
    auto c = ParseCert(chain[i]);
    if (!c) return c.error();
    // The stack takes over the certificate; without release() it would be freed twice.
    sk_X509_push(rest.get(), c->release());
  }
  // This copy keeps the store alive during the check. It, the leaf and the stack are declared
  // before `ctx`, which only borrows them and so is destroyed first.
  auto roots = check.roots ? check.roots : SystemRoots();
  Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots.get(), leaf->get(), rest.get()) != 1) {
    return LocalAlert(AlertDescription::kInternalError, "certificate check: " + OpenSslError());
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // check.now replaces the system clock, so a chain can be judged at a chosen time.
  X509_VERIFY_PARAM_set_time(param, check.now ? check.now() : std::time(nullptr));
  X509_STORE_CTX_set_purpose(ctx.get(), check.server ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
  // With an empty name the chain is verified without tying it to any host.
  if (!check.name.empty()) {
    in6_addr a6;
    // The parse only tells an IP literal from a host name, as the two are matched against
    // different certificate entries. in6_addr has 16 bytes, so the 4 of an IPv4 address fit as
    // well.
    bool ip = inet_pton(AF_INET6, check.name.c_str(), &a6) == 1 || inet_pton(AF_INET, check.name.c_str(), &a6) == 1;
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, check.name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, check.name.c_str(), check.name.size());
    }
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    // The reason is kept in the context, not in the error queue, so the queue can be cleared at
    // once.
    int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    // Stays in place for reasons not listed below, such as a name mismatch or a wrong purpose.
    AlertDescription alert = AlertDescription::kBadCertificate;
    switch (err) {
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        // A certificate that is not valid yet shares this alert; the message text tells the two
        // apart.
        alert = AlertDescription::kCertificateExpired;
        break;
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        alert = AlertDescription::kUnknownCa;
        break;
      default:
        break;
    }
    return LocalAlert(alert, std::string("failed to verify certificate: x509: ") + X509_verify_cert_error_string(err));
  }
  // Returns a reference of its own, so the key outlives the leaf freed on return.
  EVP_PKEY* key = X509_get_pubkey(leaf->get());
  if (key == nullptr) return LocalAlert(AlertDescription::kUnsupportedCertificate, "unsupported certificate key");
  return Own(key);
}

}  // namespace tarvo::tls13
