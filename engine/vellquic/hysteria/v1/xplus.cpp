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
    : inner_(std::move(inner)), key_(std::move(key)) {}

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
  hysteria2::SalamanderXor(pad, datagram.data() + kXPlusSaltLen, datagram.data(), n);
  return n;
}

void XPlusPacketConn::Reveal(tarvo::quic::Datagram& d) const {
  size_t total = d.bytes.size();
  size_t seg = d.segment;
  if (seg == 0 || total <= seg) {
    d.bytes.Truncate(Unscramble(d.bytes.Bytes()));
    d.segment = 0;
    return;
  }
  if (seg <= kXPlusSaltLen) {
    d.bytes.Truncate(0);
    d.segment = 0;
    return;
  }
  // Each piece loses its salt and moves down behind the previous one, so
  // the run keeps equal pieces.
  uint8_t* base = d.bytes.data();
  size_t written = 0;
  for (size_t off = 0; off < total; off += seg) {
    size_t len = std::min(seg, total - off);
    if (len <= kXPlusSaltLen) break;
    auto pad = XPlusDerivePad(key_, std::span<const uint8_t>(base + off, kXPlusSaltLen));
    hysteria2::SalamanderXor(pad, base + off + kXPlusSaltLen, base + written, len - kXPlusSaltLen);
    written += len - kXPlusSaltLen;
  }
  d.bytes.Truncate(written);
  d.segment = seg - kXPlusSaltLen;
}

boost::asio::awaitable<Result<size_t>> XPlusPacketConn::ReceiveFrom(std::span<uint8_t> buf, Endpoint& from) {
  auto n = co_await inner_->ReceiveFrom(buf, from);
  if (!n) co_return n;
  co_return Unscramble(buf.first(*n));
}

boost::asio::awaitable<Result<tarvo::quic::Datagram>> XPlusPacketConn::Receive() {
  auto d = co_await inner_->Receive();
  if (d) Reveal(*d);
  co_return d;
}

std::optional<tarvo::quic::Datagram> XPlusPacketConn::TryReceive() {
  auto d = inner_->TryReceive();
  if (d) Reveal(*d);
  return d;
}

boost::asio::awaitable<Error> XPlusPacketConn::SendTo(std::span<const uint8_t> data, const Endpoint& to) {
  std::vector<uint8_t> out;
  Scramble(data, out);
  co_return co_await inner_->SendTo(out, to);
}

boost::asio::awaitable<Error> XPlusPacketConn::SendBatch(std::span<const std::vector<uint8_t>> datagrams,
                                                         const Endpoint& to) {
  constexpr size_t kMaxSpare = 8;
  std::vector<std::vector<uint8_t>> out;
  {
    std::lock_guard lock(spare_mu_);
    if (!spare_.empty()) {
      out = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (out.size() < datagrams.size()) out.resize(datagrams.size());
  for (size_t i = 0; i < datagrams.size(); ++i) Scramble(datagrams[i], out[i]);
  Error err = co_await inner_->SendBatch(std::span(out).first(datagrams.size()), to);
  std::lock_guard lock(spare_mu_);
  if (spare_.size() < kMaxSpare) spare_.push_back(std::move(out));
  co_return err;
}

size_t XPlusPacketConn::TrySendBatch(std::span<const std::vector<uint8_t>> datagrams, const Endpoint& to) {
  thread_local std::vector<std::vector<uint8_t>> out;
  if (out.size() < datagrams.size()) out.resize(datagrams.size());
  for (size_t i = 0; i < datagrams.size(); ++i) Scramble(datagrams[i], out[i]);
  return inner_->TrySendBatch(std::span(out).first(datagrams.size()), to);
}

std::shared_ptr<tarvo::quic::PacketSocket> NewXPlusPacketConn(
    std::shared_ptr<tarvo::quic::PacketSocket> inner, std::span<const uint8_t> key) {
  if (key.empty()) return inner;
  auto raw = inner;
  auto conn =
      std::make_shared<XPlusPacketConn>(std::move(inner), std::vector<uint8_t>(key.begin(), key.end()));
  // The connection above listens on the wrapper; moves happen beneath it.
  std::weak_ptr<XPlusPacketConn> weak = conn;
  raw->on_local_change = [weak] {
    if (auto self = weak.lock()) {
      if (self->on_local_change) self->on_local_change();
    }
  };
  return conn;
}

}  // namespace corvane::vellquic::hysteria
