// Redirect and transparent-proxy inbounds behind real nftables rules, in
// network namespaces made for each test.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "engine/protocol/redirect/inbound.h"
#include "engine/testing/base.h"
#include "engine/testing/logger.h"
#include "engine/testing/routers.h"
#include "engine/testing/runtime.h"
#include "platform/testing/netns_fixture.h"

namespace corvane::redirect {
namespace {

using namespace corvane::testing;
using tarvo::platform::testing::NetnsFixture;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Answers every TCP flow with "to " and its destination, and every datagram
// with its payload from the flow's destination and then once more from
// `other` (a second remote end).
class AnswerRouter : public FlowRecorder {
 public:
  void RouteConnectionEx(ContextPtr, adapter::StreamPtr conn, adapter::InboundContext metadata,
                         adapter::OnClose on_close) override {
    Record(metadata);
    // The answer runs on the connection's own executor, so this handler returns at once.
    asio::co_spawn(conn->GetExecutor(), Answer(conn, "to " + metadata.destination.String(), on_close),
                   asio::detached);
  }
  void RoutePacketConnectionEx(ContextPtr, adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close) override {
    Record(metadata);
    asio::co_spawn(conn->GetExecutor(), Echo(conn, other, on_close), asio::detached);
  }
  // Parameters are taken by value because the coroutine outlives the call that starts it; `text`
  // must stay alive until Write completes. The Close afterwards is what ends the read loop in
  // TcpAnswer.
  static asio::awaitable<void> Answer(adapter::StreamPtr conn, std::string text, adapter::OnClose on_close) {
    co_await conn->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    conn->Close();
    on_close(Error());
  }
  static asio::awaitable<void> Echo(adapter::PacketConnPtr conn, Socksaddr other, adapter::OnClose on_close) {
    for (;;) {
      auto buf = adapter::PacketBuffer::New();
      auto from = co_await conn->ReadPacket(buf);
      if (!from) break;
      // The first write moves `buf` away, so the second reply needs its copy beforehand.
      // ReadPacket yields the flow's destination, which becomes the sender of the first reply.
      auto copy = adapter::PacketBuffer::New();
      copy.Append(buf.Bytes());
      co_await conn->WritePacket(std::move(buf), *from);
      co_await conn->WritePacket(std::move(copy), other);
    }
    on_close(Error());
  }
  // Set this before the first datagram arrives: Echo takes its copy when the flow opens.
  Socksaddr other;
};

// Connects to `to` and returns everything the peer sends before it closes.
std::string TcpAnswer(const std::string& ip, uint16_t port) {
  asio::io_context io;
  auto addr = asio::ip::make_address(ip);
  tcp::socket s(io, addr.is_v4() ? tcp::v4() : tcp::v6());
  timeval tv{3, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Bounds the connect too, so a proxy that never answers fails the case.
  setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  boost::system::error_code ec;
  s.connect(tcp::endpoint(addr, port), ec);
  // A failed connect comes back as text, so the caller's comparison shows the cause rather than an
  // empty answer.
  if (ec) return "connect: " + ec.message();
  std::string out;
  char buf[256];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    // Any error ends the loop, the normal end of stream included, and what has arrived so far is
    // returned.
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

// Fixed, because the nftables rules name the port before the inbound starts. Each test listens in
// its own namespace, so the number cannot clash with the host's ports.
constexpr uint16_t kInboundPort = 18080;

TEST(RedirectNetns, RedirectedConnectionsCarryTheirOriginalDestination) {
  NetnsFixture ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces unavailable";
  ASSERT_TRUE(ns.Veth("tvr0"));
  ASSERT_TRUE(ns.In("ip addr add 198.51.100.1/24 dev tvr0"));
  // nodad skips duplicate address detection, during which the new address could not yet be used.
  ASSERT_TRUE(ns.In("ip -6 addr add 2001:db8::1/64 dev tvr0 nodad"));
  std::string port = std::to_string(kInboundPort);
  // The client runs in the same namespace as the inbound, so the rules hook output, where locally
  // made connections pass. Tables come before chains and chains before rules. If any step fails,
  // the test is skipped rather than failed.
  if (!ns.In("nft add table ip tvr") ||
      !ns.In("nft add chain ip tvr out '{ type nat hook output priority -100; }'") ||
      !ns.In("nft add rule ip tvr out ip daddr 198.51.100.7 tcp dport 80 redirect to :" + port) ||
      !ns.In("nft add table ip6 tvr6") ||
      !ns.In("nft add chain ip6 tvr6 out '{ type nat hook output priority -100; }'") ||
      !ns.In("nft add rule ip6 tvr6 out ip6 daddr 2001:db8::7 tcp dport 80 redirect to :" + port)) {
    GTEST_SKIP() << "nftables nat unavailable";
  }

  Runtime rt;
  auto logger = std::make_shared<CaptureLogger>();
  auto router = std::make_shared<AnswerRouter>();
  RedirectInboundOptions o;
  o.listen.listen = *IPAddr::Parse("::");  // one dual-stack socket serves both families
  o.listen.listen_port = kInboundPort;
  o.listen.netns = ns.name();
  auto in = Redirect::New(rt.ctx, router, logger, "redirect-in", o);
  ASSERT_TRUE(in) << in.error().Text();
  Error err = (*in)->Start(adapter::StartStateStart);
  ASSERT_FALSE(err) << err.Text();

  struct Case {
    const char* ip;
    const char* want;
  } cases[] = {{"198.51.100.7", "198.51.100.7:80"}, {"2001:db8::7", "[2001:db8::7]:80"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    std::string answer;
    // The client has to run inside the namespace, where the addresses and rules exist.
    ASSERT_TRUE(ns.Run([&] { answer = TcpAnswer(c.ip, 80); }));
    EXPECT_EQ(answer, std::string("to ") + c.want);
    EXPECT_TRUE(logger->Has(std::string("inbound connection to ") + c.want)) << logger->All();
  }
  auto flows = router->Flows();
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0].inbound_type, "redirect");
  EXPECT_EQ(flows[0].inbound, "redirect-in");
  (*in)->Close();
}

// Client and proxy sit in separate namespaces because tproxy rules act in prerouting, which sees
// packets arriving from a link and not those the host itself sends out. Returns void, as ASSERT
// and GTEST_SKIP require.
void RunTProxyCase(const char* listen) {
  NetnsFixture proxy, client;
  if (!proxy.ok() || !client.ok()) GTEST_SKIP() << "network namespaces unavailable";
  ASSERT_TRUE(proxy.Veth("tvt0"));
  // Moving the far end of the pair comes first: an interface loses its addresses and goes down
  // when it changes namespace, so both are set up again on the client's side.
  ASSERT_TRUE(proxy.In("ip link set tvt0p netns " + client.name()));
  ASSERT_TRUE(proxy.In("ip addr add 10.77.0.1/24 dev tvt0"));
  ASSERT_TRUE(client.In("ip link set tvt0p up"));
  ASSERT_TRUE(client.In("ip addr add 10.77.0.2/24 dev tvt0p"));
  ASSERT_TRUE(client.In("ip route add default via 10.77.0.1"));
  ASSERT_TRUE(proxy.In("ip rule add fwmark 1 lookup 100"));
  ASSERT_TRUE(proxy.In("ip route add local 0.0.0.0/0 dev lo table 100"));
  // Reverse-path filtering can drop diverted packets. The result is not checked, so the test goes
  // on if the setting cannot be changed.
  proxy.In("sysctl -qw net.ipv4.conf.all.rp_filter=0");
  std::string port = std::to_string(kInboundPort);
  // The mark set here must equal the fwmark in the routing rule above. TCP port 80 and UDP port 53
  // go to the same port number, which the inbound opens for both protocols.
  if (!proxy.In("nft add table ip tvt") ||
      !proxy.In("nft add chain ip tvt pre '{ type filter hook prerouting priority mangle; }'") ||
      !proxy.In("nft add rule ip tvt pre ip daddr 198.51.100.0/24 tcp dport 80 tproxy to :" + port +
                " meta mark set 1 accept") ||
      !proxy.In("nft add rule ip tvt pre ip daddr 198.51.100.0/24 udp dport 53 tproxy to :" + port +
                " meta mark set 1 accept")) {
    GTEST_SKIP() << "nftables tproxy unavailable";
  }

  Runtime rt;
  auto logger = std::make_shared<CaptureLogger>();
  auto router = std::make_shared<AnswerRouter>();
  // An address the client never wrote to, so its reply cannot pass for one from the flow's
  // destination.
  router->other = Socksaddr(*IPAddr::Parse("198.51.100.8"), 53);
  TProxyInboundOptions o;
  o.listen.listen = *IPAddr::Parse(listen);
  o.listen.listen_port = kInboundPort;
  // With a namespace set, the reply writer caches no socket, so each of the four UDP replies below
  // goes out through one of its own.
  o.listen.netns = proxy.name();
  auto in = TProxy::New(rt.ctx, router, logger, "tproxy-in", o);
  ASSERT_TRUE(in) << in.error().Text();
  Error err = (*in)->Start(adapter::StartStateStart);
  ASSERT_FALSE(err) << err.Text();

  std::string answer;
  ASSERT_TRUE(client.Run([&] { answer = TcpAnswer("198.51.100.7", 80); }));
  EXPECT_EQ(answer, "to 198.51.100.7:80");

  // Two datagrams of one client form one flow; each gets its echo from the
  // addressed destination and a second reply from another remote end.
  std::vector<std::pair<std::string, std::string>> replies;
  uint16_t client_port = 0;
  ASSERT_TRUE(client.Run([&] {
    asio::io_context io;
    // The socket stays unconnected, since a connected one would discard the replies from
    // 198.51.100.8. Using one socket for both payloads keeps the source port the same, which makes
    // them one flow.
    udp::socket s(io, udp::endpoint(udp::v4(), 0));
    client_port = s.local_endpoint().port();
    timeval tv{3, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    udp::endpoint to(asio::ip::make_address("198.51.100.7"), 53);
    for (std::string payload : {"one", "two"}) {
      s.send_to(asio::buffer(payload), to);
      // Both replies to "one" are read before "two" is sent, which fixes the order of the four
      // entries compared below.
      for (int i = 0; i < 2; i++) {
        char buf[256];
        udp::endpoint from;
        boost::system::error_code ec;
        size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
        // Leaves `replies` short, and the comparison below then shows which are absent.
        if (ec) return;
        replies.emplace_back(std::string(buf, n),
                             from.address().to_string() + ":" + std::to_string(from.port()));
      }
    }
  }));
  std::vector<std::pair<std::string, std::string>> want = {{"one", "198.51.100.7:53"},
                                                           {"one", "198.51.100.8:53"},
                                                           {"two", "198.51.100.7:53"},
                                                           {"two", "198.51.100.8:53"}};
  EXPECT_EQ(replies, want);

  auto flows = router->Flows();
  // One TCP flow and one UDP flow: the second datagram must join the first one's flow, or there
  // would be three. The TCP exchange is over before the first datagram is sent, so it comes first.
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0].destination.String(), "198.51.100.7:80");
  EXPECT_EQ(flows[0].source.addr.String(), "10.77.0.2");
  EXPECT_EQ(flows[1].destination.String(), "198.51.100.7:53");
  EXPECT_EQ(flows[1].source.String(), "10.77.0.2:" + std::to_string(client_port));
  // For UDP this is the address the inbound listens on, not the one the client wrote to.
  EXPECT_EQ(flows[1].origin_destination.String(), Socksaddr(*IPAddr::Parse(listen), kInboundPort).String());
  EXPECT_EQ(flows[1].inbound_type, "tproxy");
  EXPECT_TRUE(logger->Has("inbound packet connection to 198.51.100.7:53")) << logger->All();
  (*in)->Close();
}

// IPv4 traffic reaches an inbound on 0.0.0.0 and one on the dual-stack "::"
// alike.
TEST(TProxyNetns, TcpAndUdpReachTheRouterWithTheAddressedDestination) {
  for (const char* listen : {"0.0.0.0", "::"}) {
    SCOPED_TRACE(listen);
    RunTProxyCase(listen);
    // A fatal failure or a skip inside the helper returns only from the helper, so the loop has to
    // stop itself.
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  }
}

}  // namespace
}  // namespace corvane::redirect
