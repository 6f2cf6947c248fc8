#pragma once
// Certificates made in memory for tests: P-256 keys, valid from an hour ago
// for a day.

#include <string>
#include <vector>

namespace tarvo::testing {

struct Pem {
  std::string cert, key;
};

// A small certificate authority.
class Authority {
 public:
  explicit Authority(const std::string& name = "Test Root");
  const Pem& ca() const { return ca_; }
  // A leaf for `name` (a DNS name, or an address literal) signed by this authority.
  Pem Leaf(const std::string& name, bool client = false) const;
  // A leaf that signs itself.
  static Pem SelfSigned(const std::string& name);

 private:
  Pem ca_;
};

// The SHA-256 of a PEM certificate's SubjectPublicKeyInfo.
std::string SpkiDigest(const std::string& cert_pem);

// The names a certificate answers for: the subject's common names and the DNS
// entries of its alternative names, in order, as stored. The certificate is
// the first PEM block of `text` (other lines around it are skipped), or
// `text` is the certificate in DER.
struct CertificateNames {
  bool parsed = false;
  std::vector<std::string> common_names;
  std::vector<std::string> dns_names;
};
CertificateNames NamesOf(const std::string& text);

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate for `cn`, 127.0.0.1 and ::1 that is also its own
// root.
TestCert MakeTestCert(const char* cn = "localhost");

}  // namespace tarvo::testing
