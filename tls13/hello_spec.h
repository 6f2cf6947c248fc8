#pragma once
// The shape of a ClientHello: which extensions in which order, the lists
// they carry and the GREASE values among them, so that a hello can look like
// a given browser's. The client renders it per connection, filling in what
// belongs to the connection (random, session ID, server name, key shares).

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarvo::tls13 {

// In a spec's lists, stands for the connection's GREASE value of that list.
inline constexpr uint16_t kGrease = 0x0a0a;
bool IsGrease(uint16_t v);

enum class HelloPart : uint8_t {
  kRaw,  // `type` with `data` as given
  kGrease,  // a GREASE extension: the first of a hello empty, the second one zero byte
  kServerName,
  kStatusRequest,
  kSupportedGroups,
  kEcPointFormats,
  kSignatureAlgorithms,
  kAlpn,
  kSct,
  kPadding,  // BoringSSL's: brings a hello of 256 to 511 bytes to 512
  kExtendedMasterSecret,
  kCompressCertificate,
  kRecordSizeLimit,
  kSessionTicket,
  kSupportedVersions,
  kPskKeyExchangeModes,
  kKeyShare,
  kRenegotiationInfo,
  kApplicationSettings,
  kGreaseEch,  // an encrypted_client_hello extension with a random payload
};

struct HelloExtensionSpec {
  HelloPart part;
  uint16_t type = 0;  // kRaw only
  std::vector<uint8_t> data;
};

struct HelloSpec {
  std::vector<uint16_t> cipher_suites;  // TLS 1.3 and 1.2 codes, kGrease allowed
  std::vector<HelloExtensionSpec> extensions;
  // Extensions other than GREASE and padding in a new random order for each
  // connection, as Chrome does.
  bool shuffle_extensions = false;
  std::vector<uint16_t> versions;           // kGrease allowed
  std::vector<uint16_t> groups;             // kGrease allowed
  std::vector<uint16_t> key_share_groups;   // kGrease gives a one-byte share
  std::vector<uint16_t> signature_schemes;  // kGrease takes the groups' value
  std::vector<std::string> alpn;            // the preset's own list
  std::vector<std::string> alps;            // protocols given application settings
  uint16_t alps_type = 17513;
  std::vector<uint16_t> cert_compression;   // 1 zlib, 2 brotli, 3 zstd
  uint16_t record_size_limit = 0x4001;
  std::vector<uint8_t> psk_modes = {1};
  std::vector<uint8_t> ec_point_formats = {0};
  // GREASE ECH's AEAD (1 AES-128-GCM, 3 ChaCha20-Poly1305) and the payload
  // sizes one is picked from.
  uint16_t grease_ech_aead = 1;
  std::vector<uint16_t> grease_ech_payload_sizes = {144, 176, 208, 240};
};

// Called with the encoded hello (its session ID zero) before it is sent; it
// writes the session ID. An error fails the handshake.
using SessionIdGenerator = std::function<Error(std::span<const uint8_t> hello, std::span<uint8_t, 32> session_id)>;

}  // namespace tarvo::tls13
