// Our client against our server on loopback: streams and UDP sessions
// through one authenticated connection, authentication failures, the
// sender each end installs, and the same over Salamander.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <thread>

#include "base/event_loops.h"
#include "engine/common/bufio/handshake.h"
#include "engine/common/dialer/dialer.h"
#include "engine/testing/coro.h"
#include "engine/testing/counting_dialer.h"
#include "engine/testing/logger.h"
#include "engine/testing/streams.h"
#include "engine/vellquic/congestion_meta2/bbr_sender.h"
#include "engine/vellquic/hysteria/congestion/brutal.h"
#include "engine/vellquic/hysteria2/client.h"
#include "engine/vellquic/hysteria2/protocol/protocol.h"
#include "engine/vellquic/hysteria2/server.h"
#include "engine/vellquic/hysteria2/testing/pair.h"
#include "engine/vellquic/hysteria2/udp_test_util.h"
#include "quic/connection.h"
#include "quic/testing/cert.h"
#include "quic/testing/run.h"

namespace corvane::vellquic::hysteria2 {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using corvane::testing::CountingDialer;
using testing::Pattern;
namespace q = tarvo::quic;
namespace h3 = tarvo::quic::h3;

using testing::EchoThrough;
using testing::kRefusedPort;
using testing::SleepFor;

// Fixture that puts a Service and its clients on one test rig. obfs_ and lanes_ are read while the
// server and client options are built, so a test has to set them before it calls StartServer or
// BaseClient.
class Hysteria2Test : public testing::PairTest<Service> {
 protected:
  // Can be called again within a test once the previous service_ was closed, as the table-driven
  // tests do. A failed ASSERT here leaves only this helper, not the calling test.
  void StartServer(ServiceOptions o, std::vector<std::string> passwords = {"secret"}) {
    o.TLSConfig = ServerTLS();
    o.Handler = handler_;
    o.Logger = server_log_;
    // A Salamander password already in the options wins; obfs_ only fills an empty one.
    if (o.SalamanderPassword.empty()) o.SalamanderPassword = obfs_;
    asio::any_io_executor socket_ex = io_.get_executor();
    if (lanes_ > 0) {
      loops_ = std::make_unique<tarvo::EventLoops>(lanes_);
      o.Lanes = loops_->Executors();
      // With lanes the server's socket lives on the first lane's executor, otherwise on io_.
      socket_ex = o.Lanes.front();
      loops_->Start();
    }
    service_ = *Service::New(io_.get_executor(), std::move(o));
    std::vector<int> users;
    // User IDs are the password's index plus 7, so the default single password "secret" belongs to
    // user 7, which is what the handler is expected to report.
    for (size_t i = 0; i < passwords.size(); ++i) users.push_back(int(i) + 7);
    service_->UpdateUsers(users, passwords);
    auto socket = BindServerSocket(socket_ex);
    ASSERT_TRUE(socket);
    // Start returns an Error that is true on failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(service_->Start(socket));
  }

  ClientOptions BaseClient(std::string password = "secret") {
    ClientOptions o;
    o.Dialer = dialer_;
    o.ServerAddress = ServerAddress();
    o.Password = std::move(password);
    o.TLSConfig = ClientTLS();
    o.SalamanderPassword = obfs_;
    return o;
  }
  // Dereferences the result unchecked: New fails only on a port list it cannot parse, so options
  // passed here need a valid one or none.
  std::shared_ptr<Client> NewClient(ClientOptions o) { return *Client::New(std::move(o)); }

  // Lanes for the server's connections when a test sets lanes_.
  size_t lanes_ = 0;
  std::string obfs_;  // set by the Salamander variant
};

class Hysteria2BothWays : public Hysteria2Test, public ::testing::WithParamInterface<bool> {
 protected:
  // Runs before the test body, so StartServer and BaseClient both pick up the same password. For
  // the plain variant obfs_ stays empty and the client adds no Salamander layer.
  void SetUp() override {
    if (GetParam()) obfs_ = "obfs-password";
  }
};

// NeedHandshake follows the request, not the response: it is true until the first Write has sent
// the destination, and turns false although nothing was read yet. The first Read inside
// EchoThrough then takes the server's response before any echoed data.
TEST_P(Hysteria2BothWays, StreamsCarryBytesIntactBothWays) {
  StartServer({});
  auto client = NewClient(BaseClient());
  Run([&]() -> awaitable<void> {
    auto conn = co_await client->DialConn(Context::Background(), Socksaddr::FromFqdn("example.test", 80));
    CO_ASSERT_TRUE(conn.ok());
    EXPECT_TRUE((*conn)->NeedHandshake());
    // An empty first write still carries the request.
    std::span<const uint8_t> none;
    auto w = co_await (*conn)->Write(none);
    EXPECT_TRUE(w.ok());
    EXPECT_FALSE((*conn)->NeedHandshake());
    // 1 << 20 is 1,048,576 bytes, far more than one packet holds, so the echo also depends on
    // order and on flow control.
    auto data = Pattern(1 << 20, 3);
    auto back = co_await EchoThrough(*conn, data);
    EXPECT_TRUE(back == data) << "got " << back.size() << " of " << data.size() << " bytes";
    (*conn)->Close();
  });
  // The handler's records are shared with the server side, so they are read under its mutex.
  std::lock_guard lock(handler_->mu);
  EXPECT_EQ(handler_->users, std::set<int>{7});
}

TEST_P(Hysteria2BothWays, UDPEchoesFromOneTo4096Bytes) {
  StartServer({});
  auto client = NewClient(BaseClient());
  Run([&]() -> awaitable<void> {
    auto session = co_await client->ListenPacket(Context::Background());
    CO_ASSERT_TRUE(session.ok());
    const Socksaddr dest(IPAddr::From4({127, 0, 0, 1}), 5353);
    for (size_t size :
         {size_t{1}, size_t{64}, size_t{1100}, size_t{1197}, size_t{1400}, size_t{3000}, size_t{4096}}) {
      // The second argument is the size cut to a byte, for example 1100 gives 76 and 4096 gives 0.
      // It differs for each of the seven sizes, so an echo of another round would not match.
      auto data = Pattern(size, uint8_t(size));
      auto w = co_await (*session)->WriteTo(data, dest);
      CO_ASSERT_TRUE(w.ok());
      // Twice the largest payload, so no datagram is cut short and r->n is its full length.
      std::vector<uint8_t> buf(8192);
      auto r = co_await (*session)->ReadFrom(buf);
      CO_ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->from, dest);
      buf.resize(r->n);
      EXPECT_TRUE(buf == data) << size << " bytes";
    }
    (*session)->Close();
  });
}

// Bool() runs each test with false and then true; the lambda turns the parameter into the readable
// test suffix.
INSTANTIATE_TEST_SUITE_P(PlainAndSalamander, Hysteria2BothWays, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Salamander" : "Plain"; });

// On lanes, a connection's streams and UDP sessions are handed over on its
// loop's thread (the first loop takes the first connection), and carry
// their bytes intact across the hand-off of datagrams between threads.
TEST_F(Hysteria2Test, ServerOnLanesKeepsAConnectionsFlowsOnItsLoop) {
  // Has to precede StartServer, which creates the loops only when lanes_ is above zero; loops_ is
  // read right after it.
  lanes_ = 2;
  StartServer({});
  auto first_lane = loops_->threads()[0].get_id();
  auto client = NewClient(BaseClient());
  Run([&]() -> awaitable<void> {
    auto conn = co_await client->DialConn(Context::Background(), Socksaddr::FromFqdn("example.test", 80));
    CO_ASSERT_TRUE(conn.ok());
    auto data = Pattern(1 << 20, 5);
    auto back = co_await EchoThrough(*conn, data);
    EXPECT_TRUE(back == data) << "got " << back.size() << " of " << data.size() << " bytes";
    (*conn)->Close();
    auto session = co_await client->ListenPacket(Context::Background());
    CO_ASSERT_TRUE(session.ok());
    const Socksaddr dest(IPAddr::From4({127, 0, 0, 1}), 5353);
    auto datagram = Pattern(1000, 9);
    CO_ASSERT_TRUE((co_await (*session)->WriteTo(datagram, dest)).ok());
    std::vector<uint8_t> buf(8192);
    auto r = co_await (*session)->ReadFrom(buf);
    CO_ASSERT_TRUE(r.ok());
    buf.resize(r->n);
    EXPECT_TRUE(buf == datagram);
    (*session)->Close();
  });
  std::lock_guard lock(handler_->mu);
  EXPECT_EQ(handler_->connections.size(), 1u);
  // The set gathers the thread of every flow handed over. Exactly one entry, the first lane's,
  // means the stream and the UDP session both arrived there and neither on io_'s thread nor on the
  // second lane.
  EXPECT_EQ(handler_->threads, std::set<std::thread::id>{first_lane});
}

// A read already waiting when its deadline is set (to a later or a past
// time) or when the stream closes returns then; one that stopped took
// nothing, so the stream goes on intact.
TEST_F(Hysteria2Test, AWaitingReadWakesForADeadlineSetLaterOrAClose) {
  StartServer({});
  auto client = NewClient(BaseClient());
  Run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto dialed = co_await client->DialConn(Context::Background(), Socksaddr::FromFqdn("example.test", 80));
    CO_ASSERT_TRUE(dialed.ok());
    adapter::StreamPtr conn = *dialed;
    // Each case gives the size of the waiting read and where the deadline lies relative to the
    // moment it is set. With -1000 ms the deadline is a second old when set, so the read has to
    // wake at once; 16 bytes takes the path through the stream's own buffer.
    struct Case {
      const char* name;
      size_t read_size;  // below 4096 the stream reads ahead into its own buffer
      std::chrono::milliseconds deadline_from_now;
    } cases[] = {
        {"later, large read", 65536, std::chrono::milliseconds(50)},
        {"later, small read", 16, std::chrono::milliseconds(50)},
        {"already past", 65536, std::chrono::milliseconds(-1000)},
    };
    uint8_t seed = 1;
    for (const auto& c : cases) {
      // seed starts at 1, so the cases send 100 times 'b', 'c' and 'd'. Distinct letters expose
      // bytes left over from an earlier case.
      std::string data(100, char('a' + seed++));
      // This round trip also gets the request and the response out of the way, so the read further
      // down waits for stream data alone.
      auto echoed = co_await corvane::testing::WriteRead(conn, data);
      EXPECT_TRUE(echoed.ok() && *echoed == data) << c.name;
      auto set_at = std::make_shared<adapter::Clock::time_point>();
      auto later = c.deadline_from_now;
      asio::co_spawn(
          ex,
          [conn, set_at, later]() -> awaitable<void> {
            // Gives the Read below time to suspend first; the case is about a deadline that
            // arrives while a read is already waiting.
            co_await SleepFor(std::chrono::milliseconds(50));
            *set_at = adapter::Clock::now();
            conn->SetReadDeadline(*set_at + later);
          },
          asio::detached);
      std::vector<uint8_t> buf(c.read_size);
      auto r = co_await conn->Read(buf);
      CO_ASSERT_TRUE(!r.ok());
      EXPECT_TRUE(r.error().Is(adapter::ErrDeadline())) << c.name << ": " << r.error().Text();
      // set_at holds the default time point until the spawned coroutine fills it in, so finding it
      // unchanged means the read ended for some other reason than the new deadline.
      EXPECT_NE(*set_at, adapter::Clock::time_point()) << c.name << ": returned before the deadline was set";
      // Clears the expired deadline; left in place it would fail the next round's reads as well.
      conn->SetReadDeadline(std::nullopt);
    }
    std::string last(100, 'z');
    auto echoed = co_await corvane::testing::WriteRead(conn, last);
    EXPECT_TRUE(echoed.ok() && *echoed == last);

    // The lambda copies conn, so the stream stays alive for the delayed Close whichever coroutine
    // finishes first.
    asio::co_spawn(
        ex,
        [conn]() -> awaitable<void> {
          co_await SleepFor(std::chrono::milliseconds(50));
          conn->Close();
        },
        asio::detached);
    std::vector<uint8_t> buf(65536);
    auto r = co_await conn->Read(buf);
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_TRUE(r.error().Is(adapter::ErrClosed())) << r.error().Text();
  });
}

TEST_F(Hysteria2Test, TenConcurrentDialsShareOneConnection) {
  StartServer({});
  auto client = NewClient(BaseClient());
  Run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Every slot starts as an error, so a dial that never stored its result fails the check at the
    // end.
    std::vector<Result<adapter::StreamPtr>> results(10, Error::New("not run"));
    int finished = 0;
    for (int i = 0; i < 10; ++i) {
      // i is copied because the loop moves on before the coroutine runs. The rest is captured by
      // reference, which holds only because this frame waits until finished reaches 10.
      asio::co_spawn(
          ex,
          [&, i]() -> awaitable<void> {
            auto dest = Socksaddr(IPAddr::From4({10, 0, 0, 1}), uint16_t(1000 + i));
            results[i] = co_await client->DialConn(Context::Background(), dest);
            if (results[i]) {
              auto data = Pattern(1000, uint8_t(i));
              auto back = co_await EchoThrough(*results[i], data);
              EXPECT_TRUE(back == data) << i;
            }
            // Counted for a failed dial too, otherwise one failure would keep the loop below
            // waiting for good.
            ++finished;
          },
          asio::detached);
    }
    while (finished < 10) co_await SleepFor(std::chrono::milliseconds(5));
    for (auto& r : results) EXPECT_TRUE(r.ok());
  });
  // One UDP dial means one attempt, and so one "/auth".
  EXPECT_EQ(dialer_->dials.load(), 1);
  std::lock_guard lock(handler_->mu);
  EXPECT_EQ(handler_->connections.size(), 1u);
}

// DialConn only opens a stream on the authenticated connection and Write only sends the request,
// so both succeed although the server cannot reach the destination. The refusal comes with the
// response, which the first Read fetches and reports with "remote error: " in front.
TEST_F(Hysteria2Test, FailedDialReachesTheClientAsRemoteError) {
  StartServer({});
  auto client = NewClient(BaseClient());
  Run([&]() -> awaitable<void> {
    auto conn = co_await client->DialConn(Context::Background(),
                                          Socksaddr(IPAddr::From4({10, 0, 0, 2}), kRefusedPort));
    CO_ASSERT_TRUE(conn.ok());
    auto payload = Pattern(10);
    EXPECT_TRUE((co_await (*conn)->Write(payload)).ok());
    std::vector<uint8_t> buf(100);
    auto r = co_await (*conn)->Read(buf);
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error().Text(), "remote error: connection refused");
  });
}

// An unknown password and an empty user list look the same to the client: status 404 instead of
// the accepted one. OfferNew then closes the connection and socket through AbandonAttempt, so no
// current connection is left behind.
TEST_F(Hysteria2Test, AuthenticationFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> server_passwords;
    std::string client_password;
  };
  const Case cases[] = {
      {"wrong password", {"secret"}, "guess"},
      {"server with no users", {}, "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer({}, c.server_passwords);
    auto client = NewClient(BaseClient(c.client_password));
    Run([&]() -> awaitable<void> {
      auto conn =
          co_await client->DialConn(Context::Background(), Socksaddr(IPAddr::From4({10, 0, 0, 1}), 80));
      CO_ASSERT_TRUE(!conn.ok());
      EXPECT_EQ(conn.error().Text(), "authentication failed, status code: 404");
      EXPECT_EQ(client->CurrentConnection(), nullptr);
    });
    // The next round starts a new server in the same fixture, so this one has to be closed first.
    service_->Close();
  }
}

// The client's rule: Brutal needs a send rate of our own and a server that did not ask for
// automatic control. The rate is the smaller of the two, so 12,500,000 against 5,000,000 gives
// 5,000,000, while a server rate of 0 means no limit and leaves 12,500,000.
TEST(Hysteria2SenderChoice, ClientRule) {
  struct Case {
    bool server_auto;
    uint64_t server_rx;
    uint64_t send_bps;
    SenderChoice want;
  };
  const Case cases[] = {
      {false, 5'000'000, 0, {false, 0}},
      {false, 0, 0, {false, 0}},
      {false, 5'000'000, 12'500'000, {true, 5'000'000}},
      {false, 0, 12'500'000, {true, 12'500'000}},
      {false, 20'000'000, 12'500'000, {true, 12'500'000}},
      {false, 12'500'000, 12'500'000, {true, 12'500'000}},
      {true, 0, 12'500'000, {false, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseClientSender(c.server_auto, c.server_rx, c.send_bps), c.want)
        << c.server_auto << " " << c.server_rx << " " << c.send_bps;
  }
}

// The server's rule mirrors the client's, but here the peer's rate decides whether Brutal is used
// at all. A client rate of 0 gives BBR even with a send rate of 12,500,000, and a server send rate
// of 0 sets no limit, so 100,000,000 stands.
TEST(Hysteria2SenderChoice, ServerRule) {
  struct Case {
    uint64_t client_rx;
    uint64_t send_bps;
    SenderChoice want;
  };
  const Case cases[] = {
      {100'000'000, 12'500'000, {true, 12'500'000}},
      {100'000'000, 0, {true, 100'000'000}},
      {5'000'000, 12'500'000, {true, 5'000'000}},
      {0, 12'500'000, {false, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseServerSender(c.client_rx, c.send_bps), c.want) << c.client_rx << " " << c.send_bps;
  }
}

// What a connection runs under: Brutal's rate, or 0 for BBR.
awaitable<std::optional<uint64_t>> InstalledSender(q::QuicConnection& conn) {
  std::optional<uint64_t> out;
  co_await conn.Run([&out](q::Connection& c, q::Time) {
    // dynamic_cast gives null for any other sender. If neither type matches, out stays empty and
    // compares unequal to every expected rate, including the 0 that stands for BBR.
    if (auto* b = dynamic_cast<hysteria::congestion::BrutalSender*>(c.congestion())) out = b->Rate();
    if (dynamic_cast<congestion_meta2::BbrSender*>(c.congestion())) out = 0;
  });
  co_return out;
}

// Each direction pairs one end's send rate with the other end's receive rate. In the second case
// the client sends at min(12,500,000, 5,000,000) = 5,000,000 and the server at min(12,500,000,
// 100,000,000) = 12,500,000. With ignore_client set, both ends fall back to BBR despite the
// client's rates.
TEST_F(Hysteria2Test, BothEndsInstallTheChosenSender) {
  struct Case {
    const char* name;
    uint64_t client_send, client_receive;
    uint64_t server_send, server_receive;
    bool ignore_client;
    uint64_t want_client, want_server;  // Brutal rate, 0 for BBR
  };
  const Case cases[] = {
      {"no rates: BBR both ways", 0, 0, 0, 0, false, 0, 0},
      {"server rate under ours", 12'500'000, 100'000'000, 12'500'000, 5'000'000, false, 5'000'000,
       12'500'000},
      {"server rate above ours", 12'500'000, 3'000'000, 0, 20'000'000, false, 12'500'000, 3'000'000},
      {"server ignores our rate", 12'500'000, 3'000'000, 0, 0, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions so;
    so.SendBPS = c.server_send;
    so.ReceiveBPS = c.server_receive;
    so.IgnoreClientBandwidth = c.ignore_client;
    StartServer(std::move(so));
    auto co = BaseClient();
    co.SendBPS = c.client_send;
    co.ReceiveBPS = c.client_receive;
    auto client = NewClient(std::move(co));
    {
      std::lock_guard lock(handler_->mu);
      // The handler gathers connections across cases; without clearing, begin() could name one
      // from a server already closed.
      handler_->connections.clear();
    }
    Run([&]() -> awaitable<void> {
      auto conn =
          co_await client->DialConn(Context::Background(), Socksaddr(IPAddr::From4({10, 0, 0, 1}), 80));
      CO_ASSERT_TRUE(conn.ok());
      // The echo proves the server has handed the stream to the handler, so its connection is
      // recorded before it is looked up below.
      auto back = co_await EchoThrough(*conn, Pattern(100));
      EXPECT_EQ(back.size(), 100u);
      auto mine = client->CurrentConnection();
      CO_ASSERT_TRUE(mine != nullptr);
      EXPECT_EQ(co_await InstalledSender(*mine), std::optional<uint64_t>(c.want_client));
      q::QuicConnection* theirs = nullptr;
      {
        // The pointer is copied out in a block of its own so that the mutex is not held across the
        // co_await below.
        std::lock_guard lock(handler_->mu);
        if (!handler_->connections.empty()) theirs = *handler_->connections.begin();
      }
      CO_ASSERT_TRUE(theirs != nullptr);
      EXPECT_EQ(co_await InstalledSender(*theirs), std::optional<uint64_t>(c.want_server));
    });
    client->CloseWithError(adapter::ErrClosed());
    service_->Close();
  }
}

TEST_F(Hysteria2Test, WrongObfuscationPasswordFailsTheDial) {
  obfs_ = "right";
  StartServer({});
  auto co = BaseClient();
  co.SalamanderPassword = "wrong";
  auto client = NewClient(std::move(co));
  Run([&]() -> awaitable<void> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(1500));
    auto conn = co_await client->DialConn(ctx, Socksaddr(IPAddr::From4({10, 0, 0, 1}), 80));
    EXPECT_FALSE(conn.ok());
    // The caller's timeout ends only its own wait. The attempt runs under the client's context and
    // would go on without this close.
    client->CloseWithError(adapter::ErrClosed());
  });
}

TEST_F(Hysteria2Test, ClosingDuringTheAttemptFailsEveryWaiterWithTheCause) {
  StartServer({});
  auto client = NewClient(BaseClient());
  Run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<Result<adapter::StreamPtr>> a, b;
    auto dest = Socksaddr(IPAddr::From4({10, 0, 0, 1}), 80);
    asio::co_spawn(
        ex, [&]() -> awaitable<void> { a = co_await client->DialConn(Context::Background(), dest); },
        asio::detached);
    asio::co_spawn(
        ex, [&]() -> awaitable<void> { b = co_await client->DialConn(Context::Background(), dest); },
        asio::detached);
    // Long enough for both dials to join the attempt, and meant to be too short for the handshake
    // to finish.
    co_await SleepFor(std::chrono::milliseconds(1));
    client->CloseWithError(Error::New("network changed"));
    while (!a || !b) co_await SleepFor(std::chrono::milliseconds(5));
    CO_ASSERT_TRUE(!a->ok() && !b->ok());
    // The text is the close's own error rather than a cancellation: once the attempt's context is
    // done, OfferNew reports its Cause.
    EXPECT_EQ(a->error().Text(), "network changed");
    EXPECT_EQ(b->error().Text(), "network changed");
    // The client stays usable.
    auto again = co_await client->DialConn(Context::Background(), dest);
    EXPECT_TRUE(again.ok());
  });
}

// A dialer whose first dial goes on until the test lets it, whatever becomes
// of its context: an attempt that a close cannot end at once.
class HeldFirstDialer final : public adapter::Dialer {
 public:
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr destination) override {
    // Only the first call waits, and it never looks at ctx while doing so. Later dials go straight
    // through, which lets the client reconnect at the end of the test.
    if (++dials == 1) {
      while (!released) co_await SleepFor(std::chrono::milliseconds(1));
    }
    co_return co_await inner_.DialContext(std::move(ctx), std::move(network), std::move(destination));
  }
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination) override {
    co_return co_await inner_.ListenPacket(std::move(ctx), std::move(destination));
  }
  // Counts dials as they begin, before the wait, so a test can tell that the first one is being
  // held.
  std::atomic<int> dials{0};
  std::atomic<bool> released{false};

 private:
  CountingDialer inner_;
};

// A close leaves the attempt it discarded pending until that attempt has
// ended: a caller arriving meanwhile waits for it and hears the close's
// cause, and starts no second handshake beside it. Once the attempt is over,
// the next caller connects anew.
TEST_F(Hysteria2Test, ClosingKeepsTheDiscardedAttemptUntilItEnds) {
  StartServer({});
  auto held = std::make_shared<HeldFirstDialer>();
  auto options = BaseClient();
  options.Dialer = held;
  auto client = NewClient(std::move(options));
  // The order matters: wait until the dial is held, close, start the second caller, and only then
  // release the dial. Both callers must get the close's error with the count still at 1; the third
  // call raises it to 2.
  Run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto dest = Socksaddr(IPAddr::From4({10, 0, 0, 1}), 80);
    std::optional<Result<adapter::StreamPtr>> before, after;
    asio::co_spawn(
        ex, [&]() -> awaitable<void> { before = co_await client->DialConn(Context::Background(), dest); },
        asio::detached);
    while (held->dials == 0) co_await SleepFor(std::chrono::milliseconds(1));
    client->CloseWithError(Error::New("network changed"));
    asio::co_spawn(
        ex, [&]() -> awaitable<void> { after = co_await client->DialConn(Context::Background(), dest); },
        asio::detached);
    co_await SleepFor(std::chrono::milliseconds(20));  // the late caller is waiting now
    held->released = true;
    while (!before || !after) co_await SleepFor(std::chrono::milliseconds(5));
    for (auto* r : {&before, &after}) {
      CO_ASSERT_TRUE(!(*r)->ok());
      EXPECT_EQ((*r)->error().Text(), "network changed");
    }
    EXPECT_EQ(held->dials.load(), 1) << "a second handshake began beside the discarded one";
    auto again = co_await client->DialConn(Context::Background(), dest);
    EXPECT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(held->dials.load(), 2);
  });
}

// IDs come from a counter, so the first 32 sessions get 0 to 31. The refused call returns before
// the counter moves, and closing a session frees its place but not its ID, so the next session
// gets 32, the value of kMaxClientUDPSessions.
TEST_F(Hysteria2Test, UDPSessionLimitPerClient) {
  StartServer({});
  auto client = NewClient(BaseClient());
  Run([&]() -> awaitable<void> {
    std::vector<std::shared_ptr<UDPPacketConn>> sessions;
    for (size_t i = 0; i < kMaxClientUDPSessions; ++i) {
      auto s = co_await client->ListenPacket(Context::Background());
      CO_ASSERT_TRUE(s.ok());
      sessions.push_back(*s);
    }
    auto over = co_await client->ListenPacket(Context::Background());
    CO_ASSERT_TRUE(!over.ok());
    EXPECT_EQ(over.error().Text(), "maximum active UDP sessions reached");
    // Close runs the destroy action set in Register, which takes the session out of the table and
    // so makes room for one more.
    sessions.front()->Close();
    auto next = co_await client->ListenPacket(Context::Background());
    CO_ASSERT_TRUE(next.ok());
    EXPECT_EQ((*next)->session_id(), kMaxClientUDPSessions);
    for (auto& s : sessions) s->Close();
  });
}

}  // namespace
}  // namespace corvane::vellquic::hysteria2

namespace corvane::vellquic::hysteria2 {
namespace {

// A bare HTTP/3 client on the server, to speak to it as no Hysteria2
// client of ours would.
class RawH3 {
 public:
  // Trusts the test certificate as its own root and binds port 0, so each instance has a port of
  // its own while all share the address 127.0.0.1. Nothing is authenticated until Auth is called.
  RawH3(asio::io_context& io, const q::testing::TestCert& cert, Endpoint server) {
    q::TlsConfig record;
    record.server_name = "localhost";
    record.root_pem = cert.cert_pem;
    tls_ = std::make_shared<STDClientConfig>(record);
    socket_ = *q::UdpPacketSocket::Bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    q::Config config;
    config.enable_datagrams = true;
    auto transport = CreateTransport(socket_, place_, server, *tls_, config);
    transport_ = std::move(transport).value();
  }
  ~RawH3() {
    // The connection is closed while its socket is still open, so that its closing packet can go
    // out. place_ may still be empty if no request ever connected.
    if (*place_) (*place_)->Close(0);
    socket_->Close();
  }
  // The status "/auth" gets; 0 when the request failed.
  awaitable<int> Auth(std::string password, uint64_t rx = 0) {
    h3::Request req;
    req.head = {"POST", "https", "hysteria", "/auth", {}};
    protocol::AuthRequestToHeader(req.head.headers, protocol::AuthRequest{std::move(password), rx});
    auto r = co_await transport_->RoundTrip(std::move(req));
    co_return r ? r->head.status : 0;
  }
  // Use it only after an Auth call that got an answer; before a connection exists the pointer is
  // null.
  const QuicConnectionPtr& conn() const { return *place_; }

 private:
  std::shared_ptr<STDClientConfig> tls_;
  std::shared_ptr<q::PacketSocket> socket_;
  std::shared_ptr<QuicConnectionPtr> place_ = std::make_shared<QuicConnectionPtr>();
  // Declared last and so destroyed first, while the socket, the TLS settings and the place it was
  // created with still exist.
  std::unique_ptr<RoundTripper> transport_;
};

TEST_F(Hysteria2Test, FailedAuthTriesAreLimitedPerConnectionAndPerSource) {
  StartServer({});
  Run([&]() -> awaitable<void> {
    {
      // A wrong password, then the right one, on one connection.
      RawH3 c(io_, cert_, server_);
      EXPECT_EQ(co_await c.Auth("guess"), 404);
      EXPECT_EQ(co_await c.Auth("secret"), 233);
    }
    {
      RawH3 c(io_, cert_, server_);
      for (int i = 0; i < kMaxFailedAuthPerConnection; ++i) EXPECT_EQ(co_await c.Auth("guess"), 404);
      // Beyond the connection's tries even the right password is not checked.
      EXPECT_EQ(co_await c.Auth("secret"), 404);
    }
    // 9 failures so far from this address; use up the rest of its budget.
    int failures = 1 + kMaxFailedAuthPerConnection;
    // Each connection can contribute only kMaxFailedAuthPerConnection failures, so the budget is
    // used up over several. The inner loop also tests failures, which stops it exactly at the
    // source limit.
    while (failures < kMaxFailedAuthPerSource) {
      RawH3 c(io_, cert_, server_);
      for (int i = 0; i < kMaxFailedAuthPerConnection && failures < kMaxFailedAuthPerSource;
           ++i, ++failures) {
        EXPECT_EQ(co_await c.Auth("guess"), 404);
      }
    }
    // This connection has no failures of its own and gives the right password, so the 404 has to
    // come from the limit per source.
    RawH3 fresh(io_, cert_, server_);
    EXPECT_EQ(co_await fresh.Auth("secret"), 404);
  });
}

// The password is right, but a client rate of 0 asks for BBR, which this server refuses when it
// has a receive rate and ignores client bandwidth. Nothing may be left half accepted: neither a
// TCP request nor a second try may get through.
TEST_F(Hysteria2Test, RefusedBandwidthLeavesTheConnectionUnauthenticated) {
  ServiceOptions so;
  so.ReceiveBPS = 1'000'000;
  so.IgnoreClientBandwidth = true;
  StartServer(std::move(so));
  Run([&]() -> awaitable<void> {
    RawH3 c(io_, cert_, server_);
    EXPECT_EQ(co_await c.Auth("secret", 0), 404);
    EXPECT_TRUE(server_log_->Has("BBR disabled by server"));
    // A TCP request on the refused connection is not served.
    auto st = co_await c.conn()->OpenStream();
    CO_ASSERT_TRUE(st.ok());
    auto request = protocol::WriteTCPRequest("10.0.0.1:80", Pattern(10));
    co_await st->Write(request, true);
    std::vector<uint8_t> buf(100);
    auto r = co_await st->Read(buf);
    // A Hysteria 2 TCP response starts with status 0 for success. An error, an end of stream or
    // any other first byte therefore counts as not served.
    EXPECT_FALSE(r.ok() && r->bytes > 0 && buf[0] == 0) << "served as a TCP request";
    // Nor does a second "/auth" pass now.
    EXPECT_EQ(co_await c.Auth("secret", 0), 404);
  });
  std::lock_guard lock(handler_->mu);
  EXPECT_TRUE(handler_->connections.empty());
}

TEST_F(Hysteria2Test, UDPSessionsPerConnectionAreCapped) {
  StartServer({});
  Run([&]() -> awaitable<void> {
    RawH3 c(io_, cert_, server_);
    CO_ASSERT_EQ(co_await c.Auth("secret"), 233);
    // 50 more IDs than the server may hold, so that complete rounds run over the limit.
    const uint32_t ids = kMaxServerUDPSessions + 50;
    // Datagrams may be lost: send every session's again until the server
    // holds all it may.
    for (int round = 0; round < 20 && handler_->packet_conns.load() < int(kMaxServerUDPSessions); ++round) {
      for (uint32_t id = 0; id < ids; ++id) {
        auto msg = testing::MakeMessage(id, 0, 0, 1, "127.0.0.1:7", Pattern(8));
        co_await c.conn()->SendDatagram(msg.Pack());
        // A short pause after every 64 datagrams (IDs 63, 127 and so on) keeps the burst from
        // overrunning buffers and losing most of a round.
        if (id % 64 == 63) co_await SleepFor(std::chrono::milliseconds(2));
      }
      co_await SleepFor(std::chrono::milliseconds(50));
    }
    // Equality checks both directions: enough sessions were opened in spite of losses, and none
    // beyond the limit.
    EXPECT_EQ(handler_->packet_conns.load(), int(kMaxServerUDPSessions));
    // The last datagram that reached the server may have been the one that
    // filled the table (the rest of that round lost under load): datagrams
    // of sessions never opened, until one arrives, must then be dropped.
    for (uint32_t id = ids; id < ids + 20 && service_->UDPSessionDrops() == 0; ++id) {
      auto msg = testing::MakeMessage(id, 0, 0, 1, "127.0.0.1:7", Pattern(8));
      co_await c.conn()->SendDatagram(msg.Pack());
      co_await SleepFor(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(handler_->packet_conns.load(), int(kMaxServerUDPSessions));
    EXPECT_GT(service_->UDPSessionDrops(), 0u);
  });
}

}  // namespace
}  // namespace corvane::vellquic::hysteria2

namespace corvane::vellquic::hysteria2 {
namespace {

// Hopping to the same server port still moves the client to a new local
// port at each hop: the server follows it, and data keeps flowing.
TEST_F(Hysteria2Test, ServerFollowsAHoppingClient) {
  StartServer({});
  auto co = BaseClient();
  std::string port = std::to_string(server_.port());
  // A range with the same port at both ends, here the server's only port. A non-empty list is
  // enough to make the client use the hopping socket.
  co.ServerPorts = {port + ":" + port};
  co.HopInterval = std::chrono::milliseconds(200);
  auto client = NewClient(std::move(co));
  Run([&]() -> awaitable<void> {
    auto conn = co_await client->DialConn(Context::Background(), Socksaddr(IPAddr::From4({10, 0, 0, 1}), 80));
    CO_ASSERT_TRUE(conn.ok());
    auto session = co_await client->ListenPacket(Context::Background());
    CO_ASSERT_TRUE(session.ok());
    const Socksaddr dest(IPAddr::From4({127, 0, 0, 1}), 5353);
    // Several hops' worth of round trips on both kinds of flow.
    for (int i = 0; i < 8; ++i) {
      auto data = Pattern(20000, uint8_t(i));
      std::span<const uint8_t> bytes(data);
      CO_ASSERT_TRUE((co_await (*conn)->Write(bytes)).ok());
      std::vector<uint8_t> back;
      std::vector<uint8_t> buf(65536);
      // A stream read may return any part of the 20,000 bytes, so the pieces are gathered until
      // the length is reached.
      while (back.size() < data.size()) {
        auto r = co_await (*conn)->Read(buf);
        CO_ASSERT_TRUE(r.ok());
        back.insert(back.end(), buf.begin(), buf.begin() + ptrdiff_t(*r));
      }
      EXPECT_TRUE(back == data) << "round " << i;
      // A datagram may fall between two sockets: ask again until answered.
      bool echoed = false;
      // Each try waits at most 100 ms for its echo, which bounds a round at about two seconds.
      // Only the length is compared, so a late echo of an earlier try also counts.
      for (int attempt = 0; attempt < 20 && !echoed; ++attempt) {
        auto ping = Pattern(64, uint8_t(i));
        CO_ASSERT_TRUE((co_await (*session)->WriteTo(ping, dest)).ok());
        (*session)->SetReadDeadline(adapter::Clock::now() + std::chrono::milliseconds(100));
        std::vector<uint8_t> pbuf(256);
        auto r = co_await (*session)->ReadFrom(pbuf);
        echoed = r.ok() && r->n == ping.size();
      }
      EXPECT_TRUE(echoed) << "round " << i;
      co_await SleepFor(std::chrono::milliseconds(100));
    }
    (*session)->Close();
    (*conn)->Close();
  });
  // One dial for the connection and one per hop.
  EXPECT_GE(dialer_->dials.load(), 3);
}

}  // namespace
}  // namespace corvane::vellquic::hysteria2

namespace corvane::vellquic::hysteria2 {
namespace {

// One caller's context is already cancelled when it dials, yet the attempt it shares with the
// patient caller must go on. The single dial at the end shows that the attempt was neither stopped
// nor started again.
TEST_F(Hysteria2Test, AWaiterThatGivesUpLeavesTheAttemptToOthers) {
  StartServer({});
  auto client = NewClient(BaseClient());
  Run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto dest = Socksaddr(IPAddr::From4({10, 0, 0, 1}), 80);
    std::optional<Result<adapter::StreamPtr>> patient;
    asio::co_spawn(
        ex, [&]() -> awaitable<void> { patient = co_await client->DialConn(Context::Background(), dest); },
        asio::detached);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // An empty error gives no cause of its own, so the caller sees ErrCanceled.
    cancel(Error());
    auto impatient = co_await client->DialConn(ctx, dest);
    CO_ASSERT_TRUE(!impatient.ok());
    EXPECT_TRUE(impatient.error().Is(ErrCanceled())) << impatient.error().Text();
    while (!patient) co_await SleepFor(std::chrono::milliseconds(5));
    EXPECT_TRUE(patient->ok());
    EXPECT_EQ(dialer_->dials.load(), 1);
  });
}

TEST_F(Hysteria2Test, AnUndecodableDatagramEndsTheConnection) {
  StartServer({});
  Run([&]() -> awaitable<void> {
    RawH3 c(io_, cert_, server_);
    CO_ASSERT_EQ(co_await c.Auth("secret"), 233);
    // A Hysteria 2 UDP message begins with a four-byte session ID, so three bytes cannot be
    // decoded whatever their values.
    const std::vector<uint8_t> garbage = {1, 2, 3};
    co_await c.conn()->SendDatagram(garbage);
    // Wait returns the reason the connection ended, so a true value here means the server closed
    // it.
    auto why = co_await c.conn()->Wait();
    EXPECT_TRUE(why) << "connection still open";
  });
  // At error level: a peer that speaks something else is worth seeing.
  const std::string want =
      std::to_string(log::LevelError) + " connection failed: handle message: decode UDP message";
  bool found = false;
  // rfind with position 0 matches only at the start of the line, so the level and the text must
  // lead it while the decoder's own detail after them stays open.
  for (const auto& line : server_log_->Lines()) found = found || line.rfind(want, 0) == 0;
  EXPECT_TRUE(found) << server_log_->All();
}

}  // namespace
}  // namespace corvane::vellquic::hysteria2
