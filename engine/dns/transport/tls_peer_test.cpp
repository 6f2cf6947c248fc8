// The "tls" server against unbound serving DNS over TLS on a loopback port.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "base/testing/sockets.h"
#include "engine/adapter/service_map.h"
#include "engine/common/dialer/dialer.h"
#include "engine/dns/transport/tls.h"
#include "engine/include/registry.h"
#include "engine/option/options.h"
#include "engine/protocol/dns/rdata.h"
#include "engine/testing/coro.h"
#include "engine/testing/counting_dialer.h"
#include "engine/dns/testing/server.h"
#include "engine/dns/testing/transport_test.h"
#include "engine/dns/testing/unbound.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"

namespace corvane::dns::transport {
namespace {

using namespace corvane::testing;
using namespace corvane::dns::testing;
namespace tt = tarvo::testing;

constexpr const char* kServerName = kUnboundServerName;

// Each test gets a fresh fixture and so its own unbound process. A failed ASSERT in SetUp keeps
// the test body from running.
class DoTTest : public TransportTest {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  option::OutboundTLSOptions TLSOptions() const { return server_.ClientTLS(); }
  // A transport over a dialer that counts its connections.
  std::shared_ptr<adapter::DNSTransport> Make() {
    // The counting dialer sits beneath TLS, so it sees the connections the transport opens and not
    // the queries sent on them. Each Make() call replaces counter_.
    counter_ = std::make_shared<CountingDialer>(*dialer::NewDefault(rt_.ctx, option::DialerOptions{}));
    tls::ClientOptions client;
    client.context = rt_.ctx;
    client.server_address = "127.0.0.1";
    client.options = TLSOptions();
    auto config = tls::NewClientWithOptions(client);
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void.
    EXPECT_TRUE(config.ok()) << config.error().Text();
    // NewTLSRaw takes the dialer as an argument, which is what lets the counting one in; NewTLS
    // would build its own from the options.
    auto t = NewTLSRaw(NewTransportAdapter("tls", "dot", {}), log_, counter_,
                       Socksaddr(*IPAddr::Parse("127.0.0.1"), server_.port()), *config);
    EXPECT_TRUE(t.ok());
    return *t;
  }
  Unbound server_;
  std::shared_ptr<CountingDialer> counter_;
};

TEST_F(DoTTest, ServerFromAConfigurationAnswersFromUnboundsData) {
  // Builds the transport from a JSON record instead of through Make(), so the test starts from
  // configuration text. TLSJSON() has to supply complete members without a leading comma.
  auto t = FromJSON(R"({"type":"tls","tag":"dot","server":"127.0.0.1","server_port":)" +
                    std::to_string(server_.port()) + "," + server_.TLSJSON() + "}");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Type(), "tls");
  ExpectUnboundsData(*t);
  t->Close();
}

TEST_F(DoTTest, QueriesOnOneConnectionCountTheirIDs) {
  auto t = Make();
  for (uint16_t want = 1; want <= 3; ++want) {
    // The query carries ID 999, yet the answers come back with 1, 2 and 3, the numbers
    // TLSRoundTrip takes from the connection's counter. A second connection would start again at
    // 1, so the IDs and the single dial confirm each other.
    auto r = Exchange(*t, Query("relay.game.test.", kTypeA, 999));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ((*r)->id, want);
  }
  EXPECT_EQ(counter_->dials.load(), 1);
  t->Close();
}

TEST_F(DoTTest, ReusedConnectionTheServerClosedIsTriedOnceMore) {
  auto t = Make();
  // Makes the first dial and leaves its connection idle in the pool.
  EXPECT_EQ(AnswerAddress(Exchange(*t, Query("relay.game.test.", kTypeA))), "192.0.2.7");
  // The idle connection dies with the server; the next query fails on it,
  // then succeeds on a new one.
  ASSERT_TRUE(server_.Restart());
  EXPECT_EQ(AnswerAddress(Exchange(*t, Query("relay.game.test.", kTypeA))), "192.0.2.7");
  // One discard and two dials in all: the first query's connection, then the one the second
  // attempt opened after the stale connection failed.
  EXPECT_EQ(log_->Count("discarded pooled connection: "), 1u) << log_->All();
  EXPECT_EQ(counter_->dials.load(), 2);
  t->Close();
}

TEST_F(DoTTest, QueryGivenUpLeavesIdleConnectionsAlone) {
  auto t = Make();
  EXPECT_EQ(AnswerAddress(Exchange(*t, Query("relay.game.test.", kTypeA))), "192.0.2.7");
  auto [ctx, cancel] = WithCancel(rt_.ctx);
  // Canceled before Exchange is called, so Exchange returns at its context check, ahead of
  // Acquire, and the idle connection is never taken.
  cancel(Error());
  // Await is called directly here in order to pass the canceled context.
  auto r = Await(rt_.io->get_executor(),
                 t->Exchange(ctx, std::make_shared<Message>(Query("relay.game.test.", kTypeA))));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(AnswerAddress(Exchange(*t, Query("relay.game.test.", kTypeA))), "192.0.2.7");
  // Still the first dial: the last query found the connection that the canceled one left in the
  // pool.
  EXPECT_EQ(counter_->dials.load(), 1);
  EXPECT_FALSE(log_->Has("discarded pooled connection"));
  t->Close();
}

TEST_F(DoTTest, DialFailureIsReturnedWithoutAnotherAttempt) {
  tls::ClientOptions client;
  client.context = rt_.ctx;
  client.server_address = "127.0.0.1";
  client.options = TLSOptions();
  auto counter = std::make_shared<CountingDialer>(*dialer::NewDefault(rt_.ctx, option::DialerOptions{}));
  // Nothing listens there.
  auto t = NewTLSRaw(NewTransportAdapter("tls", "dot", {}), log_, counter,
                     Socksaddr(*IPAddr::Parse("127.0.0.1"), tt::FreePort()), *tls::NewClientWithOptions(client));
  ASSERT_TRUE(t.ok());
  auto r = Exchange(**t, Query("relay.game.test.", kTypeA));
  ASSERT_FALSE(r.ok());
  // The prefix comes from the dial function in TLSTransport::Exchange and must stay at the front
  // of the text on its way through the pool.
  EXPECT_TRUE(r.error().Text().starts_with("dial TLS connection: ")) << r.error().Text();
  // The counter includes failed dials, so 1 shows there was no second attempt. Nothing is logged
  // as discarded either, because no connection was ever acquired.
  EXPECT_EQ(counter->dials.load(), 1);
  EXPECT_FALSE(log_->Has("discarded pooled connection"));
  (*t)->Close();
}

TEST_F(DoTTest, ConcurrentQueriesShareTheConnectionsOfEarlierOnes) {
  auto t = Make();
  constexpr int kQueries = 16;
  // Runs 16 blocking queries, each on a thread of its own through std::launch::async, so that they
  // can overlap. `i` is captured by value because the loop changes it while the threads run.
  auto wave = [&] {
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < kQueries; ++i)
      answers.push_back(std::async(std::launch::async, [&, i] {
        return AnswerAddress(Exchange(*t, Query("relay.game.test.", i % 2 ? kTypeA : kTypeAAAA)));
      }));
    int ok = 0;
    for (auto& a : answers) {
      std::string got = a.get();
      // Odd indexes ask for A and even ones for AAAA, so either address is accepted; the bool
      // counts as 0 or 1.
      ok += got == "192.0.2.7" || got == "2001:db8::7";
      EXPECT_TRUE(got == "192.0.2.7" || got == "2001:db8::7") << got;
    }
    return ok;
  };
  EXPECT_EQ(wave(), kQueries);
  // The first wave's connections are idle again and serve the second: no
  // more connections than queries that ever ran at once.
  EXPECT_EQ(wave(), kQueries);
  // How many connections the waves open depends on timing, so it is only bounded to 1..16, and the
  // later checks compare with this value.
  int made = counter_->dials.load();
  EXPECT_GE(made, 1);
  EXPECT_LE(made, kQueries);
  // A lone query finds an idle connection, so the count must not move.
  EXPECT_EQ(AnswerAddress(Exchange(*t, Query("relay.game.test.", kTypeA))), "192.0.2.7");
  EXPECT_EQ(counter_->dials.load(), made);
  // A reset closes them all; the next query dials.
  t->Reset();
  EXPECT_EQ(AnswerAddress(Exchange(*t, Query("relay.game.test.", kTypeA))), "192.0.2.7");
  // Exactly one more dial: after the reset, no earlier connection was left to reuse.
  EXPECT_EQ(counter_->dials.load(), made + 1);
  t->Close();
}

}  // namespace
}  // namespace corvane::dns::transport
