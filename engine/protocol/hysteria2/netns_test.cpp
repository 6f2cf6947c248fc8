// Our outbound and inbound, made by the registry, in two network namespaces
// joined by a veth link that drops about 3 % of the UDP datagrams each way:
// a long upload arrives byte for byte, concurrent dials share one
// connection, and UDP echoes of every size come back intact.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "engine/protocol/hysteria2/testing/pair_fixture.h"
#include "engine/testing/echo.h"
#include "engine/testing/streams.h"
#include "platform/testing/netns_fixture.h"

namespace corvane::hysteria2 {
namespace {

using asio::awaitable;
using tarvo::platform::testing::NetnsFixture;

constexpr const char* kServerIP = "10.233.0.2";

using Digest = std::array<uint8_t, 32>;

Digest Sha256(std::span<const uint8_t> data) {
  Digest d{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// A TCP sink on loopback that answers the SHA-256 of everything it read.
class HashingSink {
 public:
  HashingSink() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
      std::vector<uint8_t> buf(65536);
      for (;;) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (n > 0) EVP_DigestUpdate(md, buf.data(), n);
        if (ec) break;
      }
      Digest d{};
      unsigned len = 0;
      EVP_DigestFinal_ex(md, d.data(), &len);
      EVP_MD_CTX_free(md);
      asio::write(s, asio::buffer(d), ec);
      s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    });
  }
  ~HashingSink() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = acceptor_.local_endpoint().port();
  std::thread thread_;
};

class Hysteria2Netns : public Hysteria2PairFixture {
 protected:
  void SetUp() override {
    if (!client_ns_.ok() || !server_ns_.ok()) GTEST_SKIP() << "cannot make network namespaces (needs root)";
    ASSERT_TRUE(client_ns_.In("ip link add hv0 type veth peer name hv1"));
    ASSERT_TRUE(client_ns_.In("ip link set hv1 netns " + server_ns_.name()));
    ASSERT_TRUE(client_ns_.In("ip addr add 10.233.0.1/24 dev hv0"));
    ASSERT_TRUE(server_ns_.In(std::string("ip addr add ") + kServerIP + "/24 dev hv1"));
    ASSERT_TRUE(client_ns_.In("ip link set hv0 up"));
    ASSERT_TRUE(server_ns_.In("ip link set hv1 up"));
    // About 3 % of the UDP datagrams are lost on each side's way out.
    for (const auto* ns : {&client_ns_, &server_ns_}) {
      if (!ns->In("nft add table inet lossy") ||
          !ns->In("nft 'add chain inet lossy out { type filter hook output priority 0; }'") ||
          !ns->In("nft add rule inet lossy out meta l4proto udp numgen random mod 33 0 drop")) {
        GTEST_SKIP() << "nftables cannot drop datagrams here";
      }
    }
    Hysteria2PairFixture::SetUp();
    inbound_ =
        StartInbound(R"({"type":"hysteria2","tag":"hy2-in","listen":")" + std::string(kServerIP) +
                     R"(","listen_port":0,"netns":")" + server_ns_.name() +
                     R"(","users":[{"name":"player","password":"secret"}],"tls":)" + ServerTLS() + "}");
    ASSERT_TRUE(inbound_);
    port_ = inbound_->LocalAddr().port;
    outbound_ =
        CreateOutbound(R"({"type":"hysteria2","tag":"game-transport","server":")" + std::string(kServerIP) +
                       R"(","server_port":)" + std::to_string(port_) + R"(,"netns":")" + client_ns_.name() +
                       R"(","password":"secret","tls":)" + ClientTLS() + "}");
    ASSERT_TRUE(outbound_);
  }

  NetnsFixture client_ns_, server_ns_;
  std::shared_ptr<Inbound> inbound_;
  std::shared_ptr<Outbound> outbound_;
  uint16_t port_ = 0;
};

TEST_F(Hysteria2Netns, SixtyFourMiBArriveByteForByte) {
  HashingSink sink;
  std::vector<uint8_t> data(64 << 20);
  uint64_t x = 88172645463325252ull;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = uint8_t(x);
  }
  Digest sent = Sha256(data);
  Digest got{};
  Run(
      [&]() -> awaitable<void> {
        auto conn = co_await outbound_->DialContext(corvane::Context::Background(), "tcp",
                                                    Socksaddr(*IPAddr::Parse("127.0.0.1"), sink.Port()));
        CO_ASSERT_TRUE(conn.ok());
        for (size_t off = 0; off < data.size(); off += 256 * 1024) {
          auto piece = std::span<const uint8_t>(data).subspan(off, 256 * 1024);
          CO_ASSERT_TRUE((co_await (*conn)->Write(piece)).ok());
        }
        (*conn)->CloseWrite();
        size_t have = 0;
        while (have < got.size()) {
          auto r = co_await (*conn)->Read(std::span(got).subspan(have));
          CO_ASSERT_TRUE(r.ok());
          have += *r;
        }
        (*conn)->Close();
      },
      std::chrono::seconds(120));
  EXPECT_EQ(got, sent);
}

TEST_F(Hysteria2Netns, TenConcurrentDialsShareOneConnection) {
  testing::EchoServers echo;
  const Socksaddr to(*IPAddr::Parse("127.0.0.1"), echo.TcpPort());
  std::atomic<int> echoed{0};
  Run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> done{0};
    for (int i = 0; i < 10; ++i) {
      asio::co_spawn(
          ex,
          [this, to, i, &echoed, &done]() -> awaitable<void> {
            auto conn = co_await outbound_->DialContext(corvane::Context::Background(), "tcp", to);
            if (conn.ok()) {
              std::string data(5000, char('a' + i));
              auto back = co_await testing::WriteRead(*conn, data);
              if (back.ok() && *back == data) ++echoed;
              (*conn)->Close();
            }
            ++done;
          },
          asio::detached);
    }
    asio::steady_timer t(ex);
    while (done < 10) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
  });
  EXPECT_EQ(echoed, 10);
  // One socket to the server, so one connection and one authentication.
  auto sockets = ConnectedUdpSockets(port_);
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0].peer, std::string(kServerIP) + ":" + std::to_string(port_));
  EXPECT_EQ(logger_->Count("inbound connection from 10.233.0.1:"), 10u);
}

TEST_F(Hysteria2Netns, UdpEchoesOfEverySizeComeBackIntact) {
  testing::EchoServers echo;
  const Socksaddr to(*IPAddr::Parse("127.0.0.1"), echo.UdpPort());
  Run([&]() -> awaitable<void> {
    auto socket = co_await outbound_->ListenPacket(corvane::Context::Background(), to);
    CO_ASSERT_TRUE(socket.ok());
    for (size_t size :
         {size_t(1), size_t(64), size_t(1000), size_t(1200), size_t(1400), size_t(3000), size_t(4096)}) {
      std::vector<uint8_t> payload(size);
      for (size_t i = 0; i < size; ++i) payload[i] = uint8_t(i * 7 + size);
      bool back = false;
      // A datagram the link drops is sent again; what arrives must be whole.
      for (int attempt = 0; attempt < 30 && !back; ++attempt) {
        CO_ASSERT_TRUE((co_await (*socket)->WriteTo(payload, to)).ok());
        (*socket)->SetReadDeadline(adapter::Clock::now() + std::chrono::milliseconds(300));
        std::vector<uint8_t> buf(8192);
        for (;;) {
          auto r = co_await (*socket)->ReadFrom(buf);
          if (!r) break;
          buf.resize(r->n);
          // An echo of an earlier size that arrived late is skipped.
          if (buf.size() != size) {
            buf.resize(8192);
            continue;
          }
          EXPECT_TRUE(buf == payload) << size << " bytes";
          back = true;
          break;
        }
      }
      EXPECT_TRUE(back) << size << " bytes never came back";
    }
    (*socket)->Close();
  });
}

}  // namespace
}  // namespace corvane::hysteria2
