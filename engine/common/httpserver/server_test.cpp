// The HTTP/1.1 server on loopback: take-over keeps the bytes read past the
// head, the head limits answer as HTTP servers do, the HTTP/2 preface goes
// whole to its handler, TLS runs on first use, and each connection has its
// own log ID.
#include "engine/common/httpserver/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "base/testing/certs.h"
#include "engine/adapter/socket_conn.h"
#include "engine/log/id.h"
#include "engine/testing/coro.h"
#include "engine/testing/streams.h"

namespace corvane::httpserver {
namespace {

using namespace std::chrono_literals;
namespace testing = corvane::testing;

// Runs body to its end; the servers' pending accepts stay behind on the loop.
void RunBody(testing::Loop& loop, asio::awaitable<void> body) {
  bool done = false;
  // The handler sets done before it rethrows, so an exception from the body comes out of
  // run_one_for below and fails the calling test instead of being lost.
  asio::co_spawn(loop.ioc, std::move(body), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  // Bounds the wait, so a body that never finishes fails its test after 20 seconds instead of
  // hanging the run.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < end) {
    // An io_context that ran out of work stays stopped, and run_one_for would then return at once
    // without running anything, so it must be restarted first.
    if (loop.ioc.stopped()) loop.ioc.restart();
    // Runs at most one handler and waits at most 50 ms for it, so both done and the deadline are
    // looked at again even while nothing is ready.
    loop.ioc.run_one_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(done) << "test coroutine did not finish";
}

// A listening socket on 127.0.0.1, for Serve, and its port.
std::pair<int, uint16_t> Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so sin_port is 0 and bind picks a free port; tests can then run side by side without
  // agreeing on a number.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  // getsockname takes the buffer size in len and fills in the port that bind chose.
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The descriptor passes to the caller, which hands it on to Serve; the port is turned to host
  // order for Connect.
  return {fd, ntohs(sa.sin_port)};
}

asio::awaitable<adapter::StreamPtr> Connect(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(asio::make_strand(ex));
  // A failed connect throws here because of use_awaitable, and RunBody rethrows it into the test.
  co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return adapter::NewTcpStream(std::move(sock));
}

// Gives the write's error, which tests as false on success, hence the `!co_await Send(...)` in the
// callers. The text is only viewed, so it must outlive the await; a temporary in the awaiting
// expression does.
asio::awaitable<Error> Send(adapter::Stream& s, std::string_view text) {
  auto r = co_await s.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  co_return r.error();
}

struct Fixture : ::testing::Test {
  // Starts `server` on a fresh listener; its port.
  uint16_t Start(std::shared_ptr<Server> server) {
    auto [fd, port] = Listen();
    // The lambda itself is passed, not its result, so co_spawn keeps it and the captured server
    // alive while the accept loop runs.
    asio::co_spawn(loop.ioc, [server, fd = fd]() -> asio::awaitable<void> { co_await server->Serve(fd); },
                   asio::detached);
    // Kept so that TearDown can close it; the loop outlasts each RunBody and the accept would
    // otherwise stay pending.
    servers.push_back(server);
    return port;
  }
  void TearDown() override {
    for (auto& s : servers) s->Close();
    // Runs what Close has made ready, without blocking, so the ended accepts can unwind before the
    // members are destroyed.
    loop.ioc.poll();
  }
  // Declared before servers and so destroyed after them: a server's last reference held here goes
  // while the io_context still exists.
  testing::Loop loop;
  std::vector<std::shared_ptr<Server>> servers;
};

TEST_F(Fixture, TakeOverDeliversTheBytesReadPastTheHeadFirst) {
  Request seen;
  auto server = std::make_shared<Server>(Options{}, [&](const Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    // Copied, because the test looks at the request after the handler has returned.
    seen = req;
    Fields fields;
    fields.emplace_back("Upgrade", "x");
    if (co_await w.WriteHead(101, fields)) co_return;
    auto conn = w.Hijack();
    // The first call gave the connection away, so a second one has nothing left to give.
    EXPECT_EQ(w.Hijack(), nullptr);
    // Ten bytes are "hello", which came in with the head, and "world", which the client sends only
    // after it has seen the 101. Getting both in order shows that the taken stream plays back the
    // early bytes and then goes on with the socket.
    std::string got(10, '\0');
    size_t n = 0;
    // One read may return only part, such as the five early bytes alone, so it reads on until all
    // ten are there.
    while (n < got.size()) {
      auto r = co_await conn->Read({reinterpret_cast<uint8_t*>(got.data()) + n, got.size() - n});
      if (!r) co_return;
      n += *r;
    }
    co_await Send(*conn, "got " + got);
    // Ends the client's ReadAll, which reads until the connection closes.
    conn->Close();
  });
  const uint16_t port = Start(server);
  // The lambda is called on the spot and its captures live in the temporary closure; that holds
  // until RunBody returns, which is after the coroutine has finished.
  RunBody(loop, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(port);
    // The head and the first stream bytes in one segment.
    CO_ASSERT_TRUE(!co_await Send(*c, "GET /a%20b?q=1 HTTP/1.1\r\nHost: h:1\r\nX-Two: 1\r\nx-two: 2\r\n\r\nhello"));
    std::string leftover;
    auto head = co_await ReadResponseHead(*c, leftover);
    CO_ASSERT_TRUE(head.ok());
    EXPECT_EQ(head->StatusText(), "101 Switching Protocols");
    EXPECT_EQ(head->Get("upgrade"), "x");
    CO_ASSERT_TRUE(!co_await Send(*c, "world"));
    Error end;
    // ReadResponseHead may have taken bytes past the head, so these go in front of what is still
    // to be read.
    std::string rest = leftover + co_await testing::ReadAll(c, &end);
    EXPECT_EQ(rest, "got helloworld");
  }());
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.RawPath(), "/a%20b");
  EXPECT_EQ(seen.RawQuery(), "q=1");
  EXPECT_EQ(seen.Host(), "h:1");
  // Both spellings match a third one, and the values keep the order in which they were sent.
  EXPECT_EQ(seen.Values("X-TWO"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen.remote.addr, IPAddr::Parse("127.0.0.1"));
}

// What comes back for heads the server does not pass on, and for two
// requests on one connection.
TEST_F(Fixture, HeadLimitsAndKeepAlive) {
  Options o;
  o.max_header_bytes = 1024;
  o.read_header_timeout = 300ms;
  int calls = 0;
  auto server = std::make_shared<Server>(o, [&](const Request&, ResponseWriter& w) -> asio::awaitable<void> {
    calls++;
    co_await w.Write(404, Fields());
  });
  const uint16_t port = Start(server);
  // An answer is compared as a prefix, since more fields may follow the status line; an empty one
  // means that not a single byte may come back. The calls field counts how often the handler must
  // run.
  struct Case {
    const char* name;
    std::string send;
    std::string answer;
    int calls;
  };
  // In the last case both requests leave in one write, so the second head is already read while
  // the first is served. Its "Connection: close" is what ends the connection and lets ReadAll
  // return.
  const Case cases[] = {
      {"too large", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", 0},
      {"malformed", "GET / HTTP/1.1\r\nno colon\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", 0},
      // Not done within the time-out: closed without an answer.
      {"slow", "GET / HTTP/1.1\r\nHost: a\r\n", "", 0},
      {"two on one connection", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    RunBody(loop, [&]() -> asio::awaitable<void> {
      auto conn = co_await Connect(port);
      CO_ASSERT_TRUE(!co_await Send(*conn, c.send));
      Error end;
      std::string got = co_await testing::ReadAll(conn, &end);
      if (c.answer.empty()) {
        EXPECT_EQ(got, "");
      } else {
        EXPECT_EQ(got.substr(0, c.answer.size()), c.answer);
      }
    }());
    EXPECT_EQ(calls, c.calls);
  }
}

// Suspends only the calling coroutine; the loop goes on serving the other side meanwhile.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Between requests the idle limit applies, not the head's; a stream, no
// longer waiting for a request, outlives both.
TEST_F(Fixture, IdleConnectionsCloseAndStreamsAreExempt) {
  Options o;
  // The waits below are picked around these two limits: 250 ms lies between 150 and 400, so it
  // passes only if the idle limit rules between requests, and 700 ms exceeds both, so the stream
  // survives only if neither applies.
  o.read_header_timeout = 150ms;
  o.idle_timeout = 400ms;
  auto server =
      std::make_shared<Server>(o, [&](const Request& req, ResponseWriter& w) -> asio::awaitable<void> {
        if (req.RawPath() != "/stream") {
          co_await w.Write(204, Fields());
          co_return;
        }
        if (co_await w.WriteHead(200, Fields())) co_return;
        auto conn = w.Hijack();
        co_await Sleep(700ms);
        co_await Send(*conn, "late");
        // Nothing else closes a taken-over connection here, so the client's ReadAll depends on it.
        conn->Close();
      });
  const uint16_t port = Start(server);
  const std::string answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
  RunBody(loop, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(port);
    CO_ASSERT_TRUE(!co_await Send(*c, "GET / HTTP/1.1\r\n\r\n"));
    // Longer than a head may take, shorter than the idle limit.
    co_await Sleep(250ms);
    CO_ASSERT_TRUE(!co_await Send(*c, "GET / HTTP/1.1\r\n\r\n"));
    Error end;
    // Left idle, the connection closes on its own after the two answers.
    EXPECT_EQ(co_await testing::ReadAll(c, &end), answer + answer);
  }());
  RunBody(loop, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(port);
    CO_ASSERT_TRUE(!co_await Send(*c, "GET /stream HTTP/1.1\r\n\r\n"));
    Error end;
    EXPECT_EQ(co_await testing::ReadAll(c, &end), "HTTP/1.1 200 OK\r\n\r\nlate");
  }());
}

TEST_F(Fixture, BodiesReadForTheHandler) {
  Options o;
  // Bodies of 3, 0 and 5 bytes fit; the two of 9 bytes are one over.
  o.max_body_bytes = 8;
  std::vector<std::string> bodies;
  auto server =
      std::make_shared<Server>(o, [&](const Request& req, ResponseWriter& w) -> asio::awaitable<void> {
        // Filled only when the handler runs, so an empty list in a case below proves that the
        // server answered 413 by itself.
        bodies.push_back(req.body);
        co_await w.Write(200, Fields(), req.body);
      });
  const uint16_t port = Start(server);
  struct Case {
    const char* name;
    std::string send;
    std::string answer;
    std::vector<std::string> bodies;
  };
  // The case with a declared length sends no body at all, so its 413 must come from the
  // Content-Length alone. The chunked body has no total up front: 2 + 3 bytes join to "abcde",
  // while a chunk of 9 passes the limit.
  const Case cases[] = {
      // The connection stays open past a body it has read.
      {"lengths",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcPUT / HTTP/1.1\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       {"abc", ""}},
      {"chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\nab\r\n"
       "3\r\ncde\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde",
       {"abcde"}},
      {"declared too long",
       "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       {}},
      {"chunked too long",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bodies.clear();
    RunBody(loop, [&]() -> asio::awaitable<void> {
      auto conn = co_await Connect(port);
      CO_ASSERT_TRUE(!co_await Send(*conn, c.send));
      Error end;
      EXPECT_EQ(co_await testing::ReadAll(conn, &end), c.answer);
    }());
    EXPECT_EQ(bodies, c.bodies);
  }
}

// A client that leaves while its answer is made ends the work's context; one
// that sends its next request meanwhile does not, and that request is served.
TEST_F(Fixture, WhileConnectedEndsWithTheClient) {
  // One entry for each "/slow" request, in order; "/next" adds none.
  std::vector<bool> cancelled;
  auto server = std::make_shared<Server>(
      Options{}, [&](const Request& req, ResponseWriter& w) -> asio::awaitable<void> {
        if (req.RawPath() == "/slow") {
          co_await w.WhileConnected(Context::Background(), [&](ContextPtr ctx) -> asio::awaitable<void> {
            // Works for up to 20 steps of 25 ms, about half a second, and looks at the context
            // before each one, so a client that leaves stops it early.
            for (int i = 0; i < 20 && !ctx->Done(); i++) co_await Sleep(25ms);
            cancelled.push_back(ctx->Done());
          });
        }
        co_await w.Write(200, Fields(), req.RawPath());
      });
  const uint16_t port = Start(server);
  RunBody(loop, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(port);
    CO_ASSERT_TRUE(!co_await Send(*c, "GET /slow HTTP/1.1\r\n\r\n"));
    // Puts the next request in the middle of the work, where WhileConnected is watching the
    // connection and has to keep the bytes it reads.
    co_await Sleep(100ms);
    CO_ASSERT_TRUE(!co_await Send(*c, "GET /next HTTP/1.1\r\nConnection: close\r\n\r\n"));
    Error end;
    EXPECT_EQ(co_await testing::ReadAll(c, &end),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/slow"
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/next");
  }());
  RunBody(loop, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(port);
    CO_ASSERT_TRUE(!co_await Send(*c, "GET /slow HTTP/1.1\r\n\r\n"));
    // Closes only the sending side: the server sees the end of the client's stream, while the
    // client can still read until the server closes.
    c->CloseWrite();
    Error end;
    co_await testing::ReadAll(c, &end);
  }());
  // The first client stayed and its work ran to the end; the second one left and its context was
  // done.
  EXPECT_EQ(cancelled, (std::vector<bool>{false, true}));
}

TEST(WebSocket, AcceptKeyAndFrameHeads) {
  // The handshake's example key and answer.
  EXPECT_EQ(WebSocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  struct Case {
    uint8_t opcode;
    size_t size;
    std::string head;
  };
  // The sizes sit on the borders of the three length forms: up to 125 the second byte is the
  // length itself, 0x7e announces two bytes (126 is 00 7e, 65535 is ff ff), and 0x7f announces
  // eight (65536 is 01 00 00 at the end). Heads holding a zero byte are given with their length,
  // as a plain literal would be cut off there.
  const Case cases[] = {
      {0x1, 0, std::string("\x81\x00", 2)},
      {0x1, 125, "\x81\x7d"},
      {0x2, 126, std::string("\x82\x7e\x00\x7e", 4)},
      {0x1, 65535, "\x81\x7e\xff\xff"},
      {0x1, 65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string frame = WebSocketFrame(c.opcode, std::string(c.size, 'x'));
    EXPECT_EQ(frame.substr(0, c.head.size()), c.head);
    // Nothing but the head is added, so the frame carries no masking key.
    EXPECT_EQ(frame.size(), c.head.size() + c.size);
  }
}

TEST_F(Fixture, TheHTTP2PrefaceGoesWholeToItsHandler) {
  Options o;
  std::string got;
  std::optional<log::ID> id;
  o.h2 = [&](ContextPtr ctx, adapter::StreamPtr conn) -> asio::awaitable<void> {
    id = log::IDFromContext(ctx);
    // The 24 bytes of the preface and the three of "abc" sent behind it.
    got.resize(kH2Preface.size() + 3);
    size_t n = 0;
    while (n < got.size()) {
      auto r = co_await conn->Read({reinterpret_cast<uint8_t*>(got.data()) + n, got.size() - n});
      // On an early end the rest of got stays zero bytes, and the comparison at the end fails.
      if (!r) break;
      n += *r;
    }
    conn->Close();
  };
  bool called = false;
  auto server = std::make_shared<Server>(o, [&](const Request&, ResponseWriter&) -> asio::awaitable<void> {
    called = true;
    co_return;
  });
  const uint16_t port = Start(server);
  RunBody(loop, [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(port);
    // In pieces: the preface is told from a request as its bytes come.
    CO_ASSERT_TRUE(!co_await Send(*c, kH2Preface.substr(0, 5)));
    // Gives the first five bytes time to arrive alone, so the server has to hold an undecided
    // beginning and later pass it on with the rest.
    co_await asio::steady_timer(co_await asio::this_coro::executor, 50ms).async_wait(asio::use_awaitable);
    CO_ASSERT_TRUE(!co_await Send(*c, std::string(kH2Preface.substr(5)) + "abc"));
    Error end;
    co_await testing::ReadAll(c, &end);
  }());
  EXPECT_EQ(got, std::string(kH2Preface) + "abc");
  EXPECT_TRUE(id.has_value());
  EXPECT_FALSE(called);
}

TEST_F(Fixture, TLSOnFirstUseAndALogIDPerConnection) {
  auto cert = tarvo::testing::MakeTestCert();
  option::InboundTLSOptions server_tls;
  server_tls.enabled = true;
  // Both ends are set up from the same generated certificate; only the server gets the key.
  server_tls.certificate = {cert.cert_pem};
  server_tls.key = {cert.key_pem};
  auto ctx = Context::Background();
  auto server_config = tls::NewServerWithOptions({ctx, nullptr, server_tls});
  ASSERT_TRUE(server_config.ok()) << server_config.error().Text();
  option::OutboundTLSOptions client_tls;
  client_tls.enabled = true;
  client_tls.server_name = "localhost";
  client_tls.certificate = {cert.cert_pem};
  auto client_config = tls::NewClientWithOptions({ctx, nullptr, "localhost", client_tls});
  ASSERT_TRUE(client_config.ok()) << client_config.error().Text();
  Options o;
  o.tls = *server_config;
  std::vector<uint32_t> ids;
  auto server = std::make_shared<Server>(o, [&](const Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    // Relies on the server having put an ID into the context, as the optional is read without a
    // check.
    ids.push_back(log::IDFromContext(req.ctx)->id);
    Fields fields;
    fields.emplace_back("Content-Type", "text/plain");
    co_await w.Write(200, fields, "hi");
  });
  const uint16_t port = Start(server);
  // Two connections rather than two requests on one, since the ID belongs to the connection.
  for (int i = 0; i < 2; i++) {
    RunBody(loop, [&]() -> asio::awaitable<void> {
      auto raw = co_await Connect(port);
      // The server starts its side of the handshake only when it first reads, so this also shows
      // that an accepted connection gets that far without help.
      auto conn = co_await tls::ClientHandshake(ctx, raw, *client_config);
      CO_ASSERT_TRUE(conn.ok());
      CO_ASSERT_TRUE(!co_await Send(**conn, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
      Error end;
      std::string got = co_await testing::ReadAll(*conn, &end);
      EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi");
    }());
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
}

TEST(SourceAddress, ForwardedForIsBelievedFromThisHostOnly) {
  struct Case {
    const char* remote;
    const char* xff;
    const char* source;
  };
  const Case cases[] = {
      {"127.0.0.1:1000", "", "127.0.0.1:1000"},
      {"127.0.0.1:1000", "192.0.2.1, 192.0.2.2", "192.0.2.1:1000"},
      // The blank after the comma is part of the piece, which is then no address.
      {"127.0.0.1:1000", "bad, 192.0.2.2", "127.0.0.1:1000"},
      {"127.0.0.1:1000", "bad,192.0.2.2", "192.0.2.2:1000"},
      {"[::1]:1000", "[::ffff:192.0.2.7]", "192.0.2.7:1000"},
      {"198.51.100.1:1000", "192.0.2.1", "198.51.100.1:1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xff);
    Request req;
    req.remote = *Socksaddr::Parse(c.remote);
    // An empty entry means that the request has no such field, not one with an empty value.
    if (*c.xff) req.headers.emplace_back("X-Forwarded-For", c.xff);
    EXPECT_EQ(SourceAddress(req).String(), c.source);
  }
}

TEST(DupContext, KeepsTheLogIDAndNothingElse) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto with_id = log::ContextWithNewID(parent);
  auto dup = DupContext(with_id);
  // Cancels the parent after the copy was made: the context derived from it ends too, while the
  // copy must not.
  cancel(Error());
  EXPECT_TRUE(with_id->Err());
  EXPECT_FALSE(dup->Err());
  EXPECT_EQ(log::IDFromContext(dup)->id, log::IDFromContext(with_id)->id);
  // Without an ID to keep, the copy has none either; no new one is made up.
  EXPECT_FALSE(log::IDFromContext(DupContext(Context::Background())).has_value());
}

}  // namespace
}  // namespace corvane::httpserver
