/*
 * Scrambles datagrams by XOR with a SHA-256 pad made from the key and a fresh salt sent in front.
 * Sending and receiving both derive the pad anew for each datagram, so no state passes between
 * packets and loss or reordering does no harm. The key is the one thing both directions share, and
 * it does not change after construction.
 */
#include "engine/vellquic/hysteria/v1/xplus.h"

#include <openssl/sha.h>

#include <cstring>

#include "engine/vellquic/hysteria2/salamander.h"

namespace corvane::vellquic::hysteria {

XPlusPad XPlusDerivePad(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  XPlusPad pad;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, key.data(), key.size());
  SHA256_Update(&ctx, salt.data(), salt.size());
  SHA256_Final(pad.data(), &ctx);
  return pad;
}

void XPlusScramble(const XPlusPad& pad, std::span<const std::span<uint8_t>> pieces) {
  size_t position = 0;
  for (auto piece : pieces) {
    // After a first piece of 10 bytes the second starts at pad byte 10: 22 bytes go singly, then
    // SalamanderXor takes over at pad byte 0.
    size_t start = position % kXPlusPadLen;
    size_t i = 0;
    // Up to the pad's next start, then whole pads at a time.
    for (; i < piece.size() && (start + i) % kXPlusPadLen != 0; ++i)
      piece[i] ^= pad[(start + i) % kXPlusPadLen];
    if (i < piece.size()) hysteria2::SalamanderXor(pad, piece.data() + i, piece.data() + i, piece.size() - i);
    position += piece.size();
  }
}

XPlusPacketConn::XPlusPacketConn(std::shared_ptr<tarvo::quic::PacketSocket> inner, std::vector<uint8_t> key)
    : SaltedPacketSocket(std::move(inner), kXPlusSaltLen, /*empty_short_runs=*/true), key_(std::move(key)) {}

void XPlusPacketConn::Scramble(std::span<const uint8_t> payload, std::vector<uint8_t>& out) const {
  out.resize(kXPlusSaltLen + payload.size());
  hysteria2::DrawSalts(std::span(out).first(kXPlusSaltLen));
  auto pad = XPlusDerivePad(key_, std::span(out).first(kXPlusSaltLen));
  hysteria2::SalamanderXor(pad, payload.data(), out.data() + kXPlusSaltLen, payload.size());
}

size_t XPlusPacketConn::Unscramble(std::span<uint8_t> datagram) const {
  if (datagram.size() <= kXPlusSaltLen) return 0;
  auto pad = XPlusDerivePad(key_, datagram.first(kXPlusSaltLen));
  size_t n = datagram.size() - kXPlusSaltLen;
  // The pad must be derived before this, as the payload is written over the salt; source and
  // destination overlap, 16 bytes apart.
  hysteria2::SalamanderXor(pad, datagram.data() + kXPlusSaltLen, datagram.data(), n);
  return n;
}

void XPlusPacketConn::OpenPiece(const uint8_t* piece, size_t len, uint8_t* out) const {
  // Needs len of at least 16; a shorter piece would wrap the subtraction.
  auto pad = XPlusDerivePad(key_, std::span<const uint8_t>(piece, kXPlusSaltLen));
  hysteria2::SalamanderXor(pad, piece + kXPlusSaltLen, out, len - kXPlusSaltLen);
}

std::shared_ptr<tarvo::quic::PacketSocket> NewXPlusPacketConn(
    std::shared_ptr<tarvo::quic::PacketSocket> inner, std::span<const uint8_t> key) {
  if (key.empty()) return inner;
  auto conn =
      std::make_shared<XPlusPacketConn>(std::move(inner), std::vector<uint8_t>(key.begin(), key.end()));
  ForwardLocalChange(conn);
  return conn;
}

}  // namespace corvane::vellquic::hysteria
