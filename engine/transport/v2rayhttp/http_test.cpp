// The HTTP transport: the raw HTTP/1.1 request on the wire and the answers
// the client takes; the server's refusals and take-over; our client through
// our server over HTTP/1.1 and over HTTP/2 with TLS, and HTTP/2 in
// cleartext by its preface.
#include "engine/transport/v2rayhttp/http.h"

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

namespace corvane::v2rayhttp {
namespace {

namespace asio = boost::asio;
namespace testing = corvane::testing;

// Servers started by a test keep the io_context busy with their accept loops, so a plain run()
// would not return when the body ends. The loop is therefore driven in steps of at most 50 ms
// until the body reports done, or for 20 seconds, after which the test fails instead of hanging.
void RunBody(testing::Loop& loop, asio::awaitable<void> body) {
  bool done = false;
  asio::co_spawn(loop.ioc, std::move(body), [&](std::exception_ptr e) {
    done = true;
    // Thrown out of run_one_for, so an exception in the body reaches the test.
    if (e) std::rethrow_exception(e);
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < end) {
    // Without the restart, a context that ran out of work would return at once from each step.
    if (loop.ioc.stopped()) loop.ioc.restart();
    loop.ioc.run_one_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(done) << "test coroutine did not finish";
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads it
// back. The caller takes over the descriptor.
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

// Reads one byte at a time so that nothing behind the blank line is swallowed; the tests read the
// payload from the same stream next.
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

// Stops early on an error and returns what has arrived, so a short answer shows up as a failed
// comparison.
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

class EchoHandler final : public adapter::V2RayServerTransportHandler {
 public:
  void NewConnectionEx(ContextPtr, adapter::StreamPtr conn, Socksaddr source, Socksaddr,
                       adapter::OnClose on_close) override {
    // Keeps the source address handed over with each connection, in order of arrival.
    sources.push_back(source);
    asio::co_spawn(
        conn->GetExecutor(),
        [conn, on_close]() -> asio::awaitable<void> {
          co_await testing::EchoUntilEnd(conn);
          // For an HTTP/2 stream the server's coroutine waits for this call before it closes the
          // wrapper, so it must follow the end of the echo.
          on_close(Error());
        },
        asio::detached);
  }
  std::vector<Socksaddr> sources;
};

// An empty method means PUT for the client and any method for the server.
option::V2RayHTTPOptions Options(std::vector<std::string> hosts, std::string path, std::string method = "") {
  option::V2RayHTTPOptions o;
  o.host = std::move(hosts);
  o.path = std::move(path);
  o.method = std::move(method);
  return o;
}

struct Fixture : ::testing::Test {
  uint16_t StartServer(const option::V2RayHTTPOptions& o, tls::ServerConfigPtr tls = nullptr) {
    auto server = NewServer(Context::Background(), logger, o, tls, handler);
    auto [fd, port] = Listen();
    // Serve runs only while a later RunBody turns the loop, but the socket is listening already,
    // so early connections wait in its backlog. The lambda is passed uncalled, which lets co_spawn
    // keep its captures alive with the coroutine.
    asio::co_spawn(loop.ioc, [server, fd = fd]() -> asio::awaitable<void> { co_await server->Serve(fd); },
                   asio::detached);
    servers.push_back(server);
    return port;
  }
  // Closing makes pending operations complete, and poll() gives the ready handlers a turn while
  // the fixture's members still exist. The log is printed only for a failed test.
  void TearDown() override {
    for (auto& s : servers) s->Close();
    loop.ioc.poll();
    if (HasFailure()) std::cerr << logger->All();
  }
  // Declared first and so destroyed last: the servers and the handler go before the io_context
  // they run on.
  testing::Loop loop;
  std::shared_ptr<testing::CaptureLogger> logger = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
  std::vector<adapter::V2RayServerTransportPtr> servers;
};

// The request of a raw dial, and the answers its first read takes.
TEST_F(Fixture, RawRequestAndAnswers) {
  struct Case {
    const char* name;
    option::V2RayHTTPOptions options;
    std::string request_has;
    std::string answer;
    std::string read;  // the first bytes read, or the read's error
  };
  // The name is in lower case on purpose: it has to be made canonical before it can win over
  // "listed.test".
  auto with_host_header = Options({"listed.test"}, "p");
  with_host_header.headers.push_back({"host", {"header.test"}});
  with_host_header.headers.push_back({"x-multi", {"a", "b"}});
  // The first row holds the complete head, blank line included, so any extra header would fail it.
  // The second shows that a Content-Length of 0 in the answer does not end the tunnel, as "first"
  // is still read.
  const Case cases[] = {
      // Without "host" the server's address goes, without its port.
      {"no host, default method, slash added", Options({}, "p"), "PUT /p HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n\r\nfirst", "first"},
      {"host from the list", Options({"listed.test"}, "/p", "POST"), "POST /p HTTP/1.1\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nfirst", "first"},
      {"a Host header wins", with_host_header, "\r\nHost: header.test\r\n", "HTTP/1.1 200 OK\r\n\r\nx", "x"},
      {"404", Options({}, "/p"), "PUT /p", "HTTP/1.1 404 Not Found\r\n\r\n",
       "v2ray-http: unexpected status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test plays the server by hand here, to see the exact bytes the client sends.
    auto [fd, port] = Listen();
    auto client = NewClient(Context::Background(), std::make_shared<testing::CountingDialer>(),
                            *Socksaddr::Parse("127.0.0.1:" + std::to_string(port)), c.options, nullptr);
    ASSERT_TRUE(client.ok());
    std::string head;
    RunBody(loop, [&, fd = fd]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The acceptor takes over the descriptor and closes it when the coroutine ends.
      asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::v4(), fd);
      // Dial and first write succeed before anything is accepted: the kernel completes the
      // connection from the backlog and buffers the bytes. That is why one coroutine can play both
      // sides in turn.
      auto s = co_await (*client)->DialContext(Context::Background());
      CO_ASSERT_TRUE(s.ok());
      EXPECT_TRUE((*s)->NeedHandshake());
      CO_ASSERT_TRUE((co_await (*s)->Write(Bytes("payload"))).ok());
      auto raw = adapter::NewTcpStream(co_await acceptor.async_accept(asio::use_awaitable));
      head = co_await ReadHead(raw);
      // The payload follows the blank line directly, with no chunk sizes around it.
      EXPECT_EQ(co_await ReadN(raw, 7), "payload");
      co_await raw->Write(Bytes(c.answer));
      uint8_t buf[64];
      auto r = co_await (*s)->Read(buf);
      if (r) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), c.read);
        // The 64-byte buffer takes the whole answer in one read, so nothing is left in the cache
        // and the reader may be bypassed.
        EXPECT_TRUE((*s)->ReaderReplaceable());
      } else {
        EXPECT_EQ(r.error().Text(), c.read);
      }
      (*s)->Close();
      raw->Close();
    }());
    EXPECT_NE(head.find(c.request_has), std::string::npos) << head;
  }
}

TEST_F(Fixture, ServerRefusalsAndTakeOver) {
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string log;
  };
  // 65537 is one byte over the limit of 64 * 1024. In the last row "body" is the declared part and
  // "rest" comes after it; both must return as one stream. Its path also shows that "/path"
  // matches as a mere prefix.
  const Case cases[] = {
      {"host with a port", "PUT /path HTTP/1.1\r\nHost: a.test:80\r\n\r\n", "400 Bad Request", "bad host: a.test:80"},
      {"shorter path", "PUT /pat HTTP/1.1\r\nHost: a.test\r\n\r\n", "404 Not Found", "bad path: /pat"},
      {"method", "GET /path HTTP/1.1\r\nHost: a.test\r\n\r\n", "404 Not Found", "bad method: GET"},
      {"declared body too large", "PUT /path HTTP/1.1\r\nHost: a.test\r\nContent-Length: 65537\r\n\r\n",
       "400 Bad Request", "read request: request body too large"},
      {"path continued by text, declared body first", "PUT /pathology HTTP/1.1\r\nHost: a.test\r\nContent-Length: 4\r\n\r\nbodyrest",
       "200 OK", ""},
  };
  // One server takes all the rows, so each refusal must leave it able to serve the next
  // connection.
  const uint16_t port = StartServer(Options({"a.test"}, "/path", "PUT"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunBody(loop, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::socket sock(asio::make_strand(ex));
      co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      auto raw = adapter::NewTcpStream(std::move(sock));
      co_await raw->Write(Bytes(c.request));
      std::string head = co_await ReadHead(raw);
      // The 9 is the length of "HTTP/1.1 ", the part in front of the status.
      EXPECT_EQ(head.substr(0, 9 + c.status.size()), "HTTP/1.1 " + c.status) << head;
      // An empty log marks the row that is accepted; it alone gets the configured response headers
      // and the echo.
      if (c.log.empty()) {
        EXPECT_NE(head.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << head;
        EXPECT_EQ(co_await ReadN(raw, 8), "bodyrest");
      }
      raw->Close();
    }());
    if (!c.log.empty()) {
      EXPECT_TRUE(logger->Has("process connection from 127.0.0.1:")) << logger->All();
      EXPECT_TRUE(logger->Has(c.log)) << logger->All();
    }
  }
}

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
  client_tls.certificate = {cert.cert_pem};
  for (bool with_tls : {false, true}) {
    SCOPED_TRACE(with_tls ? "HTTP/2, TLS" : "HTTP/1.1");
    tls::ServerConfigPtr st;
    tls::ConfigPtr ct;
    if (with_tls) {
      st = *tls::NewServerWithOptions({ctx, nullptr, server_tls});
      ct = *tls::NewClientWithOptions({ctx, nullptr, "localhost", client_tls});
    }
    // Client and server share these options: the client picks one of the two hosts at random and
    // the server must accept either.
    const auto o = Options({"one.test", "two.test"}, "/tunnel");
    const uint16_t port = StartServer(o, st);
    // The server was given an empty protocol list and filled it in on this same config object.
    if (with_tls) EXPECT_EQ(st->NextProtos(), (std::vector<std::string>{"h2", "http/1.1"}));
    auto dialer = std::make_shared<testing::CountingDialer>();
    auto client = NewClient(ctx, dialer, *Socksaddr::Parse("127.0.0.1:" + std::to_string(port)), o, ct);
    ASSERT_TRUE(client.ok());
    RunBody(loop, [&]() -> asio::awaitable<void> {
      // The first stream is closed before the second dial, so a count of one dial over TLS also
      // shows that the pooled connection outlives its streams.
      for (int i = 0; i < 2; i++) {
        auto s = co_await (*client)->DialContext(ctx);
        CO_ASSERT_TRUE(s.ok());
        // More than six times kWriteBuffer, so a first write of this size has to leave HTTPConn in
        // several pieces.
        const std::string big(200000, 'h');
        auto got = co_await testing::WriteRead(*s, big);
        // Records the error's text first, since the assertion below leaves the coroutine without
        // it.
        if (!got) ADD_FAILURE() << got.error().Text();
        CO_ASSERT_TRUE(got.ok());
        EXPECT_TRUE(*got == big);
        (*s)->Close();
      }
      // HTTP/2 streams share one connection.
      EXPECT_EQ(dialer->dials.load(), with_tls ? 1 : 2);
    }());
  }
}

// HTTP/2 without TLS is told by its preface; a refused stream reads its status.
TEST_F(Fixture, CleartextHTTP2ByPreface) {
  // With no hosts and no method configured, only the path can lead to a refusal.
  const uint16_t port = StartServer(Options({}, "/tunnel"));
  RunBody(loop, [&]() -> asio::awaitable<void> {
    // The session is built by hand because NewClient without TLS would speak HTTP/1.1.
    auto conn = co_await testing::CountingDialer().DialContext(
        Context::Background(), "tcp", *Socksaddr::Parse("127.0.0.1:" + std::to_string(port)));
    CO_ASSERT_TRUE(conn.ok());
    // The true makes this the client's end; the server opens its sessions with false.
    auto session = mux::h2mux::Session::New(*conn, true);
    // Both requests use one session. "/tunnel/x" passes as a continuation of the configured path,
    // and "/other" is refused on its own stream.
    for (const char* path : {"/tunnel/x", "/other"}) {
      mux::h2mux::RequestHead head;
      head.method = "PUT";
      head.scheme = "http";
      head.authority = "any.test";
      head.path = path;
      head.unexpected_status = "v2ray-http: unexpected status: ";
      auto stream = co_await session->Open(head);
      CO_ASSERT_TRUE(stream.ok());
      auto got = co_await testing::WriteRead(*stream, "h2c");
      // The stream opens without error even when refused; the 404 arrives only with the exchange
      // that follows.
      if (std::string(path) == "/other") {
        CO_ASSERT_TRUE(!got.ok());
        EXPECT_EQ(got.error().Text(), "v2ray-http: unexpected status: 404 Not Found");
      } else {
        CO_ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, "h2c");
      }
      (*stream)->Close();
    }
    session->Close();
  }());
}

}  // namespace
}  // namespace corvane::v2rayhttp
