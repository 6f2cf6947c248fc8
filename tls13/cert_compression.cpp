/*
 * Compresses and restores Certificate bodies with zlib, brotli or zstd, chosen by the algorithm
 * number. Both directions use the one-shot calls of the libraries: the output buffer is sized
 * first, filled in one go, then trimmed or checked against the expected length. Compression
 * reports failure as an empty vector, decompression as an alert error.
 */
#include "tls13/cert_compression.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include "tls13/alert.h"

namespace tarvo::tls13 {

std::vector<uint8_t> CompressCertificate(uint16_t algorithm, std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  switch (algorithm) {
    case cert_compression::kZlib: {
      // n goes in as the buffer's capacity, the worst case for this input, and comes back as the
      // bytes written; the second resize cuts off the rest.
      uLongf n = compressBound(uLong(body.size()));
      out.resize(n);
      if (compress2(out.data(), &n, body.data(), uLong(body.size()), Z_BEST_COMPRESSION) != Z_OK) return {};
      out.resize(n);
      break;
    }
    case cert_compression::kBrotli: {
      size_t n = BrotliEncoderMaxCompressedSize(body.size());
      out.resize(n);
      if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                                 body.data(), &n, out.data())) {
        return {};
      }
      out.resize(n);
      break;
    }
    case cert_compression::kZstd: {
      out.resize(ZSTD_compressBound(body.size()));
      size_t n = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 19);
      // The return value is either a size or an error code, so it has to be tested before it is
      // used as a length.
      if (ZSTD_isError(n)) return {};
      out.resize(n);
      break;
    }
  }
  // An unknown algorithm matches no case and also ends here with an empty vector.
  return out;
}

Result<std::vector<uint8_t>> DecompressCertificate(uint16_t algorithm, std::span<const uint8_t> data,
                                                   size_t length) {
  auto bad = [] { return LocalAlert(AlertDescription::kBadCertificate, "failed to decompress certificate"); };
  // The same bound as any handshake message: the stated size is the peer's word.
  if (length == 0 || length > 256 * 1024) return bad();
  // Allocated only after the bound check: 262144 bytes still pass, 262145 do not.
  std::vector<uint8_t> out(length);
  switch (algorithm) {
    case cert_compression::kZlib: {
      uLongf n = uLongf(length);
      // A body longer than stated fails for lack of room; a shorter one succeeds with a smaller n,
      // which only the comparison catches.
      if (uncompress(out.data(), &n, data.data(), uLong(data.size())) != Z_OK || n != length) return bad();
      break;
    }
    case cert_compression::kBrotli: {
      size_t n = length;
      if (BrotliDecoderDecompress(data.size(), data.data(), &n, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
          n != length) {
        return bad();
      }
      break;
    }
    case cert_compression::kZstd: {
      size_t n = ZSTD_decompress(out.data(), length, data.data(), data.size());
      if (ZSTD_isError(n) || n != length) return bad();
      break;
    }
    default:
      // Reached only with an acceptable length, since the size check comes first and answers with
      // bad_certificate.
      return LocalAlert(AlertDescription::kIllegalParameter, "certificate compressed with an algorithm not offered");
  }
  return out;
}

}  // namespace tarvo::tls13
