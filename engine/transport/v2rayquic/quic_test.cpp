// The QUIC transport, our client through our server: one connection shared
// by the dials, a stream each; a new connection after Close; "h3" filled in.
#include "engine/transport/v2rayquic/quic.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/testing/certs.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include "engine/testing/coro.h"
#include "engine/testing/counting_dialer.h"
#include "engine/testing/logger.h"
#include "engine/testing/streams.h"

namespace corvane::v2rayquic {
namespace {

namespace asio = boost::asio;
namespace testing = corvane::testing;

// Runs the coroutine on the loop in slices of up to 50 ms until its completion handler sets done,
// or 20 s pass. The slices let the time limit be checked even while no handler is ready.
void RunBody(testing::Loop& loop, asio::awaitable<void> body) {
  bool done = false;
  asio::co_spawn(loop.ioc, std::move(body), [&](std::exception_ptr e) {
    done = true;
    // Thrown from a completion handler, the exception leaves run_one_for and so fails the test
    // that called RunBody.
    if (e) std::rethrow_exception(e);
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < end) {
    // An io_context that has run out of work stays stopped, and run_one_for would then return at
    // once without running anything posted since.
    if (loop.ioc.stopped()) loop.ioc.restart();
    loop.ioc.run_one_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(done) << "test coroutine did not finish";
}

// Echoes each stream back and keeps the source address of each, so the test can count how many
// streams reached the server.
class EchoHandler final : public adapter::V2RayServerTransportHandler {
 public:
  void NewConnectionEx(ContextPtr, adapter::StreamPtr conn, Socksaddr source, Socksaddr, adapter::OnClose) override {
    sources.push_back(source);
    asio::co_spawn(conn->GetExecutor(), testing::EchoUntilEnd(conn), asio::detached);
  }
  std::vector<Socksaddr> sources;
};

TEST(V2RayQUIC, StreamsShareOneConnectionUntilClose) {
  auto cert = tarvo::testing::MakeTestCert();
  auto ctx = Context::Background();
  option::InboundTLSOptions server_tls;
  server_tls.enabled = true;
  server_tls.certificate = {cert.cert_pem};
  server_tls.key = {cert.key_pem};
  auto server_config = tls::NewServerWithOptions({ctx, nullptr, server_tls});
  ASSERT_TRUE(server_config.ok()) << server_config.error().Text();
  option::OutboundTLSOptions client_tls;
  client_tls.enabled = true;
  client_tls.server_name = "localhost";
  client_tls.certificate = {cert.cert_pem};
  auto client_config = tls::NewClientWithOptions({ctx, nullptr, "localhost", client_tls});
  ASSERT_TRUE(client_config.ok()) << client_config.error().Text();

  testing::Loop loop;
  auto logger = std::make_shared<testing::CaptureLogger>();
  auto handler = std::make_shared<EchoHandler>();
  auto server = NewServer(ctx, logger, *server_config, handler);
  EXPECT_EQ(server->Network(), std::vector<std::string>{"udp"});
  // The options above set no protocols; NewServer put "h3" into the config object it was given,
  // which the test still holds.
  EXPECT_EQ((*server_config)->NextProtos(), std::vector<std::string>{"h3"});
  // The port in sa is zero, so bind lets the kernel pick a free one; getsockname then reads it
  // back for the client to dial.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t port = ntohs(sa.sin_port);
  auto dialer = std::make_shared<testing::CountingDialer>();
  auto client = NewClient(ctx, dialer, *Socksaddr::Parse("127.0.0.1:" + std::to_string(port)), *client_config);
  EXPECT_EQ((*client_config)->NextProtos(), std::vector<std::string>{"h3"});
  // The lambda is called at once, but the closure its captures live in is a temporary that lasts
  // until RunBody returns, so the coroutine can use them while it runs.
  RunBody(loop, [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(!co_await server->ServePacket(fd));
    auto a = co_await client->DialContext(ctx);
    auto b = co_await client->DialContext(ctx);
    CO_ASSERT_TRUE(a.ok() && b.ok());
    // Larger than a UDP datagram can be, so the echo has to be split and put together again in
    // order.
    const std::string big(200000, 'q');
    auto got = co_await testing::WriteRead(*a, big);
    CO_ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got == big);
    // Closing one stream leaves the other working.
    (*a)->Close();
    auto again = co_await testing::WriteRead(*b, "second");
    CO_ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, "second");
    // Two streams are open but the dialer was used once: the second DialContext reused the first
    // one's connection.
    EXPECT_EQ(dialer->dials.load(), 1);
    // This drops the shared connection, not the client: the next DialContext works and raises the
    // dial count to 2.
    client->Close();
    auto c = co_await client->DialContext(ctx);
    CO_ASSERT_TRUE(c.ok());
    auto third = co_await testing::WriteRead(*c, "third");
    CO_ASSERT_TRUE(third.ok());
    EXPECT_EQ(*third, "third");
    EXPECT_EQ(dialer->dials.load(), 2);
    (*c)->Close();
    (*b)->Close();
  }());
  // One entry each for a, b and c. The check has to end the test on failure, as the next line
  // reads entry 0.
  ASSERT_EQ(handler->sources.size(), 3u);
  EXPECT_EQ(handler->sources[0].addr, IPAddr::Parse("127.0.0.1"));
  // Closed, both sides leave nothing running: the accept loop ends as well.
  server->Close();
  client->Close();
  // After a restart the loop stops by itself only when no work is left, so stopped() below shows
  // that no coroutine or socket wait of either side is still pending.
  loop.ioc.restart();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!loop.ioc.stopped() && std::chrono::steady_clock::now() < until) {
    loop.ioc.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(loop.ioc.stopped());
  // Code 0 closes are not failures.
  EXPECT_FALSE(logger->Has("process connection")) << logger->All();
  EXPECT_EQ(logger->All().find("application"), std::string::npos) << logger->All();
}

}  // namespace
}  // namespace corvane::v2rayquic
