/*
 * Checks the primitives against known values and against each other. The first test walks the key
 * schedule in order, each secret feeding the next, and compares every stage with the trace. The
 * second derives the trace's shared secret directly with OpenSSL, so a mistyped constant shows up
 * apart from a schedule error. The last seals and opens records with each suite and expects
 * changed input to be refused.
 */
#include "tls13/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace tarvo::tls13 {
namespace {

// Reads two digits per byte, so "0a10" gives {10, 16}; an odd last digit is dropped.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(uint8_t(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The simple 1-RTT handshake of the TLS 1.3 example traces: its hellos and
// the secrets each step of the schedule yields.
const auto kClientHello = Hex(
    "010000c00303cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece7000006130113031302010000910000"
    "000b0009000006736572766572ff01000100000a00140012001d0017001800190100010101020103010400230000003300260024"
    "001d002099381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c002b0003020304000d0020001e040305"
    "030603020308040805080604010501060102010402050206020202002d00020101001c00024001");
const auto kServerHello = Hex(
    "020000560303a6af06a4121860dc5e6e60249cd34c95930c8ac5cb1434dac155772ed3e2692800130100002e00330024001d0020"
    "c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f002b00020304");
const auto kSharedSecret = Hex("8bd9d4e44b70e354a3942f8208004029a4efab25ea5b33ea3e6e0fd2087652f8");

TEST(Tls13Crypto, KeyScheduleMatchesExampleTrace) {
  const auto s = CipherSuite::kAes128Gcm;
  // One SHA-256 length of zeros, standing for both the absent salt and the absent pre-shared key.
  std::vector<uint8_t> zeros(32, 0);
  auto early = HkdfExtract(s, zeros, zeros);
  EXPECT_EQ(early, Hex("33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"));
  // The "derived" steps take the hash of empty input as context, not an empty context.
  auto derived = DeriveSecret(s, early, "derived", Hash(s, {}));
  EXPECT_EQ(derived, Hex("6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"));
  auto handshake = HkdfExtract(s, derived, kSharedSecret);
  EXPECT_EQ(handshake, Hex("1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac"));

  Transcript t(s);
  t.Add(kClientHello);
  t.Add(kServerHello);
  auto th = t.Current();
  // Adding the hellos one by one must equal hashing them joined, whatever the split between Add
  // calls.
  EXPECT_EQ(th, Hash(s, [&] {
              auto both = kClientHello;
              both.insert(both.end(), kServerHello.begin(), kServerHello.end());
              return both;
            }()));
  auto client_hs = DeriveSecret(s, handshake, "c hs traffic", th);
  EXPECT_EQ(client_hs, Hex("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21"));
  auto server_hs = DeriveSecret(s, handshake, "s hs traffic", th);
  EXPECT_EQ(server_hs, Hex("b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38"));
  // AES-128-GCM takes a 16-byte key and a 12-byte nonce; neither expansion has a context.
  EXPECT_EQ(HkdfExpandLabel(s, server_hs, "key", {}, 16), Hex("3fce516009c21727d0f2e4e86ee403bc"));
  EXPECT_EQ(HkdfExpandLabel(s, server_hs, "iv", {}, 12), Hex("5d313eb2671276ee13000b30"));

  // The handshake secret passes through "derived" again to become the salt; no new key material
  // enters here, hence the zeros.
  auto master = HkdfExtract(s, DeriveSecret(s, handshake, "derived", Hash(s, {})), zeros);
  EXPECT_EQ(master, Hex("18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919"));
}

// The trace's X25519 keys agree on its shared secret; checks that the trace
// above is read right as much as the library.
TEST(Tls13Crypto, ExampleTraceKeysAgree) {
  auto priv = Hex("49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005");
  // The same 32 bytes appear as the key share inside kServerHello.
  auto peer = Hex("c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f");
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
  std::vector<uint8_t> out(32);
  size_t len = out.size();
  ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, b), 1);
  ASSERT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
  EXPECT_EQ(out, kSharedSecret);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
}

TEST(Tls13Crypto, AeadRoundTripsAndRejectsTampering) {
  for (auto s : {CipherSuite::kAes128Gcm, CipherSuite::kAes256Gcm, CipherSuite::kChaCha20Poly1305}) {
    // Names the suite in a failure message by its code in decimal, so 0x1301 shows as 4865.
    SCOPED_TRACE(SuiteCode(s));
    std::vector<uint8_t> key(KeySize(s), 7);
    Aead aead(s, key);
    std::array<uint8_t, 12> iv{};
    // A nonzero first byte shows that RecordNonce leaves the head of the IV alone, while the zero
    // last byte XORed with 5 becomes 5.
    iv[0] = 1;
    auto nonce = RecordNonce(iv, 5);
    EXPECT_EQ(nonce[11], 5);
    EXPECT_EQ(nonce[0], 1);
    // Shaped like a TLS record header: its last two bytes give 21, the 5 bytes of data plus the 16
    // of the tag.
    std::vector<uint8_t> aad = {23, 3, 3, 0, 21}, data = {'h', 'e', 'l', 'l', 'o'};
    std::array<uint8_t, 16> tag{};
    auto buf = data;
    aead.Seal(nonce, aad, buf, tag);
    EXPECT_NE(buf, data);
    // Open works in place even when it fails, so each attempt starts from a fresh copy of the
    // ciphertext.
    auto copy = buf;
    EXPECT_TRUE(aead.Open(nonce, aad, copy, tag));
    EXPECT_EQ(copy, data);
    copy = buf;
    copy[0] ^= 1;
    EXPECT_FALSE(aead.Open(nonce, aad, copy, tag));
    copy = buf;
    // Ciphertext and tag are intact here; only the nonce differs, with 6 instead of 5 in its last
    // byte.
    EXPECT_FALSE(aead.Open(RecordNonce(iv, 6), aad, copy, tag));
    // An empty record (a bare content type is never empty, but the AEAD must
    // not depend on it) still carries a tag.
    std::vector<uint8_t> empty;
    aead.Seal(nonce, aad, empty, tag);
    EXPECT_TRUE(aead.Open(nonce, aad, empty, tag));
  }
}

}  // namespace
}  // namespace tarvo::tls13
