// The HTTPUpgrade transport: what the client sends and which answers it
// takes, the server's refusals in order, bytes behind either head, and our
// client through our server.
#include "engine/transport/v2rayhttpupgrade/httpupgrade.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "engine/adapter/socket_conn.h"
#include "engine/testing/coro.h"
#include "engine/testing/counting_dialer.h"
#include "engine/testing/logger.h"
#include "engine/testing/streams.h"

namespace corvane::v2rayhttpupgrade {
namespace {

namespace asio = boost::asio;
namespace testing = corvane::testing;

// Runs the loop in the calling thread until body ends or 20 seconds pass. An exception from body
// is rethrown by the completion handler and so comes out of run_one_for into the test.
void RunBody(testing::Loop& loop, asio::awaitable<void> body) {
  bool done = false;
  asio::co_spawn(loop.ioc, std::move(body), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < end) {
    // An io_context that ran out of work stays stopped and returns at once from later runs.
    // Restarting it lets one test call RunBody several times on the same loop.
    if (loop.ioc.stopped()) loop.ioc.restart();
    // Waits in slices of at most 50 ms, so the deadline is looked at even when nothing becomes
    // ready.
    loop.ioc.run_one_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(done) << "test coroutine did not finish";
}

// A view, not a copy: the string must live until the write using it has finished. A temporary
// within the awaited expression does.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The zeroed port makes the kernel pick a free one, and getsockname tells which. The socket
// already listens on return, so a client can connect before anyone accepts. The caller owns the
// descriptor.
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

// Reads one byte at a time so that nothing behind the blank line is taken; the tests read on from
// the same stream and need those bytes. When a read fails, the part read so far is returned.
asio::awaitable<std::string> ReadHead(adapter::StreamPtr s) {
  std::string head;
  uint8_t b[1];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto r = co_await s->Read(b);
    if (!r) break;
    head += static_cast<char>(b[0]);
  }
  co_return head;
}

// Repeats because one Read may return fewer bytes than asked for. On failure the string is cut to
// what arrived, so no zero padding is left in the result.
asio::awaitable<std::string> ReadN(adapter::StreamPtr s, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = co_await s->Read({reinterpret_cast<uint8_t*>(out.data()) + got, n - got});
    if (!r) break;
    got += *r;
  }
  out.resize(got);
  co_return out;
}

// Takes each stream, sends "hello" on it and echoes what it reads.
class Handler final : public adapter::V2RayServerTransportHandler {
 public:
  void NewConnectionEx(ContextPtr, adapter::StreamPtr conn, Socksaddr source, Socksaddr, adapter::OnClose) override {
    sources.push_back(source);
    // Runs on the stream's own executor and returns to the server at once. The copy of conn in the
    // lambda keeps the stream alive meanwhile.
    asio::co_spawn(
        conn->GetExecutor(),
        [conn]() -> asio::awaitable<void> {
          co_await conn->Write(Bytes("hello"));
          co_await testing::EchoUntilEnd(conn);
        },
        asio::detached);
  }
  std::vector<Socksaddr> sources;
};

option::V2RayHTTPUpgradeOptions Options(std::string host, std::string path) {
  option::V2RayHTTPUpgradeOptions o;
  o.host = std::move(host);
  o.path = std::move(path);
  return o;
}

struct Fixture : ::testing::Test {
  // The port can be used as soon as this returns, but nothing is accepted until RunBody runs the
  // loop. The null TLS config gives a plain HTTP server.
  uint16_t StartServer(const option::V2RayHTTPUpgradeOptions& o) {
    auto server = NewServer(Context::Background(), logger, o, nullptr, handler);
    auto [fd, port] = Listen();
    // The lambda holds server by value, which keeps it alive while Serve is suspended.
    asio::co_spawn(loop.ioc, [server, fd = fd]() -> asio::awaitable<void> { co_await server->Serve(fd); },
                   asio::detached);
    servers.push_back(server);
    return port;
  }
  adapter::V2RayClientTransportPtr Client(uint16_t port, const option::V2RayHTTPUpgradeOptions& o) {
    auto c = NewClient(Context::Background(), std::make_shared<testing::CountingDialer>(),
                       *Socksaddr::Parse("127.0.0.1:" + std::to_string(port)), o, nullptr);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failure
    // the caller gets null.
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }
  void TearDown() override {
    for (auto& s : servers) s->Close();
    // Runs what Close has made ready, without waiting for more, while the servers and the logger
    // still exist.
    loop.ioc.poll();
    if (HasFailure()) std::cerr << logger->All();
  }
  // Declared first and so destroyed last, after the handler and the servers that work on its
  // io_context.
  testing::Loop loop;
  std::shared_ptr<testing::CaptureLogger> logger = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<Handler> handler = std::make_shared<Handler>();
  std::vector<adapter::V2RayServerTransportPtr> servers;
};

// The server is given "up" and the client "/up", so the two meet only if the server adds the
// slash. With both hosts empty, the server takes the address the client sends as Host.
TEST_F(Fixture, OurClientThroughOurServer) {
  const uint16_t port = StartServer(Options("", "up"));
  auto client = Client(port, Options("", "/up"));
  RunBody(loop, [&]() -> asio::awaitable<void> {
    auto s = co_await client->DialContext(Context::Background());
    CO_ASSERT_TRUE(s.ok());
    const std::string big(300000, 'u');
    CO_ASSERT_TRUE((co_await (*s)->Write(Bytes(big))).ok());
    // Five bytes of "hello" and then the echo, 300005 in all. A byte lost or doubled where the
    // heads end would shift everything after it.
    std::string back = co_await ReadN(*s, 5 + big.size());
    // EXPECT_TRUE keeps a failure from printing both long strings.
    EXPECT_TRUE(back == "hello" + big);
    (*s)->Close();
  }());
  ASSERT_EQ(handler->sources.size(), 1u);
  EXPECT_EQ(handler->sources[0].addr, IPAddr::Parse("127.0.0.1"));
}

// What the client sends, and which answers it takes; bytes behind the 101
// come first.
TEST_F(Fixture, ClientRequestAndAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    // Empty when the dial must succeed, otherwise the exact error text.
    std::string error;
  };
  const Case cases[] = {
      {"101, values in other case", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n\r\nearly", ""},
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "v2ray-http-upgrade: unexpected status: 200 OK"},
      {"101 with keep-alive listed first",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "v2ray-http-upgrade: unexpected status: 101 Switching Protocols"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [fd, port] = Listen();
    auto o = Options("", "/p");
    o.headers.push_back({"x-lower-Case", {"1", "2"}});
    // NewClient must drop this one. The word "close" occurs nowhere else in the request, so the
    // last check can search for it alone.
    o.headers.push_back({"Connection", {"close"}});
    auto client = Client(port, o);
    std::string head;
    RunBody(loop, [&, fd = fd]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Takes over fd and closes it when this body ends, so each case has a listener of its own.
      asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::v4(), fd);
      // The peer has to run beside the dial, because DialContext does not return before it has an
      // answer.
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto raw = adapter::NewTcpStream(co_await acceptor.async_accept(asio::use_awaitable));
            // head is complete before the answer goes out, so the checks after RunBody can rely on
            // it once the dial has returned.
            head = co_await ReadHead(raw);
            co_await raw->Write(Bytes(c.answer));
            Error end;
            // Keeps raw open until the client closes its end, so the peer does not end the
            // connection under the dial.
            co_await testing::ReadAll(raw, &end);
          },
          asio::detached);
      auto s = co_await client->DialContext(Context::Background());
      if (!c.error.empty()) {
        CO_ASSERT_TRUE(!s.ok());
        EXPECT_EQ(s.error().Text(), c.error);
        co_return;
      }
      CO_ASSERT_TRUE(s.ok());
      EXPECT_EQ(co_await ReadN(*s, 5), "early");
      (*s)->Close();
    }());
    EXPECT_EQ(head.substr(0, head.find("\r\n") + 2), "GET /p HTTP/1.1\r\n");
    // The leading line break ties the match to the start of a header line. With no host and no
    // TLS, the server address with its port is the Host value.
    EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nx-lower-Case: 1\r\nx-lower-Case: 2\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("close"), std::string::npos) << head;
  }
}

TEST_F(Fixture, ServerRefusalsInOrder) {
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    // The reason the server must log; empty marks the request that is accepted.
    std::string log;
  };
  // Leaves out the blank line that ends the head, so a case can add further headers.
  const std::string upgrade = "Connection: upgrade\r\nUpgrade: websocket\r\n";
  const Case cases[] = {
      {"host with a port", "GET /up HTTP/1.1\r\nHost: a.test:80\r\n" + upgrade + "\r\n", "400 Bad Request",
       "bad host: a.test:80"},
      {"path before method", "POST /down HTTP/1.1\r\nHost: a.test\r\n" + upgrade + "\r\n", "404 Not Found",
       "bad path: /down"},
      {"method", "POST /up HTTP/1.1\r\nHost: a.test\r\n" + upgrade + "\r\n", "404 Not Found", "bad method: POST"},
      {"connection", "GET /up HTTP/1.1\r\nHost: a.test\r\nConnection: keep-alive, upgrade\r\nUpgrade: websocket\r\n\r\n",
       "404 Not Found", "not a upgrade request"},
      {"upgrade", "GET /up HTTP/1.1\r\nHost: a.test\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n", "404 Not Found",
       "not a websocket request"},
      {"a real websocket client",
       "GET /up HTTP/1.1\r\nHost: a.test\r\n" + upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "404 Not Found", "real websocket request received"},
      {"accepted, with bytes behind the head", "GET /up HTTP/1.1\r\nHost: a.test\r\n" + upgrade + "\r\nxyz",
       "101 Switching Protocols", ""},
  };
  // One server for all cases, so a refusal must also leave it able to take the next connection.
  const uint16_t port = StartServer(Options("a.test", "/up"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunBody(loop, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // A bare socket sends the bytes as they stand; the client here would always write GET and
      // matching upgrade headers.
      asio::ip::tcp::socket sock(asio::make_strand(ex));
      co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      auto raw = adapter::NewTcpStream(std::move(sock));
      co_await raw->Write(Bytes(c.request));
      std::string head = co_await ReadHead(raw);
      // "HTTP/1.1 " is 9 characters long, so for "400 Bad Request" the first 24 are compared.
      EXPECT_EQ(head.substr(0, 9 + c.status.size()), "HTTP/1.1 " + c.status) << head;
      if (c.log.empty()) {
        // The handler's hello, then the bytes sent behind the request.
        EXPECT_EQ(co_await ReadN(raw, 8), "helloxyz");
      }
      raw->Close();
    }());
    if (!c.log.empty()) {
      EXPECT_TRUE(logger->Has("process connection from 127.0.0.1:")) << logger->All();
      // The reasons differ from case to case, so a line from an earlier case cannot pass for this
      // one.
      EXPECT_TRUE(logger->Has(c.log)) << logger->All();
    }
  }
}

// The null dialer is never reached, since the path is checked when the client is built. "%g0" is
// no valid escape because g is not a hex digit.
TEST(HTTPUpgradeClient, BadPathEscape) {
  auto c = NewClient(Context::Background(), nullptr, *Socksaddr::Parse("127.0.0.1:1"), Options("", "/%g0"), nullptr);
  ASSERT_FALSE(c.ok());
  // Compares only the 12 characters that Wrap puts in front, which leaves the wording of the cause
  // open.
  EXPECT_EQ(c.error().Text().substr(0, 12), "parse path: ");
}

}  // namespace
}  // namespace corvane::v2rayhttpupgrade
