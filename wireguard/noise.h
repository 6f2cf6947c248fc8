#pragma once
// The handshake (Noise IKpsk2 over X25519, ChaCha20-Poly1305 and BLAKE2s)
// and the MAC and cookie layer around its messages. Pure functions over
// byte arrays; the device keeps the state between them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "wireguard/crypto.h"

namespace tarvo::wireguard {

enum MessageType : uint32_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kTransport = 4 };

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kAeadTag;

uint32_t LoadLe32(const uint8_t* p);
void StoreLe32(uint8_t* p, uint32_t v);
uint64_t LoadLe64(const uint8_t* p);
void StoreLe64(uint8_t* p, uint64_t v);

// The device's own keys and what follows from them.
struct Identity {
  Key private_key{};
  Key public_key{};
  Hash mac1_key{};    // checks mac1 of messages sent to us
  Hash cookie_key{};  // seals the cookies we hand out
  bool valid = false;

  static Identity From(const Key& private_key);
};

struct Handshake {
  enum class State { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };
  State state = State::kZeroed;
  Hash hash{};
  Hash chaining_key{};
  Key local_ephemeral{};
  Key remote_ephemeral{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;

  void Zero();
};

struct SessionKeys {
  Key send{};
  Key receive{};
  bool initiator = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
};

// What an initiation reveals before the device knows which peer sent it.
struct ConsumedInitiation {
  Key remote_static{};
  Key remote_ephemeral{};
  Hash hash{};
  Hash chaining_key{};
  Tai64n timestamp{};
  uint32_t sender = 0;
};

// Writes everything of an initiation up to mac1; false when the peer's key
// is unusable (a small-order point).
bool CreateInitiation(const Identity& me, const Key& peer_static, Handshake* hs, uint32_t local_index,
                      const Tai64n& now, uint8_t* msg);
std::optional<ConsumedInitiation> ConsumeInitiation(const Identity& me, const uint8_t* msg);
// From an initiation consumed for a peer with pre-shared key `psk`.
bool CreateResponse(const Key& peer_static, const Key& psk, Handshake* hs, uint32_t local_index,
                    uint8_t* msg);
// Checks a response against our initiation in `hs` (whose local index the
// response named).
bool ConsumeResponse(const Identity& me, const Key& psk, Handshake* hs, const uint8_t* msg);
// The transport keys of a finished handshake; zeroes the handshake.
SessionKeys DeriveSession(Handshake* hs);

// The macs of the messages we send to one peer, and the cookie it gave us.
class CookieGenerator {
 public:
  using Clock = std::chrono::steady_clock;

  void Init(const Key& peer_public);
  // Fills mac1 and, with a fresh cookie, mac2 of a message of `size` bytes.
  void AddMacs(uint8_t* msg, size_t size, Clock::time_point now);
  // Takes the cookie from a reply to our last message; false when it does
  // not open.
  bool ConsumeReply(const uint8_t* reply, Clock::time_point now);

 private:
  Hash mac1_key_{};
  Hash cookie_key_{};
  Mac last_mac1_{};
  bool have_last_mac1_ = false;
  Mac cookie_{};
  std::optional<Clock::time_point> cookie_time_;
};

// The responder's side: mac checks and cookie replies under load. The
// secret behind the cookies changes every two minutes.
class CookieChecker {
 public:
  using Clock = std::chrono::steady_clock;

  void Init(const Identity& me);
  bool CheckMac1(const uint8_t* msg, size_t size) const;
  // `source` is the sender's address and port as bytes.
  bool CheckMac2(const uint8_t* msg, size_t size, std::span<const uint8_t> source, Clock::time_point now);
  void CreateReply(const uint8_t* msg, size_t size, uint32_t receiver, std::span<const uint8_t> source,
                   Clock::time_point now, uint8_t* reply);

 private:
  Mac Cookie(std::span<const uint8_t> source, Clock::time_point now);

  Hash mac1_key_{};
  Hash cookie_key_{};
  Key secret_{};
  std::optional<Clock::time_point> secret_time_;
};

}  // namespace tarvo::wireguard
