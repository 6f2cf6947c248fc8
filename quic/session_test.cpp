// Connections over real UDP sockets on loopback.
#include "quic/session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <random>

#include "quic/testing_cert.h"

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
  asio::co_spawn(
      lb.io,
      [&]() -> awaitable<void> {
        auto conn = co_await lb.listener->Accept();
        if (!conn) co_return;
        auto c = *conn;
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
      },
      asio::detached);

  lb.Run([&]() -> awaitable<void> {
    auto conn = co_await Dial(lb.client_socket, lb.listener->Addr(), lb.client_tls, cfg);
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) co_return;
    auto c = *conn;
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
