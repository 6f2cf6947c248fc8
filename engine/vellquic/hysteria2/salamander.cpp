#include "engine/vellquic/hysteria2/salamander.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace corvane::vellquic::hysteria2 {

namespace {

void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      // Without a secure random source every salt would be guessable.
      std::fputs("libsodium failed to initialise\n", stderr);
      std::abort();
    }
  });
}

// A salt from the system's secure source. One read per datagram would cost a
// system call each; reading 512 salts at a time keeps them just as
// unpredictable, and each byte is handed out once.
void DrawSalt(uint8_t* out) {
  thread_local std::array<uint8_t, 4096> pool;
  thread_local size_t used = pool.size();
  if (used + kSalamanderSaltLen > pool.size()) {
    randombytes_buf(pool.data(), pool.size());
    used = 0;
  }
  std::memcpy(out, pool.data() + used, kSalamanderSaltLen);
  used += kSalamanderSaltLen;
}

}  // namespace

SalamanderKey SalamanderDeriveKey(std::span<const uint8_t> password, std::span<const uint8_t> salt) {
  SalamanderKey key;
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, key.size());
  crypto_generichash_update(&st, password.data(), password.size());
  crypto_generichash_update(&st, salt.data(), salt.size());
  crypto_generichash_final(&st, key.data(), key.size());
  return key;
}

void SalamanderXor(const SalamanderKey& key, const uint8_t* in, uint8_t* out, size_t n) {
  // Whole key-length blocks first: the inner loop then has a fixed trip
  // count the compiler turns into vector instructions.
  size_t i = 0;
  for (; i + kSalamanderKeyLen <= n; i += kSalamanderKeyLen) {
    for (size_t j = 0; j < kSalamanderKeyLen; ++j) out[i + j] = in[i + j] ^ key[j];
  }
  for (size_t j = 0; i + j < n; ++j) out[i + j] = in[i + j] ^ key[j];
}

SalamanderPacketConn::SalamanderPacketConn(std::shared_ptr<tarvo::quic::PacketSocket> inner,
                                           std::vector<uint8_t> password)
    : inner_(std::move(inner)), password_(std::move(password)) {
  InitSodium();
  crypto_generichash_init(&after_password_, nullptr, 0, kSalamanderKeyLen);
  crypto_generichash_update(&after_password_, password_.data(), password_.size());
}

SalamanderKey SalamanderPacketConn::Key(std::span<const uint8_t> salt) const {
  SalamanderKey key;
  crypto_generichash_state st = after_password_;
  crypto_generichash_update(&st, salt.data(), salt.size());
  crypto_generichash_final(&st, key.data(), key.size());
  return key;
}

void SalamanderPacketConn::Obfuscate(std::span<const uint8_t> payload, std::vector<uint8_t>& out) const {
  out.resize(kSalamanderSaltLen + payload.size());
  DrawSalt(out.data());
  auto key = Key(std::span(out).first(kSalamanderSaltLen));
  SalamanderXor(key, payload.data(), out.data() + kSalamanderSaltLen, payload.size());
}

size_t SalamanderPacketConn::Deobfuscate(std::span<uint8_t> datagram) const {
  if (datagram.size() <= kSalamanderSaltLen) return datagram.size();
  auto key = Key(datagram.first(kSalamanderSaltLen));
  size_t n = datagram.size() - kSalamanderSaltLen;
  SalamanderXor(key, datagram.data() + kSalamanderSaltLen, datagram.data(), n);
  return n;
}

void SalamanderPacketConn::Reveal(tarvo::quic::Datagram& d) const {
  size_t total = d.bytes.size();
  size_t seg = d.segment;
  if (seg == 0 || total <= seg) {
    d.bytes.Truncate(Deobfuscate(d.bytes.Bytes()));
    d.segment = 0;
    return;
  }
  if (seg <= kSalamanderSaltLen) return;  // every piece is too short to carry a payload
  // Each piece loses its salt and moves down behind the previous one, so
  // the run keeps equal pieces of seg - 8 bytes.
  uint8_t* base = d.bytes.data();
  size_t written = 0;
  for (size_t off = 0; off < total; off += seg) {
    size_t len = std::min(seg, total - off);
    // A short last piece without a payload cannot keep the run's shape, and
    // cannot be a QUIC packet either.
    if (len <= kSalamanderSaltLen) break;
    auto key = Key(std::span<const uint8_t>(base + off, kSalamanderSaltLen));
    SalamanderXor(key, base + off + kSalamanderSaltLen, base + written, len - kSalamanderSaltLen);
    written += len - kSalamanderSaltLen;
  }
  d.bytes.Truncate(written);
  d.segment = seg - kSalamanderSaltLen;
}

boost::asio::awaitable<Result<size_t>> SalamanderPacketConn::ReceiveFrom(std::span<uint8_t> buf, Endpoint& from) {
  auto n = co_await inner_->ReceiveFrom(buf, from);
  if (!n) co_return n;
  co_return Deobfuscate(buf.first(*n));
}

boost::asio::awaitable<Result<tarvo::quic::Datagram>> SalamanderPacketConn::Receive() {
  auto d = co_await inner_->Receive();
  if (d) Reveal(*d);
  co_return d;
}

std::optional<tarvo::quic::Datagram> SalamanderPacketConn::TryReceive() {
  auto d = inner_->TryReceive();
  if (d) Reveal(*d);
  return d;
}

boost::asio::awaitable<Error> SalamanderPacketConn::SendTo(std::span<const uint8_t> data, const Endpoint& to) {
  std::vector<uint8_t> out;
  Obfuscate(data, out);
  co_return co_await inner_->SendTo(out, to);
}

boost::asio::awaitable<Error> SalamanderPacketConn::SendBatch(std::span<const std::vector<uint8_t>> datagrams,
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
  for (size_t i = 0; i < datagrams.size(); ++i) Obfuscate(datagrams[i], out[i]);
  Error err = co_await inner_->SendBatch(std::span(out).first(datagrams.size()), to);
  std::lock_guard lock(spare_mu_);
  if (spare_.size() < kMaxSpare) spare_.push_back(std::move(out));
  co_return err;
}

size_t SalamanderPacketConn::TrySendBatch(std::span<const std::vector<uint8_t>> datagrams, const Endpoint& to) {
  // Kept per thread so a busy sender reuses its buffers.
  thread_local std::vector<std::vector<uint8_t>> out;
  if (out.size() < datagrams.size()) out.resize(datagrams.size());
  for (size_t i = 0; i < datagrams.size(); ++i) Obfuscate(datagrams[i], out[i]);
  return inner_->TrySendBatch(std::span(out).first(datagrams.size()), to);
}

std::shared_ptr<tarvo::quic::PacketSocket> NewSalamanderConn(std::shared_ptr<tarvo::quic::PacketSocket> inner,
                                                             std::span<const uint8_t> password) {
  auto raw = inner;
  auto conn = std::make_shared<SalamanderPacketConn>(std::move(inner),
                                                     std::vector<uint8_t>(password.begin(), password.end()));
  // The connection above listens on the wrapper; moves happen beneath it.
  std::weak_ptr<SalamanderPacketConn> weak = conn;
  raw->on_local_change = [weak] {
    if (auto self = weak.lock()) {
      if (self->on_local_change) self->on_local_change();
    }
  };
  return conn;
}

}  // namespace corvane::vellquic::hysteria2
