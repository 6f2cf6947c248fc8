/*
 * Checks that a Retry token passes only with the key, address and bytes it was made with and
 * within its age limit, and that reset tokens vary with both the key and the id.
 */
#include "quic/address_token.h"

#include <gtest/gtest.h>

namespace tarvo::quic {
namespace {

TEST(AddressToken, OnlyTheGenuineFreshTokenFromTheSameAddressPasses) {
  std::vector<uint8_t> key(32, 7), other_key(32, 8);
  Endpoint client(boost::asio::ip::make_address("192.0.2.1"), 5000);
  auto odcid = ConnectionId::Random(8);
  auto token = MakeRetryToken(key, client, odcid, 1000);
  auto ok = CheckRetryToken(key, token, client, 1005);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, odcid);

  auto tampered = token;
  // Byte 3 lies in the high half of the time, so the token still parses and it is the MAC that
  // refuses it.
  tampered[3] ^= 1;
  Endpoint other_port(client.address(), 5001);
  Endpoint other_host(boost::asio::ip::make_address("192.0.2.2"), 5000);
  Endpoint v6(boost::asio::ip::make_address("::1"), 5000);
  struct Case {
    const char* name;
    std::vector<uint8_t> key, token;
    Endpoint from;
    uint64_t now;
  };
  // The token dates from 1000 and the default age limit is 10 seconds: 1005 is in time, 1011 makes
  // it 11 seconds old, and 990 comes before it was made. Dropping the last byte leaves 15 bytes
  // where 16 are required.
  const Case cases[] = {
      {"tampered", key, tampered, client, 1005},
      {"other port", key, token, other_port, 1005},
      {"other host", key, token, other_host, 1005},
      {"other family", key, token, v6, 1005},
      {"other key", other_key, token, client, 1005},
      {"expired", key, token, client, 1011},
      {"from the future", key, token, client, 990},
      {"truncated", key, std::vector<uint8_t>(token.begin(), token.end() - 1), client, 1005},
      {"empty", key, {}, client, 1005},
  };
  for (const auto& c : cases) EXPECT_FALSE(CheckRetryToken(c.key, c.token, c.from, c.now)) << c.name;
}

TEST(AddressToken, ResetTokensAreKeyedPerId) {
  std::vector<uint8_t> key(32, 1), other(32, 2);
  auto a = ConnectionId::Random(8), b = ConnectionId::Random(8);
  EXPECT_EQ(StatelessResetToken(key, a), StatelessResetToken(key, a));
  EXPECT_NE(StatelessResetToken(key, a), StatelessResetToken(key, b));
  EXPECT_NE(StatelessResetToken(key, a), StatelessResetToken(other, a));
}

}  // namespace
}  // namespace tarvo::quic
