#pragma once
// What both ends of a handshake use: message framing, key shares, signature
// schemes and certificate chains.

#include <openssl/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "tls13/crypto.h"

namespace tarvo::tls13 {

enum class HandshakeType : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kCertificateStatus = 22,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  kMessageHash = 254,
};

namespace ext {
inline constexpr uint16_t kServerName = 0;
inline constexpr uint16_t kStatusRequest = 5;
inline constexpr uint16_t kSupportedGroups = 10;
inline constexpr uint16_t kEcPointFormats = 11;
inline constexpr uint16_t kSignatureAlgorithms = 13;
inline constexpr uint16_t kAlpn = 16;
inline constexpr uint16_t kSct = 18;
inline constexpr uint16_t kPadding = 21;
inline constexpr uint16_t kExtendedMasterSecret = 23;
inline constexpr uint16_t kCompressCertificate = 27;
inline constexpr uint16_t kRecordSizeLimit = 28;
inline constexpr uint16_t kSessionTicket = 35;
inline constexpr uint16_t kPreSharedKey = 41;
inline constexpr uint16_t kEarlyData = 42;
inline constexpr uint16_t kSupportedVersions = 43;
inline constexpr uint16_t kCookie = 44;
inline constexpr uint16_t kPskKeyExchangeModes = 45;
inline constexpr uint16_t kCertificateAuthorities = 47;
inline constexpr uint16_t kSignatureAlgorithmsCert = 50;
inline constexpr uint16_t kKeyShare = 51;
inline constexpr uint16_t kEncryptedClientHello = 0xfe0d;
inline constexpr uint16_t kRenegotiationInfo = 0xff01;
}  // namespace ext

namespace group {
inline constexpr uint16_t kSecp256r1 = 23;
inline constexpr uint16_t kSecp384r1 = 24;
inline constexpr uint16_t kSecp521r1 = 25;
inline constexpr uint16_t kX25519 = 29;
inline constexpr uint16_t kX448 = 30;
inline constexpr uint16_t kFfdhe2048 = 256;
inline constexpr uint16_t kFfdhe3072 = 257;
inline constexpr uint16_t kFfdhe4096 = 258;
}  // namespace group

namespace scheme {
inline constexpr uint16_t kRsaPkcs1Sha1 = 0x0201;
inline constexpr uint16_t kEcdsaSha1 = 0x0203;
inline constexpr uint16_t kRsaPkcs1Sha256 = 0x0401;
inline constexpr uint16_t kRsaPkcs1Sha384 = 0x0501;
inline constexpr uint16_t kRsaPkcs1Sha512 = 0x0601;
inline constexpr uint16_t kEcdsaSecp256r1Sha256 = 0x0403;
inline constexpr uint16_t kEcdsaSecp384r1Sha384 = 0x0503;
inline constexpr uint16_t kEcdsaSecp521r1Sha512 = 0x0603;
inline constexpr uint16_t kRsaPssRsaeSha256 = 0x0804;
inline constexpr uint16_t kRsaPssRsaeSha384 = 0x0805;
inline constexpr uint16_t kRsaPssRsaeSha512 = 0x0806;
inline constexpr uint16_t kEd25519 = 0x0807;
inline constexpr uint16_t kRsaPssPssSha256 = 0x0809;
inline constexpr uint16_t kRsaPssPssSha384 = 0x080a;
inline constexpr uint16_t kRsaPssPssSha512 = 0x080b;
}  // namespace scheme

// The schemes TLS 1.3 allows in CertificateVerify, in our order of preference.
const std::vector<uint16_t>& DefaultSignatureSchemes();

// Appends a handshake message: type, 24-bit length, body.
void AppendHandshake(HandshakeType type, std::span<const uint8_t> body, std::vector<uint8_t>& out);

// The random a ServerHello carries when it is a HelloRetryRequest.
std::span<const uint8_t, 32> HelloRetryRandom();

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const;
};
using PrivateKey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
// Shares ownership of an OpenSSL key (up_ref).
std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* key);

// One side's ephemeral key for one group.
class KeyShare {
 public:
  // A fresh key; an error for a group we do not implement.
  static Result<KeyShare> Generate(uint16_t group);
  uint16_t group() const { return group_; }
  const std::vector<uint8_t>& public_key() const { return public_; }
  // The shared secret with the peer's public key; illegal_parameter for a
  // point that is not on the curve or of the wrong size.
  Result<std::vector<uint8_t>> Agree(std::span<const uint8_t> peer) const;

 private:
  uint16_t group_ = 0;
  std::vector<uint8_t> public_;
  std::shared_ptr<EVP_PKEY> key_;
};
bool KeyShareSupported(uint16_t group);

// The content a CertificateVerify signs: 64 spaces, the context string, a
// zero byte and the transcript hash.
std::vector<uint8_t> CertificateVerifyInput(bool server, std::span<const uint8_t> transcript_hash);
// Whether `key` can sign or verify with `scheme`: in TLS 1.3 ECDSA schemes
// name the curve and PKCS #1 is out; TLS 1.2 takes both.
bool SchemeFitsKey(uint16_t scheme, EVP_PKEY* key, bool tls12 = false);
Error VerifySignature(uint16_t scheme, EVP_PKEY* key, std::span<const uint8_t> input,
                      std::span<const uint8_t> signature, bool tls12 = false);
Result<std::vector<uint8_t>> Sign(uint16_t scheme, EVP_PKEY* key, std::span<const uint8_t> input, bool tls12 = false);

// How a peer's certificate chain is checked.
struct ChainCheck {
  // Trusted roots; null takes the system's.
  std::shared_ptr<X509_STORE> roots;
  // The time the chain must be valid at; null is the local clock.
  std::function<time_t()> now;
  // The name (or address literal) the leaf must answer for; empty checks none.
  std::string name;
  // Whether the leaf must be for a server (else for a client).
  bool server = true;
};
// Checks a chain given as DER, leaf first: a bad_certificate, unknown_ca or
// certificate_expired error, or the leaf's public key.
Result<std::shared_ptr<EVP_PKEY>> VerifyChain(const std::vector<std::vector<uint8_t>>& chain,
                                              const ChainCheck& check);
// The public key of a DER certificate, without checking anything else.
Result<std::shared_ptr<EVP_PKEY>> CertificatePublicKey(std::span<const uint8_t> der);

}  // namespace tarvo::tls13
