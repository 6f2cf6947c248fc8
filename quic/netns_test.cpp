// Transfers between our client and server in two network namespaces joined
// by a veth pair: over a lossy (and, with netem, delayed) link, and across a change of
// the client's source port in the middle of a transfer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <random>

#include "platform/testing/netns_fixture.h"
#include "quic/session.h"
#include "quic/testing/cert.h"
#include "quic/testing/rebindable_socket.h"
#include "quic/testing/run.h"

namespace tarvo::quic {
namespace {
namespace asio = boost::asio;
using asio::awaitable;
using platform::testing::NetnsFixture;
using testing::RebindableSocket;

const Endpoint kClientAddr(asio::ip::make_address("10.231.0.1"), 0);
const Endpoint kServerAddr(asio::ip::make_address("10.231.0.2"), 0);

// Two namespaces, client side and server side, joined by veth.
class QuicNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!client_ns_.ok() || !server_ns_.ok()) GTEST_SKIP() << "cannot make network namespaces (needs root)";
    ASSERT_TRUE(client_ns_.In("ip link add qv0 type veth peer name qv1"));
    ASSERT_TRUE(client_ns_.In("ip link set qv1 netns " + server_ns_.name()));
    ASSERT_TRUE(client_ns_.In("ip addr add 10.231.0.1/24 dev qv0"));
    ASSERT_TRUE(server_ns_.In("ip addr add 10.231.0.2/24 dev qv1"));
    ASSERT_TRUE(client_ns_.In("ip link set qv0 up"));
    ASSERT_TRUE(server_ns_.In("ip link set qv1 up"));
    auto cert = testing::MakeTestCert();
    TlsConfig sc;
    sc.alpn = {"h3"};
    sc.certificate_pem = cert.cert_pem;
    sc.key_pem = cert.key_pem;
    server_tls_ = *TlsContext::Create(true, sc);
    TlsConfig cc;
    cc.alpn = {"h3"};
    cc.server_name = "localhost";
    cc.root_pem = cert.cert_pem;
    client_tls_ = *TlsContext::Create(false, cc);
  }

  // Whether this kernel has netem: tried in a scratch namespace.
  static bool HaveNetem() {
    NetnsFixture scratch;
    return scratch.ok() && scratch.In("tc qdisc add dev lo root netem delay 1ms 2>/dev/null");
  }
  // Makes the link lossy both ways: netem delay and 2 % loss where the kernel
  // has netem, else 2 % random drops by nftables on each side's way out (loss
  // recovery still runs over the real kernel path, without the delay).
  bool ImpairLink() {
    if (HaveNetem()) {
      const std::string q = " root netem delay 20ms loss 2%";
      return client_ns_.In("tc qdisc add dev qv0" + q) && server_ns_.In("tc qdisc add dev qv1" + q);
    }
    for (const auto* ns : {&client_ns_, &server_ns_}) {
      if (!ns->In("nft add table inet lossy") ||
          !ns->In("nft 'add chain inet lossy out { type filter hook output priority 0; }'") ||
          !ns->In("nft add rule inet lossy out meta l4proto udp numgen random mod 50 0 drop")) {
        return false;
      }
    }
    return true;
  }

  // A UDP socket bound inside a namespace.
  std::shared_ptr<UdpPacketSocket> BindIn(const NetnsFixture& ns, const Endpoint& at) {
    std::shared_ptr<UdpPacketSocket> out;
    ns.Run([&] {
      auto s = UdpPacketSocket::Bind(io_.get_executor(), at);
      if (s) out = *s;
    });
    return out;
  }

  // Echoes every stream of every connection back to its sender.
  void ServeEcho(std::shared_ptr<Listener> listener) {
    asio::co_spawn(
        io_,
        [listener]() -> awaitable<void> {
          for (;;) {
            auto conn = co_await listener->Accept();
            if (!conn) co_return;
            auto c = *conn;
            for (;;) {
              auto st = co_await c->AcceptStream(true);
              if (!st) break;
              std::vector<uint8_t> buf(65536);
              for (;;) {
                auto r = co_await st->Read(buf);
                if (!r) break;
                if (co_await st->Write(std::span(buf).first(r->bytes), r->fin)) break;
                if (r->fin) break;
              }
            }
          }
        },
        asio::detached);
  }

  // Sends data on one stream and reads the echo; on_progress sees the echoed
  // byte count as it grows.
  awaitable<std::vector<uint8_t>> Echo(std::shared_ptr<QuicConnection> c, const std::vector<uint8_t>& data,
                                       std::function<awaitable<void>(size_t)> on_progress) {
    std::vector<uint8_t> back;
    auto st = co_await c->OpenStream(true);
    EXPECT_TRUE(st);
    if (!st) co_return back;
    asio::co_spawn(
        io_, [st = *st, &data]() mutable -> awaitable<void> { co_await st.Write(data, true); },
        asio::detached);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await st->Read(buf);
      EXPECT_TRUE(r) << r.error().Text();
      if (!r) break;
      back.insert(back.end(), buf.begin(), buf.begin() + long(r->bytes));
      if (on_progress) co_await on_progress(back.size());
      if (r->fin) break;
    }
    co_return back;
  }

  bool RunFor(std::function<awaitable<void>()> f, std::chrono::seconds limit) {
    return tarvo::quic::testing::RunFor(io_, std::move(f), limit);
  }

  static std::vector<uint8_t> Random(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = uint8_t(rng());
    return v;
  }

  asio::io_context io_;
  NetnsFixture client_ns_, server_ns_;
  std::shared_ptr<TlsContext> server_tls_, client_tls_;
};

TEST_F(QuicNetns, FewMiBBothWaysOverDelayAndLoss) {
  if (!ImpairLink()) GTEST_SKIP() << "neither netem nor nftables can impair the link here";
  auto server_socket = BindIn(server_ns_, kServerAddr);
  auto client_socket = BindIn(client_ns_, kClientAddr);
  ASSERT_TRUE(server_socket && client_socket);
  auto listener = *Listener::Create(io_.get_executor(), server_socket, server_tls_, {});
  ServeEcho(listener);
  auto data = Random(4 << 20, 7);
  std::vector<uint8_t> back;
  bool done = RunFor(
      [&]() -> awaitable<void> {
        auto conn = co_await Dial(client_socket, listener->Addr(), client_tls_, {});
        EXPECT_TRUE(conn) << conn.error().Text();
        if (!conn) co_return;
        back = co_await Echo(*conn, data, nullptr);
        (*conn)->Close();
      },
      std::chrono::seconds(120));
  listener->Close();
  client_socket->Close();
  io_.run_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(done) << "timed out with " << back.size() << " bytes back";
  EXPECT_TRUE(back == data) << back.size() << " of " << data.size() << " bytes back";
}

// Halfway through the echo the client moves to a new source port; the
// transfer finishes intact over the new, lossy path.
TEST_F(QuicNetns, TransferSurvivesClientPortChange) {
  ASSERT_TRUE(ImpairLink());
  auto server_socket = BindIn(server_ns_, kServerAddr);
  auto first = BindIn(client_ns_, kClientAddr);
  ASSERT_TRUE(server_socket && first);
  auto client_socket = std::make_shared<RebindableSocket>(first);
  auto listener = *Listener::Create(io_.get_executor(), server_socket, server_tls_, {});
  ServeEcho(listener);
  auto data = Random(3 << 20, 11);
  std::vector<uint8_t> back;
  uint16_t old_port = first->LocalEndpoint().port(), new_port = 0;
  bool done = RunFor(
      [&]() -> awaitable<void> {
        auto conn = co_await Dial(client_socket, listener->Addr(), client_tls_, {});
        EXPECT_TRUE(conn) << conn.error().Text();
        if (!conn) co_return;
        back = co_await Echo(*conn, data, [&](size_t got) -> awaitable<void> {
          if (new_port == 0 && got >= data.size() / 2) {
            auto next = BindIn(client_ns_, kClientAddr);
            EXPECT_TRUE(next);
            if (next) {
              new_port = next->LocalEndpoint().port();
              client_socket->Rebind(next);
            }
          }
          co_return;
        });
        (*conn)->Close();
      },
      std::chrono::seconds(120));
  listener->Close();
  client_socket->Close();
  io_.run_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(done) << "timed out with " << back.size() << " bytes back";
  EXPECT_NE(new_port, 0);
  EXPECT_NE(new_port, old_port);
  EXPECT_TRUE(back == data) << back.size() << " of " << data.size() << " bytes back";
}

}  // namespace
}  // namespace tarvo::quic
