#include "engine/protocol/direct/inbound.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "engine/testing/base.h"
#include "engine/testing/echo.h"
#include "engine/testing/logger.h"
#include "engine/testing/routers.h"
#include "engine/testing/runtime.h"
#include "engine/testing/streams.h"

namespace corvane::direct {
namespace {

using namespace corvane::testing;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// The parse result is dereferenced unchecked, so pass only valid IP literals.
Socksaddr Addr(const char* ip, uint16_t port) { return Socksaddr(*IPAddr::Parse(ip), port); }

// Records every flow; TCP flows are closed at once, packet flows are drained
// until they end.
class RecordingRouter : public FlowRecorder {
 public:
  void RouteConnectionEx(ContextPtr, adapter::StreamPtr conn, adapter::InboundContext metadata,
                         adapter::OnClose on_close) override {
    // Recorded before the close, so a test woken by the flow count finds the metadata although the
    // stream is already gone.
    Record(metadata);
    conn->Close();
    on_close(Error());
  }
  void RoutePacketConnectionEx(ContextPtr, adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close) override {
    Record(metadata);
    // Detached, so this call does not wait for the flow to end.
    asio::co_spawn(conn->GetExecutor(), Drain(conn, on_close, ended_), asio::detached);
  }
  // Static, with its arguments taken by value: the coroutine may outlive the router, so it must
  // not touch `this`, and it keeps the shared counter alive itself.
  static asio::awaitable<void> Drain(adapter::PacketConnPtr conn, adapter::OnClose on_close,
                                     std::shared_ptr<std::atomic<int>> ended) {
    for (;;) {
      auto buf = adapter::PacketBuffer::New();
      // A failed read of whatever kind counts as the end of the flow; the idle test relies on
      // this.
      if (!(co_await conn->ReadPacket(buf)).ok()) break;
    }
    (*ended)++;
    on_close(Error());
  }
  // Number of packet flows that have ended. Atomic because a test polls it while a drain may raise
  // it.
  std::shared_ptr<std::atomic<int>> ended_ = std::make_shared<std::atomic<int>>(0);
};

class DirectInboundTest : public ::testing::Test {
 protected:
  // Forces the listen address to loopback whatever `o` says. A failed creation returns null, so
  // callers assert the result; a failed start is reported, but the inbound is still returned.
  std::shared_ptr<Inbound> Start(DirectInboundOptions o,
                                 std::shared_ptr<adapter::ConnectionRouterEx> router) {
    o.listen.listen = *IPAddr::Parse("127.0.0.1");
    auto in = Inbound::New(rt_.ctx, router, logger_, "direct-in", o);
    EXPECT_TRUE(in) << in.error().Text();
    if (!in) return nullptr;
    // Stored before the start, so TearDown closes it even when starting fails.
    inbounds_.push_back(*in);
    Error err = (*in)->Start(adapter::StartStateStart);
    EXPECT_FALSE(err) << err.Text();
    return *in;
  }
  // An inbound that a test has closed itself is closed again here, so Close must bear a second
  // call.
  void TearDown() override {
    for (auto& in : inbounds_) in->Close();
  }

  // Sends `payload` from a fresh client socket and returns its answer ("" on time-out).
  static std::string Exchange(udp::socket& client, uint16_t port, const std::string& payload) {
    client.send_to(asio::buffer(payload), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    char buf[2048];
    udp::endpoint from;
    boost::system::error_code ec;
    size_t n = client.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) return "";
    EXPECT_EQ(from.port(), port) << "replies leave from the inbound's own socket";
    return std::string(buf, n);
  }
  udp::socket Client() {
    // Port 0 gives each client a source port of its own, by which the tests tell flows apart.
    udp::socket s(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    timeval tv{2, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return s;
  }

  // Declared before the inbounds and therefore destroyed after them.
  Runtime rt_;
  asio::io_context io_;
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  std::vector<std::shared_ptr<Inbound>> inbounds_;
};

TEST_F(DirectInboundTest, TcpDestinationIsLocalAddressWithOverrideApplied) {
  struct Case {
    const char* name;
    std::string address;
    uint16_t port;
    // The expected destination, given the inbound's own port.
    std::function<Socksaddr(uint16_t)> want;
  } cases[] = {
      {"none", "", 0, [](uint16_t p) { return Addr("127.0.0.1", p); }},
      {"port only", "", 9999, [](uint16_t) { return Addr("127.0.0.1", 9999); }},
      {"address only", "127.0.0.2", 0, [](uint16_t p) { return Addr("127.0.0.2", p); }},
      {"address and port", "192.0.2.1", 53, [](uint16_t) { return Addr("192.0.2.1", 53); }},
      {"domain and port", "example.com", 443,
       [](uint16_t) { return Socksaddr::FromFqdn("example.com", 443); }},
      {"domain only", "example.com", 0, [](uint16_t p) { return Socksaddr::FromFqdn("example.com", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new router for each case, so that flow 0 belongs to this case.
    auto router = std::make_shared<RecordingRouter>();
    DirectInboundOptions o;
    o.network.value = "tcp";
    o.override_address = c.address;
    o.override_port = c.port;
    o.listen.detour = "next-in";
    auto in = Start(o, router);
    ASSERT_TRUE(in);
    uint16_t port = in->GetListener()->TCPAddr().port;
    EXPECT_FALSE(in->GetListener()->UDPLocalAddr().IsValid()) << "network tcp opens no UDP socket";
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ASSERT_TRUE(router->WaitFlows(1));
    auto m = router->Flows()[0];
    EXPECT_EQ(m.destination, c.want(port)) << m.destination.String();
    EXPECT_EQ(m.inbound, "direct-in");
    EXPECT_EQ(m.inbound_type, "direct");
    EXPECT_EQ(m.inbound_detour, "next-in");
    EXPECT_EQ(m.source.port, s.local_endpoint().port());
    bool logged = logger_->Has("inbound connection to " + m.destination.String());
    // The line is expected exactly when some override is set. The case without one runs first,
    // before another case can have left lines in the shared logger.
    EXPECT_EQ(logged, c.address != "" || c.port != 0);
    in->Close();
  }
}

TEST_F(DirectInboundTest, ForwardsTcpAndUdpToTheOverride) {
  EchoServers echo;
  auto router = std::make_shared<DirectTestRouter>(rt_.io);

  DirectInboundOptions tcp_opts;
  tcp_opts.network.value = "tcp";
  tcp_opts.override_address = "127.0.0.1";
  tcp_opts.override_port = echo.TcpPort();
  auto tin = Start(tcp_opts, router);
  ASSERT_TRUE(tin);
  tcp::socket s(io_);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tin->GetListener()->TCPAddr().port));
  asio::write(s, asio::buffer(std::string("over tcp")));
  char buf[8];
  // The buffer holds 8 bytes, the length of "over tcp", so the read returns once the whole echo is
  // in.
  asio::read(s, asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 8), "over tcp");

  DirectInboundOptions udp_opts;
  udp_opts.network.value = "udp";
  udp_opts.override_address = "127.0.0.1";
  udp_opts.override_port = echo.UdpPort();
  auto uin = Start(udp_opts, router);
  ASSERT_TRUE(uin);
  uint16_t port = uin->GetListener()->UDPLocalAddr().port;
  auto a = Client(), b = Client();
  EXPECT_EQ(Exchange(a, port, "from a"), "from a");
  EXPECT_EQ(Exchange(b, port, "from b"), "from b");
  // The first client speaks again after the second; its datagram must join the flow it already
  // has, which the count of 2 below confirms.
  EXPECT_EQ(Exchange(a, port, "again a"), "again a");

  std::vector<Socksaddr> udp_sources;
  // The same router also recorded the TCP flow, so the UDP flows are picked out by the clients'
  // ports.
  for (const auto& m : router->Flows()) {
    if (m.source.port == a.local_endpoint().port() || m.source.port == b.local_endpoint().port()) {
      udp_sources.push_back(m.source);
      EXPECT_EQ(m.destination, Addr("127.0.0.1", echo.UdpPort()));
    }
  }
  EXPECT_EQ(udp_sources.size(), 2u) << "one flow per client";
}

TEST_F(DirectInboundTest, DatagramDestinationIsConfiguredBindAddress) {
  auto router = std::make_shared<RecordingRouter>();
  DirectInboundOptions o;
  o.network.value = "udp";  // listen_port 0: the system picks the port
  auto in = Start(o, router);
  ASSERT_TRUE(in);
  auto c = Client();
  c.send_to(asio::buffer(std::string("x")),
            udp::endpoint(asio::ip::make_address("127.0.0.1"), in->GetListener()->UDPLocalAddr().port));
  ASSERT_TRUE(router->WaitFlows(1));
  // The port is the configured 0 and not the one the system picked, unlike the TCP case, where the
  // accepted socket's real port is reported.
  EXPECT_EQ(router->Flows()[0].destination, Addr("127.0.0.1", 0));
  EXPECT_EQ(router->Flows()[0].source.port, c.local_endpoint().port());
}

TEST_F(DirectInboundTest, IdleEntryEndsAndClientStartsANewFlow) {
  auto router = std::make_shared<RecordingRouter>();
  DirectInboundOptions o;
  o.network.value = "udp";
  o.listen.udp_timeout.value = std::chrono::milliseconds(200);
  auto in = Start(o, router);
  ASSERT_TRUE(in);
  uint16_t port = in->GetListener()->UDPLocalAddr().port;
  auto c = Client();
  udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  c.send_to(asio::buffer(std::string("1")), to);
  ASSERT_TRUE(router->WaitFlows(1));
  // Polls for at most 100 times 10 ms, about a second against a time-out of 200 ms, and stops as
  // soon as the drain has counted the end.
  for (int i = 0; i < 100 && *router->ended_ == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*router->ended_, 1) << "the idle entry's flow ends";
  // Same socket and so the same source port: only the expiry of the old entry can make this a
  // second flow.
  c.send_to(asio::buffer(std::string("2")), to);
  ASSERT_TRUE(router->WaitFlows(2));
  size_t from_lines = 0;
  for (const auto& l : logger_->Lines())
    if (l.find("inbound packet connection from ") != std::string::npos) from_lines++;
  EXPECT_EQ(from_lines, 2u);
}

}  // namespace
}  // namespace corvane::direct
