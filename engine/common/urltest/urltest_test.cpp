/*
 * Runs the delay probe against real loopback sockets and refused dials, and checks the per-tag
 * history with its change hook. The local Measure drives the coroutine on a loop of its own, the
 * fake outbounds note what the probe asked of them, and the tests read those notes once the loop
 * is done. A wrapper around the fake dialer covers the path on which multiplexing is found one
 * layer down.
 */
#include "engine/common/urltest/urltest.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "engine/adapter/socket_conn.h"
#include "engine/common/dialer/dialer.h"
#include "engine/testing/coro.h"
#include "engine/testing/outbound.h"

namespace corvane::urltest {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ScriptedServer;

// Dials loopback for real, or refuses; notes every destination it is asked for.
class LoopbackOutbound : public adapter::OutboundWithMultiplex {
 public:
  std::string Tag() const override { return "loop"; }
  std::string Type() const override { return "test"; }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  bool MultiplexEnabled() const override { return multiplex; }
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string,
                                                          Socksaddr to) override {
    // Noted before the refusal below, so a refused dial still leaves its destination behind for
    // the tests to count and compare.
    asked.push_back(to.String());
    // Empty when the context has no deadline, which is how a test sees that the probe put no time
    // limit on the dial.
    dial_deadlines.push_back(ctx->Deadline());
    if (refuse) co_return Error::New("refused here");
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // A failed connect lands in ec and is not thrown, so it can go back as an ordinary error
    // result.
    co_await s.async_connect({asio::ip::make_address(to.AddrString()), to.port},
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error::New(ec.message());
    co_return adapter::NewTcpStream(std::move(s));
  }
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr, Socksaddr) override {
    co_return Error::New("no packets");
  }
  std::vector<std::string> asked;
  std::vector<std::optional<Context::Clock::time_point>> dial_deadlines;
  bool refuse = false;
  bool multiplex = false;
};

// The loopback outbound as a dialer, so that an outbound can wrap it.
class LoopbackDialer : public LoopbackOutbound, public adapter::Dialer {
 public:
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr to) override {
    // The qualified name reaches the base body; an unqualified call would enter this override
    // again without end.
    return LoopbackOutbound::DialContext(std::move(ctx), std::move(network), std::move(to));
  }
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx, Socksaddr to) override {
    return LoopbackOutbound::ListenPacket(std::move(ctx), std::move(to));
  }
};

// An outbound that sends through another one.
class WrappingOutbound : public adapter::Outbound, public dialer::WithUpstream {
 public:
  explicit WrappingOutbound(std::shared_ptr<LoopbackDialer> inner) : inner_(std::move(inner)) {}
  std::string Tag() const override { return "wrapper"; }
  std::string Type() const override { return "test"; }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr to) override {
    return inner_->DialContext(std::move(ctx), std::move(network), std::move(to));
  }
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx, Socksaddr to) override {
    return inner_->ListenPacket(std::move(ctx), std::move(to));
  }
  // The probe casts this to OutboundWithMultiplex, which works because LoopbackDialer derives from
  // that as well as from Dialer. The wrapper itself is no such type, so its own cast gives null.
  std::shared_ptr<adapter::Dialer> Upstream() override { return inner_; }

 private:
  std::shared_ptr<LoopbackDialer> inner_;
};

Result<uint16_t> Measure(std::string link, std::shared_ptr<adapter::Outbound> detour) {
  corvane::testing::Loop loop;
  // Starts as an error, so a coroutine that never assigned its result shows as a failed
  // measurement and not as a delay of zero.
  Result<uint16_t> out = Error::New("not run");
  // The lambda object lives until Run returns. The coroutine reaches its captures through that
  // object, so it must not outlast this statement.
  loop.Run([&]() -> asio::awaitable<void> { out = co_await URLTest(Context::Background(), link, detour); }());
  return out;
}

// Where the probe dials, by link; the dial is refused, so nothing else runs.
TEST(URLTest, DialsTheLinksHostAndPort) {
  struct Case {
    std::string link;
    const char* want;
  };
  // An empty link becomes the default one, whose https gives 443. The scheme ftp has no default
  // port here, so its port text is "0", which passes the range check and reaches the dial as port
  // 0.
  const Case cases[] = {
      {"", "urltest.tarvo.invalid:443"},       {"http://198.51.100.1/x", "198.51.100.1:80"},
      {"https://game.test/", "game.test:443"}, {"http://[2001:db8::1]:8080/", "[2001:db8::1]:8080"},
      {"ftp://game.test/", "game.test:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto detour = std::make_shared<LoopbackOutbound>();
    detour->refuse = true;
    auto got = Measure(c.link, detour);
    ASSERT_FALSE(got);
    // The dial's error comes back as it was, without a prefix.
    EXPECT_EQ(got.error().Text(), "refused here");
    EXPECT_EQ(detour->asked, std::vector<std::string>{c.want});
  }
}

// Any answer counts, redirects and failures included; its delay is the
// server's, in whole milliseconds. A multiplexing detour is measured twice.
TEST(URLTest, AnyAnswerYieldsADelay) {
  for (const char* status : {"204 No Content", "301 Moved Permanently", "500 Internal Server Error"}) {
    SCOPED_TRACE(status);
    // Five bytes are announced and none sent, as is allowed in an answer to HEAD. Location goes
    // out with each status; were the 301 followed, the server would count a second request.
    std::string head =
        std::string("HTTP/1.1 ") + status + "\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\n";
    // Declared before the server, whose handler refers to them, so they are destroyed after it.
    std::atomic<int> served{0};
    std::atomic<bool> head_request{true};
    ScriptedServer server([&](asio::ip::tcp::socket& s) {
      if (!ScriptedServer::ReadHead(s).starts_with("HEAD ")) head_request = false;
      served++;
      std::this_thread::sleep_for(120ms);
      ScriptedServer::Write(s, std::vector<uint8_t>(head.begin(), head.end()));
    });
    auto detour = std::make_shared<LoopbackOutbound>();
    // Only the 204 round multiplexes, so the requests served over the three rounds are 2, 1 and 1.
    detour->multiplex = std::string_view(status).starts_with("204");
    auto got = Measure("http://" + server.Address().String() + "/generate_204", detour);
    ASSERT_TRUE(got) << got.error().Text();
    // The server sleeps 120 ms before it writes and the clock runs across that, so even the count
    // cut to whole milliseconds cannot be lower.
    EXPECT_GE(*got, 120);
    EXPECT_LT(*got, 5000);
    EXPECT_TRUE(head_request);
    EXPECT_EQ(served, detour->multiplex ? 2 : 1);
  }
}

// A detour wrapping a multiplexing outbound is warmed up like the outbound
// itself; the time limit does not reach into the dial, which is the caller's
// to bound.
TEST(URLTest, WrappedMultiplexIsMeasuredTwiceAndDialsUnbounded) {
  for (bool multiplex : {false, true}) {
    SCOPED_TRACE(multiplex);
    std::atomic<int> served{0};
    ScriptedServer server([&](asio::ip::tcp::socket& s) {
      ScriptedServer::ReadHead(s);
      served++;
      std::string head = "HTTP/1.1 204 No Content\r\n\r\n";
      ScriptedServer::Write(s, std::vector<uint8_t>(head.begin(), head.end()));
    });
    auto inner = std::make_shared<LoopbackDialer>();
    // The flag sits on the wrapped dialer alone, so a second request shows that the probe looked
    // behind the wrapper.
    inner->multiplex = multiplex;
    auto got =
        Measure("http://" + server.Address().String() + "/", std::make_shared<WrappingOutbound>(inner));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(served, multiplex ? 2 : 1);
    // The count is checked first because the loop below would pass on an empty list. The
    // background context has no deadline, and the 15 seconds are attached only after the dial has
    // returned.
    ASSERT_EQ(inner->dial_deadlines.size(), multiplex ? 2u : 1u);
    for (const auto& deadline : inner->dial_deadlines) EXPECT_FALSE(deadline.has_value());
  }
}

// A failed warm-up ends the probe with its error, so one dial is noted and not two. Nothing
// connects to port 1, since the refusal comes before the socket is made.
TEST(URLTest, MultiplexFirstFailureEnds) {
  auto detour = std::make_shared<LoopbackOutbound>();
  detour->multiplex = true;
  detour->refuse = true;
  auto got = Measure("http://127.0.0.1:1/", detour);
  ASSERT_FALSE(got);
  EXPECT_EQ(detour->asked.size(), 1u);
}

TEST(HistoryStorage, StoreLoadDeleteNotify) {
  HistoryStorage h;
  int changes = 0;
  // The hook runs on the thread that makes the change, here the test's own, so a plain int will
  // do.
  h.SetHook([&] { changes++; });
  EXPECT_FALSE(h.LoadURLTestHistory("a"));
  auto when = std::chrono::system_clock::now();
  h.StoreURLTestHistory("a", {when, 42});
  h.StoreURLTestHistory("a", {when, 43});
  ASSERT_TRUE(h.LoadURLTestHistory("a"));
  EXPECT_EQ(h.LoadURLTestHistory("a")->delay, 43);
  h.DeleteURLTestHistory("a");
  EXPECT_FALSE(h.LoadURLTestHistory("a"));
  // Two stores and one delete; loads do not notify, and storing 43 over 42 counts like a first
  // store.
  EXPECT_EQ(changes, 3);
  // An empty Error converts to false, so this expects success. The store that follows is still
  // recorded, but with the hook dropped the count stays at 3.
  EXPECT_FALSE(h.Close());
  h.StoreURLTestHistory("b", {when, 1});
  EXPECT_EQ(changes, 3);
  EXPECT_TRUE(h.LoadURLTestHistory("b"));
}

}  // namespace
}  // namespace corvane::urltest
