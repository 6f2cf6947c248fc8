/*
 * Exercises HopPacketConn over real loopback sockets, all on one io_context that the test thread
 * drives. Fixture runs a receive loop per server socket that appends to inbox, and its dial
 * function records each client socket in dialed, so a test can see which server port was chosen
 * and which sockets are closed. Tests call Open first, then mix Send, ServerReceive, ServerSend
 * and Receive with HopNow, which hops without waiting for the timer.
 */
#include "engine/vellquic/hysteria/hop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <set>

#include "engine/adapter/conn.h"
#include "engine/testing/coro.h"
#include "engine/vellquic/hysteria/test_sockets.h"

namespace corvane::vellquic::hysteria {
namespace {

using namespace std::chrono_literals;
using corvane::testing::RunUntilDone;
using testing::DialedSocket;

std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }
std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

Endpoint Loopback(uint16_t port = 0) { return Endpoint(asio::ip::make_address("127.0.0.1"), port); }

// Two server sockets on loopback, and a dial function whose sockets the
// test can look at.
struct Fixture {
  // Which server socket got a datagram, and from where.
  struct Got {
    size_t server = 0;
    Endpoint from;
    std::string text;
  };
  // Declared first and so destroyed last, after the sockets that were built on its executor.
  asio::io_context io;
  std::deque<Got> inbox;
  std::vector<std::shared_ptr<tarvo::quic::UdpPacketSocket>> servers;
  std::vector<std::shared_ptr<DialedSocket>> dialed;
  std::vector<uint16_t> ports;
  bool fail_dials = false;
  std::shared_ptr<HopPacketConn> conn;

  Fixture() {
    for (int i = 0; i < 2; ++i) {
      // Port 0 lets the system pick a free port, which is then read back into ports for the hops
      // to choose from.
      servers.push_back(*tarvo::quic::UdpPacketSocket::Bind(io.get_executor(), Loopback()));
      ports.push_back(servers.back()->LocalEndpoint().port());
      asio::co_spawn(
          io,
          [this, i]() -> asio::awaitable<void> {
            std::vector<uint8_t> buf(2048);
            for (;;) {
              Endpoint from;
              auto n = co_await servers[i]->ReceiveFrom(buf, from);
              if (!n) co_return;
              inbox.push_back({size_t(i), from, Str(std::span(buf).first(*n))});
            }
          },
          asio::detached);
    }
  }
  // The closes make the pending receives fail; the short run lets those coroutines finish while
  // the members they use still exist.
  ~Fixture() {
    if (conn) conn->Close();
    for (auto& s : servers) s->Close();
    io.run_for(20ms);
  }

  DialFunc Dial() {
    return [this](Socksaddr addr) -> asio::awaitable<Result<std::shared_ptr<PacketSocket>>> {
      if (fail_dials) co_return Error::New("dial refused");
      auto s = tarvo::quic::UdpPacketSocket::Bind(io.get_executor(), Loopback());
      if (!s) co_return s.error();
      // Only the port of the requested address is used, so a test sees which port the hop chose
      // while the traffic stays on loopback.
      auto d = std::make_shared<DialedSocket>(*s, Loopback(addr.port));
      dialed.push_back(d);
      co_return std::shared_ptr<PacketSocket>(d);
    };
  }

  // The default of one hour keeps the timer from firing during a test, so hops come from HopNow
  // alone. Port 1 of the destination is not contacted, as every dial replaces it with one of
  // ports.
  void Open(std::chrono::nanoseconds interval = 1h) {
    auto c = RunUntilDone(io, HopPacketConn::New(io.get_executor(), Dial(), *Socksaddr::Parse("127.0.0.1:1"),
                                                 interval, ports));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    conn = *c;
  }

  Got ServerReceive() {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (inbox.empty() && std::chrono::steady_clock::now() < until) io.run_for(2ms);
    EXPECT_FALSE(inbox.empty()) << "no datagram reached a server";
    if (inbox.empty()) return {};
    Got g = inbox.front();
    inbox.pop_front();
    return g;
  }
  void ServerSend(size_t server, const Endpoint& to, std::string_view text) {
    ASSERT_FALSE(RunUntilDone(io, servers[server]->SendTo(Text(text), to)));
  }
  void HopNow() {
    // The lambda is a temporary that lives to the end of this expression, which covers the whole
    // run of its coroutine.
    RunUntilDone(io, [this]() -> asio::awaitable<bool> {
      co_await conn->Hop();
      co_return true;
    }());
  }
  Error Send(std::string_view text) { return RunUntilDone(io, conn->SendTo(Text(text), Loopback(9))); }
  Result<std::string> Receive() {
    auto r = RunUntilDone(io, [this]() -> asio::awaitable<Result<std::string>> {
      auto d = co_await conn->Receive();
      if (!d) co_return d.error();
      if (d->from != Loopback(9)) co_return Error::New("reported from another address");
      co_return Str(d->bytes.Bytes());
    }());
    return r;
  }
};

TEST(HopPacketConn, HopsBetweenServerPortsAndKeepsTalking) {
  Fixture f;
  f.Open();
  int local_changes = 0;
  f.conn->on_local_change = [&] { ++local_changes; };
  std::set<size_t> servers_used;
  // No bound socket has port 0, so the first round passes the comparison below.
  uint16_t last_port = 0;
  // Each round ends with a hop, so the 32 rounds send from 32 sockets, and the last hop dials a
  // 33rd that carries no traffic.
  for (int round = 0; round < 32; ++round) {
    auto msg = "ping " + std::to_string(round);
    ASSERT_FALSE(f.Send(msg));
    auto got = f.ServerReceive();
    EXPECT_EQ(got.text, msg);
    EXPECT_EQ(got.from, f.conn->LocalEndpoint());
    servers_used.insert(got.server);
    // The socket of the hop before is still open, so the new one has
    // another port (closed ones may see theirs handed out again).
    EXPECT_NE(got.from.port(), last_port);
    last_port = got.from.port();
    f.ServerSend(got.server, got.from, "pong " + std::to_string(round));
    auto back = f.Receive();
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, "pong " + std::to_string(round));
    f.HopNow();
  }
  // By chance alone, 32 even picks between two ports would all agree about once in 2^31 runs.
  EXPECT_EQ(servers_used.size(), 2u) << "32 random picks of two ports all chose one";
  EXPECT_EQ(f.dialed.size(), 33u) << "each hop dials a socket of its own";
  EXPECT_EQ(local_changes, 32);
  // Only the current socket and the one before it stay open.
  size_t open = 0;
  // Of the 33 sockets the first 31 have been retired, leaving the last two.
  for (const auto& d : f.dialed) open += d->closed ? 0 : 1;
  EXPECT_EQ(open, 2u);
}

TEST(HopPacketConn, ThePreviousSocketReceivesUntilTheNextHop) {
  Fixture f;
  f.Open();
  ASSERT_FALSE(f.Send("before the hop"));
  auto got = f.ServerReceive();
  f.HopNow();
  ASSERT_EQ(f.dialed.size(), 2u);
  EXPECT_FALSE(f.dialed[0]->closed);
  // A late answer to the old port still arrives.
  f.ServerSend(got.server, got.from, "late answer");
  auto back = f.Receive();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "late answer");
  // The first hop moved dialed[0] to the previous place; this second one pushes it out and puts
  // dialed[1] there.
  f.HopNow();
  EXPECT_TRUE(f.dialed[0]->closed);
  EXPECT_FALSE(f.dialed[1]->closed);
}

// The failed hop must leave both directions working, so the test sends and receives after it.
TEST(HopPacketConn, AFailedDialKeepsTheCurrentSocket) {
  Fixture f;
  f.Open();
  auto before = f.conn->LocalEndpoint();
  f.fail_dials = true;
  f.HopNow();
  EXPECT_EQ(f.conn->LocalEndpoint(), before);
  ASSERT_FALSE(f.Send("still here"));
  auto got = f.ServerReceive();
  EXPECT_EQ(got.from, before);
  f.ServerSend(got.server, got.from, "and answered");
  EXPECT_EQ(f.Receive().value(), "and answered");
}

// The dial's own error comes back unwrapped, so its text can be compared exactly.
TEST(HopPacketConn, FirstDialFailureFailsTheConnection) {
  Fixture f;
  f.fail_dials = true;
  auto c = RunUntilDone(f.io, HopPacketConn::New(f.io.get_executor(), f.Dial(), *Socksaddr::Parse("127.0.0.1:1"),
                                                 1h, f.ports));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "dial refused");
}

TEST(HopPacketConn, TheTimerHops) {
  Fixture f;
  f.Open(50ms);
  EXPECT_EQ(f.conn->interval(), 50ms);
  // Four sockets mean the first dial and three ticks, about 150 ms at this interval. The
  // ten-second limit only bounds a failing run.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (f.dialed.size() < 4 && std::chrono::steady_clock::now() < until) f.io.run_for(10ms);
  EXPECT_GE(f.dialed.size(), 4u);

  // An interval of zero selects the 30-second default. This connection is not the fixture's conn,
  // so the test closes it itself.
  auto dflt = RunUntilDone(f.io, HopPacketConn::New(f.io.get_executor(), f.Dial(), *Socksaddr::Parse("127.0.0.1:1"),
                                                    0s, f.ports));
  ASSERT_TRUE(dflt.ok());
  EXPECT_EQ((*dflt)->interval(), 30s);
  (*dflt)->Close();
}

TEST(HopPacketConn, BufferSizesFollowToNewSockets) {
  Fixture f;
  f.Open();
  // An Error converts to true when something failed, so EXPECT_FALSE means success.
  EXPECT_FALSE(f.conn->SetReadBuffer(1 << 20));
  // Differs from the read size, 524288 against 1048576, so mixing up the two would show.
  EXPECT_FALSE(f.conn->SetWriteBuffer(1 << 19));
  EXPECT_EQ(f.dialed[0]->read_buffer, 1 << 20);
  f.HopNow();
  ASSERT_EQ(f.dialed.size(), 2u);
  EXPECT_EQ(f.dialed[1]->read_buffer, 1 << 20);
  EXPECT_EQ(f.dialed[1]->write_buffer, 1 << 19);
}

TEST(HopPacketConn, Close) {
  Fixture f;
  f.Open();
  // The hop leaves two sockets open, so the test covers the closing of both the previous and the
  // current one.
  f.HopNow();
  // A reader waiting at the close wakes.
  std::optional<Error> pending;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        auto d = co_await f.conn->Receive();
        pending = d.error();
      },
      asio::detached);
  // Gives the reader time to suspend in Receive, so that the close has a waiter to wake.
  f.io.run_for(10ms);
  f.conn->Close();
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!pending && std::chrono::steady_clock::now() < until) f.io.run_for(5ms);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Text(), "use of closed network connection");
  for (const auto& d : f.dialed) EXPECT_TRUE(d->closed);
  EXPECT_EQ(f.Send("x").Text(), "use of closed network connection");
  EXPECT_EQ(f.Receive().error().Text(), "use of closed network connection");
  // A second close must do nothing, and a hop after it must return before dialing, so dialed stays
  // at two.
  f.conn->Close();
  f.HopNow();
  EXPECT_EQ(f.dialed.size(), 2u) << "no hop after the close";
}

}  // namespace
}  // namespace corvane::vellquic::hysteria
