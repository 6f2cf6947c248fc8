/*
 * Checks packet protection against published QUIC vectors and through round trips between two sets
 * of keys. The vector tests follow one connection id or secret through the derived keys to
 * complete protected packets, then undo the protection with the same keys. The remaining tests
 * cover what fixed vectors leave out: each suite over several key updates, altered packets, and
 * input too short to process. Packets go through the header writing and parsing helpers of
 * quic/packet.h, so a failure here can come from either side.
 */
#include "quic/crypto.h"

#include <gtest/gtest.h>

#include "quic/packet.h"

namespace tarvo::quic {
namespace {

// Reads two digits per byte, so "4200bff4" gives 0x42, 0x00, 0xbf, 0xf4. An odd last digit is
// dropped, and std::stoul throws when a pair does not start with a hex digit.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(uint8_t(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

const auto kDcid = Hex("8394c8f03e515708");

// Checks each derivation stage in order, so the first mismatch shows whether the secret, the key,
// the IV or the header key went wrong.
TEST(Crypto, InitialKeysMatchPublishedVectors) {
  auto s = DeriveInitialSecrets(kDcid);
  EXPECT_EQ(s.client, Hex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
  EXPECT_EQ(s.server, Hex("3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b"));
  auto c = PacketKeys::FromSecret(CipherSuite::kAes128Gcm, s.client);
  EXPECT_EQ(c.key(), Hex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(std::vector<uint8_t>(c.iv().begin(), c.iv().end()), Hex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(c.hp_key(), Hex("9f50449e04a0e810283a1e9933adedd2"));
  auto sv = PacketKeys::FromSecret(CipherSuite::kAes128Gcm, s.server);
  EXPECT_EQ(sv.key(), Hex("cf3a5331653c364c88f0f379b6067e37"));
  EXPECT_EQ(std::vector<uint8_t>(sv.iv().begin(), sv.iv().end()), Hex("0ac1493ca1905853b0bba03e"));
  EXPECT_EQ(sv.hp_key(), Hex("c206b8d9b9f0f37644430b490eeaa314"));

  // The client Initial's header protection sample and mask.
  auto sample = Hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  // HeaderMask takes a fixed-extent span, which has to be built explicitly from the vector's
  // pointer and length.
  auto mask = c.HeaderMask(std::span<const uint8_t, 16>(sample.data(), 16));
  EXPECT_EQ(std::vector<uint8_t>(mask.begin(), mask.end()), Hex("437b9aec36"));
}

TEST(Crypto, ServerInitialPacketMatchesPublishedVector) {
  auto s = DeriveInitialSecrets(kDcid);
  auto keys = PacketKeys::FromSecret(CipherSuite::kAes128Gcm, s.server);
  const auto payload =
      Hex("02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a"
          "1200130100002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da"
          "1a002b00020304");
  const auto expected =
      Hex("cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554"
          "780bb38cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b"
          "562bfb19fb84022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee");

  std::vector<uint8_t> out;
  // Packet number 1 is written in two bytes. The length field in the expected bytes, 0x4075,
  // decodes to 117: 2 for the packet number, 99 of payload and 16 of tag.
  auto l = WriteLongHeader(out, PacketType::kInitial, kVersion1, ConnectionId(),
                           ConnectionId(Hex("f067a5502a4262b5")), {}, 1, 2);
  out.insert(out.end(), payload.begin(), payload.end());
  SealPacket(out, l, 1, keys);
  EXPECT_EQ(out, expected);

  // And back: the receiver recovers the header and the payload.
  auto h = ParseHeader(out, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->packet_size, out.size());
  auto u = RemoveHeaderProtection(out, h->pn_offset, keys);
  ASSERT_TRUE(u);
  // The low two bits hold the packet number length minus one, so two bytes give 0xc1 once the mask
  // is removed.
  EXPECT_EQ(u->first, 0xc1);
  // -1 stands for no packet received so far, which makes 0 the next expected number.
  uint64_t pn = DecodePacketNumber(-1, u->truncated_pn, u->pn_len);
  EXPECT_EQ(pn, 1u);
  auto plain = OpenPayload(out, h->pn_offset + u->pn_len, pn, keys);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::vector<uint8_t>(plain->begin(), plain->end()), payload);
}

TEST(Crypto, ChaChaShortHeaderMatchesPublishedVector) {
  auto secret = Hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  auto keys = PacketKeys::FromSecret(CipherSuite::kChaCha20Poly1305, secret);
  EXPECT_EQ(keys.key(), Hex("c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8"));
  EXPECT_EQ(std::vector<uint8_t>(keys.iv().begin(), keys.iv().end()), Hex("e0459b3474bdd0e44a41c144"));
  EXPECT_EQ(keys.hp_key(), Hex("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4"));
  EXPECT_EQ(keys.Next().secret(), Hex("122a60760a773ea00aef5ce79659787ac3e22bdd78d4ae38b4bd8b7bb9dd6b6d"));

  // 0x2700bff4 in hex; the three bytes written keep only 00bff4, as the header check below shows.
  const uint64_t pn = 654360564;
  std::vector<uint8_t> out;
  auto l = WriteShortHeader(out, ConnectionId(), false, pn, 3);
  EXPECT_EQ(out, Hex("4200bff4"));
  // One payload byte is the least that works here: 4 header bytes, 1 of payload and 16 of tag make
  // 21, and the sample starts at offset 5 and needs 16.
  out.push_back(0x01);
  SealPacket(out, l, pn, keys);
  EXPECT_EQ(out, Hex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb"));

  auto u = RemoveHeaderProtection(out, 1, keys);
  ASSERT_TRUE(u);
  // With 654360560 as the largest number seen, the missing top byte 0x27 is recovered from the
  // three sent.
  EXPECT_EQ(DecodePacketNumber(654360560, u->truncated_pn, u->pn_len), pn);
  auto plain = OpenPayload(out, 4, pn, keys);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 1u);
}

TEST(Crypto, EverySuiteSealsOpensAndRejectsTampering) {
  for (auto suite : {CipherSuite::kAes128Gcm, CipherSuite::kAes256Gcm, CipherSuite::kChaCha20Poly1305}) {
    // A traffic secret is as long as the suite's hash output, so its size varies with the suite.
    std::vector<uint8_t> secret(HashSize(suite), 0x5a);
    auto tx = PacketKeys::FromSecret(suite, secret);
    auto rx = PacketKeys::FromSecret(suite, secret);
    EXPECT_EQ(tx.key().size(), KeySize(suite));
    auto dcid = ConnectionId::Random(8);
    for (int generation = 0; generation < 3; ++generation) {
      std::vector<uint8_t> out;
      // The key phase bit alternates with the generation: 0, 1, 0. It is read back below as bit
      // 0x04 of the first byte.
      auto l = WriteShortHeader(out, dcid, generation % 2, 1000 + generation, 2);
      std::vector<uint8_t> body(100, uint8_t(generation));
      out.insert(out.end(), body.begin(), body.end());
      SealPacket(out, l, 1000 + generation, tx);

      auto tampered = out;
      // Flips a bit in the tag at the packet's end. The header sample lies well before it, so
      // header protection still comes off and only authentication fails.
      tampered.back() ^= 1;
      auto u = RemoveHeaderProtection(out, l.pn_offset, rx);
      ASSERT_TRUE(u);
      EXPECT_EQ(bool(u->first & 0x04), generation % 2 == 1);
      auto plain = OpenPayload(out, l.pn_offset + u->pn_len, 1000 + generation, rx);
      ASSERT_TRUE(plain);
      EXPECT_EQ(std::vector<uint8_t>(plain->begin(), plain->end()), body);

      // The copy was made while still protected, so it needs its own removal step; the packet
      // number length found in the original applies to it too.
      ASSERT_TRUE(RemoveHeaderProtection(tampered, l.pn_offset, rx));
      EXPECT_FALSE(OpenPayload(tampered, l.pn_offset + u->pn_len, 1000 + generation, rx));
      // Key update: both sides step to the next generation; a packet sealed
      // with the new keys fails under the old ones, the header key stays.
      auto next = tx.Next();
      std::vector<uint8_t> probe;
      auto pl = WriteShortHeader(probe, dcid, true, 5, 2);
      probe.resize(probe.size() + 20, 0);
      SealPacket(probe, pl, 5, next);
      ASSERT_TRUE(RemoveHeaderProtection(probe, pl.pn_offset, rx));
      EXPECT_FALSE(OpenPayload(probe, pl.pn_offset + 2, 5, rx));
      // Each side derives its next keys on its own, so the successful open in the next round shows
      // that both reached the same generation.
      tx = std::move(next);
      rx = rx.Next();
      EXPECT_EQ(tx.hp_key(), rx.hp_key());
    }
  }
}

// The sample starts 4 bytes after the packet number offset, so offset 1 needs 1 + 4 + 16 = 21
// bytes and 20 are one too few. In the second case 30 bytes with the payload at 20 leave 10, less
// than a 16-byte tag.
TEST(Crypto, ShortPacketHasNoSample) {
  auto keys = PacketKeys::FromSecret(CipherSuite::kAes128Gcm, std::vector<uint8_t>(32, 1));
  std::vector<uint8_t> p(20, 0x40);
  EXPECT_FALSE(RemoveHeaderProtection(p, 1, keys));
  std::vector<uint8_t> q(21 + 16, 0x40);
  EXPECT_FALSE(OpenPayload(std::span<uint8_t>(q).first(30), 20, 0, keys));
}

}  // namespace
}  // namespace tarvo::quic
