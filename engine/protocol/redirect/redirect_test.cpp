#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "engine/protocol/redirect/inbound.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"

namespace corvane::redirect {
namespace {

using namespace corvane::testing;
using tcp = asio::ip::tcp;

// A control buffer holding one message of the given level and type.
template <typename Payload>
std::vector<uint8_t> Control(int level, int type, const Payload& payload) {
  std::vector<uint8_t> out(CMSG_SPACE(sizeof(Payload)));
  auto* c = reinterpret_cast<cmsghdr*>(out.data());
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof(Payload));
  std::memcpy(CMSG_DATA(c), &payload, sizeof(Payload));
  return out;
}

TEST(TProxyControl, DestinationFromControlData) {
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
    auto r = GetDestinationFromControl(c.control);
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->String(), c.want);
    }
  }
}

class NeverRouter : public adapter::ConnectionRouterEx {
 public:
  Error RouteConnection(ContextPtr, adapter::StreamPtr, adapter::InboundContext) override { return Error(); }
  Error RoutePacketConnection(ContextPtr, adapter::PacketConnPtr, adapter::InboundContext) override {
    return Error();
  }
  void RouteConnectionEx(ContextPtr, adapter::StreamPtr, adapter::InboundContext, adapter::OnClose) override {
    routed++;
  }
  void RoutePacketConnectionEx(ContextPtr, adapter::PacketConnPtr, adapter::InboundContext,
                               adapter::OnClose) override {
    routed++;
  }
  std::atomic<int> routed{0};
};

TEST(RedirectInbound, ConnectionNotRedirectedIsClosedAndLogged) {
  Runtime rt;
  auto logger = std::make_shared<CaptureLogger>();
  auto router = std::make_shared<NeverRouter>();
  RedirectInboundOptions o;
  auto in = Redirect::New(rt.ctx, router, logger, "redirect-in", o);
  ASSERT_TRUE(in) << in.error().Text();
  ASSERT_FALSE((*in)->Start(adapter::StartStateStart));
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*in)->GetListener()->TCPAddr().port));
  timeval tv{2, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[1];
  boost::system::error_code ec;
  s.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  std::string want = "process connection from 127.0.0.1:" + std::to_string(s.local_endpoint().port()) +
                     ": get redirect destination: ";
  EXPECT_TRUE(logger->WaitFor(want)) << logger->All();
  EXPECT_EQ(router->routed, 0);
  (*in)->Close();
}

}  // namespace
}  // namespace corvane::redirect
