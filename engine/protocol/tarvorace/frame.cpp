/*
 * Builds and opens the race's packets and, separately, sorts sequence numbers into new, repeated
 * and stale. A FrameCodec checks a frame, writes its header in big-endian order and seals the
 * payload behind it. Opening runs the plain checks first, then the tag, then reads the address.
 * The header is the seal's additional data, so a changed header byte makes the tag fail. The nonce
 * comes from sequence and kind alone, so a sender must not seal two different frames with the same
 * pair under one flow key. Opening a packet does not consult ReplayWindow; the receiver calls
 * Observe itself.
 */
#include "engine/protocol/tarvorace/frame.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "base/big_endian.h"

#ifndef TARVO_RACE_KEY_LABEL_BYTES
#error "TARVO_RACE_KEY_LABEL_BYTES comes from the build (TARVO_RACE_KEY_LABEL)"
#endif

namespace corvane::tarvorace {

namespace {

// The macro must end in a comma, since the closing 0 follows it directly. More than 30 values
// would not compile. The label is hashed into each flow key, so two ends built with different
// labels cannot open each other's frames.
constexpr std::array<uint8_t, 30> kKeyDerivationLabel = {TARVO_RACE_KEY_LABEL_BYTES 0};
constexpr std::array<uint8_t, 4> kFrameMagic = {'T', 'R', 'V', 'P'};
constexpr uint8_t kFrameVersion = 1;

// Header offsets.
constexpr size_t kOffVersion = 4, kOffKind = 5, kOffSession = 6, kOffFlow = 22, kOffSequence = 30,
                 kOffFamily = 34, kOffAddress = 35, kOffPort = 51, kOffLength = 53;

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Fills from the last byte back, taking the low eight bits each round, so the order is big-endian
// on any host: 0x0a0b0c0d puts 0d in p[3] first and 0a in p[0] last.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Sets cipher, direction and key but no nonce; Seal and Open later pass a null cipher and key,
// which keeps these and changes only the nonce. The caller owns the context; on failure it is
// freed here and null comes back.
EVP_CIPHER_CTX* NewGcm(const std::array<uint8_t, 32>& key, bool encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c == nullptr) return nullptr;
  if (EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(c);
    return nullptr;
  }
  return c;
}

}  // namespace

// The static is built on the first call and the same object is returned from then on, which is
// what lets callers tell the errors apart by identity.
const Error& ErrFrame() {
  static const Error e = Error::New("invalid tarvo-race frame");
  return e;
}
const Error& ErrFrameKind() {
  static const Error e = Error::New("unsupported tarvo-race frame kind");
  return e;
}
const Error& ErrFrameTarget() {
  static const Error e = Error::New("tarvo-race target must be a valid IP address and port");
  return e;
}
const Error& ErrFrameKey() {
  static const Error e = Error::New("tarvo-race key must contain at least 32 bytes");
  return e;
}

std::span<const uint8_t, 30> KeyDerivationLabel() { return kKeyDerivationLabel; }

bool ValidFrameKind(FrameKind kind) { return kind == RequestFrame || kind == ResponseFrame; }

// Sequence 5 with kind 2 gives 00 00 00 05 00 00 00 02 and four zero bytes. With the kind inside,
// a request and a response of the same sequence get different nonces under the flow's single key.
std::array<uint8_t, 12> FrameNonce(uint32_t sequence, FrameKind kind) {
  std::array<uint8_t, 12> n{};
  PutU32(n.data(), sequence);
  PutU32(n.data() + 4, kind);
  return n;
}

void FrameAEAD::Free::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

std::array<uint8_t, 32> DeriveFrameKey(std::span<const uint8_t> key, const RaceSessionID& session,
                                       uint64_t flow_id) {
  // Label at 0, session at 30, flow ID at 46, 54 bytes in all. Every part has a fixed length, so
  // two different session and flow pairs cannot give the same message.
  std::array<uint8_t, 30 + 16 + 8> message{};
  std::copy(kKeyDerivationLabel.begin(), kKeyDerivationLabel.end(), message.begin());
  std::copy(session.begin(), session.end(), message.begin() + 30);
  PutU64(message.data() + 46, flow_id);
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &len);
  return out;
}

Result<FrameAEAD> MakeFrameAEAD(std::span<const uint8_t> key, const RaceSessionID& session, uint64_t flow_id) {
  if (key.size() < kMinFrameKeySize) return ErrFrameKey();
  auto derived = DeriveFrameKey(key, session, flow_id);
  FrameAEAD aead;
  aead.enc_.reset(NewGcm(derived, true));
  aead.dec_.reset(NewGcm(derived, false));
  // Both contexts hold their own expanded key by now, so the local copy can be wiped. This stands
  // before the null check so that the failure path wipes it too.
  OPENSSL_cleanse(derived.data(), derived.size());
  if (!aead.enc_ || !aead.dec_) return Error::New("tarvo-race: cannot set up AES-256-GCM");
  return aead;
}

bool FrameAEAD::Seal(const std::array<uint8_t, 12>& nonce, std::span<const uint8_t> aad,
                     std::span<uint8_t> inout, std::span<uint8_t, kFrameTagSize> tag) {
  EVP_CIPHER_CTX* c = enc_.get();
  int len = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  // A null output pointer tells OpenSSL that these bytes are additional data: authenticated, not
  // encrypted. They have to go in before the payload.
  if (EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (!inout.empty() &&
      EVP_EncryptUpdate(c, inout.data(), &len, inout.data(), static_cast<int>(inout.size())) != 1) {
    return false;
  }
  // GCM has no padding, so this writes no bytes, but it completes the tag; the tag can be fetched
  // only afterwards.
  if (EVP_EncryptFinal_ex(c, inout.data() + inout.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kFrameTagSize, tag.data()) == 1;
}

bool FrameAEAD::Open(const std::array<uint8_t, 12>& nonce, std::span<const uint8_t> aad,
                     std::span<const uint8_t> ciphertext, std::span<const uint8_t, kFrameTagSize> tag,
                     std::span<uint8_t> out) {
  // GCM decrypts before it can check the tag, so `out` may already hold bytes when this function
  // returns false. They are meaningful only after true.
  if (out.size() != ciphertext.size()) return false;
  EVP_CIPHER_CTX* c = dec_.get();
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(c, out.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
    return false;
  }
  // The tag is only read, but the call takes a non-const pointer.
  std::array<uint8_t, kFrameTagSize> expected;
  std::copy(tag.begin(), tag.end(), expected.begin());
  // The expected tag has to be set before the final call, because that call does the comparison
  // and its result is the verdict on header and ciphertext together.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kFrameTagSize, expected.data()) != 1) return false;
  return EVP_DecryptFinal_ex(c, out.data() + out.size(), &len) == 1;
}

namespace {

Error ValidateFrameWithPayloadSize(const Frame& frame, size_t payload_size, size_t max_payload) {
  if (!ValidFrameKind(frame.Kind)) return ErrFrameKind();
  const IPAddr& ip = frame.Destination.addr;
  // Flow 0 and sequence 0 share the target error with a bad address or port. A zone is refused
  // because the header has only the 16 address bytes and no field to carry it.
  if (frame.FlowID == 0 || frame.Sequence == 0 || !ip.IsValid() || ip.zone() != 0 ||
      frame.Destination.port == 0) {
    return ErrFrameTarget();
  }
  if (payload_size > max_payload) return ErrFrame();
  return {};
}

}  // namespace

Error ValidateFrameForEncodingWithLimit(const Frame& frame, size_t max_payload) {
  return ValidateFrameWithPayloadSize(frame, frame.Payload.size(), max_payload);
}

Result<std::vector<uint8_t>> EncodeFrameWithAEAD(const Frame& frame, FrameAEAD& aead) {
  std::vector<uint8_t> out;
  if (Error err = EncodeFrameWithAEADInto(frame, frame.Payload, aead, out)) return err;
  return out;
}

Error EncodeFrameWithAEADInto(const Frame& frame, std::span<const uint8_t> payload, FrameAEAD& aead,
                              std::vector<uint8_t>& out) {
  const IPAddr& ip = frame.Destination.addr;
  if (!ip.IsValid()) return ErrFrameTarget();
  // The length field has 16 bits: 65536 would be written as 0. This bound holds for callers that
  // come here directly; the codec has already applied its own, smaller limit.
  if (payload.size() > 0xffff) return ErrFrame();
  // The resize may move the buffer, so `payload` must not point into `out`, and `h` is taken only
  // afterwards.
  out.resize(kFrameHeaderSize + payload.size() + kFrameTagSize);
  uint8_t* h = out.data();
  std::copy(kFrameMagic.begin(), kFrameMagic.end(), h);
  h[kOffVersion] = kFrameVersion;
  h[kOffKind] = frame.Kind;
  std::copy(frame.SessionID.begin(), frame.SessionID.end(), h + kOffSession);
  PutU64(h + kOffFlow, frame.FlowID);
  PutU32(h + kOffSequence, frame.Sequence);
  // Relays key flows by the IPv4 form, whichever way the address was given.
  if (ip.Is4() || ip.Is4In6()) {
    h[kOffFamily] = 4;
    auto v4 = ip.As4();
    std::copy(v4.begin(), v4.end(), h + kOffAddress + 12);
  } else {
    h[kOffFamily] = 6;
    std::copy(ip.As16().begin(), ip.As16().end(), h + kOffAddress);
  }
  PutU16(h + kOffPort, frame.Destination.port);
  PutU16(h + kOffLength, static_cast<uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), h + kFrameHeaderSize);
  std::span<uint8_t> body(h + kFrameHeaderSize, payload.size());
  std::span<uint8_t, kFrameTagSize> tag(h + kFrameHeaderSize + payload.size(), kFrameTagSize);
  if (!aead.Seal(FrameNonce(frame.Sequence, frame.Kind), {h, kFrameHeaderSize}, body, tag)) {
    return Error::New("tarvo-race: seal failed");
  }
  return {};
}

Result<Frame> DecodeFrameWithAEAD(std::span<const uint8_t> packet, FrameAEAD& aead, size_t max_payload) {
  std::vector<uint8_t> payload;
  auto f = DecodeFrameWithAEADInto(packet, aead, max_payload, payload);
  if (f) f->Payload = std::move(payload);
  return f;
}

Result<Frame> DecodeFrameWithAEADInto(std::span<const uint8_t> packet, FrameAEAD& aead, size_t max_payload,
                                      std::vector<uint8_t>& payload) {
  // The size test comes first so that the fixed header offsets read below lie inside the packet.
  if (packet.size() < kFrameOverhead || packet.size() > kMaxFrameSize ||
      !std::equal(kFrameMagic.begin(), kFrameMagic.end(), packet.begin()) || packet[kOffVersion] != kFrameVersion) {
    return ErrFrame();
  }
  const uint8_t* h = packet.data();
  FrameKind kind = h[kOffKind];
  if (!ValidFrameKind(kind)) return ErrFrameKind();
  size_t length = tarvo::LoadBE16(packet, kOffLength);
  // The stated length must account for the packet exactly: 20 payload bytes mean 91 in total.
  // Trailing bytes are refused, and the spans for ciphertext and tag cannot run past the end.
  if (length > max_payload || packet.size() != length + kFrameOverhead) return ErrFrame();
  uint64_t flow = tarvo::LoadBE64(packet, kOffFlow);
  uint32_t sequence = tarvo::LoadBE32(packet, kOffSequence);
  if (flow == 0 || sequence == 0) return ErrFrame();

  Frame f;
  // Open demands an output as long as the ciphertext. After an error further down, the vector
  // keeps this new size and its contents are not to be used.
  payload.resize(length);
  std::span<const uint8_t, kFrameTagSize> tag(h + kFrameHeaderSize + length, kFrameTagSize);
  if (!aead.Open(FrameNonce(sequence, kind), packet.first(kFrameHeaderSize), packet.subspan(kFrameHeaderSize, length),
                 tag, payload)) {
    return ErrFrame();
  }
  // From here on the header has been authenticated, so the errors below are about what the holder
  // of the flow key wrote, not about damage on the way.
  uint8_t family = h[kOffFamily];
  if (family == 4) {
    // An IPv4 address sits in the last four of the 16 bytes. Requiring zeros before it leaves a
    // single valid spelling for each family 4 address.
    if (std::any_of(h + kOffAddress, h + kOffAddress + 12, [](uint8_t b) { return b != 0; })) return ErrFrame();
    std::array<uint8_t, 4> v4;
    std::copy(h + kOffAddress + 12, h + kOffAddress + 16, v4.begin());
    f.Destination.addr = IPAddr::From4(v4);
  } else if (family == 6) {
    std::array<uint8_t, 16> v6;
    std::copy(h + kOffAddress, h + kOffAddress + 16, v6.begin());
    f.Destination.addr = IPAddr::From16(v6);
  } else {
    return ErrFrame();
  }
  f.Destination.port = tarvo::LoadBE16(packet, kOffPort);
  if (f.Destination.port == 0) return ErrFrameTarget();
  f.Kind = kind;
  std::copy(h + kOffSession, h + kOffSession + 16, f.SessionID.begin());
  f.FlowID = flow;
  f.Sequence = sequence;
  return f;
}

Result<FrameCodec> NewFrameCodecWithMaxPayload(std::span<const uint8_t> key, const RaceSessionID& session,
                                               uint64_t flow_id, int max_payload) {
  if (key.size() < kMinFrameKeySize) return ErrFrameKey();
  // The limit is compared as a signed number, so a negative one is refused here, before the cast
  // to size_t could turn it into a huge one.
  if (max_payload < 1 || max_payload > static_cast<int>(kMaxFramePayload)) return ErrFrame();
  // Both AEADs derive the same key, but each has contexts of its own, so sending and receiving
  // share no cipher state.
  auto enc = MakeFrameAEAD(key, session, flow_id);
  if (!enc) return enc.error();
  auto dec = MakeFrameAEAD(key, session, flow_id);
  if (!dec) return dec.error();
  return FrameCodec(std::move(enc).value(), std::move(dec).value(), static_cast<size_t>(max_payload));
}

Result<std::vector<uint8_t>> FrameCodec::EncodeFrame(const Frame& frame) {
  if (Error err = ValidateFrameForEncodingWithLimit(frame, max_payload_size_)) return err;
  return EncodeFrameWithAEAD(frame, encode_aead_);
}

Result<Frame> FrameCodec::DecodeFrame(std::span<const uint8_t> packet) {
  return DecodeFrameWithAEAD(packet, decode_aead_, max_payload_size_);
}

Error FrameCodec::EncodeFrameInto(const Frame& frame, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  if (Error err = ValidateFrameWithPayloadSize(frame, payload.size(), max_payload_size_)) return err;
  return EncodeFrameWithAEADInto(frame, payload, encode_aead_, out);
}

Result<Frame> FrameCodec::DecodeFrameInto(std::span<const uint8_t> packet, std::vector<uint8_t>& payload) {
  return DecodeFrameWithAEADInto(packet, decode_aead_, max_payload_size_, payload);
}

ReplayWindow::ReplayWindow(uint64_t width) : width_(width), seen_(width), sequences_(width) {}

void ReplayWindow::Mark(uint32_t sequence) {
  size_t slot = sequence % width_;
  seen_[slot] = true;
  sequences_[slot] = sequence;
}

ReplayState ReplayWindow::Observe(uint32_t sequence) {
  // Sequence 0 is never a valid frame number. The width test also keeps the modulo by width_ below
  // from dividing by zero.
  if (width_ == 0 || sequence == 0) return ReplayInvalid;
  if (!initialized_) {
    initialized_ = true;
    highest_ = sequence;
    Mark(sequence);
    return ReplayNew;
  }
  if (sequence > highest_) {
    uint32_t distance = sequence - highest_;
    if (distance < width_) {
      // Clears the slots of the numbers passed over, as they still describe numbers one width
      // older. Stopping on equality rather than with `s <= sequence` lets the loop end at
      // 0xffffffff, where ++s would wrap to 0.
      for (uint32_t s = highest_ + 1;; ++s) {
        seen_[s % width_] = false;
        if (s == sequence) break;
      }
    } else {
      // A jump of a full width or more leaves no earlier number inside the window, so all slots
      // are cleared.
      std::fill(seen_.begin(), seen_.end(), false);
    }
    highest_ = sequence;
  } else if (highest_ - sequence >= width_) {
    // With width 4096 and highest 5000, 904 is 4096 behind and stale, while 905 is 4095 behind and
    // still judged by its slot.
    return ReplayStale;
  }
  size_t slot = sequence % width_;
  if (seen_[slot] && sequences_[slot] == sequence) return ReplayDuplicate;
  Mark(sequence);
  return ReplayNew;
}

}  // namespace corvane::tarvorace
