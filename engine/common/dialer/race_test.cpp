/*
 * Exercises the family race, the serial dial and the TCP connect time-out over real loopback
 * sockets, with no mocked network. A test builds an io_context, makes listeners whose kernel
 * queues complete connections without an accept, and drives one coroutine to its end through
 * RunCo, or several by running the context itself. Outcomes are judged by error text, by elapsed
 * time and, for the race, by reading the accepted ends to see which connections were closed. Tests
 * that need both families skip themselves on a host without an IPv6 loopback.
 */
#include "engine/common/dialer/race.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <map>
#include <thread>

#include "engine/common/dialer/socket.h"

namespace corvane::dialer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Runs a coroutine to its end on the calling thread and returns its value. The optional lets T
// lack a default constructor. run() returns only once the context has no work left, so a losing
// side still in progress finishes before this returns.
template <typename T>
T RunCo(asio::io_context& io, Awaitable<T> aw) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> Awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
  io.run();
  // A context that ran out of work stays stopped: without the restart, the next RunCo on it would
  // return from run() at once and find `out` empty.
  io.restart();
  return std::move(*out);
}

// Tells whether ::1 can really be bound, since IPv6 sockets may open on a host where the address
// is absent. The bind is skipped after a failed open, so `ec` keeps the first error.
bool HaveIPv6Loopback() {
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor a(io);
  a.open(tcp::v6(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

// A listener on one loopback family that keeps what it accepts.
struct Listener {
  // Port 0 lets the kernel choose a free one, which port() then reports. This acceptor constructor
  // also binds and listens, and throws on failure.
  Listener(asio::io_context& io, const asio::ip::address& addr) : acceptor(io, tcp::endpoint(addr, 0)) {}
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  tcp::acceptor acceptor;
};

// After the connect, waits `delay` regardless of cancellation, as a peer that
// takes long to finish a handshake.
DialAddress<TcpSocket> SlowAfterConnect(std::map<std::string, Duration> delays) {
  // The coroutine reads `delays` through the closure, so the callable has to outlive the dial;
  // DialSerial holds its own copy in its frame for that time.
  return [delays](ContextPtr ctx, Socksaddr dest) -> Awaitable<Result<TcpSocket>> {
    DialRecord rec;
    auto r = co_await DialTCP(ctx, rec, dest);
    auto it = delays.find(dest.addr.Is4() ? "4" : "6");
    // A failed dial is reported at once; only a made connection is held back.
    if (r && it != delays.end()) {
      asio::steady_timer t(co_await asio::this_coro::executor, it->second);
      // The timer knows nothing of `ctx`, so a cancelled loser still ends up with an open socket,
      // which is the late success the race must close.
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return r;
  };
}

// Races both loopback families, then keeps the loop busy long enough for a
// late side to finish.
Awaitable<Result<Raced<TcpSocket>>> RaceAndLinger(std::map<std::string, Duration> slow, uint16_t port,
                                                  bool prefer_ipv6);

// Takes the error_code overload so that a failing close cannot throw inside the race.
const auto kClose = std::function<void(TcpSocket&)>([](TcpSocket& s) {
  boost::system::error_code ec;
  s.close(ec);
});

Awaitable<Result<Raced<TcpSocket>>> RaceAndLinger(std::map<std::string, Duration> slow, uint16_t port,
                                                  bool prefer_ipv6) {
  std::vector<IPAddr> both{FromAsio(asio::ip::make_address("127.0.0.1")),
                           FromAsio(asio::ip::make_address("::1"))};
  // A delay of 0 selects the default of 300 ms.
  auto res = co_await DialFamilies<TcpSocket>(Context::Background(), SlowAfterConnect(slow), both, port,
                                              prefer_ipv6, 0ns, kClose);
  // With a side slowed by 800 ms the race returns near 300 ms, and this wait lasts until about
  // 1500 ms. The late side has then finished and been closed before the caller looks at the
  // listeners.
  asio::steady_timer t(co_await asio::this_coro::executor, 1200ms);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return res;
}

TEST(FamilyRace, FirstFamilyToAnswerWinsAndLateWinnerIsClosed) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  asio::io_context io;
  Listener l4(io, asio::ip::make_address("127.0.0.1"));
  Listener l6(io, asio::ip::make_address("::1"));
  // Both listeners must share a port for one destination port; pick v6's and
  // reopen v4 on it.
  uint16_t port = l6.port();
  l4.acceptor.close();
  l4.acceptor = tcp::acceptor(io);
  l4.acceptor.open(tcp::v4());
  // Another process may hold this port on IPv4 even though it was free on IPv6; that says nothing
  // about the race, so the test skips.
  boost::system::error_code bind_ec;
  l4.acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), bind_ec);
  if (bind_ec) GTEST_SKIP() << "port taken on IPv4 loopback";
  l4.acceptor.listen();

  struct Case {
    const char* name;
    bool prefer_ipv6;
    std::map<std::string, Duration> slow;  // family -> extra time after connect
    bool expect_v4;
    bool expect_primary;
  };
  // In the first case v6 wins before 300 ms, so v4 is never dialed. In the second, v6 connects at
  // once but is held until 800 ms; v4 starts at 300 ms and wins as the fallback. The third mirrors
  // it with v4 preferred.
  const std::vector<Case> cases = {
      {"preferred v6 answers at once", true, {}, false, true},
      {"preferred v6 slow, v4 wins after the delay", true, {{"6", 800ms}}, true, false},
      {"preferred v4 slow, v6 wins after the delay", false, {{"4", 800ms}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto r = RunCo(io, RaceAndLinger(c.slow, port, c.prefer_ipv6));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r->conn.remote_endpoint().address().is_v4(), c.expect_v4);
    EXPECT_EQ(r->primary, c.expect_primary);
    (void)elapsed;

    // Every connection that reached a listener but lost must have been closed:
    // its accepted end reads end of stream, the winner's does not.
    for (auto* l : {&l4, &l6}) {
      boost::system::error_code ec;
      // Accepting must not block: an empty queue gives an error, which ends the loop. Draining
      // both queues also keeps one case's connections out of the next.
      l->acceptor.non_blocking(true);
      for (;;) {
        tcp::socket peer(io);
        l->acceptor.accept(peer, ec);
        if (ec) break;
        // The two ends of one connection mirror each other's endpoints, which picks out the
        // winner.
        bool is_winner = peer.remote_endpoint() == r->conn.local_endpoint();
        char b;
        peer.non_blocking(true);
        // No side ever sends, so an open connection gives would_block and a closed one end of
        // stream.
        auto n = peer.read_some(asio::buffer(&b, 1), ec);
        (void)n;
        if (is_winner) {
          EXPECT_EQ(ec, asio::error::would_block) << "winner was closed";
        } else {
          EXPECT_EQ(ec, asio::error::eof) << "late winner left open";
        }
      }
    }
  }
}

// Nothing listens on ::1 at this port, so the preferred side is refused and the race must start
// the fallback at once.
TEST(FamilyRace, RefusedPreferredFamilyFallsBackWithoutWaiting) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  asio::io_context io;
  Listener l4(io, asio::ip::make_address("127.0.0.1"));
  uint16_t port = l4.port();
  // A delay far longer than the dial itself takes on a loaded machine: only
  // waiting for it could come near it.
  constexpr auto kDelay = std::chrono::seconds(10);
  auto start = std::chrono::steady_clock::now();
  auto r =
      RunCo(io, DialFamilies<TcpSocket>(
                    Context::Background(),
                    [](ContextPtr ctx, Socksaddr d) {
                      // This lambda is no coroutine: it hands on the awaitable of DialTCP, whose
                      // by-value parameters keep `rec` alive after the return.
                      DialRecord rec;
                      return DialTCP(ctx, rec, d);
                    },
                    {FromAsio(asio::ip::make_address("::1")), FromAsio(asio::ip::make_address("127.0.0.1"))},
                    port, true, kDelay, kClose));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(r->primary);
  EXPECT_TRUE(r->conn.remote_endpoint().address().is_v4());
  // The time covers all of RunCo, so a fallback timer left pending would fail this too.
  EXPECT_LT(elapsed, kDelay / 2) << "fallback waited for the delay after a refusal";
}

TEST(FamilyRace, BothFamiliesFailingReportThePreferredError) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  asio::io_context io;
  // Ports with no listener on either family.
  Listener tmp(io, asio::ip::make_address("::1"));
  uint16_t port = tmp.port();
  // Closing the listener leaves a port number that was free a moment ago, so dials to it are
  // refused.
  tmp.acceptor.close();
  auto r =
      RunCo(io, DialFamilies<TcpSocket>(
                    Context::Background(),
                    [](ContextPtr ctx, Socksaddr d) {
                      DialRecord rec;
                      return DialTCP(ctx, rec, d);
                    },
                    {FromAsio(asio::ip::make_address("127.0.0.1")), FromAsio(asio::ip::make_address("::1"))},
                    port, false, 0ns, kClose));
  ASSERT_FALSE(r.ok());
  // IPv4 is preferred here, so its error alone is returned, not joined with the one from ::1.
  EXPECT_EQ(r.error().Text(), "dial tcp4 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

TEST(SerialDial, TriesAddressesInOrderAndJoinsFailures) {
  asio::io_context io;
  Listener good(io, asio::ip::make_address("127.0.0.1"));
  uint16_t port = good.port();
  std::vector<std::string> tried;
  DialAddress<TcpSocket> dial = [&](ContextPtr ctx, Socksaddr d) -> Awaitable<Result<TcpSocket>> {
    tried.push_back(d.String());
    // Only the listener's address reaches the network; the others fail with a fixed text that the
    // joined error can be compared with.
    if (ToAsio(d.addr) != good.acceptor.local_endpoint().address())
      co_return Errorf("no route to {}", d.String());
    DialRecord rec;
    co_return co_await DialTCP(ctx, rec, d);
  };
  auto ok = RunCo(io, DialSerial<TcpSocket>(Context::Background(), dial,
                                            {FromAsio(asio::ip::make_address("127.0.0.2")),
                                             FromAsio(asio::ip::make_address("127.0.0.1")),
                                             FromAsio(asio::ip::make_address("127.0.0.3"))},
                                            port));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(tried, (std::vector<std::string>{"127.0.0.2:" + std::to_string(port),
                                             "127.0.0.1:" + std::to_string(port)}));

  // Port 7 is never dialed, as both addresses fail before DialTCP; it only shows up in the texts.
  auto bad = RunCo(io, DialSerial<TcpSocket>(Context::Background(), dial,
                                             {FromAsio(asio::ip::make_address("127.0.0.2")),
                                              FromAsio(asio::ip::make_address("127.0.0.3"))},
                                             7));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "(no route to 127.0.0.2:7 | no route to 127.0.0.3:7)");
}

// A listener whose accept queue is full drops further connection requests, so a
// connect to it hangs until the dial gives up.
TEST(DialTimeout, ConnectTimeoutAndContextEndStopAHangingConnect) {
  asio::io_context io;
  tcp::acceptor full(io);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Linux still admits a connection with a backlog of 0, hence the fillers below.
  full.listen(0);
  Socksaddr dest(FromAsio(full.local_endpoint().address()), full.local_endpoint().port());
  // Fill the queue.
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so that connect returns even for the fillers whose handshake cannot complete.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    auto ep = full.local_endpoint();
    ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);

  DialRecord rec;
  rec.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = RunCo(io, DialTCP(Context::Background(), rec, dest));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok()) << "connect to a full queue succeeded; the test cannot make a hanging connect";
  EXPECT_EQ(r.error().Text(), "dial tcp4 " + dest.String() + ": i/o timeout");
  // The lower bound shows that the connect really hung until the time-out instead of failing
  // early.
  EXPECT_GE(elapsed, 190ms);
  EXPECT_LT(elapsed, 2s);

  // A context that ends first stops the connect with its own error.
  rec.timeout = std::chrono::seconds(30);
  // DeadlineFor takes the earlier of the two limits, here the context's 150 ms over the 30 s.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 150ms);
  start = std::chrono::steady_clock::now();
  r = RunCo(io, DialTCP(ctx, rec, dest));
  elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_LT(elapsed, 2s);
  // The watch's deadline and the context's end fall at nearly the same moment and either may be
  // seen first, so only the prefix is fixed.
  EXPECT_EQ(r.error().Text().find("dial tcp4 " + dest.String() + ": "), 0u) << r.error().Text();
  cancel(Error());
  for (int fd : fillers) ::close(fd);
}

// Dials that hang at once: a shorter time-out that comes later still ends
// first, and a context cancelled from another thread ends its dial with its
// own error, each without waiting for the others.
TEST(DialTimeout, ConcurrentDialsEndByTheirOwnDeadlineOrContext) {
  asio::io_context io;
  tcp::acceptor full(io);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  Socksaddr dest(FromAsio(full.local_endpoint().address()), full.local_endpoint().port());
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    auto ep = full.local_endpoint();
    ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);

  struct Outcome {
    std::string text;
    Duration took{};
  };
  auto start = std::chrono::steady_clock::now();
  std::map<std::string, Outcome> got;
  // Captures by reference, so the closure must stay in scope until run() returns. `got` needs no
  // lock: the dials run only on this thread, and the canceller never touches it.
  auto dial = [&](std::string name, ContextPtr ctx, Duration timeout) -> Awaitable<void> {
    DialRecord rec;
    rec.timeout = timeout;
    auto r = co_await DialTCP(ctx, rec, dest);
    got[name] = {r ? "connected" : r.error().Text(), std::chrono::steady_clock::now() - start};
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The longest time-out is started first, so the shorter one must overtake a deadline already
  // scheduled.
  asio::co_spawn(io, dial("long", Context::Background(), 1500ms), asio::detached);
  asio::co_spawn(io, dial("short", Context::Background(), 150ms), asio::detached);
  asio::co_spawn(io, dial("canceled", ctx, 30s), asio::detached);
  // Should the cancel come before the dial begins, DialTCP reports the same context error from its
  // first check, so the expected text does not depend on timing.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c(Error());
  });
  io.run();
  canceller.join();
  for (int fd : fillers) ::close(fd);

  ASSERT_EQ(got.size(), 3u);
  if (got["long"].text == "connected") GTEST_SKIP() << "the listener's queue did not hold the dials back";
  const std::string prefix = "dial tcp4 " + dest.String() + ": ";
  EXPECT_EQ(got["canceled"].text, prefix + "context canceled");
  EXPECT_EQ(got["short"].text, prefix + "i/o timeout");
  EXPECT_EQ(got["long"].text, prefix + "i/o timeout");
  // Cancelled at 100 ms; staying under 1 s proves it waited neither for its own 30 s nor for the
  // 1500 ms dial.
  EXPECT_LT(got["canceled"].took, 1s);
  EXPECT_GE(got["short"].took, 140ms);
  EXPECT_LT(got["short"].took, 1s);
  EXPECT_GE(got["long"].took, 1400ms);
}

}  // namespace
}  // namespace corvane::dialer
