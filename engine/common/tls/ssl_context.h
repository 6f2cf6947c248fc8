#pragma once
// OpenSSL contexts built from the library-neutral TLS record, the checks they
// run on peer certificates, and the certificates an insecure server issues
// for itself.

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "quic/tls.h"

struct ssl_ctx_st;
struct ssl_st;
struct evp_pkey_st;
struct x509_st;

namespace corvane::tls {

using TimeFunc = std::function<std::chrono::system_clock::time_point()>;

// A certificate chain with its key, as OpenSSL objects.
class KeyPair {
 public:
  KeyPair() = default;
  KeyPair(std::vector<x509_st*> chain, evp_pkey_st* key) : chain_(std::move(chain)), key_(key) {}
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  ~KeyPair();
  const std::vector<x509_st*>& chain() const { return chain_; }
  evp_pkey_st* key() const { return key_; }

 private:
  std::vector<x509_st*> chain_;
  evp_pkey_st* key_ = nullptr;
};

// Parses a PEM chain (leaf first) and its PEM key and checks that they belong
// together, with the texts a key-pair parser reports.
Result<std::shared_ptr<KeyPair>> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem);
// How many certificates a PEM text holds.
int CountCertificates(std::string_view pem);

// The self-signed certificate of an insecure server: the private key as
// PKCS #8 PEM and the certificate PEM. Signed by parent when given, else by
// the new key itself. A null key makes a fresh 2048-bit RSA key.
struct GeneratedCertificate {
  std::string key_pem;
  std::string certificate_pem;
};
Result<GeneratedCertificate> GenerateCertificate(const KeyPair* parent, const TimeFunc& time_func,
                                                 const std::string& server_name,
                                                 std::chrono::system_clock::time_point expire,
                                                 evp_pkey_st* key = nullptr);
// GenerateCertificate valid until one hour from now, parsed.
Result<std::shared_ptr<KeyPair>> GenerateKeyPair(const KeyPair* parent, const TimeFunc& time_func,
                                                 const std::string& server_name);

// Issues the certificates of one insecure server: one key for its lifetime,
// one certificate per requested name, kept in a bounded cache and reissued
// when less than half of its hour remains.
class CertificateIssuer {
 public:
  static constexpr size_t kMaxCertificates = 256;
  static constexpr std::chrono::minutes kReissueBefore{30};
  explicit CertificateIssuer(TimeFunc time_func) : time_func_(std::move(time_func)) {}
  ~CertificateIssuer();
  Result<std::shared_ptr<KeyPair>> ForName(const std::string& name);

 private:
  struct Entry {
    std::shared_ptr<KeyPair> pair;
    std::chrono::system_clock::time_point expire;
    std::list<std::string>::iterator lru;
  };
  TimeFunc time_func_;
  std::mutex mu_;
  evp_pkey_st* key_ = nullptr;
  std::unordered_map<std::string, Entry> by_name_;
  std::list<std::string> lru_;  // most recently used first
};

// The public-key pin check: the leaf's SubjectPublicKeyInfo digest must be
// one of `known` (32-byte digests; others never match). Certificates are DER.
Error VerifyPublicKeySHA256(const std::vector<std::string>& known, const std::vector<std::string>& raw_certs);

// Whether a cipher suite is one we accept, by its standard (IANA) name.
bool IsKnownCipherSuite(std::string_view name);

// One OpenSSL context made from one record; shared by every connection made
// from it and never changed after it is built.
class SslContext {
 public:
  static Result<std::shared_ptr<const SslContext>> NewClient(tarvo::quic::TlsConfig record);
  // issuer serves a record with self_signed and no certificate.
  static Result<std::shared_ptr<const SslContext>> NewServer(
      tarvo::quic::TlsConfig record, std::shared_ptr<CertificateIssuer> issuer = nullptr);
  ~SslContext();
  SslContext(const SslContext&) = delete;
  SslContext& operator=(const SslContext&) = delete;

  const tarvo::quic::TlsConfig& record() const { return record_; }
  bool server() const { return server_; }
  // A session of this context. error_slot receives the text of a failed
  // certificate check, for the handshake's error.
  Result<ssl_st*> NewSession(std::string* error_slot) const;

 private:
  SslContext() = default;
  friend struct SslCallbacks;
  Error Configure();
  bool server_ = false;
  tarvo::quic::TlsConfig record_;
  ssl_ctx_st* ctx_ = nullptr;
  std::vector<uint8_t> alpn_wire_;
  std::shared_ptr<CertificateIssuer> issuer_;
};

}  // namespace corvane::tls
