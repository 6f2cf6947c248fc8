#pragma once
// The packet race's wire frame: a 55-byte clear header that is also the
// additional data of an AES-256-GCM seal over the game datagram, with a key of
// its own for every flow. Relays answer in the same format, and the receiving
// side keeps a replay window so that an answer that arrives over several paths
// is delivered once.

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/netaddr.h"

namespace corvane::tarvorace {

// Errors of the race; compared by identity.
const Error& ErrFrame();        // "invalid tarvo-race frame"
const Error& ErrFrameKind();    // "unsupported tarvo-race frame kind"
const Error& ErrFrameTarget();  // "tarvo-race target must be a valid IP address and port"
const Error& ErrFrameKey();     // "tarvo-race key must contain at least 32 bytes"

using FrameKind = uint8_t;
inline constexpr FrameKind RequestFrame = 1;
inline constexpr FrameKind ResponseFrame = 2;

using RaceSessionID = std::array<uint8_t, 16>;

inline constexpr size_t kFrameHeaderSize = 55;
inline constexpr size_t kFrameTagSize = 16;
inline constexpr size_t kFrameOverhead = kFrameHeaderSize + kFrameTagSize;  // 71
inline constexpr size_t kMaxFrameSize = 1380;
inline constexpr size_t kMaxFramePayload = kMaxFrameSize - kFrameOverhead;  // 1309
inline constexpr size_t kMinFrameKeySize = 32;

// The 30 bytes that the per-flow key derivation starts with: 29 printable
// ASCII characters chosen at build time, then a zero byte. Relays must use the
// same.
std::span<const uint8_t, 30> KeyDerivationLabel();

struct Frame {
  FrameKind Kind = 0;
  RaceSessionID SessionID{};
  uint64_t FlowID = 0;
  uint32_t Sequence = 0;
  Socksaddr Destination;
  std::vector<uint8_t> Payload;
};

bool ValidFrameKind(FrameKind kind);
// The 12-byte GCM nonce: sequence, then the kind as a 32-bit number, then zeros.
std::array<uint8_t, 12> FrameNonce(uint32_t sequence, FrameKind kind);

// One direction of a flow's AES-256-GCM: the key is set once, each call only
// sets the nonce. Not safe for concurrent use.
class FrameAEAD {
 public:
  FrameAEAD(const FrameAEAD&) = delete;
  FrameAEAD& operator=(const FrameAEAD&) = delete;
  FrameAEAD(FrameAEAD&&) = default;
  FrameAEAD& operator=(FrameAEAD&&) = default;

  // Encrypts `inout` in place and writes the tag.
  bool Seal(const std::array<uint8_t, 12>& nonce, std::span<const uint8_t> aad, std::span<uint8_t> inout,
            std::span<uint8_t, kFrameTagSize> tag);
  // Decrypts `ciphertext` into `out` (same length) and checks the tag.
  bool Open(const std::array<uint8_t, 12>& nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> ciphertext, std::span<const uint8_t, kFrameTagSize> tag,
            std::span<uint8_t> out);

 private:
  friend Result<FrameAEAD> MakeFrameAEAD(std::span<const uint8_t>, const RaceSessionID&, uint64_t);
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const;
  };
  FrameAEAD() = default;
  std::unique_ptr<EVP_CIPHER_CTX, Free> enc_, dec_;
};

// The flow's AEAD: AES-256-GCM keyed with HMAC-SHA256(key, label || session ||
// flow ID big-endian).
Result<FrameAEAD> MakeFrameAEAD(std::span<const uint8_t> key, const RaceSessionID& session, uint64_t flow_id);
// The derived 32-byte AES key itself.
std::array<uint8_t, 32> DeriveFrameKey(std::span<const uint8_t> key, const RaceSessionID& session,
                                       uint64_t flow_id);

// Checks of a frame before it is sealed, in their order.
Error ValidateFrameForEncodingWithLimit(const Frame& frame, size_t max_payload);
// Seals the frame into one buffer of header, ciphertext and tag. Does not
// validate: callers run ValidateFrameForEncodingWithLimit first.
Result<std::vector<uint8_t>> EncodeFrameWithAEAD(const Frame& frame, FrameAEAD& aead);
// Opens a packet; the packet is not written. Every failure gives the empty
// frame's place to the error.
Result<Frame> DecodeFrameWithAEAD(std::span<const uint8_t> packet, FrameAEAD& aead, size_t max_payload);
// The same two with the payload apart from the frame and the bytes in the
// caller's vector, whose capacity is reused: a flow that keeps its vectors
// seals and opens without an allocation. The frame's own Payload is not used.
Error EncodeFrameWithAEADInto(const Frame& frame, std::span<const uint8_t> payload, FrameAEAD& aead,
                              std::vector<uint8_t>& out);
Result<Frame> DecodeFrameWithAEADInto(std::span<const uint8_t> packet, FrameAEAD& aead, size_t max_payload,
                                      std::vector<uint8_t>& payload);

// A flow's codec: one AEAD for sending and one for receiving, so the writer
// and the receiving task never share one.
class FrameCodec {
 public:
  Result<std::vector<uint8_t>> EncodeFrame(const Frame& frame);
  Result<Frame> DecodeFrame(std::span<const uint8_t> packet);
  // Validates and seals `frame` with `payload` into `out`.
  Error EncodeFrameInto(const Frame& frame, std::span<const uint8_t> payload, std::vector<uint8_t>& out);
  // Opens a packet, its payload into `payload`.
  Result<Frame> DecodeFrameInto(std::span<const uint8_t> packet, std::vector<uint8_t>& payload);
  size_t MaxPayloadSize() const { return max_payload_size_; }

 private:
  friend Result<FrameCodec> NewFrameCodecWithMaxPayload(std::span<const uint8_t>, const RaceSessionID&, uint64_t,
                                                        int);
  FrameCodec(FrameAEAD enc, FrameAEAD dec, size_t max)
      : encode_aead_(std::move(enc)), decode_aead_(std::move(dec)), max_payload_size_(max) {}
  FrameAEAD encode_aead_;
  FrameAEAD decode_aead_;
  size_t max_payload_size_;
};

Result<FrameCodec> NewFrameCodecWithMaxPayload(std::span<const uint8_t> key, const RaceSessionID& session,
                                               uint64_t flow_id, int max_payload);

enum ReplayState : uint8_t { ReplayNew = 0, ReplayDuplicate = 1, ReplayStale = 2, ReplayInvalid = 3 };

// Answer de-duplication for one flow: which of the last `width` sequence
// numbers below the highest seen were delivered. Owned by one task; no lock.
class ReplayWindow {
 public:
  explicit ReplayWindow(uint64_t width);
  ReplayState Observe(uint32_t sequence);

 private:
  void Mark(uint32_t sequence);
  uint64_t width_;
  uint32_t highest_ = 0;
  bool initialized_ = false;
  std::vector<bool> seen_;
  std::vector<uint32_t> sequences_;
};

inline constexpr uint64_t kRaceReplayWindow = 4096;

}  // namespace corvane::tarvorace
