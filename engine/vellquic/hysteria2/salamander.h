#pragma once
// Salamander: every datagram carries an 8-byte random salt, and its payload
// is XORed with BLAKE2b-256(password || salt), so the QUIC traffic beneath
// does not look like QUIC. Both ends wrap their packet socket with it.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/vellquic/hysteria2/blake2b.h"
#include "engine/vellquic/salted_socket.h"
#include "quic/socket.h"

namespace corvane::vellquic::hysteria2 {

inline constexpr size_t kSalamanderSaltLen = 8;
inline constexpr size_t kSalamanderKeyLen = 32;

using SalamanderKey = std::array<uint8_t, kSalamanderKeyLen>;

SalamanderKey SalamanderDeriveKey(std::span<const uint8_t> password, std::span<const uint8_t> salt);
// out[i] = in[i] ^ key[i mod 32]; out may be in, or lie before it.
void SalamanderXor(const SalamanderKey& key, const uint8_t* in, uint8_t* out, size_t n);
// Random salt bytes from the secure source behind Salamander's salts;
// out's size is a multiple of kSalamanderSaltLen.
void DrawSalts(std::span<uint8_t> out);

// A socket that obfuscates what it sends and reveals what it receives;
// everything else is the wrapped socket's. Received datagrams of 8 bytes or
// fewer carry no payload and are handed up as they are. Datagrams from a
// peer with another password decode to noise, which QUIC drops as it drops
// any undecryptable packet.
class SalamanderPacketConn final : public SaltedPacketSocket,
                                   public std::enable_shared_from_this<SalamanderPacketConn> {
 public:
  SalamanderPacketConn(std::shared_ptr<tarvo::quic::PacketSocket> inner, std::vector<uint8_t> password);

  // Salt, then the obfuscated payload, into out (resized to fit).
  void Obfuscate(std::span<const uint8_t> payload, std::vector<uint8_t>& out) const;
  // In place; the payload's new length. Shorter than a salt: unchanged.
  size_t Deobfuscate(std::span<uint8_t> datagram) const;

 private:
  void Seal(std::span<const uint8_t> payload, std::vector<uint8_t>& out) const override {
    Obfuscate(payload, out);
  }
  size_t Open(std::span<uint8_t> datagram) const override { return Deobfuscate(datagram); }
  void OpenPiece(const uint8_t* piece, size_t len, uint8_t* out) const override;
  // SalamanderDeriveKey(password_, salt), from the hash state that has
  // taken the password's whole blocks already.
  SalamanderKey Key(std::span<const uint8_t> salt) const;

  const std::vector<uint8_t> password_;
  Blake2bPrefixed after_password_;
};

std::shared_ptr<tarvo::quic::PacketSocket> NewSalamanderConn(std::shared_ptr<tarvo::quic::PacketSocket> inner,
                                                             std::span<const uint8_t> password);

}  // namespace corvane::vellquic::hysteria2
