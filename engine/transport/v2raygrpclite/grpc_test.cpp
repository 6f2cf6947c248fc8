// The gRPC-lite transport, our client through our server over HTTP/2 in
// cleartext (prior knowledge) and over TLS; the server's refusals; a reset
// of the client's pool.
#include "engine/transport/v2raygrpclite/grpc.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "base/testing/certs.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/mux/h2mux.h"
#include "engine/testing/coro.h"
#include "engine/testing/counting_dialer.h"
#include "engine/testing/logger.h"
#include "engine/testing/streams.h"

namespace corvane::v2raygrpclite {
namespace {

namespace testing = corvane::testing;

// Drives the loop on the calling thread until the coroutine ends or 20 seconds pass. Because it
// blocks, callers can pass the coroutine of a temporary lambda: the closure and its captures live
// until this call returns.
void RunToEnd(testing::Loop& loop, asio::awaitable<void> body) {
  bool done = false;
  asio::co_spawn(loop.ioc, std::move(body), [&](std::exception_ptr e) {
    done = true;
    // Comes out of run_one_for below, so a throwing body fails the test instead of vanishing.
    if (e) std::rethrow_exception(e);
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < end) {
    // An io_context that runs out of work stops, and would then return at once from each run until
    // restarted.
    if (loop.ioc.stopped()) loop.ioc.restart();
    loop.ioc.run_one_for(std::chrono::milliseconds(50));
  }
  // Returns from this helper only; the calling test goes on after the failure.
  ASSERT_TRUE(done) << "test coroutine did not finish";
}

// Binds loopback with port 0, so the kernel picks a free port, which getsockname then reads back.
// The caller gets the descriptor already listening, so a client may connect before Serve has
// started accepting.
std::pair<int, uint16_t> Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return {fd, ntohs(sa.sin_port)};
}

// Sends back what arrives and records each source address for the tests. It must call on_close at
// the end, since the server's stream coroutine waits for that.
class EchoHandler final : public adapter::V2RayServerTransportHandler {
 public:
  void NewConnectionEx(ContextPtr, adapter::StreamPtr conn, Socksaddr source, Socksaddr,
                       adapter::OnClose on_close) override {
    sources.push_back(source);
    asio::co_spawn(
        conn->GetExecutor(),
        [conn, on_close]() -> asio::awaitable<void> {
          co_await testing::EchoUntilEnd(conn);
          on_close(Error());
        },
        asio::detached);
  }
  std::vector<Socksaddr> sources;
};

option::V2RayGRPCOptions Service(std::string name) {
  option::V2RayGRPCOptions o;
  o.service_name = std::move(name);
  return o;
}

// Shares one loop, logger and handler among the servers of a test. The loop is declared first and
// therefore destroyed last, after the servers that run on it.
struct Fixture : ::testing::Test {
  uint16_t StartServer(const option::V2RayGRPCOptions& o, tls::ServerConfigPtr tls = nullptr) {
    auto server = NewServer(Context::Background(), logger, o, tls, handler);
    auto [fd, port] = Listen();
    // The lambda itself is passed, not its result, so co_spawn keeps the closure with the server
    // pointer and the descriptor. `fd = fd` makes a plain copy of the structured binding.
    asio::co_spawn(loop.ioc, [server, fd = fd]() -> asio::awaitable<void> { co_await server->Serve(fd); },
                   asio::detached);
    servers.push_back(server);
    return port;
  }
  void TearDown() override {
    for (auto& s : servers) s->Close();
    // Lets the handlers that Close made ready run, without waiting for new events.
    loop.ioc.poll();
    if (HasFailure()) std::cerr << logger->All();
  }
  testing::Loop loop;
  std::shared_ptr<testing::CaptureLogger> logger = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
  std::vector<adapter::V2RayServerTransportPtr> servers;
};

// Runs the same exchange in cleartext and over TLS: two streams on one connection, then a reset
// and a third stream on a new one.
TEST_F(Fixture, OurClientThroughOurServer) {
  auto cert = tarvo::testing::MakeTestCert();
  auto ctx = Context::Background();
  option::InboundTLSOptions server_tls;
  server_tls.enabled = true;
  server_tls.certificate = {cert.cert_pem};
  server_tls.key = {cert.key_pem};
  option::OutboundTLSOptions client_tls;
  client_tls.enabled = true;
  client_tls.server_name = "localhost";
  // The client is given the server's own certificate to verify against, as no public authority
  // signed it.
  client_tls.certificate = {cert.cert_pem};
  for (bool with_tls : {false, true}) {
    SCOPED_TRACE(with_tls ? "TLS" : "prior knowledge");
    tls::ServerConfigPtr st;
    tls::ConfigPtr ct;
    if (with_tls) {
      st = *tls::NewServerWithOptions({ctx, nullptr, server_tls});
      ct = *tls::NewClientWithOptions({ctx, nullptr, "localhost", client_tls});
    }
    // The slash in the service name tests that the client's escaping and the server's decoding
    // agree.
    const uint16_t port = StartServer(Service("a/b"), st);
    // The list started empty, so "h2" here shows that the server changed the configuration object
    // it was given.
    if (with_tls) EXPECT_EQ(st->NextProtos(), std::vector<std::string>{"h2"});
    auto dialer = std::make_shared<testing::CountingDialer>();
    auto client = NewClient(ctx, dialer, *Socksaddr::Parse("127.0.0.1:" + std::to_string(port)), Service("a/b"), ct);
    RunToEnd(loop, [&]() -> asio::awaitable<void> {
      auto a = co_await client->DialContext(ctx);
      auto b = co_await client->DialContext(ctx);
      CO_ASSERT_TRUE(a.ok() && b.ok());
      // Well above HTTP/2's default window of 65535 bytes, so by default the transfer depends on
      // window updates in both directions.
      const std::string big(300000, 'g');
      auto got = co_await testing::WriteRead(*a, big);
      if (!got) ADD_FAILURE() << got.error().Text();
      CO_ASSERT_TRUE(got.ok());
      EXPECT_TRUE(*got == big);
      auto small = co_await testing::WriteRead(*b, "small");
      CO_ASSERT_TRUE(small.ok());
      EXPECT_EQ(*small, "small");
      // Both streams were opened by one TCP dial.
      EXPECT_EQ(dialer->dials.load(), 1);
      // A reset fails the open streams; the next dial opens a new connection.
      client->Close();
      uint8_t buf[1];
      // Stream `b` was working a moment ago; its read must now fail rather than hang.
      auto r = co_await (*b)->Read(buf);
      EXPECT_FALSE(r.ok());
      auto c = co_await client->DialContext(ctx);
      CO_ASSERT_TRUE(c.ok());
      auto again = co_await testing::WriteRead(*c, "again");
      CO_ASSERT_TRUE(again.ok());
      // The count rises by exactly one, for the connection that replaced the reset one.
      EXPECT_EQ(dialer->dials.load(), 2);
      (*a)->Close();
      (*c)->Close();
    }());
  }
  ASSERT_FALSE(handler->sources.empty());
  EXPECT_EQ(handler->sources[0].addr, IPAddr::Parse("127.0.0.1"));
}

// Requests the server refuses, and how a client reads the refusal.
TEST_F(Fixture, Refusals) {
  const uint16_t port = StartServer(Service("svc"));
  struct Case {
    const char* name;
    std::string method, path, content_type;
    std::string log;
  };
  // An empty log text marks the request that must be accepted. Each refused row has one wrong
  // part, so it gets past the checks that come before its own.
  const Case cases[] = {
      {"path", "POST", "/other/Tun", "application/grpc", "bad path: /other/Tun"},
      {"method", "GET", "/svc/Tun", "application/grpc", "bad method: GET"},
      {"content type", "POST", "/svc/Tun", "text/plain", "bad content type: text/plain"},
      {"content type with a suffix", "POST", "/svc/Tun", "application/grpc+proto", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunToEnd(loop, [&]() -> asio::awaitable<void> {
      auto conn = co_await testing::CountingDialer().DialContext(
          Context::Background(), "tcp", *Socksaddr::Parse("127.0.0.1:" + std::to_string(port)));
      CO_ASSERT_TRUE(conn.ok());
      // Speaks HTTP/2 directly instead of using NewClient, which fixes the method and content type
      // that these rows vary.
      auto session = mux::h2mux::Session::New(*conn, true);
      mux::h2mux::RequestHead head;
      head.method = c.method;
      head.scheme = "http";
      head.authority = "x";
      head.path = c.path;
      head.headers = {{"content-type", c.content_type}};
      head.unexpected_status = "v2ray-grpc: unexpected status: ";
      auto stream = co_await session->Open(head);
      // Opening succeeds for refused requests too, because it does not wait for the answer. The
      // 404 appears on the first read below.
      CO_ASSERT_TRUE(stream.ok());
      if (c.log.empty()) {
        GunConn gun(*stream);
        auto got = co_await testing::WriteRead(std::make_shared<GunConn>(*stream), "ok");
        CO_ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, "ok");
      } else {
        uint8_t buf[1];
        auto r = co_await (*stream)->Read(buf);
        CO_ASSERT_TRUE(!r.ok());
        EXPECT_EQ(r.error().Text(), "v2ray-grpc: unexpected status: 404 Not Found");
      }
      session->Close();
    }());
    if (!c.log.empty()) {
      // The text stops at the colon because the client's port differs from run to run.
      EXPECT_TRUE(logger->Has("process connection from 127.0.0.1:")) << logger->All();
      // The logger collects lines across all rows, so the expected texts must differ for this to
      // prove anything about the current one.
      EXPECT_TRUE(logger->Has(c.log)) << logger->All();
    }
  }
}

}  // namespace
}  // namespace corvane::v2raygrpclite
