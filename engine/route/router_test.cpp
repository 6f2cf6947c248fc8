/*
 * Checks the option-rule predicates, the process cache and the router's handling of rule sets,
 * detours and refused destinations. The router tests build a router with NewRouter over a test
 * runtime and reach it only through its public calls. SlowSet and DetourTarget stand in for real
 * components and report back through state owned by the test, atomic counters for one and a
 * promise for the other. Flows run asynchronously, so each one's result is read from a promise
 * that its on-close callback fulfils.
 */
#include "engine/route/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "engine/adapter/manager.h"
#include "engine/adapter/service_map.h"
#include "engine/adapter/socket_conn.h"
#include "engine/log/factory.h"
#include "engine/route/packet.h"
#include "engine/route/process_cache.h"
#include "engine/testing/coro.h"
#include "engine/testing/runtime.h"
#include "engine/testing/streams.h"

namespace corvane::route {
namespace {

using namespace std::chrono_literals;

// A process item anywhere, a logical rule's member or a DNS rule included,
// asks for the searcher; network-state items do not.
TEST(RulePredicates, ProcessItemsAnywhere) {
  option::Rule plain;
  plain.default_options.conditions.port = {443};
  option::Rule process;
  process.default_options.conditions.process_name = {"game.exe"};
  option::Rule logical;
  logical.type = option::kRuleTypeLogical;
  // The process item sits only inside the members here, so a search that read just the top-level
  // default_options would miss it.
  logical.logical_options.logical.rules = {plain, process};
  option::Rule wifi;
  wifi.default_options.conditions.wifi_ssid = {"home"};

  EXPECT_FALSE(HasRule({plain, wifi}, IsProcessRule));
  EXPECT_TRUE(HasRule({plain, logical}, IsProcessRule));
  EXPECT_TRUE(HasRule({wifi}, IsWIFIRule));
  option::DNSRule dns;
  // A user id alone, with no process name, already counts as a process item.
  dns.default_options.conditions.user_id = {1000};
  EXPECT_TRUE(HasDNSRule({dns}, IsProcessDNSRule));
  EXPECT_FALSE(HasDNSRule({dns}, IsWIFIDNSRule));
}

// Entries live 200 ms, failures included, and the bound holds.
TEST(ProcessCache, LifetimeAndBound) {
  ProcessCache cache;
  // Every Put and Get takes its time as an argument, so lifetimes are tested from one fixed t0
  // without sleeping.
  auto t0 = ProcessCache::Clock::now();
  auto key = ProcessCache::Key("tcp", Socksaddr(*IPAddr::Parse("127.0.0.1"), 5000),
                               Socksaddr(*IPAddr::Parse("192.0.2.1"), 443));
  cache.Put(key, {nullptr, Error::New("process not found")}, t0);
  // The boundary is exclusive: an entry aged 199 ms is still returned, one aged exactly 200 ms is
  // not.
  auto hit = cache.Get(key, t0 + 199ms);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->error.Text(), "process not found");
  EXPECT_FALSE(cache.Get(key, t0 + 200ms));

  // Only the source port differs, which gives 1000 distinct keys.
  for (int i = 0; i < 1000; i++) {
    cache.Put(ProcessCache::Key("udp", Socksaddr(*IPAddr::Parse("127.0.0.1"), uint16_t(i)), {}),
              {std::make_shared<adapter::ConnectionOwner>(), Error()}, t0);
  }
  int live = 0;
  // Reading at t0, the time of insertion, rules out expiry, so a miss here can only come from the
  // size bound.
  for (int i = 0; i < 1000; i++)
    live += cache.Get(ProcessCache::Key("udp", Socksaddr(*IPAddr::Parse("127.0.0.1"), uint16_t(i)), {}), t0)
                .has_value();
  EXPECT_LE(live, int(ProcessCache::kCapacity));
  // Without this a cache that kept nothing would also satisfy the bound.
  EXPECT_GT(live, 0);
}

// Shared by all the sets of one test. The fields are atomic because starts overlap on the
// runtime's threads: running is the number of starts in progress, most its highest value so far,
// and started only grows.
struct StartCounts {
  std::atomic<int> running{0}, most{0}, started{0};
};

// A set whose start takes a while on the engine's threads, or fails soon.
class SlowSet final : public adapter::RuleSet {
 public:
  // The counters are held by reference, so they must outlive every set; the test declares them
  // before the hooks and the router.
  SlowSet(std::string tag, Error fail, StartCounts& counts)
      : tag_(std::move(tag)), fail_(std::move(fail)), counts_(counts) {}
  bool Match(const adapter::InboundContext&, adapter::RuleMatchFlags&) const override { return false; }
  std::string String() const override { return tag_; }
  std::string Name() const override { return tag_; }
  adapter::RuleSetMetadata Metadata() const override { return {}; }
  void IncRef() override {}
  void DecRef() override {}
  // A failing set fails once five sets have begun; the others end only once
  // a failure has cancelled their context (at most 5 s), so none ends before
  // it.
  asio::awaitable<Error> StartContext(ContextPtr ctx,
                                      std::shared_ptr<httpclient::StartContext> http) override {
    EXPECT_NE(http, nullptr) << "one HTTP start context for every set";
    ++counts_.started;
    // The value comes from the increment itself; a separate read could miss a peak that another
    // start had already ended.
    int now = ++counts_.running;
    // Raises the maximum without a lock. A failed exchange reloads most, and the condition is then
    // checked again: with now 4 and most read as 3, if another start stores 5 first, the exchange
    // fails, most becomes 5 and the loop ends without lowering it.
    for (int most = counts_.most; now > most && !counts_.most.compare_exchange_weak(most, now);) {
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // 500 rounds of 10 ms give the 5 s limit. The failing set waits on the shared count and the
    // others on their own context, so five starts are in progress together before any of them
    // ends, whatever the thread timing.
    for (int i = 0; i < 500 && (fail_ ? counts_.started < 5 : !ctx->Done()); ++i) {
      timer.expires_after(10ms);
      // The timer's error goes into ec instead of being thrown; the loop condition alone decides
      // when to stop.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    --counts_.running;
    // A cancelled set still returns an empty error, so the only failure the router can report is
    // that of the failing set.
    co_return fail_;
  }

 private:
  std::string tag_;
  Error fail_;
  StartCounts& counts_;
};

// At most five sets start at once, on the engine's threads; the first failure
// keeps the sets that had not begun from starting, and names its index.
TEST(RouterRuleSets, StartFiveAtOnceAndAFailureStopsTheRest) {
  corvane::testing::Runtime rt;
  StartCounts counts;
  RouterHooks hooks;
  // Replaces the construction of rule sets, so the option's tag alone decides which set fails.
  hooks.new_rule_set = [&](const ContextPtr&, std::shared_ptr<log::ContextLogger>,
                           const option::RuleSet& o) -> Result<std::shared_ptr<adapter::RuleSet>> {
    Error fail = o.tag == "s1" ? Error::New("boom") : Error();
    return std::shared_ptr<adapter::RuleSet>(std::make_shared<SlowSet>(o.tag, fail, counts));
  };
  auto router = NewRouter(rt.ctx, log::NewNOPFactory(), option::RouteOptions{}, option::DNSOptions{}, hooks);
  ASSERT_TRUE(router.ok());
  std::vector<option::RuleSet> sets(12);
  for (size_t i = 0; i < sets.size(); ++i) sets[i].tag = "s" + std::to_string(i);
  ASSERT_FALSE((*router)->Initialize({}, sets));
  // Now s1 stands at indexes 1 and 3. A separate router gets this list, so the one started below
  // keeps its twelve distinct sets.
  sets[3].tag = "s1";
  EXPECT_EQ(NewRouter(rt.ctx, log::NewNOPFactory(), option::RouteOptions{}, option::DNSOptions{}, hooks)
                .value()
                ->Initialize({}, sets)
                .Text(),
            "duplicate rule-set tag: s1");

  // Five of the twelve sets begin and s1, at index 1, fails; the other four end on cancellation
  // and the remaining seven never begin.
  Error started = (*router)->Start(adapter::StartStateStart);
  EXPECT_EQ(started.Text(), "initialize rule-set[1]: boom");
  EXPECT_EQ(counts.most.load(), 5);
  EXPECT_EQ(counts.started.load(), 5) << "no set begins after the failure";
  // Closing must succeed even after a failed start.
  EXPECT_FALSE((*router)->Close());
}

// An inbound that takes detoured streams and says what it was given.
class DetourTarget final : public adapter::TCPInjectableInbound {
 public:
  // The promise can be fulfilled only once, so at most one flow of the test may reach a target.
  DetourTarget(std::string tag, std::promise<adapter::InboundContext>& got)
      : tag_(std::move(tag)), got_(got) {}
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "test"; }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  void NewConnectionEx(ContextPtr, adapter::StreamPtr, adapter::InboundContext metadata,
                       adapter::OnClose on_close) override {
    // Set before on_close runs, so the metadata is ready by the time the caller learns that the
    // flow ended.
    got_.set_value(std::move(metadata));
    if (on_close) on_close(Error());
  }

 private:
  std::string tag_;
  std::promise<adapter::InboundContext>& got_;
};

struct EmptyInboundOptions : option::Record {};

// A detour hands the stream to the named inbound as its own, remembering
// where it came from; a loop, a missing or a non-injectable inbound fail.
TEST(RouterDetour, HandsTheStreamToTheNamedInbound) {
  corvane::testing::Runtime rt;
  std::promise<adapter::InboundContext> got;
  auto registry = std::make_shared<adapter::InboundRegistry>();
  registry->Register(
      "test", [] { return std::make_shared<EmptyInboundOptions>(); },
      [&got](const ContextPtr&, adapter::RouterPtr, adapter::LoggerPtr, const std::string& tag,
             adapter::OptionsPtr) -> Result<adapter::InboundPtr> {
        if (tag == "plain") return Error::New("not made");
        return adapter::InboundPtr(std::make_shared<DetourTarget>(tag, got));
      });
  auto endpoints =
      std::make_shared<adapter::EndpointManager>(nullptr, std::make_shared<adapter::EndpointRegistry>());
  auto inbounds = std::make_shared<adapter::InboundManager>(nullptr, registry, endpoints);
  // The router keeps only a weak reference to the manager; the local shared pointer keeps it alive
  // for the whole test.
  adapter::RegisterService<adapter::InboundManager>(rt.ctx, inbounds);
  auto router = NewRouter(rt.ctx, log::NewNOPFactory(), option::RouteOptions{}, option::DNSOptions{});
  ASSERT_TRUE(router.ok());
  // Creating an inbound needs the router as an argument, so the router is built first and finds
  // "second" by its tag when a flow arrives.
  ASSERT_FALSE(inbounds->Create(rt.ctx, *router, nullptr, "second", "test", nullptr));

  // Sends one stream with the given detour and previous inbound, then waits for its on-close
  // error. The pair stays in scope, so the peer end is open during the wait.
  auto route = [&](std::string detour, std::string last) {
    auto pair = corvane::testing::Await(rt.io->get_executor(), corvane::testing::MakeTcpPair());
    adapter::InboundContext m;
    m.inbound = "first";
    m.inbound_detour = std::move(detour);
    m.last_inbound = std::move(last);
    std::promise<Error> closed;
    (*router)->RouteConnectionEx(rt.ctx, pair.client, m, [&closed](const Error& e) { closed.set_value(e); });
    // Taking the future after the call is fine even if the callback has already run, since the
    // promise stores the result.
    auto f = closed.get_future();
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  };
  EXPECT_FALSE(route("second", ""));
  auto m = got.get_future().get();
  // The detour's name becomes the inbound, the former inbound moves to last_inbound, and the
  // detour is cleared so that the flow isn't sent there again.
  EXPECT_EQ(m.inbound, "second");
  EXPECT_EQ(m.last_inbound, "first");
  EXPECT_EQ(m.inbound_detour, "");
  // The loop is recognised by the detour being equal to last_inbound.
  EXPECT_EQ(route("second", "second").Text(), "routing loop on detour: second");
  EXPECT_EQ(route("third", "").Text(), "inbound detour not found: third");
  // The runtime is declared before the promise and so destroyed after it; the manager, whose
  // inbound refers to that promise, is taken out of the context first.
  if (auto map = adapter::ServiceMapFromContext(rt.ctx)) map->Unregister<adapter::InboundManager>(inbounds);
}

// Streams to the names that once asked for an engine-wide multiplex or
// UDP-over-TCP are refused by name, whatever the port; a packet flow to the
// same name goes on to be routed.
TEST(RouterRoad, LegacyDestinationsAreRefusedForStreams) {
  corvane::testing::Runtime rt;
  auto router = NewRouter(rt.ctx, log::NewNOPFactory(), option::RouteOptions{}, option::DNSOptions{});
  ASSERT_TRUE(router.ok());
  struct Case {
    const char* name;
    uint16_t port;
    const char* text;
  } cases[] = {
      {"mux.corvane.internal", 444,
       "global multiplex is deprecated since Corvane v1.7.0, enable multiplex in Inbound fields instead."},
      {"mux.corvane.internal", 80,
       "global multiplex is deprecated since Corvane v1.7.0, enable multiplex in Inbound fields instead."},
      {"v1.mux.cool", 9527, "global multiplex (v2ray legacy) not supported since Corvane v1.7.0."},
      {"sp.udp-over-tcp.arpa", 0, "global UoT (legacy) not supported since Corvane v1.7.0."},
      {"sp.v2.udp-over-tcp.arpa", 0, "global UoT not supported since Corvane v1.7.0."},
  };
  // Turns a promise into an on-close callback; the promise must outlive the flow, as it is
  // captured by reference.
  auto ended = [](std::promise<Error>& p) {
    return adapter::OnClose([&p](Error e) { p.set_value(std::move(e)); });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = corvane::testing::Await(rt.io->get_executor(), corvane::testing::MakeTcpPair());
    adapter::InboundContext m;
    m.destination = Socksaddr::FromFqdn(c.name, c.port);
    std::promise<Error> closed;
    (*router)->RouteConnectionEx(rt.ctx, pair.server, m, ended(closed));
    auto f = closed.get_future();
    // ASSERT leaves the test on a timeout, before f.get() could block on a result that never
    // comes.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get().Text(), c.text);
  }
  asio::ip::udp::socket sock(asio::make_strand(*rt.io), asio::ip::udp::v4());
  auto packets = NewDatagramPacketConn(adapter::NewUdpConn(std::move(sock)));
  adapter::InboundContext m;
  m.destination = Socksaddr::FromFqdn("mux.corvane.internal", 444);
  std::promise<Error> closed;
  (*router)->RoutePacketConnectionEx(rt.ctx, packets, m, ended(closed));
  auto f = closed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // This error comes from choosing an outbound, as the test registers none, which shows that the
  // packet flow got past the check on names.
  EXPECT_EQ(f.get().Text(), "missing default outbound");
}

}  // namespace
}  // namespace corvane::route
