#pragma once
// Transport error codes and the error value the packet and frame decoders return.

#include <cstdint>
#include <string>

namespace tarvo::quic {

enum class TransportCode : uint64_t {
  kNoError = 0x0,
  kInternalError = 0x1,
  kConnectionRefused = 0x2,
  kFlowControlError = 0x3,
  kStreamLimitError = 0x4,
  kStreamStateError = 0x5,
  kFinalSizeError = 0x6,
  kFrameEncodingError = 0x7,
  kTransportParameterError = 0x8,
  kConnectionIdLimitError = 0x9,
  kProtocolViolation = 0xa,
  kInvalidToken = 0xb,
  kApplicationError = 0xc,
  kCryptoBufferExceeded = 0xd,
  kKeyUpdateError = 0xe,
  kAeadLimitReached = 0xf,
  kNoViablePath = 0x10,
  kCryptoError = 0x100,  // plus the TLS alert
};

// What closes a connection: a transport code, the frame type that caused it
// (0 when none) and a short reason for the peer and the log.
struct TransportError {
  uint64_t code = 0;
  uint64_t frame_type = 0;
  std::string reason;

  TransportError() = default;
  TransportError(TransportCode c, std::string r, uint64_t ft = 0)
      : code(uint64_t(c)), frame_type(ft), reason(std::move(r)) {}
};

inline TransportError ProtocolViolation(std::string reason, uint64_t frame_type = 0) {
  return TransportError(TransportCode::kProtocolViolation, std::move(reason), frame_type);
}

}  // namespace tarvo::quic
