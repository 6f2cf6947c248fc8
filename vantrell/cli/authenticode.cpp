#include "vantrell/cli/authenticode.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstring>
#include <memory>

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

}  // namespace

Error VerifyAuthenticode(std::string_view image, const std::string& publisher) {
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
  Owned<X509_STORE_CTX> chain(X509_STORE_CTX_new());
  if (!chain || X509_STORE_CTX_init(chain.get(), store.get(), signer, p7->d.sign->cert) != 1)
    return Error::New("cannot check the signer's chain");
  X509_STORE_CTX_set_purpose(chain.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(chain.get()) != 1) {
    return Error::New(std::string("signer is not trusted: ") +
                      X509_verify_cert_error_string(X509_STORE_CTX_get_error(chain.get())));
  }
  if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) == 0 ||
      (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0)
    return Error::New("signer may not sign code");
  std::string name = CommonName(signer);
  if (name != publisher) return Error::New("signed by '" + name + "', not by the publisher");
  return {};
}

}  // namespace vantrell::cli
