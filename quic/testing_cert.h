/*
 * Builds a throwaway certificate that is its own issuer and returns it with its private key as PEM
 * text, so a test can serve with the pair and trust the certificate as a root. Nothing touches the
 * disk: both are written to memory BIOs and copied out.
 */
#pragma once
// Test helper: a fresh self-signed ECDSA certificate for "localhost" and
// 127.0.0.1, made in memory with OpenSSL.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace tarvo::quic::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

inline std::string BioString(BIO* b) {
  char* p = nullptr;
  // The pointer is into the BIO's own memory, so the text is copied before the caller frees the
  // BIO.
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, size_t(n));
}

inline TestCert MakeTestCert(const char* cn = "localhost") {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 versions count from zero: 2 means v3, which extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  std::string san = std::string("DNS:") + cn + ",IP:127.0.0.1,IP:::1";
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, san.c_str()}, std::pair{NID_basic_constraints, "critical,CA:TRUE"},
        std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all fields set above, so it comes last.
  X509_sign(x, key, EVP_sha256());
  TestCert out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  out.cert_pem = BioString(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioString(b);
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace tarvo::quic::testing
