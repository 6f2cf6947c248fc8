// The URL-test group with real direct members, one bound to 127.0.0.2 and one
// to 127.0.0.3, measured against a loopback HTTP server that delays its
// answers by the caller's address.
#include "engine/protocol/group/urltest.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "engine/adapter/manager.h"
#include "engine/adapter/service_map.h"
#include "engine/common/bufio/pipe.h"
#include "engine/common/dialer/dialer.h"
#include "engine/common/urltest/urltest.h"
#include "engine/include/registry.h"
#include "engine/option/options.h"
#include "engine/protocol/group/selector.h"
#include "engine/route/conn.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"
#include "engine/testing/outbound.h"

namespace corvane::group {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ScriptedServer;

// What the server does for one caller address.
struct Caller {
  std::atomic<int> delay_ms{0};
  std::atomic<bool> fail{false};  // close without an answer
  std::atomic<int> requests{0};
};

// Answers HEAD with 204 after the caller's delay.
class DelayServer {
 public:
  DelayServer()
      : server_([this](asio::ip::tcp::socket& s) {
          ScriptedServer::ReadHead(s);
          Caller& c = callers.at(s.remote_endpoint().address().to_string());
          c.requests++;
          if (c.fail) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms.load()));
          std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
          ScriptedServer::Write(s, std::vector<uint8_t>(answer.begin(), answer.end()));
        }) {
    callers["127.0.0.2"];
    callers["127.0.0.3"];
  }
  std::string Link() const { return "http://" + server_.Address().String() + "/generate_204"; }
  Socksaddr Address() const { return server_.Address(); }

  std::map<std::string, Caller> callers;

 private:
  ScriptedServer server_;
};

// Holds every connection open until its peer closes it.
class HoldServer {
 public:
  HoldServer() : server_([](asio::ip::tcp::socket& s) { ScriptedServer::Drain(s); }) {}
  Socksaddr Address() const { return server_.Address(); }

 private:
  ScriptedServer server_;
};

// Every destination here is an address.
class NoDNS final : public dialer::DialerDNSTransportManager, public dialer::DialerDNSRouter {
 public:
  std::shared_ptr<adapter::DNSTransport> Transport(const std::string&) const override { return nullptr; }
  std::shared_ptr<adapter::DNSTransport> Default() const override { return nullptr; }
  size_t Count() const override { return 0; }
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(ContextPtr, std::string domain,
                                                      dialer::DNSQueryOptions) override {
    co_return Error::New("no DNS here: " + domain);
  }
};

asio::awaitable<bool> Closed(adapter::StreamPtr conn) {
  std::array<uint8_t, 16> buf;
  auto read = co_await conn->Read(buf);
  co_return !read;
}

class URLTestGroupTest : public ::testing::Test {
 protected:
  // Members "a" (127.0.0.2) and "b" (127.0.0.3), a selector "sel" over "a",
  // and the group "auto" with the given members and extra options.
  void Build(const std::string& members, const std::string& extra) {
    ctx = include::Context(Context::Background());
    adapter::RegisterService<asio::io_context>(ctx, io);
    adapter::RegisterService(ctx, pause);
    adapter::RegisterService<adapter::URLTestHistoryStorage>(ctx, history);
    adapter::RegisterService<dialer::DialerDNSTransportManager>(ctx, dns);
    adapter::RegisterService<dialer::DialerDNSRouter>(ctx, dns);
    adapter::RegisterService<adapter::ConnectionManager>(ctx, connections);
    auto parsed =
        option::ParseOptions(ctx, R"({"outbounds":[
        {"type":"direct","tag":"a","inet4_bind_address":"127.0.0.2"},
        {"type":"direct","tag":"b","inet4_bind_address":"127.0.0.3"},
        {"type":"selector","tag":"sel","outbounds":["a"]},
        {"type":"urltest","tag":"auto","outbounds":)" +
                                      members + R"(,"url":")" + server.Link() + "\"" + extra + "}]}");
    ASSERT_TRUE(parsed) << parsed.error().Text();
    auto endpoints = std::make_shared<adapter::EndpointManager>(
        logger, adapter::LookupService<adapter::EndpointRegistry>(ctx));
    outbounds = std::make_shared<adapter::OutboundManager>(
        logger, adapter::LookupService<adapter::OutboundRegistry>(ctx), endpoints, "a");
    adapter::RegisterService(ctx, outbounds);
    for (const auto& o : parsed->outbounds) {
      Error err = outbounds->Create(ctx, nullptr, logger, o.tag, o.type, o.options);
      ASSERT_FALSE(err) << err.Text();
    }
    for (auto stage : adapter::ListStartStages()) ASSERT_FALSE(outbounds->Start(stage));
    group = std::dynamic_pointer_cast<URLTestOutbound>(*outbounds->Outbound("auto"));
    ASSERT_TRUE(group);
  }
  void TearDown() override {
    if (outbounds) outbounds->Close();
    guard.reset();
    io->stop();
    for (auto& t : threads) t.join();
    if (auto map = adapter::ServiceMapFromContext(ctx)) {
      map->Unregister<asio::io_context>(io);
      map->Unregister(outbounds);
      map->Unregister(pause);
      map->Unregister<adapter::URLTestHistoryStorage>(history);
      map->Unregister<dialer::DialerDNSTransportManager>(dns);
      map->Unregister<dialer::DialerDNSRouter>(dns);
      map->Unregister<adapter::ConnectionManager>(connections);
    }
  }
  template <typename T>
  T Await(asio::awaitable<T> op) {
    return corvane::testing::Await(io->get_executor(), std::move(op));
  }
  // Waits until cond holds, up to five seconds.
  static bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 500; i++) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }
  std::optional<uint16_t> Delay(const std::string& tag) {
    auto h = history->LoadURLTestHistory(tag);
    return h ? std::optional<uint16_t>(h->delay) : std::nullopt;
  }
  Caller& A() { return server.callers.at("127.0.0.2"); }
  Caller& B() { return server.callers.at("127.0.0.3"); }

  DelayServer server;
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(*io);
  std::vector<std::thread> threads = [this] {
    std::vector<std::thread> t;
    for (int i = 0; i < 2; i++) t.emplace_back([this] { io->run(); });
    return t;
  }();
  std::shared_ptr<corvane::testing::CaptureLogger> logger =
      std::make_shared<corvane::testing::CaptureLogger>();
  std::shared_ptr<pause::Manager> pause = std::make_shared<pause::Manager>();
  std::shared_ptr<urltest::HistoryStorage> history = std::make_shared<urltest::HistoryStorage>();
  std::shared_ptr<NoDNS> dns = std::make_shared<NoDNS>();
  std::shared_ptr<route::ConnectionManager> connections = std::make_shared<route::ConnectionManager>(logger);
  ContextPtr ctx;
  std::shared_ptr<adapter::OutboundManager> outbounds;
  std::shared_ptr<URLTestOutbound> group;
};

// The first pass picks a from the history although b is faster, as b is
// not faster by more than the tolerance; once b is, the group moves and
// closes the connections it opened for itself, not those of routed flows.
TEST_F(URLTestGroupTest, MovesOnlyBeyondTolerance) {
  A().delay_ms = 400;
  B().delay_ms = 200;
  ASSERT_NO_FATAL_FAILURE(Build(R"(["a","b"])", R"(,"tolerance":1000)"));
  ASSERT_TRUE(Eventually([&] { return Delay("a") && Delay("b") && !group->group()->Checking(); }));
  EXPECT_EQ(group->Now(), "a");
  EXPECT_GE(*Delay("a"), 400);
  EXPECT_EQ(A().requests, 1);
  EXPECT_EQ(B().requests, 1);

  HoldServer peer;
  auto internal = Await(group->DialContext(ctx, "tcp", peer.Address()));
  ASSERT_TRUE(internal) << internal.error().Text();
  auto external = Await(group->DialContext(ContextWithIsExternalConnection(ctx), "tcp", peer.Address()));
  ASSERT_TRUE(external) << external.error().Text();

  // Records younger than the interval are reused: nothing is measured.
  EXPECT_TRUE(Await(group->URLTest(ctx))->empty());
  A().delay_ms = 1500;
  B().delay_ms = 0;
  auto measured = Await(group->group()->CheckOutbounds(true));
  EXPECT_EQ(measured.size(), 2u);
  EXPECT_EQ(group->Now(), "b");
  EXPECT_TRUE(Await(Closed(*internal)));
  EXPECT_EQ(group->group()->interrupt_group()->Count(), 1u);
  (*external)->Close();
}

// A caller that gives up on a pass (its coroutine cancelled while the probes
// run) does not stop the group from measuring again afterwards.
TEST_F(URLTestGroupTest, ACancelledPassLeavesLaterPassesToMeasure) {
  ASSERT_NO_FATAL_FAILURE(Build(R"(["a","b"])", ""));
  ASSERT_TRUE(Eventually([&] { return Delay("a") && Delay("b") && !group->group()->Checking(); }));
  A().delay_ms = 600;
  asio::cancellation_signal cancel;
  std::promise<void> ended;
  asio::co_spawn(io->get_executor(), group->group()->CheckOutbounds(true),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { ended.set_value(); }));
  ASSERT_TRUE(Eventually([&] { return A().requests >= 2; }));
  asio::post(io->get_executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(Eventually([&] { return !group->group()->Checking(); }));
  A().delay_ms = 0;
  EXPECT_EQ(Await(group->group()->CheckOutbounds(true)).size(), 2u);
}

// A member whose probe fails loses its record and the selection; a member
// whose dial fails loses it too, under its real tag when it is a group.
TEST_F(URLTestGroupTest, FailingMemberLosesItsRecord) {
  A().delay_ms = 50;
  B().delay_ms = 300;
  ASSERT_NO_FATAL_FAILURE(Build(R"(["b","sel"])", ""));
  ASSERT_TRUE(Eventually([&] { return Delay("a") && Delay("b") && !group->group()->Checking(); }));
  EXPECT_FALSE(Delay("sel"));  // the selector is measured as its member

  B().fail = true;
  auto measured = Await(group->group()->CheckOutbounds(true));
  EXPECT_EQ(measured.count("b"), 0u);
  EXPECT_EQ(measured.count("sel"), 1u);
  EXPECT_FALSE(Delay("b"));
  EXPECT_EQ(group->Now(), "sel");

  // Nothing listens on port 1 of 127.0.0.1.
  auto dialed = Await(group->DialContext(ctx, "tcp", Socksaddr(*IPAddr::Parse("127.0.0.1"), 1)));
  EXPECT_FALSE(dialed);
  EXPECT_FALSE(Delay("a"));
  EXPECT_TRUE(logger->Has("refused")) << logger->All();
}

// A routed flow that the group cannot carry ends with an error naming the
// group as its outbound.
TEST_F(URLTestGroupTest, FailedFlowNamesTheGroup) {
  ASSERT_NO_FATAL_FAILURE(Build(R"(["a"])", ""));
  auto [client, far] = bufio::NewPipe(io->get_executor(), Socksaddr(), Socksaddr());
  adapter::InboundContext metadata;
  metadata.destination = Socksaddr(*IPAddr::Parse("127.0.0.1"), 1);  // nothing listens
  std::promise<Error> ended;
  group->NewConnectionEx(ctx, client, metadata, [&](Error err) { ended.set_value(err); });
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(
      result.get().Text().starts_with("open connection to 127.0.0.1:1 using outbound/urltest[auto]: "))
      << logger->All();
}

// The loop runs only while the group is used: it stops once idle longer
// than the idle time-out and starts again, measuring at once, on the next
// use. While the engine is paused it does not measure.
TEST_F(URLTestGroupTest, StopsWhenIdleAndRestarts) {
  ASSERT_NO_FATAL_FAILURE(Build(R"(["a","b"])", R"(,"interval":"100ms","idle_timeout":"300ms")"));
  ASSERT_TRUE(Eventually([&] { return Delay("a") && Delay("b") && !group->group()->Checking(); }));
  EXPECT_FALSE(group->group()->Looping());

  HoldServer peer;
  auto conn = Await(group->DialContext(ctx, "tcp", peer.Address()));
  ASSERT_TRUE(conn);
  EXPECT_TRUE(group->group()->Looping());
  // Measured again on a tick once the records are older than the interval.
  ASSERT_TRUE(Eventually([&] { return A().requests >= 2; })) << logger->All();
  ASSERT_TRUE(Eventually([&] { return !group->group()->Looping(); }));
  int idle = A().requests;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(A().requests, idle);

  pause->NetworkPause();
  auto again = Await(group->DialContext(ctx, "tcp", peer.Address()));
  ASSERT_TRUE(again);
  EXPECT_TRUE(group->group()->Looping());
  // The last use is older than the interval: the restart measures at once,
  // paused or not; the ticks after it wait for the wake.
  ASSERT_TRUE(Eventually([&] { return A().requests == idle + 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(A().requests, idle + 1);
  pause->NetworkWake();
  group->group()->Touch();  // used again: not idle at the next tick
  ASSERT_TRUE(Eventually([&] { return A().requests >= idle + 2; }));
  (*conn)->Close();
  (*again)->Close();
}

// Settings and networks refused as they are given.
TEST_F(URLTestGroupTest, Refusals) {
  ASSERT_NO_FATAL_FAILURE(Build(R"(["a"])", ""));
  struct Case {
    std::vector<std::string> members;
    std::chrono::nanoseconds interval, idle_timeout;
    const char* want;
  };
  const Case cases[] = {
      {{}, 0s, 0s, "missing tags"},
      {{"a"}, 10min, 5min, "interval must be less or equal than idle_timeout"},
      {{"a", "nope"}, 0s, 0s, "outbound 1 not found: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    URLTestOutboundOptions o;
    o.outbounds = c.members;
    o.interval = c.interval;
    o.idle_timeout = c.idle_timeout;
    auto made = URLTestOutbound::New(ctx, nullptr, logger, "other", o);
    Error err = made ? (*made)->Start(adapter::StartStateStart) : made.error();
    EXPECT_EQ(err.Text(), c.want);
  }

  auto icmp = Await(group->DialContext(ctx, "icmp", server.Address()));
  ASSERT_FALSE(icmp);
  EXPECT_EQ(icmp.error().Text(), "unknown network: icmp");
}

}  // namespace
}  // namespace corvane::group
