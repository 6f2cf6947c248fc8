/*
 * Feeds hand-built control buffers to DestinationFromControl and compares the text of the address
 * it returns, so no socket is needed. One loop runs all the cases, and an empty expected text
 * stands for an error.
 */
#include "platform/transparent.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

namespace tarvo::platform {
namespace {

// A control buffer holding one message of the given level and type.
template <typename Payload>
std::vector<uint8_t> Control(int level, int type, const Payload& payload) {
  // CMSG_SPACE includes the padding after the payload while cmsg_len below leaves it out. An int
  // on 64-bit Linux has length 20 but takes 24 bytes, so a message appended to this buffer starts
  // where the next header is looked for.
  std::vector<uint8_t> out(CMSG_SPACE(sizeof(Payload)));
  auto* c = reinterpret_cast<cmsghdr*>(out.data());
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof(Payload));
  std::memcpy(CMSG_DATA(c), &payload, sizeof(Payload));
  return out;
}

TEST(Transparent, DestinationFromControlData) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(53);
  inet_pton(AF_INET, "198.51.100.7", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(80);
  inet_pton(AF_INET6, "::ffff:192.0.2.9", &mapped.sin6_addr);
  int ttl = 64;
  // Another message in front must be skipped.
  auto two = Control(SOL_IP, IP_TTL, ttl);
  auto v4msg = Control(SOL_IP, IP_ORIGDSTADDR, v4);
  two.insert(two.end(), v4msg.begin(), v4msg.end());

  // The truncated case puts a 4-byte int under IP_ORIGDSTADDR, where a sockaddr_in takes 16 bytes:
  // the type matches but the length must be refused.
  struct Case {
    const char* name;
    std::vector<uint8_t> control;
    std::string want;  // empty: an error
  } cases[] = {
      {"ipv4", Control(SOL_IP, IP_ORIGDSTADDR, v4), "198.51.100.7:53"},
      {"ipv6", Control(SOL_IPV6, IPV6_ORIGDSTADDR, v6), "[2001:db8::7]:443"},
      {"mapped ipv4", Control(SOL_IPV6, IPV6_ORIGDSTADDR, mapped), "192.0.2.9:80"},
      {"after another message", two, "198.51.100.7:53"},
      {"no control data", {}, ""},
      {"other message only", Control(SOL_IP, IP_TTL, ttl), ""},
      {"truncated address", Control(SOL_IP, IP_ORIGDSTADDR, ttl), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DestinationFromControl(c.control);
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok());
    } else {
      // Stops here on an error, since the next line reads the value.
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->String(), c.want);
    }
  }
}

}  // namespace
}  // namespace tarvo::platform
