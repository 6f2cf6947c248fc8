/*
 * Fills in a fixed client hello description for tests to start from. The lists depend on one
 * another: the older cipher suites need the older version on offer, and key shares may name only
 * groups that are also listed as supported.
 */
#include "tls13/testing/hellos.h"

#include "tls13/handshake.h"

namespace tarvo::tls13::testing {

HelloSpec BrowserLike() {
  using P = HelloPart;
  HelloSpec h;
  h.cipher_suites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0x009c};
  h.extensions = {{P::kGrease},
                  {P::kServerName},
                  {P::kExtendedMasterSecret},
                  {P::kRenegotiationInfo},
                  {P::kSupportedGroups},
                  {P::kEcPointFormats},
                  {P::kSessionTicket},
                  {P::kAlpn},
                  {P::kStatusRequest},
                  {P::kSignatureAlgorithms},
                  {P::kSct},
                  {P::kKeyShare},
                  {P::kPskKeyExchangeModes},
                  {P::kSupportedVersions},
                  {P::kCompressCertificate},
                  {P::kApplicationSettings},
                  {P::kGreaseEch},
                  {P::kGrease},
                  {P::kPadding}};
  h.shuffle_extensions = true;
  h.versions = {kGrease, 0x0304, 0x0303};
  h.groups = {kGrease, group::kX25519, group::kSecp256r1, group::kSecp384r1};
  // Only X25519 gets a real share, so a TLS 1.3 server that insists on secp256r1 or secp384r1 has
  // to answer with a HelloRetryRequest.
  h.key_share_groups = {kGrease, group::kX25519};
  h.signature_schemes = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  h.alpn = {"h2", "http/1.1"};
  // Names a protocol that the ALPN list also offers; http/1.1 gets no application settings.
  h.alps = {"h2"};
  h.cert_compression = {2, 1, 3};
  return h;
}

}  // namespace tarvo::tls13::testing
