#include "engine/vellquic/hysteria2/salamander.h"

#include <sodium.h>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace corvane::vellquic::hysteria2 {

namespace {

// Counts forks, in the child; read at every salt drawn.
std::atomic<uint64_t> salt_forks{0};

void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      // Without a secure random source every salt would be guessable.
      std::fputs("libsodium failed to initialise\n", stderr);
      std::abort();
    }
    pthread_atfork(nullptr, nullptr, [] { salt_forks.fetch_add(1, std::memory_order_relaxed); });
  });
}

// Salts come from a ChaCha20 key stream under a key drawn from the system's
// secure source: as unpredictable as reading the source for every salt,
// while the kernel's generator, read 4 KiB at a time, cost a fifth of
// obfuscating a datagram. A key serves a bounded run of refills (each its
// own nonce), and a forked child throws away what it inherited and draws a
// key of its own, so that it never repeats its parent's salts.
class SaltPool {
 public:
  void Draw(uint8_t* out) {
    uint64_t f = salt_forks.load(std::memory_order_relaxed);
    if (f != forks_seen_) {
      forks_seen_ = f;
      refills_ = kRefillsPerKey;
      used_ = bytes_.size();
    }
    if (used_ + kSalamanderSaltLen > bytes_.size()) Refill();
    std::memcpy(out, bytes_.data() + used_, kSalamanderSaltLen);
    used_ += kSalamanderSaltLen;
  }

 private:
  static constexpr uint64_t kRefillsPerKey = 1024;

  void Refill() {
    if (refills_ >= kRefillsPerKey) {
      randombytes_buf(key_.data(), key_.size());
      refills_ = 0;
    }
    std::array<uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> nonce{};
    std::memcpy(nonce.data(), &refills_, sizeof(refills_));
    crypto_stream_chacha20_ietf(bytes_.data(), bytes_.size(), nonce.data(), key_.data());
    ++refills_;
    used_ = 0;
  }

  std::array<uint8_t, 4096> bytes_;
  size_t used_ = bytes_.size();
  std::array<uint8_t, crypto_stream_chacha20_ietf_KEYBYTES> key_;
  uint64_t refills_ = kRefillsPerKey;
  uint64_t forks_seen_ = 0;
};

void DrawSalt(uint8_t* out) {
  thread_local SaltPool pool;
  pool.Draw(out);
}

}  // namespace

void DrawSalts(std::span<uint8_t> out) {
  InitSodium();
  for (size_t off = 0; off + kSalamanderSaltLen <= out.size(); off += kSalamanderSaltLen)
    DrawSalt(out.data() + off);
}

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
    : SaltedPacketSocket(std::move(inner), kSalamanderSaltLen, /*empty_short_runs=*/false),
      password_(std::move(password)),
      after_password_(password_, kSalamanderKeyLen) {
  InitSodium();
}

SalamanderKey SalamanderPacketConn::Key(std::span<const uint8_t> salt) const {
  SalamanderKey key;
  after_password_.Hash(salt, key.data());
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

void SalamanderPacketConn::OpenPiece(const uint8_t* piece, size_t len, uint8_t* out) const {
  auto key = Key(std::span<const uint8_t>(piece, kSalamanderSaltLen));
  SalamanderXor(key, piece + kSalamanderSaltLen, out, len - kSalamanderSaltLen);
}

std::shared_ptr<tarvo::quic::PacketSocket> NewSalamanderConn(std::shared_ptr<tarvo::quic::PacketSocket> inner,
                                                             std::span<const uint8_t> password) {
  auto conn = std::make_shared<SalamanderPacketConn>(std::move(inner),
                                                     std::vector<uint8_t>(password.begin(), password.end()));
  ForwardLocalChange(conn);
  return conn;
}

}  // namespace corvane::vellquic::hysteria2
