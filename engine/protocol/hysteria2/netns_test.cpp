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
#include <map>
#include <regex>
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
    // Closing alone does not wake an accept that nobody answered.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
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

// A client namespace and a server namespace joined by a veth link, the
// inbound in the one and the outbound in the other.
class Hysteria2NetnsPair : public Hysteria2PairFixture {
 protected:
  // The link, up and addressed; skips the test where namespaces cannot be made.
  void MakeLink() {
    if (!client_ns_.ok() || !server_ns_.ok()) GTEST_SKIP() << "cannot make network namespaces (needs root)";
    ASSERT_TRUE(client_ns_.VethTo(server_ns_, "hv0", "10.233.0.1/24", std::string(kServerIP) + "/24"));
  }
  void StartServer() {
    inbound_ =
        StartInbound(R"({"type":"hysteria2","tag":"hy2-in","listen":")" + std::string(kServerIP) +
                     R"(","listen_port":0,"netns":")" + server_ns_.name() +
                     R"(","users":[{"name":"player","password":"secret"}],"tls":)" + ServerTLS() + "}");
    ASSERT_TRUE(inbound_);
    port_ = inbound_->LocalAddr().port;
  }
  // fields: where the outbound finds the server's port(s), with what else it needs.
  void MakeClient(const std::string& fields) {
    outbound_ = CreateOutbound(R"({"type":"hysteria2","tag":"game-transport","server":")" +
                               std::string(kServerIP) + R"(",)" + fields + R"(,"netns":")" +
                               client_ns_.name() + R"(","password":"secret","tls":)" + ClientTLS() + "}");
    ASSERT_TRUE(outbound_);
  }

  NetnsFixture client_ns_, server_ns_;
  std::shared_ptr<Inbound> inbound_;
  std::shared_ptr<Outbound> outbound_;
  uint16_t port_ = 0;
};

class Hysteria2Netns : public Hysteria2NetnsPair {
 protected:
  void SetUp() override {
    MakeLink();
    if (IsSkipped() || HasFatalFailure()) return;
    // About 3 % of the UDP datagrams are lost on each side's way out.
    for (const auto* ns : {&client_ns_, &server_ns_}) {
      if (!ns->In("nft add table inet lossy") ||
          !ns->In("nft 'add chain inet lossy out { type filter hook output priority 0; }'") ||
          !ns->In("nft add rule inet lossy out meta l4proto udp numgen random mod 33 0 drop")) {
        GTEST_SKIP() << "nftables cannot drop datagrams here";
      }
    }
    Hysteria2PairFixture::SetUp();
    StartServer();
    if (HasFatalFailure()) return;
    MakeClient(R"("server_port":)" + std::to_string(port_));
  }
};

// Bytes no compressor or lucky offset makes easy.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> data(size);
  uint64_t x = 88172645463325252ull;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = uint8_t(x);
  }
  return data;
}

// Sends data through one stream of the outbound to a HashingSink and reads
// back the sink's digest of what arrived.
awaitable<Result<Digest>> UploadToSink(std::shared_ptr<Outbound> outbound, uint16_t sink_port,
                                       std::span<const uint8_t> data) {
  auto conn = co_await outbound->DialContext(corvane::Context::Background(), "tcp",
                                             Socksaddr(*IPAddr::Parse("127.0.0.1"), sink_port));
  if (!conn) co_return conn.error();
  for (size_t off = 0; off < data.size(); off += 256 * 1024) {
    auto piece = data.subspan(off, std::min<size_t>(256 * 1024, data.size() - off));
    auto wrote = co_await (*conn)->Write(piece);
    if (!wrote) co_return Wrap(wrote.error(), "write at " + std::to_string(off));
  }
  (*conn)->CloseWrite();
  Digest got{};
  size_t have = 0;
  while (have < got.size()) {
    auto r = co_await (*conn)->Read(std::span(got).subspan(have));
    if (!r) co_return Wrap(r.error(), "read the digest");
    have += *r;
  }
  (*conn)->Close();
  co_return got;
}

TEST_F(Hysteria2Netns, SixtyFourMiBArriveByteForByte) {
  HashingSink sink;
  const auto data = Pattern(64 << 20);
  Digest sent = Sha256(data);
  Result<Digest> got = Error::New("never ran");
  Run([&]() -> awaitable<void> { got = co_await UploadToSink(outbound_, sink.Port(), data); },
      std::chrono::seconds(120));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, sent);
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

// The server listens on one port and nftables in its namespace redirects a
// range of 100 ports to it; the client hops across the range every two
// seconds at a Brutal rate of 10 Mbit/s, so a 30 MB upload spans about a
// dozen hops.
class Hysteria2PortHopping : public Hysteria2NetnsPair {
 protected:
  void SetUp() override {
    MakeLink();
    if (IsSkipped() || HasFatalFailure()) return;
    Hysteria2PairFixture::SetUp();
    StartServer();
    if (HasFatalFailure()) return;
    // Every datagram to a port of the range is counted by its port before
    // the redirect rewrites it (the nat chain sees only a flow's first one).
    if (!server_ns_.In("nft add table ip hop") ||
        !server_ns_.In(
            "nft 'add set ip hop seen { type inet_service; flags dynamic; size 128; counter; }'") ||
        !server_ns_.In("nft 'add chain ip hop count { type filter hook prerouting priority raw; }'") ||
        !server_ns_.In("nft 'add rule ip hop count udp dport 20000-20099 update @seen { udp dport }'") ||
        !server_ns_.In("nft 'add chain ip hop pre { type nat hook prerouting priority dstnat; }'") ||
        !server_ns_.In(
            "nft 'add rule ip hop pre udp dport 20000-20099 redirect to :" + std::to_string(port_) + "'")) {
      GTEST_SKIP() << "nftables cannot redirect here";
    }
    // The client announces a receive rate as well: without one the server
    // answers "auto" and both ends run BBR, which would finish in a hop or two.
    MakeClient(R"("server_ports":"20000:20099","hop_interval":"2s","up_mbps":10,"down_mbps":10)");
  }

  // Datagrams counted per port of the range, from the set's listing.
  std::map<int, uint64_t> PortsUsed() const {
    std::map<int, uint64_t> out;
    static const std::regex element(R"((\d+) counter packets (\d+))");
    std::string listing = server_ns_.Output("nft list set ip hop seen");
    for (std::sregex_iterator it(listing.begin(), listing.end(), element), e; it != e; ++it) {
      out[std::stoi((*it)[1])] = std::stoull((*it)[2]);
    }
    return out;
  }
};

using SteadyClock = std::chrono::steady_clock;

// One UDP session pinging an echo while an upload runs.
struct PingState {
  adapter::DatagramSocketPtr socket;
  Socksaddr to;
  bool running = true;
  size_t pings = 0;
  std::vector<SteadyClock::time_point> answers;
};

awaitable<void> NoteAnswers(std::shared_ptr<PingState> state) {
  std::vector<uint8_t> buf(256);
  for (;;) {
    auto r = co_await state->socket->ReadFrom(buf);
    if (!r) break;
    if (r->n == 64) state->answers.push_back(SteadyClock::now());
  }
}

// A 64-byte ping every 200 ms until told to stop.
awaitable<void> PingEvery200ms(std::shared_ptr<PingState> state) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  std::vector<uint8_t> ping(64, 0x5a);
  while (state->running) {
    if ((co_await state->socket->WriteTo(ping, state->to)).ok()) ++state->pings;
    t.expires_after(std::chrono::milliseconds(200));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Each hop's datagrams must reach the port that hop dialed: per-port counts
// taken before the redirect show the range in use.
TEST_F(Hysteria2PortHopping, UploadAndUdpSessionLastAcrossHops) {
  HashingSink sink;
  testing::EchoServers echo;
  const Socksaddr echo_to(*IPAddr::Parse("127.0.0.1"), echo.UdpPort());
  const auto data = Pattern(30'000'000);
  const Digest sent = Sha256(data);
  Result<Digest> got = Error::New("never ran");
  SteadyClock::time_point started, finished;
  auto state = std::make_shared<PingState>();
  state->to = echo_to;
  Run(
      [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto session = co_await outbound_->ListenPacket(corvane::Context::Background(), echo_to);
        if (!session) {
          ADD_FAILURE() << "session: " << session.error().Text();
          co_return;
        }
        state->socket = *session;
        asio::co_spawn(ex, NoteAnswers(state), asio::detached);
        asio::co_spawn(ex, PingEvery200ms(state), asio::detached);
        started = SteadyClock::now();
        got = co_await UploadToSink(outbound_, sink.Port(), data);
        finished = SteadyClock::now();
        state->running = false;
        // The last pings' answers are still on their way.
        asio::steady_timer t(ex);
        t.expires_after(std::chrono::milliseconds(500));
        co_await t.async_wait(asio::use_awaitable);
        state->socket->Close();
        t.expires_after(std::chrono::milliseconds(250));
        co_await t.async_wait(asio::use_awaitable);
      },
      std::chrono::seconds(100));
  state->running = false;
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, sent);

  const double seconds = std::chrono::duration<double>(finished - started).count();
  // Brutal holds the configured 10 Mbit/s at the most, where BBR would take
  // the link (a stall at a hop shows in the pings below).
  const double mbps = static_cast<double>(data.size()) * 8 / seconds / 1e6;
  EXPECT_LT(mbps, 13.3) << seconds << " s";
  size_t used = 0;
  for (const auto& [port, packets] : PortsUsed()) used += packets > 0;
  std::cout << "upload " << seconds << " s, " << used << " ports, " << state->answers.size() << " of "
            << state->pings << " pings answered\n";
  // About one port per hop; a hop may land on a port already used.
  EXPECT_GE(double(used), seconds / 4) << used << " ports in " << seconds << " s";

  // The session answered all along: no gap of two hops between answers,
  // from the first ping to the end of the upload.
  ASSERT_FALSE(state->answers.empty());
  EXPECT_GE(state->answers.size() * 10, state->pings * 9)
      << state->answers.size() << " of " << state->pings << " pings answered";
  auto last = started;
  for (auto at : state->answers) {
    EXPECT_LT(at - last, std::chrono::seconds(4))
        << "no answer for " << std::chrono::duration<double>(at - last).count() << " s";
    last = at;
  }
  EXPECT_LT(finished - last, std::chrono::seconds(4));
}

}  // namespace
}  // namespace corvane::hysteria2
