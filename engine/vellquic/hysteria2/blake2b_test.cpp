/*
 * Checks Blake2bPrefixed, which takes a prefix and a digest length up front and hashes that prefix
 * followed by the suffix given to Hash. The expected values come from a fixed digest and from
 * libsodium's crypto_generichash run over the joined bytes. Lengths outside the accepted range
 * must throw std::invalid_argument.
 */
#include "engine/vellquic/hysteria2/blake2b.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace corvane::vellquic::hysteria2 {
namespace {

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// RFC 7693, appendix A: BLAKE2b-512("abc"), however the message is cut.
TEST(Blake2bPrefixed, RfcVectorForEveryCut) {
  const std::string want =
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
      "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923";
  for (size_t cut = 0; cut <= 3; ++cut) {
    std::string_view abc = "abc";
    uint8_t out[64];
    Blake2bPrefixed(Bytes(abc.substr(0, cut)), 64).Hash(Bytes(abc.substr(cut)), out);
    EXPECT_EQ(Hex(out, 64), want) << "prefix of " << cut;
  }
}

// Lengths around the block edges, where the prefix's whole blocks, the
// block it keeps back and a suffix spilling into a second block meet.
TEST(Blake2bPrefixed, MatchesTheGeneralHashAtBlockEdges) {
  ASSERT_GE(sodium_init(), 0);
  for (size_t prefix_len : {0, 1, 8, 119, 120, 121, 127, 128, 129, 255, 256, 257, 300}) {
    std::vector<uint8_t> message(prefix_len + 128);
    // 37 is odd, so byte values repeat only after 256 positions and neighbouring 128-byte blocks
    // differ: a dropped or swapped block changes the digest.
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 37 + prefix_len);
    for (size_t out_len : {1, 32, 64}) {
      // One hasher serves all five suffixes, so a Hash call that disturbed the stored prefix state
      // would make a later suffix fail.
      Blake2bPrefixed hasher{std::span<const uint8_t>(message).first(prefix_len), out_len};
      for (size_t suffix_len : {0, 1, 8, 127, 128}) {
        uint8_t got[64], want[64];
        hasher.Hash(std::span(message).subspan(prefix_len, suffix_len), got);
        crypto_generichash(want, out_len, message.data(), prefix_len + suffix_len, nullptr, 0);
        EXPECT_EQ(Hex(got, out_len), Hex(want, out_len))
            << "prefix " << prefix_len << " suffix " << suffix_len << " out " << out_len;
      }
    }
  }
}

TEST(Blake2bPrefixed, RefusesWhatItCannotHash) {
  // Digest lengths run from 1 to 64 bytes; 0 and 65 lie just outside.
  EXPECT_THROW(Blake2bPrefixed({}, 0), std::invalid_argument);
  EXPECT_THROW(Blake2bPrefixed({}, 65), std::invalid_argument);
  // One byte more than a 128-byte block, the longest suffix the test above hashes.
  std::vector<uint8_t> long_suffix(129);
  uint8_t out[32];
  EXPECT_THROW(Blake2bPrefixed({}, 32).Hash(long_suffix, out), std::invalid_argument);
}

}  // namespace
}  // namespace corvane::vellquic::hysteria2
