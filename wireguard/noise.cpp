/*
 * Builds and reads the WireGuard handshake messages and the two macs at their end, and turns a
 * finished handshake into session keys. Both sides mix the same values in the same order into a
 * chaining key and a running hash; the hash is bound into each sealed field, so any difference
 * makes Open fail. The initiator calls CreateInitiation and ConsumeResponse, the responder
 * ConsumeInitiation and CreateResponse, and DeriveSession ends either path. Message pointers carry
 * no length, so the caller must pass buffers of the full message size. The cookie classes work
 * beside this, on finished messages.
 */
#include "wireguard/noise.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string_view>

namespace tarvo::wireguard {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Initial {
  Hash chain;
  Hash hash;
};

// These values depend on no key, so they are computed once, on first use, and copied by each
// handshake, which then mixes in the responder's public key.
const Initial& InitialState() {
  static const Initial init = [] {
    Initial i;
    i.chain = Blake2s(Bytes("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"));
    i.hash = Blake2s(i.chain, Bytes("WireGuard v1 zx2c4 Jason@zx2c4.com"));
    return i;
  }();
  return init;
}

void MixHash(Hash* h, std::span<const uint8_t> data) { *h = Blake2s(*h, data); }

// Moves the chain on without yielding a key; MixKeyPair does the same where a field has to be
// sealed or opened next.
void MixKey(Hash* ck, std::span<const uint8_t> input) {
  Hash next;
  Kdf(*ck, input, &next);
  *ck = next;
}

// (ck, k) = KDF2(ck, dh)
void MixKeyPair(Hash* ck, std::span<const uint8_t> input, Key* k) {
  Hash next;
  Hash key;
  Kdf(*ck, input, &next, &key);
  *ck = next;
  *k = key;
}

// Takes the same time wherever the bytes differ, which memcmp does not promise.
bool MacEqual(const uint8_t* a, const uint8_t* b) { return CRYPTO_memcmp(a, b, sizeof(Mac)) == 0; }

constexpr auto kCookieLifetime = std::chrono::seconds(120);

}  // namespace

uint32_t LoadLe32(const uint8_t* p) {
  // Widening each byte first keeps the shift by 24 out of signed int. Bytes 1, 2, 0, 0 give 513 on
  // any host, at any alignment.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t LoadLe64(const uint8_t* p) { return uint64_t{LoadLe32(p)} | uint64_t{LoadLe32(p + 4)} << 32; }
void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

Identity Identity::From(const Key& private_key) {
  Identity id;
  id.private_key = private_key;
  // A zero key means no identity: the result is marked invalid, and both Consume functions refuse
  // to work with it.
  id.valid = !IsZero(private_key);
  if (!id.valid) return id;
  id.public_key = PublicKey(private_key);
  id.mac1_key = Blake2s(Bytes("mac1----"), id.public_key);
  id.cookie_key = Blake2s(Bytes("cookie--"), id.public_key);
  return id;
}

void Handshake::Zero() {
  // Unlike a plain memset, this wipe is not optimised away. The state is set afterwards, so it
  // need not be the zero value.
  OPENSSL_cleanse(this, sizeof(*this));
  state = State::kZeroed;
}

// Fills bytes 0 to 115: type, index, ephemeral key at 8, sealed static key at 40 (32 + 16 for the
// tag), sealed timestamp at 88 (12 + 16). The macs after them are left to AddMacs. `hs` is written
// only at the end, so a failure leaves it as it was.
bool CreateInitiation(const Identity& me, const Key& peer_static, Handshake* hs, uint32_t local_index,
                      const Tai64n& now, uint8_t* msg) {
  Hash ck = InitialState().chain;
  Hash h = Blake2s(InitialState().hash, peer_static);
  Key eph = GeneratePrivateKey();
  Key eph_pub = PublicKey(eph);

  StoreLe32(msg, kInitiation);
  StoreLe32(msg + 4, local_index);
  std::memcpy(msg + 8, eph_pub.data(), 32);
  MixKey(&ck, eph_pub);
  MixHash(&h, eph_pub);

  Key dh;
  Key k;
  if (!SharedSecret(eph, peer_static, &dh)) return false;
  MixKeyPair(&ck, dh, &k);
  // Nonce 0 is fine here because each key from MixKeyPair seals a single field.
  Seal(k, 0, me.public_key, h, msg + 40);
  MixHash(&h, {msg + 40, 48});

  if (!SharedSecret(me.private_key, peer_static, &dh)) return false;
  MixKeyPair(&ck, dh, &k);
  Seal(k, 0, now, h, msg + 88);
  MixHash(&h, {msg + 88, 28});
  OPENSSL_cleanse(dh.data(), dh.size());
  OPENSSL_cleanse(k.data(), k.size());

  hs->state = Handshake::State::kInitiationCreated;
  hs->hash = h;
  hs->chaining_key = ck;
  hs->local_ephemeral = eph;
  hs->local_index = local_index;
  return true;
}

// Mirrors CreateInitiation with the private and public halves swapped. The sender's static key is
// known only after the first Open, and the second secret needs it. Whether that peer is known and
// the timestamp is new is left to the caller.
std::optional<ConsumedInitiation> ConsumeInitiation(const Identity& me, const uint8_t* msg) {
  if (!me.valid) return std::nullopt;
  ConsumedInitiation out;
  Hash ck = InitialState().chain;
  Hash h = Blake2s(InitialState().hash, me.public_key);
  out.sender = LoadLe32(msg + 4);
  std::memcpy(out.remote_ephemeral.data(), msg + 8, 32);
  MixKey(&ck, out.remote_ephemeral);
  MixHash(&h, out.remote_ephemeral);

  Key dh;
  Key k;
  if (!SharedSecret(me.private_key, out.remote_ephemeral, &dh)) return std::nullopt;
  MixKeyPair(&ck, dh, &k);
  if (!Open(k, 0, {msg + 40, 48}, h, out.remote_static.data())) return std::nullopt;
  MixHash(&h, {msg + 40, 48});

  if (!SharedSecret(me.private_key, out.remote_static, &dh)) return std::nullopt;
  MixKeyPair(&ck, dh, &k);
  if (!Open(k, 0, {msg + 88, 28}, h, out.timestamp.data())) return std::nullopt;
  MixHash(&h, {msg + 88, 28});
  OPENSSL_cleanse(dh.data(), dh.size());
  OPENSSL_cleanse(k.data(), k.size());

  out.hash = h;
  out.chaining_key = ck;
  return out;
}

bool CreateResponse(const Key& peer_static, const Key& psk, Handshake* hs, uint32_t local_index,
                    uint8_t* msg) {
  if (hs->state != Handshake::State::kInitiationConsumed) return false;
  Hash ck = hs->chaining_key;
  Hash h = hs->hash;
  Key eph = GeneratePrivateKey();
  Key eph_pub = PublicKey(eph);

  StoreLe32(msg, kResponse);
  StoreLe32(msg + 4, local_index);
  StoreLe32(msg + 8, hs->remote_index);
  std::memcpy(msg + 12, eph_pub.data(), 32);
  MixKey(&ck, eph_pub);
  MixHash(&h, eph_pub);

  Key dh;
  // Ephemeral with ephemeral, then ephemeral with static. ConsumeResponse must mix the two secrets
  // in this same order.
  if (!SharedSecret(eph, hs->remote_ephemeral, &dh)) return false;
  MixKey(&ck, dh);
  if (!SharedSecret(eph, peer_static, &dh)) return false;
  MixKey(&ck, dh);
  OPENSSL_cleanse(dh.data(), dh.size());

  Hash next;
  Hash tau;
  Hash key;
  // The preshared key enters both the chain and, through tau, the hash, so sides with different
  // ones fail at the empty seal.
  Kdf(ck, psk, &next, &tau, &key);
  ck = next;
  MixHash(&h, tau);
  // Nothing is sealed, so the output is just the 16-byte tag, which proves that the responder
  // reached the same keys.
  Seal(key, 0, {}, h, msg + 44);
  MixHash(&h, {msg + 44, 16});

  hs->state = Handshake::State::kResponseCreated;
  hs->hash = h;
  hs->chaining_key = ck;
  hs->local_ephemeral = eph;
  hs->local_index = local_index;
  return true;
}

bool ConsumeResponse(const Identity& me, const Key& psk, Handshake* hs, const uint8_t* msg) {
  if (hs->state != Handshake::State::kInitiationCreated || !me.valid) return false;
  Hash ck = hs->chaining_key;
  Hash h = hs->hash;
  Key eph;
  std::memcpy(eph.data(), msg + 12, 32);
  MixKey(&ck, eph);
  MixHash(&h, eph);

  Key dh;
  if (!SharedSecret(hs->local_ephemeral, eph, &dh)) return false;
  MixKey(&ck, dh);
  if (!SharedSecret(me.private_key, eph, &dh)) return false;
  MixKey(&ck, dh);
  OPENSSL_cleanse(dh.data(), dh.size());

  Hash next;
  Hash tau;
  Hash key;
  Kdf(ck, psk, &next, &tau, &key);
  ck = next;
  MixHash(&h, tau);
  uint8_t empty[1];
  if (!Open(key, 0, {msg + 44, 16}, h, empty)) return false;
  MixHash(&h, {msg + 44, 16});

  // Changed only once the tag has held, so a bad response leaves the handshake waiting for the
  // real one.
  hs->state = Handshake::State::kResponseConsumed;
  hs->hash = h;
  hs->chaining_key = ck;
  hs->remote_index = LoadLe32(msg + 4);
  hs->remote_ephemeral = eph;
  return true;
}

SessionKeys DeriveSession(Handshake* hs) {
  SessionKeys keys;
  Hash t1;
  Hash t2;
  Kdf(hs->chaining_key, {}, &t1, &t2);
  // The state tells the role and must be read before Zero. The first key carries initiator to
  // responder, so the two ends take the pair crosswise. Wiping the handshake also keeps the same
  // keys from being derived twice.
  keys.initiator = hs->state == Handshake::State::kResponseConsumed;
  keys.send = keys.initiator ? t1 : t2;
  keys.receive = keys.initiator ? t2 : t1;
  keys.local_index = hs->local_index;
  keys.remote_index = hs->remote_index;
  hs->Zero();
  return keys;
}

void CookieGenerator::Init(const Key& peer_public) {
  mac1_key_ = Blake2s(Bytes("mac1----"), peer_public);
  cookie_key_ = Blake2s(Bytes("cookie--"), peer_public);
  have_last_mac1_ = false;
  cookie_time_.reset();
}

// `size` counts the 32 bytes of macs. In a 148-byte initiation mac1 covers bytes 0 to 115 and mac2
// bytes 0 to 131, mac1 included, so mac1 must be written first. Without a fresh cookie mac2 is
// zero.
void CookieGenerator::AddMacs(uint8_t* msg, size_t size, Clock::time_point now) {
  uint8_t* mac1 = msg + size - 32;
  uint8_t* mac2 = msg + size - 16;
  last_mac1_ = KeyedMac(mac1_key_, {msg, size - 32});
  have_last_mac1_ = true;
  std::memcpy(mac1, last_mac1_.data(), 16);
  if (cookie_time_ && now - *cookie_time_ < kCookieLifetime) {
    Mac m = KeyedMac(cookie_, {msg, size - 16});
    std::memcpy(mac2, m.data(), 16);
  } else {
    std::memset(mac2, 0, 16);
  }
}

bool CookieGenerator::ConsumeReply(const uint8_t* reply, Clock::time_point now) {
  if (!have_last_mac1_) return false;
  std::array<uint8_t, 24> nonce;
  std::memcpy(nonce.data(), reply + 8, 24);
  Mac cookie;
  // The reply is bound to the mac1 of the last message sent, so an answer to an earlier message
  // does not open and the present cookie stays.
  if (!XOpen(cookie_key_, nonce, {reply + 32, 32}, last_mac1_, cookie.data())) return false;
  cookie_ = cookie;
  cookie_time_ = now;
  return true;
}

void CookieChecker::Init(const Identity& me) {
  mac1_key_ = me.mac1_key;
  cookie_key_ = me.cookie_key;
}

// Needs a message of at least 32 bytes, or the subtraction wraps round.
bool CookieChecker::CheckMac1(const uint8_t* msg, size_t size) const {
  Mac m = KeyedMac(mac1_key_, {msg, size - 32});
  return MacEqual(m.data(), msg + size - 32);
}

// The cookie is recomputed from the source and one secret, so nothing is stored per sender. A new
// secret, after 120 seconds, voids the cookies made from the old one.
Mac CookieChecker::Cookie(std::span<const uint8_t> source, Clock::time_point now) {
  if (!secret_time_ || now - *secret_time_ >= kCookieLifetime) {
    RandomBytes(secret_);
    secret_time_ = now;
  }
  return KeyedMac(secret_, source);
}

bool CookieChecker::CheckMac2(const uint8_t* msg, size_t size, std::span<const uint8_t> source,
                              Clock::time_point now) {
  Mac cookie = Cookie(source, now);
  Mac m = KeyedMac(cookie, {msg, size - 16});
  return MacEqual(m.data(), msg + size - 16);
}

// Writes 64 bytes: type, receiver index, nonce at 8, sealed cookie at 32 (16 + 16). `source` must
// be encoded as for CheckMac2, or the cookie will not match later.
void CookieChecker::CreateReply(const uint8_t* msg, size_t size, uint32_t receiver,
                                std::span<const uint8_t> source, Clock::time_point now, uint8_t* reply) {
  StoreLe32(reply, kCookieReply);
  StoreLe32(reply + 4, receiver);
  std::array<uint8_t, 24> nonce;
  RandomBytes(nonce);
  std::memcpy(reply + 8, nonce.data(), 24);
  Mac cookie = Cookie(source, now);
  XSeal(cookie_key_, nonce, cookie, {msg + size - 32, 16}, reply + 32);
}

}  // namespace tarvo::wireguard
