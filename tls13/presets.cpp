#include "tls13/presets.h"

#include "tls13/handshake.h"

namespace tarvo::tls13 {
namespace {

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) { return uint8_t(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(nibble(h[i]) << 4 | nibble(h[i + 1])));
  return out;
}

}  // namespace

HelloSpec ChromeHello() {
  using P = HelloPart;
  HelloSpec h;
  h.cipher_suites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                     0xcca9,  0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  // Chromium's trust anchor identifiers, as sent.
  const auto trust_anchors = Hex(
      "00b80582df1302010582df1302060582df13020d0582df13020e0582df13020f0582df1302120582df1302130582df13021408839a64"
      "8c9b2d010708839a648c9b2d010808839a648c9b2d010908839a648c9b2d010a08839a648c9b2d010b08839a648c9b2d010c08839a64"
      "8c9b2d010d08839a648c9b2d011208839a648c9b2d011304d679090104d679090404d679090504d679090604d679090704d679090804"
      "d679090a04d679090b04d679090c04d679090d04d679090f");
  h.extensions = {{P::kGrease},
                  {P::kSessionTicket},
                  {P::kStatusRequest},
                  {P::kSupportedVersions},
                  {P::kAlpn},
                  {P::kEcPointFormats},
                  {P::kApplicationSettings},
                  {P::kSupportedGroups},
                  {P::kCompressCertificate},
                  {P::kServerName},
                  {P::kKeyShare},
                  {P::kSignatureAlgorithms},
                  {P::kRenegotiationInfo},
                  {P::kGreaseEch},
                  {P::kRaw, 0xca34, trust_anchors},
                  {P::kPskKeyExchangeModes},
                  {P::kSct},
                  {P::kExtendedMasterSecret},
                  {P::kGrease},
                  {P::kPadding}};
  h.shuffle_extensions = true;
  h.versions = {kGrease, 0x0304, 0x0303};
  h.groups = {kGrease, group::kX25519, group::kSecp256r1, group::kSecp384r1};
  h.key_share_groups = {kGrease, group::kX25519};
  h.signature_schemes = {kGrease, 0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  h.alpn = {"h2", "http/1.1"};
  h.alps = {"h2"};
  h.alps_type = 17613;
  h.cert_compression = {2};
  return h;
}

HelloSpec FirefoxHello() {
  using P = HelloPart;
  HelloSpec h;
  h.cipher_suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
                     0xc030, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  h.extensions = {{P::kServerName},
                  {P::kExtendedMasterSecret},
                  {P::kRenegotiationInfo},
                  {P::kSupportedGroups},
                  {P::kEcPointFormats},
                  {P::kSessionTicket},
                  {P::kAlpn},
                  {P::kStatusRequest},
                  // delegated_credentials: the schemes a credential may use
                  {P::kRaw, 0x0022, Hex("00080403050306030203")},
                  {P::kSct},
                  {P::kKeyShare},
                  {P::kSupportedVersions},
                  {P::kSignatureAlgorithms},
                  {P::kPskKeyExchangeModes},
                  {P::kRecordSizeLimit},
                  {P::kCompressCertificate},
                  {P::kGreaseEch}};
  h.versions = {0x0304, 0x0303};
  h.groups = {group::kX25519,    group::kSecp256r1, group::kSecp384r1, group::kSecp521r1,
              group::kFfdhe2048, group::kFfdhe3072};
  h.key_share_groups = {group::kX25519, group::kSecp256r1};
  h.signature_schemes = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  h.alpn = {"h2", "http/1.1"};
  h.cert_compression = {1, 2, 3};
  h.record_size_limit = 0x4001;
  h.grease_ech_aead = 3;
  h.grease_ech_payload_sizes = {239};
  return h;
}

}  // namespace tarvo::tls13
