/*
 * Turns a TLS configuration record into an OpenSSL context and makes the certificates servers
 * present. NewClient and NewServer fill an SslContext and run Configure once; after that,
 * NewSession derives individual connections from it. OpenSSL calls back into SslCallbacks during a
 * handshake, which finds the SslContext through a raw pointer and leaves a readable reason in the
 * session's error slot. A server without a certificate of its own asks a CertificateIssuer, which
 * signs one for each requested name and keeps recent ones under a lock. An SslContext must outlive
 * its sessions, and so must each error slot.
 */
#include "engine/common/tls/ssl_context.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "engine/common/base64.h"

namespace corvane::tls {

using tarvo::quic::ClientAuth;
using tarvo::quic::TlsConfig;

namespace {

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

// The BIO reads the caller's memory in place, so the text must outlive it.
BioPtr MemBio(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), int(s.size()))); }

// Copies the bytes, as the pointer leads into the BIO's own buffer and dies with it. The length is
// explicit; the buffer has no terminating zero.
std::string BioString(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, size_t(n));
}

// The text of the oldest queued library error, and the queue emptied.
std::string OpenSslText() {
  unsigned long e = ERR_get_error();
  // The queue belongs to the thread and SSL_get_error consults it, so leftovers could make a
  // later, unrelated TLS call look failed.
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The caller owns the certificates returned and must free each one. Reading stops at the first
// certificate that does not parse, and those before it are kept, so an empty result means that
// none could be read from the start.
std::vector<X509*> ReadCertificates(std::string_view pem) {
  std::vector<X509*> out;
  auto bio = MemBio(pem);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.push_back(x);
  ERR_clear_error();  // the end of the input reads as an error
  return out;
}

// One slot number for the whole process, reserved on first use; the initialisation of a local
// static is thread-safe. It holds the pointer to a session's error text, and with no free callback
// registered the library never deletes that string.
int SslIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string DerOf(X509* x) {
  // A null pointer makes i2d_X509 allocate the buffer itself, which then has to be released with
  // OPENSSL_free.
  unsigned char* p = nullptr;
  int n = i2d_X509(x, &p);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(p), size_t(n));
  OPENSSL_free(p);
  return out;
}

// IANA names of the suites we accept, with OpenSSL's names. The TLS 1.3
// suites are set apart from the others; both are the secure ones only.
struct Suite {
  std::string_view iana;
  std::string_view openssl;
  // Decides which OpenSSL setter takes the suite: TLS 1.3 suites have a list of their own and are
  // not accepted in the older one.
  bool tls13;
};
// The last two rows repeat the ChaCha20 suites without the _SHA256 ending, so either spelling
// leads to the same OpenSSL name.
constexpr Suite kSuites[] = {
    {"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256", true},
    {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384", true},
    {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256", true},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA", false},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA", false},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA", false},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA", false},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256", false},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384", false},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256", false},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384", false},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305", false},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305", false},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA-CHACHA20-POLY1305", false},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305", false},
};

// The match is exact, case included. The pointer leads into the static table and stays valid.
const Suite* FindSuite(std::string_view name) {
  for (const auto& s : kSuites) {
    if (s.iana == name) return &s;
  }
  return nullptr;
}

int ToOpenSslVersion(uint16_t v) {
  switch (v) {
    case 0x0301:
      return TLS1_VERSION;
    case 0x0302:
      return TLS1_1_VERSION;
    case 0x0303:
      return TLS1_2_VERSION;
    case 0x0304:
      return TLS1_3_VERSION;
    default:
      return 0;
  }
}

bool IsIpLiteral(const std::string& name) {
  // Takes IPv4 and IPv6 text. A host name is an ordinary outcome here, so the error it may queue
  // is cleared on the next line.
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  ERR_clear_error();
  if (!ip) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

// The upper bound of a common name in an X.509 name, in characters.
constexpr size_t kMaxCommonName = 64;

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

// A subject alternative name extension with `name` as its only DNS entry.
Error AddDnsName(X509* x, const std::string& name) {
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(GENERAL_NAMES_new());
  GENERAL_NAME* entry = GENERAL_NAME_new();
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  // Up to this point the entry and the string are separate allocations, so a failure frees both;
  // the free functions accept null.
  if (!names || !entry || !dns || ASN1_STRING_set(dns, name.data(), int(name.size())) != 1) {
    GENERAL_NAME_free(entry);
    ASN1_IA5STRING_free(dns);
    return Errorf("generate certificate: {}", OpenSslText());
  }
  // From here the entry owns the string, and freeing the entry is enough.
  GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
  // A successful push hands the entry to the list, which its smart pointer frees. A failed one
  // leaves it with us.
  if (sk_GENERAL_NAME_push(names.get(), entry) <= 0) {
    GENERAL_NAME_free(entry);
    return Errorf("generate certificate: {}", OpenSslText());
  }
  // The extension is encoded from the list and keeps no pointer to it. The default mode fails if
  // the certificate already has this extension.
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Errorf("generate certificate: {}", OpenSslText());
  }
  return {};
}

}  // namespace

bool IsKnownCipherSuite(std::string_view name) { return FindSuite(name) != nullptr; }

// Drops this object's references only. Contexts and sessions that were given the certificate or
// key hold their own, so a pair may go before they do. The key may be null, which the free
// function ignores.
KeyPair::~KeyPair() {
  for (X509* x : chain_) X509_free(x);
  EVP_PKEY_free(key_);
}

int CountCertificates(std::string_view pem) {
  auto certs = ReadCertificates(pem);
  for (X509* x : certs) X509_free(x);
  return int(certs.size());
}

// The leaf has to come first in the certificate text, since the key is checked against that one;
// the others follow as its chain.
Result<std::shared_ptr<KeyPair>> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto chain = ReadCertificates(cert_pem);
  if (chain.empty()) return Error::New("tls: failed to find any PEM data in certificate input");
  auto kb = MemBio(key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  // Built before the key is checked, so that the early returns below release the chain and the key
  // through the destructor.
  auto pair = std::make_shared<KeyPair>(std::move(chain), key);
  if (!key) return Error::New("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(pair->chain().front(), key) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  return pair;
}

// Without a parent the certificate signs itself; with one, it takes the parent's subject as issuer
// and is signed with the parent's key. A key passed in stays the caller's, while a null one is
// replaced by a fresh RSA key that lives until the return. The result is PEM text for both
// certificate and key.
Result<GeneratedCertificate> GenerateCertificate(const KeyPair* parent, const TimeFunc& time_func,
                                                 const std::string& server_name,
                                                 std::chrono::system_clock::time_point expire,
                                                 EVP_PKEY* key) {
  PkeyPtr own;
  if (key == nullptr) {
    own.reset(EVP_RSA_gen(2048));
    if (!own) return Errorf("generate key: {}", OpenSslText());
    key = own.get();
  }
  X509Ptr x(X509_new());
  if (!x) return Error::New("generate certificate: out of memory");
  auto now = time_func ? time_func() : std::chrono::system_clock::now();
  // Versions count from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(x.get(), 2);
  // Read as an unsigned number. If the top bit is set, DER puts a zero byte in front, making 17
  // bytes, still within the 20 that X.509 profiles allow.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Errorf("generate serial number: {}", OpenSslText());
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Starting an hour early keeps the certificate acceptable to a peer whose clock runs up to an
  // hour behind.
  time_t not_before = std::chrono::system_clock::to_time_t(now - std::chrono::hours(1));
  time_t not_after = std::chrono::system_clock::to_time_t(expire);
  // With both offsets zero, this stores the absolute time given by the last argument.
  X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, 0, &not_before);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), 0, 0, &not_after);
  X509_set_pubkey(x.get(), key);
  // A common name holds 1 to 64 characters; a name outside that is carried
  // by the DNS name alone, which has no such bound.
  if (!server_name.empty() && server_name.size() <= kMaxCommonName &&
      X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(server_name.data()),
                                 int(server_name.size()), -1, 0) != 1) {
    return Errorf("generate certificate: {}", OpenSslText());
  }
  // Without a parent, the issuer is the certificate being built. The issuer name is therefore
  // copied after the subject has been filled in above; earlier, it would be copied empty.
  X509* issuer = parent && !parent->chain().empty() ? parent->chain().front() : x.get();
  EVP_PKEY* signer = parent && parent->key() ? parent->key() : key;
  X509_set_issuer_name(x.get(), X509_get_subject_name(issuer));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, x.get(), nullptr, nullptr, 0);
  constexpr std::pair<int, const char*> kExtensions[] = {
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_basic_constraints, "critical,CA:FALSE"},
  };
  for (const auto& [nid, value] : kExtensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) return Errorf("generate certificate: {}", OpenSslText());
    // X509_add_ext stores a copy, so the original is freed right after; -1 appends at the end.
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The name is the client's, byte for byte: it goes in as one DNS entry and
  // is never read as extension text, where a comma would start another entry.
  // The empty name has no entry: an empty DNS name makes GnuTLS refuse the
  // whole certificate.
  if (!server_name.empty()) {
    if (Error err = AddDnsName(x.get(), server_name)) return err;
  }
  // The signature covers all the fields set above, so it must come last: a change after this point
  // would make the certificate invalid.
  if (X509_sign(x.get(), signer, EVP_sha256()) == 0) return Errorf("sign certificate: {}", OpenSslText());
  // With no cipher given, the key is written as unencrypted PKCS#8, which ParseKeyPair can read
  // back without a passphrase.
  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cb.get(), x.get()) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(kb.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Errorf("encode certificate: {}", OpenSslText());
  }
  return GeneratedCertificate{BioString(kb.get()), BioString(cb.get())};
}

// Makes a new key for each call and goes through PEM, so the result has passed the same checks as
// a configured pair. Validity runs from one hour before now to one hour after. The chain holds the
// new certificate alone; the parent's is not appended.
Result<std::shared_ptr<KeyPair>> GenerateKeyPair(const KeyPair* parent, const TimeFunc& time_func,
                                                 const std::string& server_name) {
  auto now = time_func ? time_func() : std::chrono::system_clock::now();
  auto generated = GenerateCertificate(parent, time_func, server_name, now + std::chrono::hours(1));
  if (!generated) return generated.error();
  return ParseKeyPair(generated->certificate_pem, generated->key_pem);
}

CertificateIssuer::~CertificateIssuer() { EVP_PKEY_free(key_); }

// The lock is held through key generation and signing. Callers for other names wait meanwhile, but
// the shared key is made once and two callers with the same name do not both sign.
Result<std::shared_ptr<KeyPair>> CertificateIssuer::ForName(const std::string& name) {
  std::lock_guard lock(mu_);
  auto now = time_func_ ? time_func_() : std::chrono::system_clock::now();
  if (auto it = by_name_.find(name); it != by_name_.end()) {
    // A certificate is reused while more than kReissueBefore remains; with exactly that much left
    // it is replaced.
    if (it->second.expire - now > kReissueBefore) {
      // Splicing moves the list node to the front without invalidating iterators, so the one
      // stored in the map entry stays good.
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      return it->second.pair;
    }
    // The list goes first, because its iterator is stored in the map entry that the next line
    // destroys.
    lru_.erase(it->second.lru);
    by_name_.erase(it);
  }
  // One key serves all names, made when first needed; after that, a new name costs a signature and
  // not a key generation.
  if (key_ == nullptr) {
    key_ = EVP_RSA_gen(2048);
    if (!key_) return Errorf("generate key: {}", OpenSslText());
  }
  // Read the clock again: the first key takes long enough to make, on a busy
  // machine, that the certificate would otherwise be valid for less than its hour.
  auto expire = (time_func_ ? time_func_() : std::chrono::system_clock::now()) + std::chrono::hours(1);
  auto generated = GenerateCertificate(nullptr, time_func_, name, expire, key_);
  if (!generated) return generated.error();
  auto pair = ParseKeyPair(generated->certificate_pem, generated->key_pem);
  if (!pair) return pair.error();
  // Room is made only once the new pair exists, so a failed attempt evicts no other name. The back
  // of the list is the name unused for longest, and it must be read before it is popped. Pairs are
  // shared pointers, so a caller that still holds an evicted one keeps it alive.
  if (by_name_.size() >= kMaxCertificates) {
    by_name_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(name);
  // The name must be at the front already, because begin() is stored as its position in the list.
  by_name_[name] = Entry{*pair, expire, lru_.begin()};
  return *pair;
}

// Compares a SHA-256 of the leaf's encoded public key, algorithm identifier included, with the
// known values. A renewed certificate with the same key therefore still matches. The first of
// `raw_certs` must be the leaf in DER, and the known values are raw 32-byte digests, not text; one
// of another length cannot match.
Error VerifyPublicKeySHA256(const std::vector<std::string>& known,
                            const std::vector<std::string>& raw_certs) {
  if (raw_certs.empty()) return Error::New("failed to parse leaf certificate: no certificate");
  // d2i_X509 advances the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(raw_certs.front().data());
  X509Ptr leaf(d2i_X509(nullptr, &p, long(raw_certs.front().size())));
  if (!leaf) return Wrap(Error::New(OpenSslText()), "failed to parse leaf certificate");
  unsigned char* spki = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf.get()), &spki);
  if (n <= 0) return Wrap(Error::New(OpenSslText()), "failed to marshal public key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(spki, size_t(n), digest);
  OPENSSL_free(spki);
  std::string_view got(reinterpret_cast<const char*>(digest), sizeof digest);
  for (const auto& k : known) {
    if (k.size() == sizeof digest && k == got) return {};
  }
  return Error::New("unrecognized remote public key: " + Base64Encode(got));
}

// The library's callbacks, with access to the context.
struct SslCallbacks {
  // The pointer is the one Configure stored. A session keeps the SSL_CTX alive but not the
  // SslContext, so whoever holds a session must hold the SslContext as well.
  static const SslContext* Self(SSL* ssl) {
    return static_cast<const SslContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  }

  // The first reason is kept and later ones are dropped, as they tend to be consequences. Without
  // a slot the text is discarded.
  static void Fail(SSL* ssl, std::string text) {
    if (auto* slot = static_cast<std::string*>(SSL_get_ex_data(ssl, SslIndex())); slot && slot->empty()) {
      *slot = std::move(text);
    }
  }

  // Replaces the library's chain check: what is checked depends on the record.
  static int VerifyCertificate(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const SslContext* self = Self(ssl);
    const TlsConfig& r = self->record_;
    bool chain;
    if (self->server_) {
      // In the other modes a client certificate is accepted without a chain check, though pinned
      // keys still apply to it.
      chain = r.client_auth == ClientAuth::kVerifyIfGiven || r.client_auth == ClientAuth::kRequireAndVerify;
    } else {
      // Pins take the place of the chain check unless verify_name is set, which brings it back. So
      // insecure with a verify_name still checks the chain, while pins alone check just the key.
      chain = (!r.insecure && r.pinned_public_key_sha256.empty()) || !r.verify_name.empty();
    }
    if (chain) {
      // Also compares the name or IP address that NewSession put in the session's parameters; when
      // the chain check is skipped, so is that comparison.
      int ok = X509_verify_cert(store);
      if (ok <= 0) {
        int code = X509_STORE_CTX_get_error(store);
        Fail(ssl, fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(code)));
        return 0;
      }
    }
    if (!r.pinned_public_key_sha256.empty()) {
      std::vector<std::string> raw;
      if (X509* leaf = X509_STORE_CTX_get0_cert(store)) raw.push_back(DerOf(leaf));
      if (Error err = VerifyPublicKeySHA256(r.pinned_public_key_sha256, raw)) {
        Fail(ssl, err.Text());
        // The chain check may have left a success code behind, so the failure is recorded
        // explicitly.
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
      }
    }
    // This code becomes the session's verify result, so it is set even when no chain check ran.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }

  static int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void*) {
    const SslContext* self = Self(ssl);
    // Without a list of our own the extension is left unanswered and the handshake goes on without
    // ALPN.
    if (self->alpn_wire_.empty()) return SSL_TLSEXT_ERR_NOACK;
    // Our preference order wins, as the server's list is the authority.
    unsigned char* selected = nullptr;
    unsigned char selected_len = 0;
    // The first list passed has priority. With ours "h2", "http/1.1" and the client's "http/1.1",
    // "h2", the result is "h2". With nothing in common the handshake ends in an alert.
    if (SSL_select_next_proto(&selected, &selected_len, self->alpn_wire_.data(),
                              unsigned(self->alpn_wire_.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    *outlen = selected_len;
    return SSL_TLSEXT_ERR_OK;
  }

  // An insecure server without a certificate: one for the name asked for.
  static int IssueCertificate(SSL* ssl, void*) {
    const SslContext* self = Self(ssl);
    // A client that names no server gets a certificate for the empty name,
    // not for the name this server was configured with.
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::string name = sni ? sni : "";
    // The name is used as the client sent it, so different spellings get separate certificates.
    // Configure installs this callback only when an issuer is present, so the pointer needs no
    // check.
    auto pair = self->issuer_->ForName(name);
    if (!pair) {
      Fail(ssl, pair.error().Text());
      return 0;
    }
    const auto& chain = (*pair)->chain();
    // Both calls take their own references, so the session keeps its certificate after the issuer
    // has evicted the pair.
    if (SSL_use_certificate(ssl, chain.front()) != 1 || SSL_use_PrivateKey(ssl, (*pair)->key()) != 1)
      return 0;
    return 1;
  }
};

// The context is null if its creation failed, which SSL_CTX_free accepts.
SslContext::~SslContext() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const SslContext>> SslContext::NewClient(TlsConfig record) {
  // The object needs its final address before Configure runs, as Configure stores that address in
  // the OpenSSL context. If Configure fails, the destructor releases what had been set up.
  std::shared_ptr<SslContext> c(new SslContext());
  c->server_ = false;
  c->record_ = std::move(record);
  if (Error err = c->Configure()) return err;
  return std::shared_ptr<const SslContext>(c);
}

// The issuer may be null when the record carries a certificate; without one, Configure refuses a
// null issuer.
Result<std::shared_ptr<const SslContext>> SslContext::NewServer(TlsConfig record,
                                                                std::shared_ptr<CertificateIssuer> issuer) {
  std::shared_ptr<SslContext> c(new SslContext());
  c->server_ = true;
  c->record_ = std::move(record);
  c->issuer_ = std::move(issuer);
  if (Error err = c->Configure()) return err;
  return std::shared_ptr<const SslContext>(c);
}

// Must run once per object: it creates the context and appends to alpn_wire_, so a second run
// would repeat the protocols. The record has to be in place before.
Error SslContext::Configure() {
  const TlsConfig& r = record_;
  ctx_ = SSL_CTX_new(server_ ? TLS_server_method() : TLS_client_method());
  if (!ctx_) return Errorf("create TLS context: {}", OpenSslText());
  SSL_CTX_set_app_data(ctx_, this);
  // A write hands all its bytes to the library, which never waits on a
  // socket here: partial writes and moving buffers would only add states.
  // The chain sent is the one configured: never completed from the roots
  // we trust, which would hand them to the peer.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN);

  // A version of 0 in the record leaves the library's default bound alone.
  if (r.min_version != 0 && SSL_CTX_set_min_proto_version(ctx_, ToOpenSslVersion(r.min_version)) != 1) {
    return Errorf("set min_version: {}", OpenSslText());
  }
  if (r.max_version != 0 && SSL_CTX_set_max_proto_version(ctx_, ToOpenSslVersion(r.max_version)) != 1) {
    return Errorf("set max_version: {}", OpenSslText());
  }
  // Versions below 1.2 only work at the lowest security level.
  if (r.min_version != 0 && r.min_version < 0x0303) SSL_CTX_set_security_level(ctx_, 0);

  // Names are sorted into two colon-separated lists, keeping their order in each.
  // TLS_AES_128_GCM_SHA256 goes to the first, and TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 goes to
  // the second as ECDHE-RSA-AES128-GCM-SHA256. An empty list is not set, so that family keeps the
  // library's defaults.
  std::string suites13, suites12;
  for (const auto& name : r.cipher_suites) {
    const Suite* s = FindSuite(name);
    if (!s) return Errorf("unknown cipher_suite: {}", name);
    std::string& list = s->tls13 ? suites13 : suites12;
    if (!list.empty()) list += ':';
    list += s->openssl;
  }
  if (!suites13.empty() && SSL_CTX_set_ciphersuites(ctx_, suites13.c_str()) != 1) {
    return Errorf("set cipher suites: {}", OpenSslText());
  }
  if (!suites12.empty() && SSL_CTX_set_cipher_list(ctx_, suites12.c_str()) != 1) {
    return Errorf("set cipher suites: {}", OpenSslText());
  }
  if (!r.curves.empty()) {
    std::string groups;
    for (const auto& g : r.curves) {
      if (!groups.empty()) groups += ':';
      groups += g;
    }
    if (SSL_CTX_set1_groups_list(ctx_, groups.c_str()) != 1) {
      return Errorf("set curve preferences: {}", OpenSslText());
    }
  }

  // Builds the wire form, in which one length byte precedes each name: "h2" and "http/1.1" become
  // 2, h2, 8, http/1.1, 12 bytes in all. The length byte is why a name is limited to 255, and a
  // zero length is not valid.
  for (const auto& a : r.alpn) {
    if (a.empty() || a.size() > 255) return Errorf("invalid alpn protocol {:?}", a);
    alpn_wire_.push_back(uint8_t(a.size()));
    alpn_wire_.insert(alpn_wire_.end(), a.begin(), a.end());
  }
  // This call returns 0 on success, unlike most of the setters here.
  if (!server_ && !alpn_wire_.empty() &&
      SSL_CTX_set_alpn_protos(ctx_, alpn_wire_.data(), unsigned(alpn_wire_.size())) != 0) {
    return Errorf("set alpn: {}", OpenSslText());
  }
  if (server_) SSL_CTX_set_alpn_select_cb(ctx_, SslCallbacks::SelectAlpn, nullptr);

  if (!r.certificate_pem.empty()) {
    auto pair = ParseKeyPair(r.certificate_pem, r.key_pem);
    if (!pair) return pair.error();
    const auto& chain = (*pair)->chain();
    // The certificate goes in before the key, so that the key is checked against it.
    if (SSL_CTX_use_certificate(ctx_, chain.front()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, (*pair)->key()) != 1) {
      return Errorf("use certificate: {}", OpenSslText());
    }
    // The leaf at index 0 is already set. The add1 form takes a reference of its own, which it
    // needs because the pair frees its chain at the end of this block.
    for (size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx_, chain[i]);
  } else if (server_) {
    // A certificate is made on demand only if the record asks for it and there is an issuer to
    // sign it; otherwise the server would have nothing to present.
    if (!r.self_signed || !issuer_) return Error::New("missing certificate");
    SSL_CTX_set_cert_cb(ctx_, SslCallbacks::IssueCertificate, nullptr);
  }

  X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
  if (server_) {
    // The mode settles whether a client certificate is requested and whether one must come.
    // kRequest and kVerifyIfGiven share a mode, as do the two kRequire values; VerifyCertificate
    // tells them apart by checking the chain or not.
    int mode = SSL_VERIFY_NONE;
    switch (r.client_auth) {
      case ClientAuth::kNo:
        break;
      case ClientAuth::kRequest:
      case ClientAuth::kVerifyIfGiven:
        mode = SSL_VERIFY_PEER;
        break;
      case ClientAuth::kRequireAny:
      case ClientAuth::kRequireAndVerify:
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        break;
    }
    SSL_CTX_set_verify(ctx_, mode, nullptr);
    if (!r.client_ca_pem.empty()) {
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      for (X509* x : ReadCertificates(r.client_ca_pem)) {
        // The store takes its own reference, so ours is dropped at the end of the loop body.
        X509_STORE_add_cert(store, x);
        // Duplicated because the list owns its names, while the certificate owns the original. The
        // context takes over the whole list below.
        sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(x)));
        X509_free(x);
      }
      // Tells clients which authorities we take, so they pick the right certificate.
      SSL_CTX_set_client_CA_list(ctx_, names);
    }
    // With client certificates requested, OpenSSL refuses to resume a session that has no context
    // id. The terminating zero is left out, which gives 7 bytes.
    static const unsigned char kSessionContext[] = "corvane";
    SSL_CTX_set_session_id_context(ctx_, kSessionContext, sizeof kSessionContext - 1);
  } else {
    // Set for insecure clients too, so that VerifyCertificate runs and takes the decision itself,
    // pins included.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (!r.root_pem.empty()) {
      auto roots = ReadCertificates(r.root_pem);
      // Roots that were given but cannot be read are an error, not a reason to fall back on the
      // system's.
      if (roots.empty()) return Errorf("failed to parse certificate:\n\n{}", r.root_pem);
      for (X509* x : roots) {
        X509_STORE_add_cert(store, x);
        X509_free(x);
      }
    } else if (r.use_system_roots) {
      // Reached only when the record has no roots of its own, so the two sources are not mixed.
      // With neither, the store stays empty and a chain check cannot succeed.
      SSL_CTX_set_default_verify_paths(ctx_);
    }
    // The client never resumes: each connection verifies its server afresh.
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  }
  SSL_CTX_set_cert_verify_callback(ctx_, SslCallbacks::VerifyCertificate, nullptr);
  // Some setup calls above are not checked; clearing here keeps their errors out of the first
  // handshake.
  ERR_clear_error();
  return {};
}

// The caller owns the session and must free it. The slot is only borrowed, and stays empty unless
// a callback has a reason to report.
Result<SSL*> SslContext::NewSession(std::string* error_slot) const {
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) return Errorf("create TLS session: {}", OpenSslText());
  SSL_set_ex_data(ssl, SslIndex(), error_slot);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // The time is fixed when the session is created, and certificate dates are judged by it in place
  // of the system's clock.
  if (record_.clock) {
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(record_.clock()));
  }
  if (!server_) {
    // The server-name extension carries host names only, so an IP address is not sent.
    if (!record_.server_name.empty() && !IsIpLiteral(record_.server_name)) {
      SSL_set_tlsext_host_name(ssl, record_.server_name.c_str());
    }
    // The server name comes first, and verify_name serves when there is none. With an empty
    // server_name and verify_name "a.test", no name is sent but the certificate must be valid for
    // "a.test".
    const std::string& name = record_.server_name.empty() ? record_.verify_name : record_.server_name;
    if (!name.empty()) {
      // An address has to match an IP entry of the certificate and a host name a DNS entry, so
      // they are set through different calls.
      int ok = IsIpLiteral(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                 : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
      if (ok != 1) {
        SSL_free(ssl);
        return Errorf("set verified name: {}", OpenSslText());
      }
    }
  }
  return ssl;
}

}  // namespace corvane::tls
