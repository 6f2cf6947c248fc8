// Our TUIC client against our server on loopback: relays and associations
// over one connection in both relay modes, and what authentication refuses.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <set>

#include "engine/testing/coro.h"
#include "engine/testing/counting_dialer.h"
#include "engine/testing/logger.h"
#include "engine/vellquic/hysteria2/udp_test_util.h"
#include "engine/vellquic/tuic/client.h"
#include "engine/vellquic/tuic/server.h"
#include "quic/testing/cert.h"
#include "quic/testing/run.h"

namespace corvane::vellquic::tuic {
namespace {

using asio::awaitable;
using corvane::testing::CountingDialer;
using hysteria2::testing::Pattern;
namespace q = tarvo::quic;

const Socksaddr kEchoDest(IPAddr::From4({127, 0, 0, 1}), 5353);

awaitable<void> SleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Echoes every relay and association; remembers users and destinations.
class EchoHandler final : public ServerHandler {
 public:
  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr, Socksaddr destination,
                       adapter::OnClose) override {
    Note(ctx, destination);
    asio::co_spawn(conn->GetExecutor(), EchoStream(conn), asio::detached);
  }
  void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr, Socksaddr destination,
                             adapter::OnClose) override {
    Note(ctx, destination);
    asio::co_spawn(conn->GetExecutor(), EchoPackets(conn), asio::detached);
  }
  std::mutex mu;
  std::set<int> users;
  std::vector<std::string> destinations;

 private:
  void Note(const ContextPtr& ctx, const Socksaddr& destination) {
    std::lock_guard lock(mu);
    if (auto u = UserFromContext(ctx)) users.insert(*u);
    destinations.push_back(destination.String());
  }
  static awaitable<void> EchoStream(adapter::StreamPtr conn) {
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (!r) break;
      if (!co_await conn->Write(std::span(buf).first(*r))) break;
    }
    conn->CloseWrite();
  }
  awaitable<void> EchoPackets(adapter::PacketConnPtr conn) {
    for (;;) {
      auto buf = adapter::PacketBuffer::New(70000, conn->FrontHeadroom());
      auto from = co_await conn->ReadPacket(buf);
      if (!from || co_await conn->WritePacket(std::move(buf), *from)) break;
    }
    ++packet_ends;
  }

 public:
  std::atomic<int> packet_ends{0};
};

tarvo::Uuid TestUuid() { return *tarvo::ParseUuid("0d1a5b1f-6a3c-4b1e-9d7a-2c4e8f0a1b2c"); }

class TUICTest : public ::testing::Test {
 protected:
  void StartServer(ServiceOptions o = {}) {
    q::TlsConfig record;
    record.certificate_pem = cert_.cert_pem;
    record.key_pem = cert_.key_pem;
    record.alpn = {"h3"};
    o.TLSConfig = std::make_shared<STDServerConfig>(record);
    o.Handler = handler_;
    o.Logger = server_log_;
    service_ = *Service::New(io_.get_executor(), std::move(o));
    service_->UpdateUsers({4}, {TestUuid()}, {"secret"});
    auto socket =
        q::UdpPacketSocket::Bind(io_.get_executor(), q::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(socket);
    server_ = (*socket)->LocalEndpoint();
    ASSERT_FALSE(service_->Start(*socket));
  }
  ClientOptions BaseClient(std::string password = "secret") {
    q::TlsConfig record;
    record.server_name = "localhost";
    record.root_pem = cert_.cert_pem;
    record.alpn = {"h3"};
    ClientOptions o;
    o.Dialer = dialer_;
    o.ServerAddress = Socksaddr(IPAddr::From4({127, 0, 0, 1}), server_.port());
    o.TLSConfig = std::make_shared<STDClientConfig>(record);
    o.UUID = TestUuid();
    o.Password = std::move(password);
    return o;
  }
  template <typename F>
  void Run(F f, std::chrono::seconds limit = std::chrono::seconds(30)) {
    EXPECT_TRUE(tarvo::quic::testing::RunFor(io_, f, limit)) << "timed out";
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << server_log_->All();
    if (service_) service_->Close();
    io_.run_for(std::chrono::milliseconds(50));
  }

  asio::io_context io_;
  q::testing::TestCert cert_ = q::testing::MakeTestCert();
  std::shared_ptr<EchoHandler> handler_ = std::make_shared<EchoHandler>();
  std::shared_ptr<CountingDialer> dialer_ = std::make_shared<CountingDialer>();
  std::shared_ptr<corvane::testing::CaptureLogger> server_log_ =
      std::make_shared<corvane::testing::CaptureLogger>();
  std::shared_ptr<Service> service_;
  q::Endpoint server_;
};

class TUICBothModes : public TUICTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TUICBothModes, RelaysAndAssociationsShareOneConnection) {
  StartServer();
  auto options = BaseClient();
  options.UDPStream = GetParam();
  auto client = *Client::New(options);
  Run([&]() -> awaitable<void> {
    auto conn = co_await client->DialConn(Context::Background(), Socksaddr::FromFqdn("example.test", 80));
    CO_ASSERT_TRUE(conn.ok());
    EXPECT_TRUE((*conn)->NeedHandshake());
    auto data = Pattern(300000, 1);
    std::vector<uint8_t> back;
    bool wrote = false;
    // The executor first: a lambda with captures that have destructors must
    // not be a temporary of a co_await expression (GCC 12).
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [conn = *conn, &data, &wrote]() -> awaitable<void> {
          for (size_t off = 0; off < data.size(); off += 10000) {
            auto piece =
                std::span<const uint8_t>(data).subspan(off, std::min<size_t>(10000, data.size() - off));
            auto w = co_await conn->Write(piece);
            EXPECT_TRUE(w.ok()) << w.error().Text();
            if (!w) break;
          }
          conn->CloseWrite();
          wrote = true;
        },
        asio::detached);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await (*conn)->Read(buf);
      if (!r) {
        EXPECT_TRUE(r.error().Is(adapter::ErrEOF())) << r.error().Text();
        break;
      }
      back.insert(back.end(), buf.begin(), buf.begin() + ptrdiff_t(*r));
    }
    while (!wrote) co_await SleepFor(std::chrono::milliseconds(5));
    EXPECT_TRUE(back == data) << back.size() << " bytes";

    auto first = co_await client->ListenPacket(Context::Background());
    auto second = co_await client->ListenPacket(Context::Background());
    CO_ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ((*first)->session_id(), 0u);
    EXPECT_EQ((*second)->session_id(), 1u);
    for (size_t size : {size_t{1}, size_t{1180}, size_t{1181}, size_t{4096}, size_t{60000}}) {
      auto payload = Pattern(size, uint8_t(size));
      CO_ASSERT_TRUE((co_await (*first)->WriteTo(payload, kEchoDest)).ok());
      (*first)->SetReadDeadline(adapter::Clock::now() + std::chrono::seconds(5));
      std::vector<uint8_t> rbuf(70000);
      auto r = co_await (*first)->ReadFrom(rbuf);
      CO_ASSERT_TRUE(r.ok());
      rbuf.resize(r->n);
      EXPECT_TRUE(rbuf == payload) << size;
      EXPECT_EQ(r->from, kEchoDest);
    }
    // The client's close reaches the server as a dissociate: the server's
    // end of the association ends too, while the connection goes on.
    (*first)->Close();
    for (int i = 0; i < 200 && handler_->packet_ends.load() == 0; ++i) co_await SleepFor(std::chrono::milliseconds(10));
    EXPECT_EQ(handler_->packet_ends.load(), 1);
    EXPECT_NE(client->CurrentConnection(), nullptr);
    (*second)->Close();
    (*conn)->Close();
  });
  EXPECT_EQ(dialer_->dials.load(), 1);
  std::lock_guard lock(handler_->mu);
  EXPECT_EQ(handler_->users, std::set<int>{4});
}

INSTANTIATE_TEST_SUITE_P(DatagramAndStream, TUICBothModes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stream" : "Datagram"; });

// A wrong password closes the connection with the token's mismatch; a
// client that never authenticates is closed when the time is up.
TEST_F(TUICTest, AuthenticationRefusals) {
  ServiceOptions o;
  o.AuthTimeout = std::chrono::milliseconds(300);
  StartServer(o);
  auto wrong = *Client::New(BaseClient("wrong"));
  Run([&]() -> awaitable<void> {
    auto conn = co_await wrong->DialConn(Context::Background(), Socksaddr::FromFqdn("example.test", 80));
    CO_ASSERT_TRUE(conn.ok());
    std::vector<uint8_t> hello = {1};
    (void)co_await (*conn)->Write(hello);
    std::vector<uint8_t> buf(16);
    auto r = co_await (*conn)->Read(buf);
    EXPECT_FALSE(r.ok());

    auto socket =
        q::UdpPacketSocket::Bind(io_.get_executor(), q::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    CO_ASSERT_TRUE(socket.ok());
    auto tls = q::TlsContext::Create(false, q::testing::ClientTls(cert_, "h3"));
    CO_ASSERT_TRUE(tls.ok());
    q::Config config;
    config.enable_datagrams = true;
    auto silent = co_await q::Dial(*socket, server_, *tls, config);
    CO_ASSERT_TRUE(silent.ok());
    co_await (*silent)->Wait();
    (*socket)->Close();
  });
  EXPECT_NE(server_log_->All().find("connection failed: handle uni stream: authentication: token mismatch"),
            std::string::npos);
  EXPECT_NE(server_log_->All().find("connection failed: authentication timeout"), std::string::npos);
  std::lock_guard lock(handler_->mu);
  EXPECT_TRUE(handler_->destinations.empty());
}

TEST(TUICOptions, CongestionNamesAreChecked) {
  for (const std::string name : {"", "bbr", "cubic", "new_reno"}) {
    ClientOptions o;
    o.CongestionControl = name;
    EXPECT_TRUE(Client::New(o)) << name;
  }
  ClientOptions o;
  o.CongestionControl = "bbr2";
  EXPECT_EQ(Client::New(o).error().Text(), "unknown congestion control algorithm: bbr2");
  asio::io_context io;
  ServiceOptions s;
  s.CongestionControl = "bbr2";
  EXPECT_EQ(Service::New(io.get_executor(), s).error().Text(), "unknown congestion control algorithm: bbr2");
}

}  // namespace
}  // namespace corvane::vellquic::tuic
