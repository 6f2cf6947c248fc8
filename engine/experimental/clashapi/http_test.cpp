/*
 * Checks the control API's HTTP front at two levels. The first two tests call Answer and
 * ErrorResponse directly and inspect the returned message, so no socket or running loop is
 * involved. The third starts a listening server on a loopback port, runs its io_context on a
 * second thread and reads raw bytes with blocking clients on the test thread. That test depends on
 * its shutdown order: the server is closed and the work guard released before the thread is
 * joined.
 */
#include "engine/experimental/clashapi/http.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

namespace corvane::clashapi {
namespace {

// Preflights are answered here, before any route or access check.
TEST(HttpTest, Preflights) {
  struct Case {
    const char* name;
    bool private_network_option;
    std::vector<std::pair<std::string, std::string>> headers;
    std::map<std::string, std::string> want;  // "" : header absent
  };
  const std::string vary = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";
  const Case cases[] = {
      {"allowed",
       false,
       {{"Origin", "http://localhost:3000"},
        {"Access-Control-Request-Method", "delete"},
        {"Access-Control-Request-Headers", "content-type, Authorization"}},
       {{"Vary", vary},
        {"Access-Control-Allow-Origin", "http://localhost:3000"},
        {"Access-Control-Allow-Methods", "DELETE"},
        {"Access-Control-Allow-Headers", "content-type, Authorization"},
        {"Access-Control-Max-Age", "300"},
        {"Access-Control-Allow-Private-Network", ""}}},
      {"a header outside the list",
       false,
       {{"Origin", "http://localhost"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "X-Evil"}},
       {{"Vary", vary}, {"Access-Control-Allow-Origin", ""}}},
      {"no origin",
       false,
       {{"Access-Control-Request-Method", "GET"}},
       {{"Vary", vary}, {"Access-Control-Allow-Origin", ""}}},
      {"private network asked, option off",
       false,
       {{"Origin", "http://127.0.0.1"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Private-Network", "true"}},
       {{"Access-Control-Allow-Origin", "http://127.0.0.1"}, {"Access-Control-Allow-Private-Network", ""}}},
      {"private network asked, option on",
       true,
       {{"Origin", "http://127.0.0.1"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Private-Network", "true"}},
       {{"Access-Control-Allow-Private-Network", "true"}}},
  };
  boost::asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessPolicy policy;
    policy.allow_private_network = c.private_network_option;
    // The handler knows no route, so the 200 expected below can only come from the preflight
    // handling itself.
    auto server = std::make_shared<HttpServer>(
        io, policy, [](const Request&) { return std::nullopt; }, nullptr);
    Request req(http::verb::options, "/configs", 11);
    for (const auto& [k, v] : c.headers) req.set(k, v);
    Outcome out = server->Answer(req, *IPAddr::Parse("127.0.0.1"));
    // A refused preflight is also an empty 200; the refusal shows only in the missing
    // Access-Control-Allow-Origin.
    EXPECT_EQ(out.response.result(), http::status::ok);
    EXPECT_TRUE(out.response.body().empty());
    // Beast returns an empty value for a field that is not set, which is how the "" entries match.
    // Headers not listed in want go unchecked.
    for (const auto& [k, v] : c.want) EXPECT_EQ(std::string(out.response[k]), v) << k;
  }
}

// A name that is not UTF-8 (sniffed from a peer, say) must not fail the
// answer it appears in.
TEST(HttpTest, BrokenUTF8IsReplacedNotFatal) {
  Request req(http::verb::get, "/", 11);
  Response res = ErrorResponse(req, http::status::internal_server_error, "lookup \xff\xfe.example: <failed>");
  EXPECT_EQ(res.body(), "{\"message\":\"lookup \xEF\xBF\xBD\xEF\xBF\xBD.example: \\u003cfailed\\u003e\"}\n");
}

// The server's limits as the control API sets them: a head too slow and a
// connection left idle are closed; a stream that outlasts both goes on.
TEST(HttpTest, SlowHeadsAndIdleConnectionsCloseStreamsDoNot) {
  using namespace std::chrono_literals;
  namespace asio = boost::asio;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  Outcome stream;
  stream.streamer = [](StreamSend send) -> asio::awaitable<void> {
    // Four ticks 200 ms apart take about 800 ms, longer than the 200 ms head limit and the 300 ms
    // idle limit set below.
    for (int i = 0; i < 4; i++) {
      asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
      co_await t.async_wait(asio::use_awaitable);
      if (!co_await send("tick\n")) co_return;
    }
  };
  auto server = std::make_shared<HttpServer>(
      io, AccessPolicy{},
      [&](const Request& req) -> std::optional<Outcome> {
        if (req.target() == "/stream") return stream;
        return std::nullopt;
      },
      nullptr);
  HttpServer::Settings settings;
  settings.read_header_timeout = 200ms;
  settings.idle_timeout = 300ms;
  server->SetSettings(settings);
  auto bound = server->Listen("127.0.0.1:0");
  // Asserted before the thread exists: a fatal assertion returns from the test, and destroying a
  // joinable std::thread would terminate the process.
  ASSERT_TRUE(bound.ok()) << bound.error().Text();
  std::thread runner([&] { io.run(); });
  // Everything the server sends until it closes the connection.
  auto exchange = [&](const std::string& send) {
    asio::io_context client_io;
    asio::ip::tcp::socket sock(client_io);
    sock.connect({asio::ip::make_address("127.0.0.1"), bound->port});
    asio::write(sock, asio::buffer(send));
    std::string got;
    boost::system::error_code ec;
    // Reads until the server closes; ec takes the end-of-file error that ends each exchange, so no
    // exception is thrown.
    asio::read(sock, asio::dynamic_buffer(got), ec);
    return got;
  };
  // The blank line that ends a head never comes, so the connection is closed without any answer.
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1"), "");
  std::string idle = exchange("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(idle.substr(0, 22), "HTTP/1.1 404 Not Found");
  const std::string streamed = exchange("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(streamed.find("Transfer-Encoding: chunked"), std::string::npos) << streamed;
  // "tick\n" is five bytes, hence the chunk size 5; the zero chunk shows the body ended properly
  // when the streamer returned.
  EXPECT_NE(streamed.find("5\r\ntick\n\r\n5\r\ntick\n\r\n5\r\ntick\n\r\n5\r\ntick\n\r\n0\r\n\r\n"),
            std::string::npos)
      << streamed;
  // Joining before the guard is reset would block forever, because io.run() cannot return while
  // the guard holds it.
  server->Close();
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace corvane::clashapi
