#pragma once
// Certificate compression (zlib, brotli, zstd): what a server sends as a
// CompressedCertificate message, made back into its Certificate body.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tarvo::tls13 {

namespace cert_compression {
inline constexpr uint16_t kZlib = 1;
inline constexpr uint16_t kBrotli = 2;
inline constexpr uint16_t kZstd = 3;
}  // namespace cert_compression

// A Certificate body compressed with `algorithm`.
std::vector<uint8_t> CompressCertificate(uint16_t algorithm, std::span<const uint8_t> body);

// The body of `length` bytes, exactly; bad_certificate for anything else.
Result<std::vector<uint8_t>> DecompressCertificate(uint16_t algorithm, std::span<const uint8_t> data,
                                                   size_t length);

}  // namespace tarvo::tls13
