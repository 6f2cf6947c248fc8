#include "engine/protocol/http/outbound.h"

#include <gtest/gtest.h>

#include <mutex>

#include "engine/protocol/http/inbound.h"
#include "engine/testing/coro.h"
#include "engine/testing/echo.h"
#include "engine/testing/logger.h"
#include "engine/testing/outbound.h"
#include "engine/testing/routers.h"
#include "engine/testing/runtime.h"
#include "engine/testing/streams.h"

namespace corvane::http {
namespace {

using namespace corvane::testing;

Socksaddr Loopback(uint16_t port) { return Socksaddr(*IPAddr::Parse("127.0.0.1"), port); }

class HTTPOutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    open_ = StartInbound(false);
    locked_ = StartInbound(true);
  }
  void TearDown() override {
    for (auto& in : inbounds_) in->Close();
  }
  uint16_t StartInbound(bool users) {
    HTTPMixedInboundOptions o;
    o.listen.listen = *IPAddr::Parse("127.0.0.1");
    if (users) {
      common::User u;
      u.username = "alice";
      u.password = "pa:ss";
      o.users.push_back(u);
    }
    auto in = Inbound::New(rt_.ctx, router_, inbound_log_, "http-in", o);
    EXPECT_TRUE(in) << in.error().Text();
    inbounds_.push_back(*in);
    EXPECT_FALSE((*in)->Start(adapter::StartStateStart));
    return (*in)->GetListener()->TCPAddr().port;
  }
  static HTTPOutboundOptions Options(Socksaddr server, std::string user = "", std::string password = "") {
    HTTPOutboundOptions o;
    o.server.server = server.addr.String();
    o.server.server_port = server.port;
    o.username = std::move(user);
    o.password = std::move(password);
    return o;
  }
  Result<std::shared_ptr<Outbound>> Make(const HTTPOutboundOptions& o) {
    return NewOutbound(rt_.ctx, nullptr, log_, "http-out", o);
  }
  Result<adapter::StreamPtr> Dial(Outbound& out, std::string network, Socksaddr destination,
                                  ContextPtr ctx = nullptr) {
    return Await(rt_.io->get_executor(),
                 out.DialContext(ctx ? ctx : rt_.ctx, std::move(network), destination));
  }

  Runtime rt_;
  EchoServers echo_;
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<CaptureLogger> inbound_log_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<DirectTestRouter> router_ = std::make_shared<DirectTestRouter>(rt_.io);
  std::vector<std::shared_ptr<Inbound>> inbounds_;
  uint16_t open_ = 0, locked_ = 0;
};

// Tunnels through our own inbound, with and without Basic credentials, and
// the inbound's refusal of missing or wrong ones.
TEST_F(HTTPOutboundTest, ConnectThroughOwnInbound) {
  uint16_t port = echo_.TcpPort();
  struct Case {
    const char* name;
    uint16_t proxy;
    std::string user, password;
    Socksaddr destination;
    std::string error;
  } cases[] = {
      {"open, address", open_, "", "", Loopback(port), ""},
      {"open, name", open_, "", "", Socksaddr::FromFqdn("localhost", port), ""},
      {"credentials", locked_, "alice", "pa:ss", Loopback(port), ""},
      {"no credentials", locked_, "", "", Loopback(port), "authentication required"},
      {"wrong password", locked_, "alice", "nope", Loopback(port), "authentication required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Make(Options(Loopback(c.proxy), c.user, c.password));
    ASSERT_TRUE(out) << out.error().Text();
    auto conn = Dial(**out, "tcp", c.destination);
    if (!c.error.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().Text();
    auto got = Exchange(*conn, std::string("through ") + c.name);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, std::string("through ") + c.name);
    (*conn)->Close();
    EXPECT_EQ(router_->Flows().back().destination.String(), c.destination.String());
    EXPECT_EQ(router_->Flows().back().user, c.user);
  }
  EXPECT_TRUE(log_->Has("outbound connection to localhost:" + std::to_string(port)));
}

// What the client sends and how it reads each kind of answer.
TEST_F(HTTPOutboundTest, AnswersOfAScriptedProxy) {
  std::mutex mu;
  std::string head;
  std::vector<uint8_t> answer;
  ScriptedServer proxy([&](asio::ip::tcp::socket& s) {
    std::string h = ScriptedServer::ReadHead(s);
    std::vector<uint8_t> a;
    {
      std::lock_guard lock(mu);
      head = h;
      a = answer;
    }
    ScriptedServer::Write(s, a);
    ScriptedServer::Drain(s);
  });
  auto set = [&](std::string a) {
    std::lock_guard lock(mu);
    answer.assign(a.begin(), a.end());
  };
  auto got_head = [&] {
    std::lock_guard lock(mu);
    return head;
  };

  // Success: the bytes sent behind the answer come first on the tunnel.
  auto o = Options(proxy.Address(), "alice", "pa:ss");
  o.headers = {{"X-Trace", {"one", "two"}}, {"host", {"front.example"}}};
  auto out = Make(o);
  ASSERT_TRUE(out) << out.error().Text();
  set("HTTP/1.1 200 Connection established\r\nX-Any: 1\r\n\r\nearly");
  auto conn = Dial(**out, "tcp", Socksaddr::FromFqdn("back.example", 443));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto early = Await((*conn)->GetExecutor(), [](adapter::StreamPtr c) -> asio::awaitable<std::string> {
    uint8_t buf[64];
    auto r = co_await c->Read(buf);
    co_return r ? std::string(reinterpret_cast<char*>(buf), *r) : r.error().Text();
  }(*conn));
  EXPECT_EQ(early, "early");
  (*conn)->Close();
  // The request line names the destination, "Host" the override.
  EXPECT_EQ(got_head(),
            "CONNECT back.example:443 HTTP/1.1\r\nHost: front.example\r\nX-Trace: one\r\nX-Trace: two\r\n"
            "Proxy-Authorization: Basic YWxpY2U6cGE6c3M=\r\nProxy-Connection: Keep-Alive\r\n\r\n");

  struct Case {
    const char* answer;
    const char* error;
  } cases[] = {
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "method not allowed"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "authentication required"},
      {"HTTP/1.0 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", "unexpected status: 502 Bad Gateway"},
      {"HTTP/1.1 200 OK\r\n", "EOF"},  // closed inside the header block
      {"", "EOF"},
      {"SSH-2.0-x\r\n\r\n", "malformed HTTP response SSH-2.0-x"},
  };
  auto plain = Make(Options(proxy.Address()));
  ASSERT_TRUE(plain);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    set(c.answer);
    // The scripted proxy drains until we close, so answers that end early
    // are followed by our close, not the proxy's.
    if (std::string(c.answer).empty() || std::string(c.answer) == "HTTP/1.1 200 OK\r\n") {
      ScriptedServer closer([&](asio::ip::tcp::socket& s) {
        ScriptedServer::ReadHead(s);
        std::string a = c.answer;
        ScriptedServer::Write(s, std::vector<uint8_t>(a.begin(), a.end()));
      });
      auto r = Make(Options(closer.Address()));
      ASSERT_TRUE(r);
      auto failed = Dial(**r, "tcp", Loopback(1));
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().Text(), c.error);
      continue;
    }
    auto failed = Dial(**plain, "tcp", Loopback(1));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), c.error);
  }
}

// Configurations and destinations the client refuses before it sends anything.
TEST_F(HTTPOutboundTest, Refusals) {
  ScriptedServer proxy([](asio::ip::tcp::socket& s) { ScriptedServer::Drain(s); });

  auto both = Options(proxy.Address());
  both.headers = {{"Host", {"front.example"}}};
  both.path = "/tunnel";
  auto out = Make(both);
  ASSERT_TRUE(out);
  auto conn = Dial(**out, "tcp", Loopback(80));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "Host header and path are not allowed at the same time");

  auto plain = Make(Options(proxy.Address()));
  ASSERT_TRUE(plain);
  auto udp = Dial(**plain, "udp", Loopback(53));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Text(), "unknown network: udp");
  auto listened = Await(rt_.io->get_executor(), (*plain)->ListenPacket(rt_.ctx, Loopback(53)));
  ASSERT_FALSE(listened);
  EXPECT_EQ(listened.error().Text(), "invalid argument");
  // A destination name from a flow cannot add lines to the request.
  auto injected = Dial(**plain, "tcp", Socksaddr::FromFqdn("a.test:80\r\nX-Evil: 1\r\n", 80));
  ASSERT_FALSE(injected);
  EXPECT_TRUE(injected.error().Text().starts_with("invalid host: ")) << injected.error().Text();
  EXPECT_EQ(proxy.Accepted(), 0);

  auto bad_header = Options(proxy.Address());
  bad_header.headers = {{"X-Ok", {"a\r\nX-Evil: 1"}}};
  EXPECT_FALSE(Make(bad_header));

  auto tls = Options(proxy.Address());
  tls.tls.tls.emplace();
  tls.tls.tls->enabled = true;
  tls.tls.tls->min_version = "TLS1.2";
  auto refused = Make(tls);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "create client TLS config: parse min_version: unknown tls version:TLS1.2");
}

// The caller's context ending while the proxy says nothing ends the dial with
// the context's error.
TEST_F(HTTPOutboundTest, CanceledContextEndsHandshake) {
  ScriptedServer silent([](asio::ip::tcp::socket& s) { ScriptedServer::Drain(s); });
  auto out = Make(Options(silent.Address()));
  ASSERT_TRUE(out);
  ExpectCancelEndsDial(rt_.ctx,
                       [&](ContextPtr ctx) { return Dial(**out, "tcp", Loopback(echo_.TcpPort()), ctx); });
}

}  // namespace
}  // namespace corvane::http
