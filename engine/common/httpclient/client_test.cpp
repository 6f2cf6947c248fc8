/*
 * Runs the client against a scripted server on the loopback, over plain HTTP/1.1. Each exchange
 * gets its own event loop and server: the script fixes the bytes the server answers with, the
 * client runs as a coroutine on the loop, and the recorded request is examined afterwards where it
 * matters. The cases cover body framing, the body limit, the Host header, context expiry and
 * requests refused before dialing.
 */
#include "engine/common/httpclient/client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engine/common/httpclient/testing/servers.h"
#include "engine/testing/base.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"

namespace corvane::httpclient {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Loop;
using testing::ScriptedServer;

// Has no TLS configuration, which the https case in RefusesRequestsItCannotSend relies on.
Client PlainClient() {
  Options o;
  o.dial = testing::DialLoopback;
  return Client(std::move(o));
}

TEST(HttpClientTest, Http1Answers) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    size_t limit;
    int status;        // 0: the request fails
    std::string body;  // or the failure's text, in part
    bool too_large = false;
  };
  // The separate strings of a case split the answer at awkward places, such as between a chunk's
  // data and its line end. "not found" sends four bytes under a length of 3, so the body must stop
  // at "nop". "exactly the limit" and the over-limit cases share a limit of 4 and fix the
  // boundary: four bytes pass, six do not.
  const std::vector<Case> cases = {
      {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: \"x1\"\r\n\r\nhello"}, 100, 200, "hello"},
      {"chunked in pieces",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc", "\r\n4\r\ndefg\r\n", "0\r\n\r\n"},
       100,
       200,
       "abcdefg"},
      {"until the end",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the ", "end"},
       100,
       200,
       "to the end"},
      {"not found", {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnope"}, 100, 404, "nop"},
      {"not modified", {"HTTP/1.1 304 Not Modified\r\nETag: \"x1\"\r\n\r\n"}, 100, 304, ""},
      {"exactly the limit", {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd"}, 4, 200, "abcd"},
      {"chunks over the limit",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"},
       4,
       0,
       "more than 4 bytes",
       true},
      {"unannounced over the limit", {"HTTP/1.1 200 OK\r\n\r\n", "abcdef"}, 4, 0, "more than 4 bytes", true},
      {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, 100, 0, "unexpected EOF"},
      {"not http", {"SSH-2.0-OpenSSH\r\n\r\n"}, 100, 0, "malformed HTTP response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    ScriptedServer server(loop.ioc.get_executor());
    server.Serve({{c.parts}});
    Client client = PlainClient();
    loop.Run([&]() -> asio::awaitable<void> {
      Request req;
      req.url = server.url("/a/b.srs?x=1");
      req.max_body_bytes = c.limit;
      auto r = co_await client.Do(Context::Background(), req);
      if (c.status == 0) {
        // The plain ASSERT macros of GoogleTest use a return statement, which a coroutine may not
        // contain, hence the CO_ form.
        CO_ASSERT_TRUE(!r.ok());
        EXPECT_NE(r.error().Text().find(c.body), std::string::npos) << r.error().Text();
        // Checked for each failing case, so a truncated or malformed answer must not pass for an
        // oversized one.
        EXPECT_EQ(r.error().Is(ErrBodyTooLarge()), c.too_large);
        co_return;
      }
      CO_ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
      EXPECT_EQ(r->protocol, "HTTP/1.1");
    }());
    // The server's record is read only after the loop has run. rfind with position 0 is a
    // starts-with test, and here it shows that path and query arrive unchanged.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].rfind("GET /a/b.srs?x=1 HTTP/1.1\r\n", 0), 0u) << server.requests()[0];
  }
}

// Sends a binary body and a Host header that differs from the address dialed, then looks at the
// raw bytes the server received.
TEST(HttpClientTest, Http1RequestCarriesHeadersAndBody) {
  Loop loop;
  ScriptedServer server(loop.ioc.get_executor());
  server.Serve({{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}});
  Client client = PlainClient();
  loop.Run([&]() -> asio::awaitable<void> {
    Request req;
    req.method = "POST";
    req.url = server.url("/dns-query");
    req.headers = {{"Host", "dns.example:8443"}, {"Content-Type", "application/dns-message"}};
    // The explicit length is needed because the body begins with a zero byte, which would
    // otherwise end the string at once.
    req.body = std::string("\x00\x01\x02", 3);
    req.max_body_bytes = 10;
    auto r = co_await client.Do(Context::Background(), req);
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->StatusText(), "200 OK");
  }());
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string& seen = server.requests()[0];
  EXPECT_EQ(seen.rfind("POST /dns-query HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(seen.find("Host: dns.example:8443\r\n"), std::string::npos) << seen;
  // The URL's own authority must be replaced, not sent next to the given one.
  EXPECT_EQ(seen.find("Host: 127.0.0.1"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Content-Length: 3\r\n"), std::string::npos) << seen;
  // The request must end with exactly the three body bytes, zero byte included.
  EXPECT_EQ(seen.substr(seen.size() - 3), std::string("\x00\x01\x02", 3));
}

// The announced length is judged before any of the body is read: the server
// never sends it and holds the connection, so waiting for it would hang.
TEST(HttpClientTest, AnnouncedLengthOverTheLimitIsRefusedAtOnce) {
  Loop loop;
  ScriptedServer server(loop.ioc.get_executor());
  server.Serve({{{"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n"}, true}});
  Client client = PlainClient();
  loop.Run([&]() -> asio::awaitable<void> {
    Request req;
    req.url = server.url();
    req.max_body_bytes = 65535;
    // The 10 s limit is only a backstop: a client that waited for the body would fail here with a
    // different error instead of hanging the test.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto r = co_await client.Do(ctx, req);
    cancel({});
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_TRUE(r.error().Is(ErrBodyTooLarge()));
    // The limit is one short of 65536 and the announced length 70000; both figures must appear in
    // the message.
    EXPECT_EQ(r.error().Text(), "response body too large: 70000 bytes announced, at most 65535 allowed");
  }());
}

// The server sends three of ten announced bytes and then holds the connection, so only the context
// can end the exchange. It does so after 200 ms, by its deadline in one case and by a cancel call
// in the other.
TEST(HttpClientTest, ContextEndsAStalledExchange) {
  struct Case {
    const char* name;
    bool deadline;  // else cancelled
  };
  for (const Case c : {Case{"deadline", true}, Case{"cancel", false}}) {
    SCOPED_TRACE(c.name);
    Loop loop;
    ScriptedServer server(loop.ioc.get_executor());
    server.Serve({{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, true}});
    Client client = PlainClient();
    // Declared outside the coroutine so that it is still there when the loop runs its handler.
    asio::steady_timer timer(loop.ioc);
    loop.Run([&]() -> asio::awaitable<void> {
      Request req;
      req.url = server.url();
      req.max_body_bytes = 100;
      ContextPtr ctx;
      CancelFunc cancel;
      if (c.deadline) {
        std::tie(ctx, cancel) = WithTimeout(Context::Background(), 200ms);
      } else {
        std::tie(ctx, cancel) = WithCancel(Context::Background());
        timer.expires_after(200ms);
        timer.async_wait([cancel](auto) { cancel({}); });
      }
      auto r = co_await client.Do(ctx, req);
      cancel({});
      CO_ASSERT_TRUE(!r.ok());
      // Must be the context's own error, not the time-out or closed-connection error that the
      // interrupted read would give.
      EXPECT_EQ(r.error(), c.deadline ? ErrDeadlineExceeded() : ErrCanceled()) << r.error().Text();
    }());
  }
}

TEST(HttpClientTest, RefusesRequestsItCannotSend) {
  struct Case {
    const char* url;
    size_t limit;
    const char* error;
  };
  // Each entry fails a different check in Client::Do, and all of them come before the dial, so no
  // server is needed. The last URL is valid and is refused only for its zero body limit.
  const Case cases[] = {
      {"ftp://127.0.0.1/x", 10, "unsupported protocol scheme \"ftp\""},
      {"https://127.0.0.1/x", 10, "https without a TLS configuration"},
      {"http://127.0.0.1:99999/x", 10, "invalid port \"99999\" in request URL"},
      {"http:///x", 10, "no host in request URL"},
      {"http://127.0.0.1/x", 0, "http request without a body limit"},
  };
  // One client serves every case although each has a new loop, as the client itself is not tied to
  // an executor.
  Client client = PlainClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Loop loop;
    loop.Run([&]() -> asio::awaitable<void> {
      Request req;
      req.url = c.url;
      req.max_body_bytes = c.limit;
      auto r = co_await client.Do(Context::Background(), req);
      CO_ASSERT_TRUE(!r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }());
  }
}

}  // namespace
}  // namespace corvane::httpclient
