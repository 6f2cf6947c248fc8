#include "vantrell/cli/authenticode.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace vantrell::cli {

namespace {

using tarvo::Error;

constexpr const char* kSpcIndirectData = "1.3.6.1.4.1.311.2.1.4";
constexpr uint16_t kWinCertRevision2 = 0x0200;
constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;

uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t U32(std::string_view b, size_t at) { return U16(b, at) | static_cast<uint32_t>(U16(b, at + 2)) << 16; }

// The parts of the image the digest leaves out.
struct PeLayout {
  size_t checksum = 0;     // the optional header's CheckSum field (4 bytes)
  size_t cert_entry = 0;   // the security directory entry (8 bytes)
  size_t cert_table = 0;   // the attribute certificate table
  size_t cert_size = 0;
};

Error ParsePe(std::string_view b, PeLayout* pe) {
  if (b.size() < 64 || b[0] != 'M' || b[1] != 'Z') return Error::New("not a PE file");
  size_t nt = U32(b, 0x3c);
  if (nt > b.size() || b.size() - nt < 24 + 2 || b.compare(nt, 4, std::string_view("PE\0\0", 4)) != 0)
    return Error::New("not a PE file");
  size_t opt = nt + 24;
  size_t opt_size = U16(b, nt + 20);
  uint16_t magic = U16(b, opt);
  size_t dirs_at, count_at;
  if (magic == 0x10b) {
    count_at = opt + 92;
    dirs_at = opt + 96;
  } else if (magic == 0x20b) {
    count_at = opt + 108;
    dirs_at = opt + 112;
  } else {
    return Error::New("unknown optional header");
  }
  if (dirs_at + 5 * 8 > opt + opt_size || dirs_at + 5 * 8 > b.size()) return Error::New("truncated PE header");
  if (U32(b, count_at) < 5) return Error::New("not signed");
  pe->checksum = opt + 64;
  pe->cert_entry = dirs_at + 4 * 8;
  pe->cert_table = U32(b, pe->cert_entry);
  pe->cert_size = U32(b, pe->cert_entry + 4);
  if (pe->cert_table == 0 || pe->cert_size == 0) return Error::New("not signed");
  // The table must be the image's end: data past it would be outside both the
  // digest and the signature.
  if (pe->cert_table < pe->cert_entry + 8 || pe->cert_table > b.size() ||
      b.size() - pe->cert_table != pe->cert_size)
    return Error::New("malformed certificate table");
  return {};
}

// DER: the length of the header (tag and length) of the element at `p`, and
// the length of its contents.
bool DerHeader(const unsigned char* p, size_t size, size_t* header, size_t* content) {
  if (size < 2) return false;
  size_t len = p[1];
  size_t h = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || size < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | p[2 + i];
    h += n;
  }
  if (size - h < len) return false;
  *header = h;
  *content = len;
  return true;
}

struct Freer {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
  void operator()(X509_SIG* p) const { X509_SIG_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
  void operator()(STACK_OF(X509_CRL) * p) const { sk_X509_CRL_pop_free(p, X509_CRL_free); }
  void operator()(STACK_OF(DIST_POINT) * p) const { CRL_DIST_POINTS_free(p); }
};
// A chain that holds a reference to each of its certificates.
struct ChainFreer {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// What code signing asks of a chain. The signer: a code-signing extended key
// use, no CA, and a key usage (when named) that allows signatures. An issuer:
// a CA, and an extended key use (when named) that includes code signing, so a
// CA limited to other uses cannot vouch for code.
int CheckCodeSignPurpose(const X509_PURPOSE*, const X509* const_cert, int ca) {
  X509* cert = const_cast<X509*>(const_cert);  // the getters take no const
  uint32_t flags = X509_get_extension_flags(cert);
  bool has_eku = (flags & EXFLAG_XKUSAGE) != 0;
  uint32_t eku = X509_get_extended_key_usage(cert);
  if (ca) {
    int kind = X509_check_ca(cert);
    if (kind != 1 && kind != 3) return 0;
    return !has_eku || (eku & (XKU_CODE_SIGN | XKU_ANYEKU)) != 0;
  }
  if ((flags & EXFLAG_CA) != 0 || !has_eku || (eku & XKU_CODE_SIGN) == 0) return 0;
  if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0) return 0;
  return 1;
}

// OpenSSL before 3.2 has no code-signing purpose; this one is registered once
// for the process.
int CodeSignPurpose() {
#ifdef X509_PURPOSE_CODE_SIGN
  return X509_PURPOSE_CODE_SIGN;
#else
  constexpr int kId = X509_PURPOSE_MAX + 1;
  static std::once_flag once;
  std::call_once(once, [] {
    X509_PURPOSE_add(kId, X509_TRUST_OBJECT_SIGN, 0, CheckCodeSignPurpose, "Code signing", "codesign",
                     nullptr);
  });
  return kId;
#endif
}

// The http:// and https:// URLs of the certificate's distribution points, in
// order; *named is false when the certificate names no list at all.
std::vector<std::string> CrlUrls(X509* cert, bool* named) {
  std::vector<std::string> urls;
  int critical = -1;
  Owned<STACK_OF(DIST_POINT)> points(static_cast<STACK_OF(DIST_POINT)*>(
      X509_get_ext_d2i(cert, NID_crl_distribution_points, &critical, nullptr)));
  // -1: no such extension; anything else (even one that does not parse) names
  // lists.
  *named = critical != -1;
  for (int i = 0; points && i < sk_DIST_POINT_num(points.get()); ++i) {
    DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
    if (point->distpoint == nullptr || point->distpoint->type != 0) continue;
    GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
      if (name->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      std::string url(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                      static_cast<size_t>(ASN1_STRING_length(uri)));
      std::string scheme = url.substr(0, url.find("://"));
      for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (url.find("://") != std::string::npos && (scheme == "http" || scheme == "https"))
        urls.push_back(url);
    }
  }
  return urls;
}

// What the certificate at `depth` of a chain of `count` is.
std::string Role(size_t depth, size_t count) {
  if (depth == 0) return "signer's certificate";
  return depth + 1 == count ? "root certificate" : "intermediate certificate";
}

// The list at `url`, signed by `issuer` and current.
Error LoadCrl(CrlSource& source, const std::string& url, X509* issuer, Owned<X509_CRL>* out) {
  std::string bytes;
  if (Error err = source.Fetch(url, &bytes))
    return Error::New("cannot get the revocation list " + url + ": " + err.Text());
  auto der = reinterpret_cast<const unsigned char*>(bytes.data());
  Owned<X509_CRL> crl(d2i_X509_CRL(nullptr, &der, static_cast<long>(bytes.size())));
  if (!crl) {
    Owned<BIO> pem(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (pem) crl.reset(PEM_read_bio_X509_CRL(pem.get(), nullptr, nullptr, nullptr));
  }
  if (!crl) return Error::New("revocation list " + url + " is not a CRL");
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(issuer)) != 0 ||
      X509_CRL_verify(crl.get(), X509_get0_pubkey(issuer)) != 1)
    return Error::New("revocation list " + url + " is not signed by '" + CommonName(issuer) + "'");
  if (X509_cmp_current_time(X509_CRL_get0_lastUpdate(crl.get())) >= 0)
    return Error::New("revocation list " + url + " is not yet valid");
  // Without a next update a list would stay current for ever.
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get());
  if (next == nullptr || X509_cmp_current_time(next) <= 0)
    return Error::New("revocation list " + url + " has expired");
  *out = std::move(crl);
  return {};
}

struct ChainCert {
  X509* cert;
  bool checked;     // a list was loaded for it
  std::string url;  // that list's
};

// The verification with the lists lets through the one failure that the lists'
// absence explains for certificates that name none (and for the root).
int OnRevocationCheck(int ok, X509_STORE_CTX* ctx) {
  if (ok) return 1;
  auto* chain = static_cast<std::vector<ChainCert>*>(X509_STORE_CTX_get_app_data(ctx));
  X509* current = X509_STORE_CTX_get_current_cert(ctx);
  if (X509_STORE_CTX_get_error(ctx) != X509_V_ERR_UNABLE_TO_GET_CRL || current == nullptr) return 0;
  for (const ChainCert& c : *chain) {
    if (X509_cmp(c.cert, current) == 0) return c.checked ? 0 : 1;
  }
  return 0;
}

// Revocation of every certificate of `built` (signer first) below its root,
// the trust anchor, by the lists that each names.
Error CheckRevocation(X509_STORE* store, X509* signer, STACK_OF(X509) * untrusted, STACK_OF(X509) * built,
                      CrlSource& source) {
  std::vector<ChainCert> chain;
  Owned<STACK_OF(X509_CRL)> crls(sk_X509_CRL_new_null());
  if (!crls) return Error::New("cannot check revocation");
  int count = sk_X509_num(built);
  for (int depth = 0; depth < count; ++depth) {
    X509* cert = sk_X509_value(built, depth);
    chain.push_back({cert, false, {}});
    if (depth == count - 1) break;
    bool named = false;
    std::vector<std::string> urls = CrlUrls(cert, &named);
    if (!named) continue;
    if (urls.empty())
      return Error::New(Role(static_cast<size_t>(depth), static_cast<size_t>(count)) + " '" +
                        CommonName(cert) + "' names no revocation list at an http or https URL");
    Error first;
    for (const std::string& url : urls) {
      Owned<X509_CRL> crl;
      Error err = LoadCrl(source, url, sk_X509_value(built, depth + 1), &crl);
      if (err) {
        if (!first) first = err;
        continue;
      }
      if (sk_X509_CRL_push(crls.get(), crl.get()) == 0) return Error::New("cannot check revocation");
      crl.release();
      chain.back().checked = true;
      chain.back().url = url;
      break;
    }
    if (!chain.back().checked) return first;
  }

  Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, signer, untrusted) != 1)
    return Error::New("cannot check revocation");
  X509_STORE_CTX_set_purpose(ctx.get(), CodeSignPurpose());
  X509_STORE_CTX_set0_crls(ctx.get(), crls.get());
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()),
                              X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  X509_STORE_CTX_set_app_data(ctx.get(), &chain);
  X509_STORE_CTX_set_verify_cb(ctx.get(), OnRevocationCheck);
  if (X509_verify_cert(ctx.get()) == 1) return {};
  int error = X509_STORE_CTX_get_error(ctx.get());
  X509* current = X509_STORE_CTX_get_current_cert(ctx.get());
  for (size_t depth = 0; current != nullptr && depth < chain.size(); ++depth) {
    const ChainCert& c = chain[depth];
    if (X509_cmp(c.cert, current) != 0) continue;
    std::string who = Role(depth, chain.size()) + " '" + CommonName(c.cert) + "'";
    if (error == X509_V_ERR_CERT_REVOKED)
      return Error::New(who + " is revoked (revocation list " + c.url + ")");
    return Error::New("revocation check of " + who + " failed: " + X509_verify_cert_error_string(error) +
                      (c.url.empty() ? "" : " (revocation list " + c.url + ")"));
  }
  return Error::New(std::string("revocation check failed: ") + X509_verify_cert_error_string(error));
}

}  // namespace

Error VerifyAuthenticode(std::string_view image, const std::string& publisher, CrlSource& crls) {
  PeLayout pe;
  if (Error err = ParsePe(image, &pe)) return err;

  // WIN_CERTIFICATE: length, revision, type, then the PKCS#7 SignedData.
  std::string_view table = image.substr(pe.cert_table, pe.cert_size);
  if (table.size() < 8) return Error::New("malformed certificate table");
  size_t entry_len = U32(table, 0);
  if (entry_len < 8 || entry_len > table.size() || U16(table, 4) != kWinCertRevision2 ||
      U16(table, 6) != kWinCertTypePkcsSignedData)
    return Error::New("no Authenticode signature");
  auto der = reinterpret_cast<const unsigned char*>(table.data() + 8);
  Owned<PKCS7> p7(d2i_PKCS7(nullptr, &der, static_cast<long>(entry_len - 8)));
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign->contents == nullptr)
    return Error::New("no Authenticode signature");
  PKCS7* inner = p7->d.sign->contents;
  char oid[64] = {};
  OBJ_obj2txt(oid, sizeof oid, inner->type, 1);
  if (std::strcmp(oid, kSpcIndirectData) != 0 || inner->d.other == nullptr ||
      inner->d.other->type != V_ASN1_SEQUENCE)
    return Error::New("no Authenticode content");

  // SpcIndirectDataContent ::= SEQUENCE { data, messageDigest DigestInfo }.
  const ASN1_STRING* seq = inner->d.other->value.sequence;
  auto content = reinterpret_cast<const unsigned char*>(ASN1_STRING_get0_data(seq));
  size_t content_size = static_cast<size_t>(ASN1_STRING_length(seq));
  size_t h = 0, len = 0, first_h = 0, first_len = 0;
  if (!DerHeader(content, content_size, &h, &len) ||
      !DerHeader(content + h, len, &first_h, &first_len))
    return Error::New("malformed Authenticode content");
  const unsigned char* digest_der = content + h + first_h + first_len;
  long digest_room = static_cast<long>(len - first_h - first_len);
  Owned<X509_SIG> digest_info(d2i_X509_SIG(nullptr, &digest_der, digest_room));
  if (!digest_info) return Error::New("malformed Authenticode digest");
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* signed_digest = nullptr;
  X509_SIG_get0(digest_info.get(), &algorithm, &signed_digest);
  int nid = OBJ_obj2nid(algorithm->algorithm);
  // SHA-1 and MD5 digests can be forged; only the SHA-2 family is taken.
  if (nid != NID_sha256 && nid != NID_sha384 && nid != NID_sha512)
    return Error::New("unsupported Authenticode digest");
  const EVP_MD* md = EVP_get_digestbynid(nid);

  // The image's digest without the checksum, the security directory entry and
  // the certificate table itself.
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), image.data(), pe.checksum) != 1 ||
      EVP_DigestUpdate(ctx.get(), image.data() + pe.checksum + 4, pe.cert_entry - pe.checksum - 4) != 1 ||
      EVP_DigestUpdate(ctx.get(), image.data() + pe.cert_entry + 8, pe.cert_table - pe.cert_entry - 8) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1)
    return Error::New("cannot compute the image digest");
  if (static_cast<int>(digest_len) != ASN1_STRING_length(signed_digest) ||
      std::memcmp(digest, ASN1_STRING_get0_data(signed_digest), digest_len) != 0)
    return Error::New("image digest does not match its signature");

  // The signature covers the content's value, without its SEQUENCE header.
  Owned<BIO> signed_bio(BIO_new_mem_buf(content + h, static_cast<int>(len)));
  Owned<X509_STORE> store(X509_STORE_new());
  if (!signed_bio || !store || X509_STORE_set_default_paths(store.get()) != 1)
    return Error::New("cannot load the trusted roots");
  if (PKCS7_verify(p7.get(), nullptr, store.get(), signed_bio.get(), nullptr, PKCS7_NOVERIFY) != 1)
    return Error::New("signature does not verify");

  Owned<STACK_OF(X509)> signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) != 1) return Error::New("expected exactly one signer");
  X509* signer = sk_X509_value(signers.get(), 0);
  if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) == 0 ||
      (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0)
    return Error::New("signer may not sign code");
  Owned<X509_STORE_CTX> chain(X509_STORE_CTX_new());
  if (!chain || X509_STORE_CTX_init(chain.get(), store.get(), signer, p7->d.sign->cert) != 1)
    return Error::New("cannot check the signer's chain");
  X509_STORE_CTX_set_purpose(chain.get(), CodeSignPurpose());
  if (X509_verify_cert(chain.get()) != 1) {
    return Error::New(std::string("signer is not trusted: ") +
                      X509_verify_cert_error_string(X509_STORE_CTX_get_error(chain.get())));
  }
  std::string name = CommonName(signer);
  if (name != publisher) return Error::New("signed by '" + name + "', not by the publisher");
  std::unique_ptr<STACK_OF(X509), ChainFreer> built(X509_STORE_CTX_get1_chain(chain.get()));
  if (!built) return Error::New("cannot check the signer's chain");
  return CheckRevocation(store.get(), signer, p7->d.sign->cert, built.get(), crls);
}

}  // namespace vantrell::cli
