/*
 * Builds throwaway TLS identities in memory: a private key, its certificate as DER and PEM, and a
 * store of trusted roots. One path generates the key and signs the certificate with it, so the
 * certificate is its own root; the other parses PEM text and trusts a separate CA. Both return
 * shared pointers that free the OpenSSL objects with the last copy of the identity.
 */
#include "tls13/testing/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarvo::tls13::testing {
namespace {

std::string Pem(int (*write)(BIO*, void*), void* obj) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b, obj);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // The bytes belong to the BIO, so they are copied out before it is freed.
  std::string s(p, size_t(n));
  BIO_free(b);
  return s;
}

std::vector<uint8_t> Der(X509* x) {
  unsigned char* p = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself and leaves p at its start, hence
  // the OPENSSL_free.
  int n = i2d_X509(x, &p);
  std::vector<uint8_t> out(p, p + n);
  OPENSSL_free(p);
  return out;
}

std::shared_ptr<X509_STORE> Trusting(X509* x) {
  X509_STORE* s = X509_STORE_new();
  // The store takes its own reference, so callers still free their certificate.
  X509_STORE_add_cert(s, x);
  return std::shared_ptr<X509_STORE>(s, X509_STORE_free);
}

}  // namespace

Identity SelfSigned(const std::string& type, long not_before, long days) {
  EVP_PKEY* key = nullptr;
  if (type == "P-256") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (type == "RSA") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
  } else if (type == "RSA-PSS") {
    // EVP_PKEY_Q_keygen knows no RSA-PSS.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_generate(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  X509* x = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), not_before);
  // Both ends are offsets from now: the defaults give -3600 + 86400 = 82800, so expiry is 23 hours
  // ahead.
  X509_gmtime_adj(X509_getm_notAfter(x), not_before + days * 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair<int, const char*>{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  // Signing follows every field and extension, since a later change would not be covered. Ed25519
  // hashes internally and takes no separate digest.
  X509_sign(x, key, type == "ED25519" ? nullptr : EVP_sha256());
  Identity id;
  id.chain.push_back(Der(x));
  id.cert_pem = Pem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x);
  id.key_pem = Pem(
      [](BIO* b, void* o) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
  id.key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  id.roots = Trusting(x);
  X509_free(x);
  return id;
}

Identity FromPem(const std::string& cert_pem, const std::string& key_pem, const std::string& ca_pem) {
  Identity id;
  BIO* b = BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size()));
  // Reads just the first certificate in the text, so the chain has one entry.
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  id.chain.push_back(Der(x));
  X509_free(x);
  b = BIO_new_mem_buf(key_pem.data(), int(key_pem.size()));
  id.key = std::shared_ptr<EVP_PKEY>(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(b);
  b = BIO_new_mem_buf(ca_pem.data(), int(ca_pem.size()));
  X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  id.roots = Trusting(ca);
  X509_free(ca);
  id.cert_pem = cert_pem;
  id.key_pem = key_pem;
  return id;
}

}  // namespace tarvo::tls13::testing
