#include "engine/vellquic/tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

namespace corvane::vellquic {
namespace {

using tarvo::quic::TlsConfig;

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: no such file or unreadable", path);
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Errorf("read {}: i/o error", path);
  return s.str();
}

// Inline lines, else the file's content; empty when neither is given.
Result<std::string> LinesOrFile(const std::vector<std::string>& lines, const std::string& path,
                                const char* what) {
  if (!lines.empty()) return JoinLines(lines);
  if (path.empty()) return std::string();
  auto r = ReadFile(path);
  if (!r) return Wrap(r.error(), what);
  return r;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

BioPtr MemBio(const std::string& s) { return BioPtr(BIO_new_mem_buf(s.data(), int(s.size()))); }

int CountCertificates(const std::string& pem) {
  auto bio = MemBio(pem);
  int n = 0;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  return n;
}

// The first certificate and the key must form one pair.
Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  auto cb = MemBio(cert_pem);
  X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) return Error::New("tls: failed to find any PEM data in certificate input");
  auto kb = MemBio(key_pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return Error::New("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return Error::New("tls: private key does not match public key");
  }
  return {};
}

std::string BioString(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, size_t(n));
}

// A fresh self-signed certificate for an insecure server without one.
Result<std::pair<std::string, std::string>> SelfSigned(const std::string& name) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr x(X509_new());
  if (!key || !x) return Error::New("generate self-signed certificate: out of memory");
  std::string cn = name.empty() ? "localhost" : name;
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(x.get(), subject);
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) {
    return Error::New("generate self-signed certificate: signing failed");
  }
  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), x.get());
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return std::make_pair(BioString(cb.get()), BioString(kb.get()));
}

// Suites a TLS configuration accepts by name. Only the TLS 1.3 ones mean
// anything to QUIC; the others are accepted and have no effect.
constexpr std::string_view kTls13Suites[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                             "TLS_CHACHA20_POLY1305_SHA256"};
constexpr std::string_view kTls12Suites[] = {
    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",        "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
    "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",          "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",     "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",       "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305",        "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305",
};

// Versions, suites and groups: shared by both sides.
Error ApplyCommon(TlsConfig& rec, const std::string& min_version, const std::string& max_version,
                  const std::vector<std::string>& suites,
                  const std::vector<option::CurvePreference>& curves) {
  if (!min_version.empty()) {
    auto v = ParseTLSVersion(min_version);
    if (!v) return Wrap(v.error(), "parse min_version");
    rec.min_version = *v;
  }
  if (!max_version.empty()) {
    auto v = ParseTLSVersion(max_version);
    if (!v) return Wrap(v.error(), "parse max_version");
    rec.max_version = *v;
  }
  for (const auto& name : suites) {
    bool tls13 = std::find(std::begin(kTls13Suites), std::end(kTls13Suites), name) != std::end(kTls13Suites);
    bool tls12 = std::find(std::begin(kTls12Suites), std::end(kTls12Suites), name) != std::end(kTls12Suites);
    if (!tls13 && !tls12) return Errorf("unknown cipher_suite: {}", name);
    if (tls13) rec.cipher_suites.push_back(name);
  }
  using C = option::CurvePreference;
  for (auto c : curves) {
    switch (c) {
      case C::kP256:
        rec.curves.push_back("P-256");
        break;
      case C::kP384:
        rec.curves.push_back("P-384");
        break;
      case C::kP521:
        rec.curves.push_back("P-521");
        break;
      case C::kX25519:
        rec.curves.push_back("X25519");
        break;
      case C::kX25519MLKEM768:
        // Not offered by the handshake library; the other groups stand.
        break;
    }
  }
  return {};
}

}  // namespace

std::vector<uint8_t> TicketCache::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = tickets_.find(key);
  return it == tickets_.end() ? std::vector<uint8_t>() : it->second;
}

void TicketCache::Put(const std::string& key, std::vector<uint8_t> ticket) {
  std::lock_guard lock(mu_);
  if (tickets_.size() >= kMaxEntries && !tickets_.contains(key)) tickets_.erase(tickets_.begin());
  tickets_[key] = std::move(ticket);
}

Result<uint16_t> ParseTLSVersion(std::string_view text) {
  if (text == "1.0") return uint16_t{0x0301};
  if (text == "1.1") return uint16_t{0x0302};
  if (text == "1.2") return uint16_t{0x0303};
  if (text == "1.3") return uint16_t{0x0304};
  return Errorf("unknown tls version:{}", text);
}

Result<std::shared_ptr<ClientTLSConfig>> NewClientTLSConfig(std::string_view server_address,
                                                            const option::OutboundTLSOptions& o) {
  if (!o.enabled) return std::shared_ptr<ClientTLSConfig>();
  std::string server_name = o.server_name.empty() ? std::string(server_address) : o.server_name;
  if (server_name.empty() && !o.insecure) return Error::New("missing server_name or insecure=true");
  if (o.reality && o.reality->enabled) return Error::New("reality is not supported over QUIC");
  if (o.utls && o.utls->enabled) return Error::New("utls is not supported over QUIC");

  TlsConfig rec;
  rec.min_version = 0;
  rec.max_version = 0;
  rec.insecure = o.insecure;
  if (o.disable_sni) {
    // The transport verifies against the name it sends; without one it
    // could not check the server at all.
    if (!o.insecure) return Error::New("disable_sni over QUIC requires insecure=true");
  } else {
    rec.server_name = server_name;
  }
  if (!o.certificate_public_key_sha256.empty()) {
    if (!o.certificate.empty() || !o.certificate_path.empty()) {
      return Error::New("certificate_public_key_sha256 is conflict with certificate or certificate_path");
    }
    return Error::New("certificate_public_key_sha256 is not supported over QUIC");
  }
  rec.alpn = o.alpn;
  if (auto err = ApplyCommon(rec, o.min_version, o.max_version, o.cipher_suites, o.curve_preferences)) {
    return err;
  }
  if (rec.min_version == 0) rec.min_version = 0x0304;
  if (rec.max_version == 0) rec.max_version = 0x0304;

  auto roots = LinesOrFile(o.certificate, o.certificate_path, "read certificate");
  if (!roots) return roots.error();
  if (!roots->empty()) {
    if (CountCertificates(*roots) == 0) return Errorf("failed to parse certificate:\n\n{}", *roots);
    rec.root_pem = *roots;
  }

  auto cert = LinesOrFile(o.client_certificate, o.client_certificate_path, "read client certificate");
  if (!cert) return cert.error();
  auto key = LinesOrFile(o.client_key, o.client_key_path, "read client key");
  if (!key) return key.error();
  if (!cert->empty() && !key->empty()) {
    if (auto err = CheckKeyPair(*cert, *key)) return Wrap(err, "parse client x509 key pair");
    rec.certificate_pem = *cert;
    rec.key_pem = *key;
  } else if (!cert->empty() || !key->empty()) {
    return Error::New("client certificate and client key must be provided together");
  }
  if (o.ech && o.ech->enabled) return Error::New("ech is not supported over QUIC");
  if (o.kernel_tx || o.kernel_rx) return Error::New("kTLS is only supported on Linux");
  return std::shared_ptr<ClientTLSConfig>(std::make_shared<STDClientConfig>(std::move(rec)));
}

Result<std::shared_ptr<ServerTLSConfig>> NewServerTLSConfig(const option::InboundTLSOptions& o) {
  if (!o.enabled) return std::shared_ptr<ServerTLSConfig>();
  if (o.acme && !o.acme->domain.empty()) {
    return Error::New("ACME is not included in this build, rebuild with ACME support to use it");
  }
  if (o.reality && o.reality->enabled) return Error::New("reality is not supported over QUIC");

  TlsConfig rec;
  rec.min_version = 0;
  rec.max_version = 0;
  rec.server_name = o.server_name;
  rec.alpn = o.alpn;
  if (auto err = ApplyCommon(rec, o.min_version, o.max_version, o.cipher_suites, o.curve_preferences)) {
    return err;
  }
  if (rec.min_version == 0) rec.min_version = 0x0304;
  if (rec.max_version == 0) rec.max_version = 0x0304;

  bool cert_given = !o.certificate.empty() || !o.certificate_path.empty();
  bool key_given = !o.key.empty() || !o.key_path.empty();
  auto cert = LinesOrFile(o.certificate, o.certificate_path, "read certificate");
  if (!cert) return cert.error();
  auto key = LinesOrFile(o.key, o.key_path, "read key");
  if (!key) return key.error();
  if (!cert_given && !key_given && o.insecure) {
    auto pair = SelfSigned(o.server_name);
    if (!pair) return pair.error();
    rec.certificate_pem = pair->first;
    rec.key_pem = pair->second;
  } else {
    if (!cert_given) return Error::New("missing certificate");
    if (!key_given) return Error::New("missing key");
    if (auto err = CheckKeyPair(*cert, *key)) return Wrap(err, "parse x509 key pair");
    rec.certificate_pem = *cert;
    rec.key_pem = *key;
  }

  // The transport asks no client certificate; a configured check that could
  // not be applied would let every client in.
  bool client_auth = o.client_authentication != option::ClientAuthType::kNo ||
                     !o.client_certificate.empty() || !o.client_certificate_path.empty();
  if (client_auth) return Error::New("client authentication is not supported over QUIC");
  if (o.ech && o.ech->enabled) return Error::New("ech is not supported over QUIC");
  if (o.kernel_tx || o.kernel_rx) return Error::New("kTLS is only supported on Linux");
  return std::shared_ptr<ServerTLSConfig>(std::make_shared<STDServerConfig>(std::move(rec)));
}

}  // namespace corvane::vellquic
