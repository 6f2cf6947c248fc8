#include "engine/protocol/http/head.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <clocale>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/bufio/pipe.h"

namespace corvane::http {
namespace {

namespace asio = boost::asio;

class HeadTest : public ::testing::Test {
 protected:
  HeadTest() : guard_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HeadTest() override {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  template <typename T>
  T Run(asio::awaitable<T> op) {
    return asio::co_spawn(io_, std::move(op), asio::use_future).get();
  }

  // A stream that yields `bytes` and then ends, as a peer that sent them and
  // half-closed.
  std::shared_ptr<bufio::BufferedStream> Feed(std::string bytes) {
    auto [inner, outer] = bufio::NewPipe(io_.get_executor(), Socksaddr(), Socksaddr());
    Run([](adapter::StreamPtr out, std::string b) -> asio::awaitable<bool> {
      auto w = co_await out->Write({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
      out->CloseWrite();
      co_return w.ok();
    }(outer, std::move(bytes)));
    keep_.push_back(outer);
    return std::make_shared<bufio::BufferedStream>(inner);
  }

  Result<Request> ParseRequest(std::string bytes) {
    auto in = Feed(std::move(bytes));
    // A result is awaited through an optional: the future needs a default.
    auto r =
        Run([](std::shared_ptr<bufio::BufferedStream> s) -> asio::awaitable<std::optional<Result<Request>>> {
          co_return co_await ReadRequest(*s);
        }(in));
    return std::move(*r);
  }

  Result<Response> ParseResponse(std::string bytes) {
    auto in = Feed(std::move(bytes));
    // A result is awaited through an optional: the future needs a default.
    auto r =
        Run([](std::shared_ptr<bufio::BufferedStream> s) -> asio::awaitable<std::optional<Result<Response>>> {
          co_return co_await ReadResponse(*s);
        }(in));
    return std::move(*r);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::vector<adapter::StreamPtr> keep_;
};

struct HeadCase {
  const char* name;
  std::string head;
  std::string error;  // empty: accepted
  BodyKind body = BodyKind::kNone;
  uint64_t length = 0;
};

// The head is refused with the case's text, or read with its framing.
template <typename H>
void Expect(const HeadCase& c, const Result<H>& r, bool response) {
  SCOPED_TRACE(c.name);
  if (!c.error.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    return;
  }
  ASSERT_TRUE(r) << r.error().Text();
  auto body = r->BodyOf(response);
  EXPECT_EQ(body.kind, c.body);
  EXPECT_EQ(body.length, c.length);
}

std::string Req(const std::string& fields) { return "POST http://a/ HTTP/1.1\r\n" + fields + "\r\n"; }

TEST_F(HeadTest, RequestHeads) {
  std::string many_lines;
  while (many_lines.size() <= kMaxHeadBytes) many_lines += "X-Filler: 0123456789abcdef\r\n";
  const HeadCase cases[] = {
      {"plain", Req("Host: a\r\nX-Empty:\r\n"), ""},
      {"blank lines before it", "\r\n\r\nGET / HTTP/1.0\r\n\r\n", ""},
      {"no version", "GET /\r\n\r\n", "malformed HTTP request GET /"},
      {"space in the target", "GET /a b HTTP/1.1\r\n\r\n", "malformed HTTP request GET /a b HTTP/1.1"},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", "malformed HTTP request G(T / HTTP/1.1"},
      {"bad version", "GET / HTTP/1.x\r\n\r\n", "malformed HTTP version HTTP/1.x"},
      {"not version 1", "GET / HTTP/2.0\r\n\r\n", "malformed HTTP version HTTP/2.0"},
      {"lower-case version", "GET / http/1.1\r\n\r\n", "malformed HTTP version http/1.1"},
      {"header without colon", Req("Host a\r\n"), "malformed MIME header line: Host a"},
      {"space before the colon", Req("Host : a\r\n"), "malformed MIME header line: Host : a"},
      {"empty name", Req(": a\r\n"), "malformed MIME header line: : a"},
      {"byte above ASCII in a name", Req("Transfer-Encod\xDDng: chunked\r\n"),
       "malformed MIME header line: Transfer-Encod\xDDng: chunked"},
      {"control byte in a value", Req("X: a\x01z\r\n"), "malformed MIME header line: X: a\x01z"},
      {"obsolete line folding", Req("X: a\r\n b\r\n"), "obsolete line folding in header:  b"},
      {"bare LF after the request line", "GET / HTTP/1.1\nHost: a\r\n\r\n", ""},
      {"bare LF after a header", Req("Host: a\n"), ""},
      {"bare LF ending the head", "GET / HTTP/1.1\r\nHost: a\r\n\n", ""},
      {"bare CR in a value", Req("X: a\rb\r\n"), "bare CR in HTTP head"},
      {"one oversized line", Req("X: " + std::string(kMaxHeadBytes, 'a') + "\r\n"), "header too large"},
      {"too many lines", Req(many_lines), "header too large"},
      {"closed inside the head", "GET / HTTP/1.1\r\nHost: a\r\n", "EOF"},
      {"length", Req("Content-Length: 12\r\n"), "", BodyKind::kLength, 12},
      {"zero length", Req("Content-Length: 0\r\n"), "", BodyKind::kNone},
      {"huge length", Req("Content-Length: 99999999999999999999999\r\n"),
       "invalid Content-Length: 99999999999999999999999"},
      {"negative length", Req("Content-Length: -1\r\n"), "invalid Content-Length: -1"},
      {"signed length", Req("Content-Length: +5\r\n"), "invalid Content-Length: +5"},
      {"length with a suffix", Req("Content-Length: 5x\r\n"), "invalid Content-Length: 5x"},
      {"empty length", Req("Content-Length:\r\n"), "invalid Content-Length: "},
      {"two lengths", Req("Content-Length: 5\r\nContent-Length: 6\r\n"), "conflicting Content-Length"},
      {"a list of lengths", Req("Content-Length: 5, 6\r\n"), "conflicting Content-Length"},
      {"the same length twice", Req("Content-Length: 5\r\ncontent-length: 5, 5\r\n"), "", BodyKind::kLength,
       5},
      {"chunked", Req("Transfer-Encoding: gzip, Chunked\r\n"), "", BodyKind::kChunked},
      {"chunked and a length", Req("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"),
       "Transfer-Encoding with Content-Length"},
      {"chunked not last", Req("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"),
       "invalid Transfer-Encoding: chunked"},
      {"chunked twice", Req("Transfer-Encoding: chunked, chunked\r\n"),
       "invalid Transfer-Encoding: chunked, chunked"},
      {"a coding a request cannot end", Req("Transfer-Encoding: gzip\r\n"),
       "unsupported Transfer-Encoding: gzip"},
  };
  for (const auto& c : cases) Expect(c, ParseRequest(c.head), false);

  auto plain = ParseRequest(Req("Host:  a \r\nX-Empty:\r\n"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->method, "POST");
  EXPECT_EQ(plain->target, "http://a/");
  EXPECT_EQ(plain->minor, 1);
  EXPECT_EQ(plain->headers,
            (std::vector<std::pair<std::string, std::string>>{{"Host", "a"}, {"X-Empty", ""}}));
}

TEST_F(HeadTest, ResponseHeads) {
  const HeadCase cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "", BodyKind::kLength, 3},
      {"no reason", "HTTP/1.1 204\r\n\r\n", "", BodyKind::kUntilClose},
      {"until the close", "HTTP/1.0 200 OK\r\n\r\n", "", BodyKind::kUntilClose},
      {"a coding that ends at the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "",
       BodyKind::kUntilClose},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", "malformed HTTP response SSH-2.0-x"},
      {"short code", "HTTP/1.1 20 OK\r\n\r\n", "malformed HTTP status code 20"},
      {"long code", "HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP status code 2000"},
      {"bad version", "HTTP/9.9 200 OK\r\n\r\n", "malformed HTTP version HTTP/9.9"},
      {"control byte in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n",
       "malformed HTTP response HTTP/1.1 200 O\x01K"},
      {"bare LF", "HTTP/1.1 200 OK\n\n", "", BodyKind::kUntilClose},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "conflicting Content-Length"},
      {"oversized", "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n",
       "response header too large"},
  };
  for (const auto& c : cases) Expect(c, ParseResponse(c.head), true);
  auto plain = ParseResponse("HTTP/1.0 502 Bad Gateway\r\n\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->StatusText(), "502 Bad Gateway");
}

// What the writer puts out reads back the same; a part that would end a line
// or the head early is refused instead of written.
TEST_F(HeadTest, Encode) {
  Request req;
  req.method = "CONNECT";
  req.target = "example.com:443";
  req.headers = {{"Host", "example.com"}, {"X-Trace", "a b"}};
  auto text = Encode(req);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com\r\nX-Trace: a b\r\n\r\n");
  auto back = ParseRequest(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->method, req.method);
  EXPECT_EQ(back->target, req.target);
  EXPECT_EQ(back->headers, req.headers);

  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    const char* error;
  } cases[] = {
      {"method", [](Request& r) { r.method = "GET X"; }, "invalid method: GET X"},
      {"target", [](Request& r) { r.target = "/a\r\nX: y"; }, "invalid request target: /a\r\nX: y"},
      {"header name", [](Request& r) { r.headers.emplace_back("X Y", "1"); }, "invalid header name: X Y"},
      {"header value", [](Request& r) { r.headers.emplace_back("X", "1\r\n\r\nGET"); },
       "invalid value of header X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request bad = req;
    c.change(bad);
    auto r = Encode(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  Response resp;
  resp.status = 200;
  resp.reason = "OK\r\nX: y";
  EXPECT_FALSE(Encode(resp));
}

// A program that embeds the engine may run under the user's locale. In
// Turkish ISO 8859-9 the C library folds 'I' to a dotless i (0xFD) and the
// byte 0xDD (a capital dotted I) to an ASCII 'i', so header names compared
// through it match names the peer did not send. The locale is built here
// from the system's sources; without them the cases are skipped.
class TurkishLocale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tarvo-locale-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::string cmd = "localedef -i tr_TR -f ISO-8859-9 " + dir_ + "/tr_TR.ISO-8859-9 >/dev/null 2>&1";
    // localedef reports warnings of the source through its status: the
    // result is judged by whether the locale loads.
    (void)std::system(cmd.c_str());
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (dir_.empty()) GTEST_SKIP() << "no temporary directory";
    ::setenv("LOCPATH", dir_.c_str(), 1);
    if (!std::setlocale(LC_CTYPE, "tr_TR.ISO-8859-9"))
      GTEST_SKIP() << "tr_TR.ISO-8859-9 cannot be built here";
  }
  void TearDown() override {
    std::setlocale(LC_CTYPE, "C");
    ::unsetenv("LOCPATH");
  }
  static inline std::string dir_;
};

TEST_F(TurkishLocale, HeaderNamesFoldOnlyAsciiLetters) {
  struct Case {
    const char* sent;
    const char* looked_up;
    bool same;
  } cases[] = {
      {"PROXY-AUTHORIZATION", "Proxy-Authorization", true},
      {"keep-alive", "KEEP-ALIVE", true},
      // A peer's 0xDD must not pass for the 'i' of a name the proxy acts on.
      {"Transfer-Encod\xDDng", "Transfer-Encoding", false},
      {"X-\xC7", "x-\xE7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Request req;
    req.headers = {{c.sent, "v"}};
    EXPECT_EQ(req.Get(c.looked_up) == "v", c.same);
    EXPECT_EQ(req.Has(c.looked_up), c.same);
  }
}

}  // namespace
}  // namespace corvane::http
