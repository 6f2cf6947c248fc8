/*
 * Makes short-lived P-256 certificates as PEM text and reads names and key digests back from
 * certificates. Issue() does the building: an Authority passes its own pair as parent to sign
 * leaves, the self-signed kinds pass none. Results leave as plain strings and structs, so no
 * OpenSSL object outlives a call.
 */
#include "base/testing/certs.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <utility>
#include <vector>

namespace tarvo::testing {
namespace {

using Extensions = std::vector<std::pair<int, std::string>>;

// Copies the bytes out, because the pointer refers to memory the BIO owns and loses when the
// caller frees it.
std::string BioString(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, size_t(n));
}

// A certificate for `cn` with a fresh key, signed by `parent` or by itself.
Pem Issue(const std::string& cn, const Pem* parent, const Extensions& exts) {
  // Shared by the whole process, so certificates of one issuer get different serial numbers, even
  // across threads.
  static std::atomic<long> serial{1};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  // Valid from an hour before now to 24 hours after, which leaves room for a clock that runs
  // slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without a parent the certificate is its own issuer and signs with its own key.
  X509* issuer = x;
  EVP_PKEY* signer = key;
  X509* parent_cert = nullptr;
  EVP_PKEY* parent_key = nullptr;
  if (parent) {
    BIO* b = BIO_new_mem_buf(parent->cert.data(), int(parent->cert.size()));
    parent_cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(parent->key.data(), int(parent->key.size()));
    parent_key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    issuer = parent_cert;
    signer = parent_key;
  }
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    X509_add_ext(x, e, -1);
    // X509_add_ext stores a copy, so the extension is still ours to free.
    X509_EXTENSION_free(e);
  }
  // The signature covers all fields set above, so nothing may change after it.
  X509_sign(x, signer, EVP_sha256());
  Pem out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  out.cert = BioString(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key = BioString(b);
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  // Both are null for a self-signed certificate, which these calls accept. issuer and signer are
  // mere aliases and are not freed.
  X509_free(parent_cert);
  EVP_PKEY_free(parent_key);
  return out;
}

Extensions LeafExtensions(const std::string& san, bool client) {
  Extensions exts = {{NID_basic_constraints, "critical,CA:FALSE"},
                     {NID_ext_key_usage, client ? "clientAuth" : "serverAuth"}};
  if (!san.empty()) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(san.c_str());
    exts.push_back({NID_subject_alt_name, (ip ? "IP:" : "DNS:") + san});
    ASN1_OCTET_STRING_free(ip);
  }
  return exts;
}

}  // namespace

Authority::Authority(const std::string& name)
    : ca_(Issue(
          name, nullptr,
          {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}})) {}

Pem Authority::Leaf(const std::string& name, bool client) const {
  return Issue(name, &ca_, LeafExtensions(name, client));
}

Pem Authority::SelfSigned(const std::string& name) {
  return Issue(name, nullptr, LeafExtensions(name, false));
}

// Hashes the DER form of the public key with its algorithm, so two certificates for one key give
// the same digest. The result is 32 raw bytes, not hexadecimal text.
std::string SpkiDigest(const std::string& cert_pem) {
  BIO* b = BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  unsigned char md[32];
  EVP_Digest(der, size_t(n), md, nullptr, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  X509_free(x);
  return std::string(reinterpret_cast<char*>(md), 32);
}

CertificateNames NamesOf(const std::string& text) {
  CertificateNames out;
  BIO* b = BIO_new_mem_buf(text.data(), int(text.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!x) {
    // d2i_X509 moves the pointer it is given, hence a local one.
    const auto* der = reinterpret_cast<const unsigned char*>(text.data());
    x = d2i_X509(nullptr, &der, long(text.size()));
  }
  // A failed parse leaves entries in the thread's error queue, where a later OpenSSL call could be
  // blamed for them.
  ERR_clear_error();
  if (!x) return out;
  out.parsed = true;
  auto bytes = [](const ASN1_STRING* s) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       size_t(ASN1_STRING_length(s)));
  };
  const X509_NAME* subject = X509_get_subject_name(x);
  // The search resumes after index i, so -1 starts at the first entry and a negative result ends
  // the loop.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    out.common_names.push_back(bytes(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))));
  }
  // Null without the extension; the count is then -1 and the loop does not run.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    int type = 0;
    auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, i), &type));
    if (type == GEN_DNS) out.dns_names.push_back(bytes(value));
  }
  GENERAL_NAMES_free(names);
  X509_free(x);
  return out;
}

TestCert MakeTestCert(const char* cn) {
  Pem pem = Issue(cn, nullptr,
                  {{NID_subject_alt_name, std::string("DNS:") + cn + ",IP:127.0.0.1,IP:::1"},
                   {NID_basic_constraints, "critical,CA:TRUE"},
                   {NID_key_usage, "critical,digitalSignature,keyCertSign"}});
  return {std::move(pem.cert), std::move(pem.key)};
}

}  // namespace tarvo::testing
