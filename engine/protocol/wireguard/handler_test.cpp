// Flows that peers open through the tunnel, as the tunnel device hands them
// to the endpoint: those for the endpoint's own address go to the host's
// loopback, the rest as they are; none is prepared before the endpoint is
// ready.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "engine/protocol/wireguard/endpoint.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"
#include "engine/testing/routers.h"
#include "engine/testing/runtime.h"

namespace corvane::wireguard {
namespace {

// Stands at the end of the route and keeps the metadata each flow arrives with. Nothing is dialed
// or copied, so the test sees exactly what the endpoint handed to the router.
class Recorder : public testing::FlowRecorder {
 public:
  void RouteConnectionEx(ContextPtr, adapter::StreamPtr, adapter::InboundContext m,
                         adapter::OnClose on_close) override {
    Record(m);
    // Ends the flow at once without an error, as no copy will ever run to do it.
    on_close(Error());
  }
  void RoutePacketConnectionEx(ContextPtr, adapter::PacketConnPtr conn, adapter::InboundContext m,
                               adapter::OnClose on_close) override {
    Record(m);
    last_packet_conn = conn;
    on_close(Error());
  }
  adapter::PacketConnPtr last_packet_conn;
};

// Builds a real endpoint over a recording router but never starts it. The handler methods can be
// called directly in that state, and the readiness check can be tested.
class WireGuardHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order is fixed: the router adapter takes the recorder, and the endpoint takes the
    // router.
    recorder_ = std::make_shared<Recorder>();
    router_ = std::make_shared<testing::RouterAdapter>(recorder_);
    WireGuardEndpointOptions o;
    o.system = true;
    // One prefix for each address family, so that the loopback translation can be checked for IPv4
    // and IPv6.
    o.address = {*Prefix::Parse("10.9.0.1/24"), *Prefix::Parse("fd09::1/64")};
    o.private_key = tarvo::Base64Encode(std::string(32, 'k'));
    WireGuardPeer peer;
    peer.address = "192.0.2.1";
    peer.port = 51820;
    peer.public_key = tarvo::Base64Encode(std::string(32, 'p'));
    peer.allowed_ips = {*Prefix::Parse("10.9.0.0/24")};
    o.peers = {peer};
    auto ep = Endpoint::New(rt_.ctx, router_, log_, "wg", o);
    ASSERT_TRUE(ep.ok()) << ep.error().Text();
    ep_ = *ep;
  }

  // Declared first and therefore destroyed last, after the endpoint that was given its context.
  testing::Runtime rt_;
  std::shared_ptr<testing::CaptureLogger> log_ = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<testing::RouterAdapter> router_;
  std::shared_ptr<Endpoint> ep_;
};

// Destinations inside the endpoint's prefixes must be routed to the loopback address of the same
// family with the port kept, and the address the peer asked for goes to origin_destination. Others
// pass unchanged with an empty origin.
TEST_F(WireGuardHandlerTest, FlowsToTheOwnAddressGoToLoopback) {
  struct Case {
    const char* destination;
    bool udp;
    const char* routed;
    const char* origin;  // empty: not translated
  } cases[] = {
      {"10.9.0.1:8080", false, "127.0.0.1:8080", "10.9.0.1:8080"},
      {"10.9.0.77:22", false, "127.0.0.1:22", "10.9.0.77:22"},  // the whole prefix is the endpoint's
      {"[fd09::1]:53", true, "[::1]:53", "[fd09::1]:53"},
      {"192.0.2.80:80", false, "192.0.2.80:80", ""},
      {"192.0.2.80:53", true, "192.0.2.80:53", ""},
  };
  const Socksaddr source = *Socksaddr::Parse("10.9.0.2:40000");
  for (const auto& c : cases) {
    const Socksaddr destination = *Socksaddr::Parse(c.destination);
    // The recorder collects over the whole loop, so each round checks that exactly one flow was
    // added and then looks at the last.
    size_t before = recorder_->Flows().size();
    if (c.udp) {
      // The connection is null because only the metadata is examined and the recorder doesn't read
      // from it.
      ep_->NewPacketConnectionEx(rt_.ctx, nullptr, source, destination, adapter::OnClose());
    } else {
      ep_->NewConnectionEx(rt_.ctx, nullptr, source, destination, adapter::OnClose());
    }
    auto flows = recorder_->Flows();
    ASSERT_EQ(flows.size(), before + 1) << c.destination;
    EXPECT_EQ(flows.back().destination.String(), c.routed);
    EXPECT_EQ(flows.back().origin_destination.String(), c.origin[0] ? c.origin : Socksaddr().String());
    EXPECT_EQ(flows.back().inbound, "wg");
    EXPECT_EQ(flows.back().inbound_type, "wireguard");
  }
  // The TCP log line names the loopback destination, the UDP one the
  // destination the peer asked for.
  EXPECT_TRUE(log_->Has("inbound connection to 127.0.0.1:8080"));
  EXPECT_TRUE(log_->Has("inbound packet connection to [fd09::1]:53"));
}

// SetUp has created the endpoint without starting it, which is the state this test needs.
TEST_F(WireGuardHandlerTest, NothingIsPreparedBeforeTheEndpointIsReady) {
  testing::Loop loop;
  loop.Run([&]() -> boost::asio::awaitable<void> {
    auto r =
        co_await ep_->PrepareConnection("tcp", *Socksaddr::Parse("10.9.0.2:1"),
                                        *Socksaddr::Parse("192.0.2.80:80"), nullptr, std::chrono::seconds(1));
    // The ordinary ASSERT macros contain a plain return, which a coroutine may not have.
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error().Text(), "WireGuard is not ready yet");
  }());
  EXPECT_FALSE(ep_->PreferredAddress(*IPAddr::Parse("10.9.0.5")));
}

}  // namespace
}  // namespace corvane::wireguard
