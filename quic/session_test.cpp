// Connections over real UDP sockets on loopback.
#include "quic/session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/event_loops.h"
#include "base/strand.h"
#include "quic/testing/cert.h"
#include "quic/testing/rebindable_socket.h"

namespace tarvo::quic {
namespace {
namespace asio = boost::asio;
using asio::awaitable;

struct Loopback {
  asio::io_context io;
  testing::TestCert cert = testing::MakeTestCert();
  std::shared_ptr<TlsContext> server_tls, client_tls;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<UdpPacketSocket> client_socket;

  explicit Loopback(Config server_config = {}) {
    TlsConfig sc;
    sc.alpn = {"h3"};
    sc.certificate_pem = cert.cert_pem;
    sc.key_pem = cert.key_pem;
    server_tls = *TlsContext::Create(true, sc);
    TlsConfig cc;
    cc.alpn = {"h3"};
    cc.server_name = "localhost";
    cc.root_pem = cert.cert_pem;
    client_tls = *TlsContext::Create(false, cc);
    auto any = Endpoint(asio::ip::make_address("127.0.0.1"), 0);
    auto ss = UdpPacketSocket::Bind(io.get_executor(), any);
    EXPECT_TRUE(ss) << ss.error().Text();
    listener = *Listener::Create(io.get_executor(), *ss, server_tls, server_config);
    client_socket = *UdpPacketSocket::Bind(io.get_executor(), any);
  }

  // The client's connection to the listener; null (the failure reported)
  // when the dial fails.
  awaitable<std::shared_ptr<QuicConnection>> Connect(Config config) {
    auto conn = co_await Dial(client_socket, listener->Addr(), client_tls, config);
    EXPECT_TRUE(conn) << conn.error().Text();
    co_return conn ? *conn : nullptr;
  }

  // Accepts one connection and hands it to serve.
  void ServeOne(std::function<awaitable<void>(std::shared_ptr<QuicConnection>)> serve) {
    asio::co_spawn(io, AcceptOne(listener, std::move(serve)), asio::detached);
  }
  static awaitable<void> AcceptOne(std::shared_ptr<Listener> l,
                                   std::function<awaitable<void>(std::shared_ptr<QuicConnection>)> serve) {
    auto conn = co_await l->Accept();
    if (conn) co_await serve(*conn);
  }

  // Runs a coroutine to completion on the io_context (with a time limit).
  template <typename F>
  void Run(F f) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          co_await f();
          done = true;
          listener->Close();
          client_socket->Close();
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(done) << "timed out";
    io.run_for(std::chrono::milliseconds(100));
  }
};

TEST(Session, EchoOverUdpWithStreamsAndDatagrams) {
  Config cfg;
  cfg.enable_datagrams = true;
  Loopback lb(cfg);
  std::vector<uint8_t> data(2 << 20);
  std::mt19937 rng(1);
  for (auto& b : data) b = uint8_t(rng());

  // Server: echo every bidirectional stream, bounce every datagram.
  lb.ServeOne([&](std::shared_ptr<QuicConnection> c) -> awaitable<void> {
    asio::co_spawn(
        lb.io,
        [c]() -> awaitable<void> {
          for (;;) {
            auto d = co_await c->ReceiveDatagram();
            if (!d) co_return;
            co_await c->SendDatagram(*d);
          }
        },
        asio::detached);
    for (;;) {
      auto st = co_await c->AcceptStream(true);
      if (!st) co_return;
      asio::co_spawn(
          lb.io,
          [st = *st]() mutable -> awaitable<void> {
            std::vector<uint8_t> buf(32768);
            for (;;) {
              auto r = co_await st.Read(buf);
              if (!r) co_return;
              if (auto e = co_await st.Write(std::span(buf).first(r->bytes), r->fin)) co_return;
              if (r->fin) co_return;
            }
          },
          asio::detached);
    }
  });

  lb.Run([&]() -> awaitable<void> {
    auto c = co_await lb.Connect(cfg);
    if (!c) co_return;
    EXPECT_EQ(c->Alpn(), "h3");
    // Several streams at once, each echoing its own slice.
    std::vector<std::vector<uint8_t>> back(4);
    int finished = 0;
    for (int i = 0; i < 4; ++i) {
      auto st = co_await c->OpenStream(true);
      EXPECT_TRUE(st);
      if (!st) co_return;
      asio::co_spawn(
          lb.io,
          [&, i, st = *st]() mutable -> awaitable<void> {
            auto slice = std::span(data).subspan(i * data.size() / 4, data.size() / 4);
            asio::co_spawn(
                lb.io, [st, slice]() mutable -> awaitable<void> { co_await st.Write(slice, true); },
                asio::detached);
            std::vector<uint8_t> buf(65536);
            for (;;) {
              auto r = co_await st.Read(buf);
              if (!r) break;
              back[i].insert(back[i].end(), buf.begin(), buf.begin() + r->bytes);
              if (r->fin) break;
            }
            ++finished;
          },
          asio::detached);
    }
    asio::steady_timer t(lb.io);
    while (finished < 4) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    for (int i = 0; i < 4; ++i) {
      auto slice = std::span(data).subspan(i * data.size() / 4, data.size() / 4);
      EXPECT_TRUE(std::equal(slice.begin(), slice.end(), back[i].begin(), back[i].end())) << i;
    }
    std::vector<uint8_t> dg = {1, 2, 3, 4};
    EXPECT_FALSE(co_await c->SendDatagram(dg));
    auto echoed = co_await c->ReceiveDatagram();
    EXPECT_TRUE(echoed);
    if (echoed) {
      EXPECT_EQ(*echoed, dg);
    }
    c->Close(0, "done");
    auto why = co_await c->Wait();
    EXPECT_NE(why.Text().find("local application error 0x0"), std::string::npos) << why.Text();
  });
}

// A datagram handler takes what was queued before it was set, then each
// datagram in the connection's turn that read it, on the connection's
// strand, where it may answer without a hop.
TEST(Session, DatagramHandlerTakesQueuedThenLiveDatagrams) {
  Config cfg;
  cfg.enable_datagrams = true;
  Loopback lb(cfg);
  std::vector<std::vector<uint8_t>> handled;
  int off_strand = 0;
  lb.ServeOne([&](std::shared_ptr<QuicConnection> c) -> awaitable<void> {
    // The first datagram waits in the connection until the handler comes.
    co_await c->Until([](Connection& q, Time) { return q.DatagramReceived(); });
    c->SetDatagramHandler([&, c](std::vector<uint8_t> d) {
      if (!tarvo::RunningInStrandOf(c->executor()))
        ++off_strand;
      handled.push_back(d);
      d.push_back(0xee);
      EXPECT_FALSE(c->SendDatagramNow(d));
    });
    co_await c->Wait();
  });

  lb.Run([&]() -> awaitable<void> {
    auto c = co_await lb.Connect(cfg);
    if (!c) co_return;
    for (uint8_t i = 1; i <= 3; ++i) {
      std::vector<uint8_t> dg = {i, i};
      EXPECT_FALSE(co_await c->SendDatagram(dg));
      auto echoed = co_await c->ReceiveDatagram();
      EXPECT_TRUE(echoed);
      if (echoed) {
        EXPECT_EQ(*echoed, (std::vector<uint8_t>{i, i, 0xee}));
      }
    }
    c->Close(0, "done");
    co_await c->Wait();
  });
  EXPECT_EQ(handled, (std::vector<std::vector<uint8_t>>{{1, 1}, {2, 2}, {3, 3}}));
  EXPECT_EQ(off_strand, 0);
}

// The TLS exporter: both ends derive the same bytes for a label and a
// context, and other bytes for any other label, context or length; before
// the handshake completed there is nothing to export.
TEST(Session, ExporterAgreesAtBothEnds) {
  Loopback lb;
  struct Ask {
    std::vector<uint8_t> label, context;
    size_t length;
  };
  // Labels are bytes: a zero byte and a high byte are part of them.
  const std::vector<Ask> asks = {
      {{'l', 'a', 'b', 0, 0xff}, {1, 2, 3}, 32},
      {{'l', 'a', 'b', 0, 0xfe}, {1, 2, 3}, 32},
      {{'l', 'a', 'b', 0, 0xff}, {}, 32},
      {{'l', 'a', 'b', 0, 0xff}, {1, 2, 3}, 64},
  };
  std::vector<std::vector<uint8_t>> server_side, client_side;
  lb.ServeOne([&](std::shared_ptr<QuicConnection> c) -> awaitable<void> {
    for (const auto& a : asks) {
      auto m = co_await c->ExportKeyingMaterial(a.label, a.context, a.length);
      EXPECT_TRUE(m) << m.error().Text();
      server_side.push_back(m ? *m : std::vector<uint8_t>{});
    }
    co_await c->Wait();
  });
  lb.Run([&]() -> awaitable<void> {
    auto c = co_await lb.Connect({});
    if (!c) co_return;
    for (const auto& a : asks) {
      auto m = co_await c->ExportKeyingMaterial(a.label, a.context, a.length);
      EXPECT_TRUE(m) << m.error().Text();
      client_side.push_back(m ? *m : std::vector<uint8_t>{});
    }
    // The server's exports are in before its side of the comparison.
    co_await c->Until([&](Connection&, Time) { return server_side.size() == asks.size(); });
    c->Close(0, "done");
    co_await c->Wait();
  });
  ASSERT_EQ(client_side.size(), asks.size());
  ASSERT_EQ(server_side, client_side);
  for (size_t i = 0; i < asks.size(); ++i) {
    EXPECT_EQ(client_side[i].size(), asks[i].length) << i;
    for (size_t j = 0; j < i; ++j) {
      EXPECT_NE(std::vector<uint8_t>(client_side[i].begin(), client_side[i].begin() + 32),
                std::vector<uint8_t>(client_side[j].begin(), client_side[j].begin() + 32))
          << i << " " << j;
    }
  }

  auto fresh = Connection::Client({}, lb.client_tls, lb.listener->Addr(), MonotonicNow());
  ASSERT_TRUE(fresh);
  std::vector<uint8_t> label = {'x'};
  EXPECT_FALSE((*fresh)->ExportKeyingMaterial(label, {}, 32));
}

// Opening against the peer's stream limit: OpenStream fails at once, the
// waiting open ends with its context, or gets the stream once the peer
// gives credit (here: when its one stream has ended at both ends).
TEST(Session, WaitingOpenTakesCreditOrEndsWithItsContext) {
  Config one;
  one.max_incoming_streams = 1;
  Loopback lb(one);
  auto [ctx, cancel] = WithCancel(Context::Background());
  lb.ServeOne([&](std::shared_ptr<QuicConnection> c) -> awaitable<void> {
    for (;;) {
      auto st = co_await c->AcceptStream(true);
      if (!st) co_return;
      std::vector<uint8_t> buf(64);
      for (;;) {
        auto r = co_await st->Read(buf);
        if (!r || r->fin) break;
      }
      co_await st->Write({}, true);
    }
  });
  lb.Run([&, ctx = ctx, cancel = cancel]() -> awaitable<void> {
    auto c = co_await lb.Connect({});
    if (!c) co_return;
    auto first = co_await c->OpenStream(true);
    EXPECT_TRUE(first);
    if (!first) co_return;
    auto refused = co_await c->OpenStream(true);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_TRUE(refused.error().Is(StreamLimitError())) << refused.error().Text();
    }

    asio::steady_timer t(lb.io);
    t.expires_after(std::chrono::milliseconds(50));
    t.async_wait([cancel](const boost::system::error_code&) { cancel(Error()); });
    auto given_up = co_await c->OpenStreamSync(ctx, true);
    EXPECT_FALSE(given_up);
    if (!given_up) {
      EXPECT_TRUE(given_up.error().Is(ErrCanceled())) << given_up.error().Text();
    }

    // Ending the first stream frees the peer's one slot.
    std::vector<uint8_t> one(1, 1);
    EXPECT_FALSE(co_await first->Write(one, true));
    std::vector<uint8_t> buf(64);
    for (;;) {
      auto r = co_await first->Read(buf);
      if (!r || r->fin) break;
    }
    auto second = co_await c->OpenStreamSync(Context::Background(), true);
    EXPECT_TRUE(second) << second.error().Text();
    if (second) {
      EXPECT_EQ(second->id(), 4u);
    }

    // A closed connection ends a waiting open too.
    c->Close(0, "done");
    auto after_close = co_await c->OpenStreamSync(Context::Background(), true);
    EXPECT_FALSE(after_close);
    co_await c->Wait();
  });
}

// A client whose socket moves to another port while it has nothing to send
// and nothing due (its request acknowledged, the answer not yet sent) tells
// the server from the new port at once. The answer, sent to the port it left,
// would otherwise be lost, and the client would wait until its idle timeout.
TEST(Session, QuietClientThatMovesToAnotherPortGetsItsAnswer) {
  Loopback lb;
  auto client = std::make_shared<testing::RebindableSocket>(lb.client_socket);
  // The server answers once the client has moved.
  asio::steady_timer moved(lb.io, asio::steady_timer::time_point::max());
  std::shared_ptr<QuicConnection> server_side;
  asio::co_spawn(
      lb.io,
      [&]() -> awaitable<void> {
        auto conn = co_await lb.listener->Accept();
        if (!conn) co_return;
        server_side = *conn;
        auto st = co_await server_side->AcceptStream(true);
        if (!st) co_return;
        std::vector<uint8_t> buf(64);
        auto r = co_await st->Read(buf);
        if (!r) co_return;
        boost::system::error_code ec;
        co_await moved.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        std::string answer = "answer";
        co_await st->Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()), true);
      },
      asio::detached);

  lb.Run([&]() -> awaitable<void> {
    Config cfg;
    // Without the announcement the read below ends with this time-out.
    cfg.max_idle_timeout = 5 * kSecond;
    auto conn = co_await Dial(client, lb.listener->Addr(), lb.client_tls, cfg);
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) co_return;
    auto c = *conn;
    auto st = co_await c->OpenStream(true);
    EXPECT_TRUE(st);
    if (!st) co_return;
    std::string ask = "ask";
    EXPECT_FALSE(co_await st->Write(std::span(reinterpret_cast<const uint8_t*>(ask.data()), ask.size())));
    // Quiet: the client's last turn found nothing in flight and no timer
    // due but the idle one, and no turn came for a while since. Watched from
    // the progress hook, as anything run on the connection would make it
    // take another turn.
    auto quiet_since = std::make_shared<Time>(0);  // the hook outlives this coroutine
    c->SetProgressHook([quiet_since](Connection& cc, Time now) {
      *quiet_since = cc.bytes_in_flight() == 0 && cc.NextTimeout() > now + kSecond ? now : 0;
    });
    asio::steady_timer pause(lb.io);
    auto quiet = [&] { return *quiet_since != 0 && MonotonicNow() - *quiet_since > 500 * kMillisecond; };
    for (int i = 0; i < 500 && !quiet(); ++i) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(quiet()) << "the client never went quiet";
    auto next =
        *UdpPacketSocket::Bind(lb.io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client->Rebind(next);
    moved.cancel();
    std::string got;
    std::vector<uint8_t> buf(64);
    for (;;) {
      auto r = co_await st->Read(buf);
      EXPECT_TRUE(r) << r.error().Text();
      if (!r) break;
      got.append(reinterpret_cast<const char*>(buf.data()), r->bytes);
      if (r->fin) break;
    }
    EXPECT_EQ(got, "answer");
    EXPECT_TRUE(server_side && server_side->RemoteEndpoint() == next->LocalEndpoint());
    c->Close();
    next->Close();
  });
}

TEST(Session, DialFailsOnWrongAlpnAndUnreachablePeer) {
  Loopback lb;
  lb.Run([&]() -> awaitable<void> {
    TlsConfig cc;
    cc.alpn = {"not-h3"};
    cc.insecure = true;
    auto tls = *TlsContext::Create(false, cc);
    auto conn = co_await Dial(lb.client_socket, lb.listener->Addr(), tls, {});
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_NE(conn.error().Text().find("0x178"), std::string::npos) << conn.error().Text();
    }
    // Nobody listens here: the handshake times out.
    Config quick;
    quick.handshake_idle_timeout = 300 * kMillisecond;
    auto other =
        *UdpPacketSocket::Bind(lb.io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto dead = other->LocalEndpoint();
    other->Close();
    auto s2 = *UdpPacketSocket::Bind(lb.io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto conn2 = co_await Dial(s2, dead, lb.client_tls, quick);
    EXPECT_FALSE(conn2);
    if (!conn2) {
      EXPECT_NE(conn2.error().Text().find("handshake timeout"), std::string::npos) << conn2.error().Text();
    }
    s2->Close();
  });
}

}  // namespace
}  // namespace tarvo::quic

#include "quic/address_token.h"

namespace tarvo::quic {
namespace {

TEST(Session, RetryValidatesTheClientAndUnknownPacketsGetAReset) {
  Config cfg;
  cfg.require_address_validation = true;
  cfg.stateless_reset_key = std::vector<uint8_t>(32, 3);
  Loopback lb(cfg);
  asio::co_spawn(
      lb.io,
      [&]() -> awaitable<void> {
        auto conn = co_await lb.listener->Accept();
        if (!conn) co_return;
        auto st = co_await (*conn)->AcceptStream(true);
        if (!st) co_return;
        std::vector<uint8_t> buf(100);
        auto r = co_await st->Read(buf);
        if (r) co_await st->Write(std::span(buf).first(r->bytes), true);
        co_await (*conn)->Wait();
      },
      asio::detached);
  lb.Run([&]() -> awaitable<void> {
    auto conn = co_await Dial(lb.client_socket, lb.listener->Addr(), lb.client_tls, {});
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) co_return;
    auto st = co_await (*conn)->OpenStream(true);
    EXPECT_TRUE(st);
    if (!st) co_return;
    std::vector<uint8_t> hello = {'h', 'i'};
    co_await st->Write(hello, true);
    std::vector<uint8_t> buf(100);
    auto r = co_await st->Read(buf);
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + r->bytes), hello);
    }
    (*conn)->Close();

    // A short-header packet for an id the listener does not know.
    auto probe =
        *UdpPacketSocket::Bind(lb.io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<uint8_t> junk(60, 0x11);
    junk[0] = 0x41;
    ConnectionId unknown(std::span<const uint8_t>(junk).subspan(1, 8));
    co_await probe->SendTo(junk, lb.listener->Addr());
    Endpoint from;
    std::vector<uint8_t> in(2000);
    auto n = co_await probe->ReceiveFrom(in, from);
    EXPECT_TRUE(n);
    if (n) {
      EXPECT_LT(*n, junk.size());
      EXPECT_GE(*n, 21u);
      auto token = StatelessResetToken(cfg.stateless_reset_key, unknown);
      EXPECT_TRUE(std::equal(token.begin(), token.end(), in.begin() + (*n - 16)));
    }
    probe->Close();
  });
}

}  // namespace
}  // namespace tarvo::quic

namespace tarvo::quic {
namespace {

// Several clients at once against one listener on a 4-thread io_context:
// every echo comes back intact, and two connections' strands run at the same
// time (the first two server connections each wait inside their strand until
// the other is inside too, which a listener driving every connection from one
// strand can never satisfy).
TEST(Session, ConcurrentConnectionsProgressInParallel) {
  constexpr int kClients = 6;
  constexpr int kStreams = 2;
  constexpr size_t kBytes = 384 << 10;
  asio::io_context io(4);
  auto work = asio::make_work_guard(io);
  auto cert = testing::MakeTestCert();
  auto sc = testing::ServerTls(cert);
  auto client_tls = *TlsContext::Create(false, testing::ClientTls(cert));
  auto any = Endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto listener = *Listener::Create(io.get_executor(), *UdpPacketSocket::Bind(io.get_executor(), any),
                                    *TlsContext::Create(true, sc), {});

  std::atomic<int> inside = 0, accepted = 0;
  std::atomic<bool> met = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (;;) {
          auto conn = co_await listener->Accept();
          if (!conn) co_return;
          auto c = *conn;
          bool meet = accepted++ < 2;
          asio::co_spawn(
              io,
              [&, c, meet]() -> awaitable<void> {
                // Off the accepting call chain first, so only this
                // connection's strand is held while it waits.
                co_await asio::post(io, asio::use_awaitable);
                if (meet) {
                  co_await c->Run([&](Connection&, Time) {
                    ++inside;
                    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (inside < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
                    if (inside >= 2) met = true;
                  });
                }
                for (;;) {
                  auto st = co_await c->AcceptStream(true);
                  if (!st) co_return;
                  asio::co_spawn(
                      io,
                      [st = *st]() mutable -> awaitable<void> {
                        std::vector<uint8_t> buf(32768);
                        for (;;) {
                          auto r = co_await st.Read(buf);
                          if (!r) co_return;
                          if (co_await st.Write(std::span(buf).first(r->bytes), r->fin)) co_return;
                          if (r->fin) co_return;
                        }
                      },
                      asio::detached);
                }
              },
              asio::detached);
        }
      },
      asio::detached);

  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<int> done = 0;
  std::promise<void> all_done;
  std::vector<std::shared_ptr<UdpPacketSocket>> sockets;
  for (int k = 0; k < kClients; ++k) sockets.push_back(*UdpPacketSocket::Bind(io.get_executor(), any));
  auto fail = [&](std::string why) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(why));
  };
  for (int k = 0; k < kClients; ++k) {
    asio::co_spawn(
        io,
        [&, k]() -> awaitable<void> {
          auto conn = co_await Dial(sockets[k], listener->Addr(), client_tls, {});
          if (!conn) {
            fail("dial " + conn.error().Text());
          } else {
            auto c = *conn;
            auto ex = co_await asio::this_coro::executor;
            auto streams_left = std::make_shared<std::atomic<int>>(kStreams);
            auto finished = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
            for (int i = 0; i < kStreams; ++i) {
              auto st = co_await c->OpenStream(true);
              if (!st) {
                fail("open " + st.error().Text());
                continue;
              }
              auto data = std::make_shared<std::vector<uint8_t>>(kBytes);
              std::mt19937 rng(k * 100 + i);
              for (auto& b : *data) b = uint8_t(rng());
              asio::co_spawn(
                  ex, [st = *st, data]() mutable -> awaitable<void> { co_await st.Write(*data, true); },
                  asio::detached);
              asio::co_spawn(
                  ex,
                  [&, st = *st, data, streams_left, finished, k, i]() mutable -> awaitable<void> {
                    std::vector<uint8_t> back, buf(65536);
                    for (;;) {
                      auto r = co_await st.Read(buf);
                      if (!r) {
                        fail(fmt::format("client {} stream {}: {}", k, i, r.error().Text()));
                        break;
                      }
                      back.insert(back.end(), buf.begin(), buf.begin() + r->bytes);
                      if (r->fin) break;
                    }
                    if (back != *data)
                      fail(fmt::format("client {} stream {}: {} bytes back", k, i, back.size()));
                    if (--*streams_left == 0) finished->cancel();
                  },
                  asio::detached);
            }
            boost::system::error_code ec;
            if (*streams_left > 0)
              co_await finished->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            c->Close();
          }
          if (++done == kClients) all_done.set_value();
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  bool finished = all_done.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  listener->Close();
  for (auto& s : sockets) s->Close();
  work.reset();
  if (!finished) io.stop();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(finished) << "timed out with " << done << " of " << kClients << " clients done";
  EXPECT_TRUE(met) << "two connections never ran at the same time";
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// A dial whose failure is a null connection and its reason in *why.
awaitable<std::shared_ptr<QuicConnection>> DialOrNull(std::shared_ptr<UdpPacketSocket> sock, Endpoint to,
                                                      std::shared_ptr<TlsContext> tls, std::string* why) {
  auto c = co_await Dial(std::move(sock), to, std::move(tls), {});
  if (!c) {
    *why = c.error().Text();
    co_return nullptr;
  }
  co_return *c;
}

// A listener given lanes: connections spread over the loops, the least loaded
// first, and each connection's datagrams, timers and handles stay on its
// loop's thread, the first loop's connections read where the listener reads.
// With a socket per lane (the parameter) each lane reads its own, and the
// kernel hands it its connections' datagrams: only what a client sends
// before it knows the server's ids may come in on another lane's socket.
class LaneSockets : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Session, LaneSockets, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SocketPerLane" : "OneSocket"; });

TEST_P(LaneSockets, ConnectionsStayOnTheirLanes) {
  constexpr int kClients = 4;
  constexpr size_t kBytes = 256 << 10;
  EventLoops loops(2);
  auto lanes = loops.Executors();
  asio::io_context cio(2);
  auto cwork = asio::make_work_guard(cio);
  auto cert = testing::MakeTestCert();
  auto sc = testing::ServerTls(cert);
  auto client_tls = *TlsContext::Create(false, testing::ClientTls(cert));
  auto any = Endpoint(asio::ip::make_address("127.0.0.1"), 0);
  Config config;
  config.lanes = lanes;
  std::vector<std::shared_ptr<PacketSocket>> sockets;
  if (GetParam()) {
    auto bound = UdpPacketSocket::BindLanes(lanes, any);
    ASSERT_TRUE(bound) << bound.error().Text();
    sockets.assign(bound->begin(), bound->end());
  } else {
    sockets.push_back(*UdpPacketSocket::Bind(lanes[0], any));
  }
  auto server_tls = *TlsContext::Create(true, sc);
  auto listener = *Listener::Create(
      lanes[0], sockets, [server_tls]() -> Result<std::shared_ptr<TlsContext>> { return server_tls; }, config);

  std::mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string why) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(why));
  };
  // Per accepted connection, in order: the threads it was seen on.
  // Beyond the first kClients: A, B and C of the lane count's check below.
  constexpr int kAccepts = kClients + 3;
  std::vector<std::set<std::thread::id>> seen(kAccepts);
  std::set<int> closing;  // connections whose server side saw their close
  std::atomic<int> accepted = 0;
  auto note = [&](int n) {
    std::lock_guard lock(mu);
    seen[size_t(n)].insert(std::this_thread::get_id());
  };
  asio::co_spawn(
      lanes[0],
      [&]() -> awaitable<void> {
        for (;;) {
          auto conn = co_await listener->Accept();
          if (!conn) co_return;
          auto c = *conn;
          int n = accepted++;
          if (n >= kAccepts) co_return;
          // Every turn of the connection (input, timers) reports its thread.
          c->SetProgressHook([&, n](Connection&, Time) { note(n); });
          asio::co_spawn(
              c->executor(),
              [&, c, n]() -> awaitable<void> {
                note(n);
                for (;;) {
                  auto st = co_await c->AcceptStream(true);
                  note(n);
                  if (!st) {
                    std::lock_guard lock(mu);
                    closing.insert(n);
                    break;
                  }
                  std::vector<uint8_t> buf(32768);
                  for (;;) {
                    auto r = co_await st->Read(buf);
                    note(n);
                    if (!r) break;
                    auto err = co_await st->Write(std::span(buf).first(r->bytes), r->fin);
                    note(n);
                    if (err || r->fin) break;
                  }
                }
                co_await c->Wait();
              },
              asio::detached);
        }
      },
      asio::detached);

  // One client: a stream of kBytes echoed back intact.
  auto client = [&](int k) -> awaitable<void> {
    auto sock = *UdpPacketSocket::Bind(cio.get_executor(), any);
    auto conn = co_await Dial(sock, listener->Addr(), client_tls, {});
    if (!conn) {
      fail("dial " + conn.error().Text());
      sock->Close();
      co_return;
    }
    auto c = *conn;
    auto st = co_await c->OpenStream(true);
    if (st) {
      std::vector<uint8_t> data(kBytes);
      std::mt19937 gen{uint32_t(k)};
      for (auto& b : data) b = uint8_t(gen());
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex, [st = *st, &data]() mutable -> awaitable<void> { co_await st.Write(data, true); },
          asio::detached);
      std::vector<uint8_t> back, buf(65536);
      for (;;) {
        auto r = co_await st->Read(buf);
        if (!r) {
          fail(fmt::format("client {}: {}", k, r.error().Text()));
          break;
        }
        back.insert(back.end(), buf.begin(), buf.begin() + r->bytes);
        if (r->fin) break;
      }
      if (back != data) fail(fmt::format("client {}: {} bytes back", k, back.size()));
    } else {
      fail("open " + st.error().Text());
    }
    c->Close();
    co_await c->Wait();
    sock->Close();
  };

  loops.Start();
  auto first_lane = loops.threads()[0].get_id();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { cio.run(); });
  std::vector<std::future<void>> first;
  for (int k = 0; k < kClients; ++k) first.push_back(asio::co_spawn(cio, client(k), asio::use_future));
  bool finished = true;
  for (auto& f : first) finished = finished && f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // With both lanes free, A goes to the first and B to the second. Once B's
  // client closed it and the server saw the close, B leaves its lane's count
  // while it still drains, so C goes to the second lane too, not to the
  // first beside A.
  std::vector<std::shared_ptr<UdpPacketSocket>> late_sockets;
  auto dial = [&](int k) -> std::shared_ptr<QuicConnection> {
    auto sock = *UdpPacketSocket::Bind(cio.get_executor(), any);
    late_sockets.push_back(sock);
    std::string why;
    auto conn =
        asio::co_spawn(cio, DialOrNull(sock, listener->Addr(), client_tls, &why), asio::use_future);
    if (conn.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return nullptr;
    auto c = conn.get();
    if (!c) {
      fail(fmt::format("dial {}: {}", k, why));
      return c;
    }
    // Accepted by the server before the test goes on.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (accepted <= k && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return c;
  };
  auto a = finished ? dial(kClients) : nullptr;
  auto b = a ? dial(kClients + 1) : nullptr;
  if (b) {
    b->Close(0, "done");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (closing.count(kClients + 1) || std::chrono::steady_clock::now() > until) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  auto c = b ? dial(kClients + 2) : nullptr;
  finished = finished && c;
  for (auto& conn : {a, c}) {
    if (conn) conn->Close();
  }
  listener->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto& sock : late_sockets) sock->Close();
  cwork.reset();
  if (!finished) cio.stop();
  for (auto& t : threads) t.join();
  loops.Stop();
  ASSERT_TRUE(finished) << "timed out";
  for (const auto& f : failures) ADD_FAILURE() << f;
  ASSERT_EQ(accepted, kAccepts);
  std::map<std::thread::id, int> per_thread;
  for (int n = 0; n < kAccepts; ++n) {
    ASSERT_EQ(seen[size_t(n)].size(), 1u) << "connection " << n << " ran on several threads";
    if (n < kClients) ++per_thread[*seen[size_t(n)].begin()];
  }
  EXPECT_EQ(per_thread.size(), 2u);
  for (auto& [id, count] : per_thread) EXPECT_EQ(count, kClients / 2);
  EXPECT_EQ(*seen[kClients].begin(), first_lane) << "a free first lane takes the next connection";
  EXPECT_NE(*seen[kClients + 1].begin(), first_lane);
  EXPECT_EQ(*seen[kClients + 2].begin(), *seen[kClients + 1].begin()) << "a closing connection counted";
  // Each echo alone is some 400 datagrams in; a handful per connection is
  // its client's first flight.
  if (GetParam()) {
    EXPECT_LE(listener->HandedOver(), uint64_t(kAccepts) * 4);
  }
}

// Awaits an operation for its effect only (co_spawn needs a result it can
// default-construct).
template <typename T>
awaitable<void> Discard(awaitable<T> op) {
  co_await std::move(op);
}

// A read and an accept ended by their caller's cancellation leave nothing
// behind that the connection's or the listener's next wake-up would touch.
TEST(Session, CancelledWaitsLeaveNothingDangling) {
  Loopback lb;
  std::shared_ptr<QuicConnection> server_conn;
  asio::cancellation_signal cancel_accept, cancel_read;
  bool accept_ended = false, read_ended = false;
  // An accept cancelled before any client comes; the next accept serves.
  asio::co_spawn(
      lb.io, Discard(lb.listener->Accept()),
      asio::bind_cancellation_slot(cancel_accept.slot(), [&](std::exception_ptr) { accept_ended = true; }));
  lb.Run([&]() -> awaitable<void> {
    asio::steady_timer t(lb.io);
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    cancel_accept.emit(asio::cancellation_type::terminal);
    while (!accept_ended) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    asio::co_spawn(
        lb.io,
        [&]() -> awaitable<void> {
          auto conn = co_await lb.listener->Accept();
          if (conn) server_conn = *conn;
        },
        asio::detached);
    auto conn = co_await Dial(lb.client_socket, lb.listener->Addr(), lb.client_tls, {});
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) co_return;
    auto st = co_await (*conn)->OpenStream(true);
    EXPECT_TRUE(st);
    if (!st) co_return;
    // A read that nothing answers, cancelled; then traffic wakes the
    // connection's waiters.
    std::vector<uint8_t> buf(64);
    asio::co_spawn(
        lb.io, Discard(st->Read(buf)),
        asio::bind_cancellation_slot(cancel_read.slot(), [&](std::exception_ptr) { read_ended = true; }));
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    cancel_read.emit(asio::cancellation_type::terminal);
    while (!read_ended) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    std::vector<uint8_t> data(100000, 7);
    EXPECT_FALSE(co_await st->Write(data, true));
    EXPECT_TRUE(server_conn);
    (*conn)->Close(0, "done");
    co_await (*conn)->Wait();
  });
}

}  // namespace
}  // namespace tarvo::quic

#include "quic/session_internal.h"

namespace tarvo::quic {
namespace {

struct StrandHandOff {
  std::promise<void> connection_held, release_connection, own_held, release_own, connection_idle;
  std::promise<bool> inside;
};

awaitable<void> EnterConnectionStrand(const Strand* connection, StrandHandOff* h) {
  // The caller's own strand is busy by the time the connection's lets it in.
  asio::post(co_await asio::this_coro::executor, [connection, h] {
    asio::post(*connection, [h] { h->connection_idle.set_value(); });
    h->own_held.set_value();
    h->release_own.get_future().wait();
  });
  co_await session_detail::OnStrand(*connection);
  h->inside.set_value(tarvo::RunningInStrandOf(*connection));
}

// A connection's handles are used from coroutines started on strands of
// their own (a relayed connection's copy loop). One that enters the
// connection's strand while both strands are busy must go on inside it, not
// be handed back to its own strand and run there later, beside the
// connection's other users.
TEST(SessionStrand, ACallerFromABusyStrandGoesOnInsideTheConnections) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  const Strand connection = tarvo::MakeStrand(asio::any_io_executor(io.get_executor()));
  StrandHandOff h;
  asio::post(connection, [&h] {
    h.connection_held.set_value();
    h.release_connection.get_future().wait();
  });
  std::thread a([&io] { io.run(); }), b([&io] { io.run(); });
  h.connection_held.get_future().wait();
  asio::co_spawn(asio::make_strand(io), EnterConnectionStrand(&connection, &h), asio::detached);
  h.own_held.get_future().wait();
  h.release_connection.set_value();
  h.connection_idle.get_future().wait();
  h.release_own.set_value();
  EXPECT_TRUE(h.inside.get_future().get());
  work.reset();
  a.join();
  b.join();
}

}  // namespace
}  // namespace tarvo::quic
