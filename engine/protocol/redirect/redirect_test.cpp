/*
 * Checks what Redirect does with a connection that no firewall rule diverted. A client dials the
 * inbound's port directly, so the lookup of the original destination fails. The client must see
 * its connection end, the log must name its address and the failed step, and the router must not
 * be called.
 */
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

class NeverRouter : public adapter::ConnectionRouterEx {
 public:
  // Only the Ex methods count, because those are what the inbound calls.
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
  // Atomic because the inbound may call the router on another thread than the test's.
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
  // Either outcome means the inbound dropped the connection.
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  std::string want = "process connection from 127.0.0.1:" + std::to_string(s.local_endpoint().port()) +
                     ": get redirect destination: ";
  // The inbound closes the connection before it writes the log line, so the client can get here
  // first and has to wait.
  EXPECT_TRUE(logger->WaitFor(want)) << logger->All();
  // Read after the log line, which comes on the branch that returns without routing.
  EXPECT_EQ(router->routed, 0);
  (*in)->Close();
}

}  // namespace
}  // namespace corvane::redirect
