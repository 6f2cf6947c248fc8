#pragma once
// XPlus, Hysteria's optional obfuscation: every datagram carries a random
// 16-byte salt, and its payload is XORed with SHA-256(key || salt), so the
// QUIC traffic beneath does not look like QUIC. Both ends wrap their packet
// socket with it when a key is configured.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/common/error.h"
#include "engine/vellquic/salted_socket.h"
#include "quic/socket.h"

namespace corvane::vellquic::hysteria {

inline constexpr size_t kXPlusSaltLen = 16;
inline constexpr size_t kXPlusPadLen = 32;

using XPlusPad = std::array<uint8_t, kXPlusPadLen>;

XPlusPad XPlusDerivePad(std::span<const uint8_t> key, std::span<const uint8_t> salt);
// XORs the pieces in place as one run: byte k of the whole run, counting
// across pieces, with pad[k mod 32].
void XPlusScramble(const XPlusPad& pad, std::span<const std::span<uint8_t>> pieces);

// A socket that scrambles what it sends and unscrambles what it receives;
// everything else is the wrapped socket's. A received datagram of up to 16
// bytes carries no payload and is handed up empty. Datagrams scrambled with
// another key come out as noise of the right length, which QUIC drops as it
// drops any undecryptable packet.
class XPlusPacketConn final : public SaltedPacketSocket {
 public:
  XPlusPacketConn(std::shared_ptr<tarvo::quic::PacketSocket> inner, std::vector<uint8_t> key);

  // Salt, then the scrambled payload, into out (resized to fit).
  void Scramble(std::span<const uint8_t> payload, std::vector<uint8_t>& out) const;
  // In place; the payload's new length (0 for 16 bytes or fewer).
  size_t Unscramble(std::span<uint8_t> datagram) const;

 private:
  void Seal(std::span<const uint8_t> payload, std::vector<uint8_t>& out) const override {
    Scramble(payload, out);
  }
  size_t Open(std::span<uint8_t> datagram) const override { return Unscramble(datagram); }
  void OpenPiece(const uint8_t* piece, size_t len, uint8_t* out) const override;

  const std::vector<uint8_t> key_;
};

// key empty: inner itself.
std::shared_ptr<tarvo::quic::PacketSocket> NewXPlusPacketConn(
    std::shared_ptr<tarvo::quic::PacketSocket> inner, std::span<const uint8_t> key);

}  // namespace corvane::vellquic::hysteria
