// Our TUIC client against our server on loopback: relays and associations
// over one connection in both relay modes, and what authentication refuses.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/testing/coro.h"
#include "engine/vellquic/congestion_meta2/bbr_sender.h"
#include "engine/vellquic/hysteria2/testing/pair.h"
#include "engine/vellquic/hysteria2/udp_test_util.h"
#include "engine/vellquic/tuic/client.h"
#include "engine/vellquic/tuic/protocol.h"
#include "engine/vellquic/tuic/server.h"
#include "engine/vellquic/tuic/udp.h"
#include "quic/cubic_sender.h"

namespace corvane::vellquic::tuic {
namespace {

using asio::awaitable;
using hysteria2::testing::Pattern;
using hysteria2::testing::SleepFor;
namespace q = tarvo::quic;

const Socksaddr kEchoDest(IPAddr::From4({127, 0, 0, 1}), 5353);

tarvo::Uuid TestUuid() { return *tarvo::ParseUuid("0d1a5b1f-6a3c-4b1e-9d7a-2c4e8f0a1b2c"); }

class TUICTest : public hysteria2::testing::PairTest<Service> {
 protected:
  void StartServer(ServiceOptions o = {}) {
    o.TLSConfig = ServerTLS("h3");
    o.Handler = handler_;
    o.Logger = server_log_;
    service_ = *Service::New(io_.get_executor(), std::move(o));
    service_->UpdateUsers({4}, {TestUuid()}, {"secret"});
    auto socket = BindServerSocket(io_.get_executor());
    ASSERT_TRUE(socket);
    ASSERT_FALSE(service_->Start(socket));
  }
  ClientOptions BaseClient(std::string password = "secret") {
    ClientOptions o;
    o.Dialer = dialer_;
    o.ServerAddress = ServerAddress();
    o.TLSConfig = ClientTLS("h3");
    o.UUID = TestUuid();
    o.Password = std::move(password);
    return o;
  }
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
    auto back = co_await hysteria2::testing::EchoThrough(*conn, data);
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

    q::Config config;
    config.enable_datagrams = true;
    auto silent = co_await DialRaw("h3", config);
    CO_ASSERT_TRUE(silent.ok());
    co_await (*silent)->conn->Wait();
  });
  EXPECT_NE(server_log_->All().find("connection failed: handle uni stream: authentication: token mismatch"),
            std::string::npos);
  EXPECT_NE(server_log_->All().find("connection failed: authentication timeout"), std::string::npos);
  std::lock_guard lock(handler_->mu);
  EXPECT_TRUE(handler_->destinations.empty());
}

// Dissociates from a client of our own: one for an unknown association is
// ignored; one whose first read brought more than its 4 bytes ends the
// connection.
TEST_F(TUICTest, DissociateWithTrailingBytesClosesTheConnection) {
  StartServer();
  Run([&]() -> awaitable<void> {
    q::Config config;
    config.enable_datagrams = true;
    auto raw = co_await DialRaw("h3", config);
    CO_ASSERT_TRUE(raw.ok());
    auto conn = (*raw)->conn;
    auto token = co_await AuthToken(*conn, TestUuid(), "secret");
    CO_ASSERT_TRUE(token.ok());
    for (const auto& message : {EncodeAuthenticate(TestUuid(), *token), std::vector<uint8_t>{5, 3, 0, 9},
                                std::vector<uint8_t>{5, 3, 0, 9, 0, 0}}) {
      auto st = co_await conn->OpenStream(false);
      CO_ASSERT_TRUE(st.ok());
      Error written = co_await st->Write(message, true);
      CO_ASSERT_TRUE(!written);
      co_await SleepFor(std::chrono::milliseconds(100));
      if (message.size() == 4) {
        EXPECT_EQ(server_log_->All().find("connection failed"), std::string::npos) << server_log_->All();
      }
    }
    co_await conn->Wait();
  });
  EXPECT_NE(server_log_->All().find("connection failed: handle uni stream: invalid dissociate message"),
            std::string::npos);
}

// In stream mode a packet needs a stream of its own: a peer that allows
// none fails the write, as a refused datagram would.
TEST_F(TUICTest, StreamModeWriteFailsWhenNoStreamMayOpen) {
  auto server_socket = BindServerSocket(io_.get_executor());
  ASSERT_TRUE(server_socket);
  q::Config server_config;
  server_config.max_incoming_uni_streams = 0;
  auto server_tls = q::TlsContext::Create(true, q::testing::ServerTls(cert_, "h3"));
  ASSERT_TRUE(server_tls);
  auto listener = q::Listener::Create(io_.get_executor(), server_socket, *server_tls, server_config);
  ASSERT_TRUE(listener);
  Run([&]() -> awaitable<void> {
    auto raw = co_await DialRaw("h3");
    CO_ASSERT_TRUE(raw.ok());
    auto session =
        UDPPacketConn::New(io_.get_executor(), Context::Background(),
                           NewStreamPacketConn((*raw)->conn, Socksaddr()), nullptr, nullptr, &UDPWire());
    auto payload = Pattern(100);
    auto w = co_await session->WriteTo(payload, kEchoDest);
    CO_ASSERT_TRUE(!w.ok());
    EXPECT_TRUE(w.error().Is(q::StreamLimitError())) << w.error().Text();
    session->Close();
    (*raw)->conn->Close();
  });
  (*listener)->Close();
}

// What a stream brings up to its end, and why it ended (no error: its fin).
awaitable<std::pair<size_t, Error>> ReadToEnd(q::QuicStream st) {
  std::vector<uint8_t> buf(70000);
  size_t total = 0;
  for (;;) {
    auto r = co_await st.Read(buf);
    if (!r) co_return std::pair<size_t, Error>{total, r.error()};
    total += r->bytes;
    if (r->fin) co_return std::pair<size_t, Error>{total, Error()};
  }
}

// In stream mode a packet the peer holds back (its window is full and it
// reads nothing) is still being written when its association ends: the end
// cuts the write short, and the peer sees the stream reset rather than the
// packet arriving once it reads.
TEST_F(TUICTest, StreamModeWriteInProgressEndsWithTheAssociation) {
  auto server_socket = BindServerSocket(io_.get_executor());
  ASSERT_TRUE(server_socket);
  q::Config server_config;
  server_config.stream_receive_window = 4096;
  auto server_tls = q::TlsContext::Create(true, q::testing::ServerTls(cert_, "h3"));
  ASSERT_TRUE(server_tls);
  auto listener = q::Listener::Create(io_.get_executor(), server_socket, *server_tls, server_config);
  ASSERT_TRUE(listener);
  Run([&]() -> awaitable<void> {
    q::Config client_config;
    client_config.stream_send_buffer = 8192;
    auto raw = co_await DialRaw("h3", client_config);
    CO_ASSERT_TRUE(raw.ok());
    auto peer = co_await (*listener)->Accept();
    CO_ASSERT_TRUE(peer.ok());
    auto session =
        UDPPacketConn::New(io_.get_executor(), Context::Background(),
                           NewStreamPacketConn((*raw)->conn, Socksaddr()), nullptr, nullptr, &UDPWire());
    auto small = Pattern(100, 1);
    auto large = Pattern(60000, 2);
    CO_ASSERT_TRUE((co_await session->WriteTo(small, kEchoDest)).ok());
    CO_ASSERT_TRUE((co_await session->WriteTo(large, kEchoDest)).ok());
    // Both streams have reached the peer: the large one's write now waits
    // for window the peer does not give.
    auto first = co_await (*peer)->AcceptStream(false);
    auto second = co_await (*peer)->AcceptStream(false);
    CO_ASSERT_TRUE(first.ok() && second.ok());
    session->Close();
    co_await SleepFor(std::chrono::milliseconds(100));

    // The packet handed over whole before the end still arrives.
    auto [small_read, small_err] = co_await ReadToEnd(*first);
    EXPECT_FALSE(small_err) << small_err.Text();
    EXPECT_EQ(small_read, 10 + 7 + small.size());
    auto [large_read, large_err] = co_await ReadToEnd(*second);
    EXPECT_TRUE(large_err.As<q::StreamResetError>()) << large_read << " bytes, " << large_err.Text();
    EXPECT_LT(large_read, large.size());
    (*raw)->conn->Close();
  });
  (*listener)->Close();
}

// A second connection of a client resumes the first one's TLS session and
// sends its first relay in 0-RTT; the server takes it.
TEST_F(TUICTest, SecondConnectionResumesWithZeroRTT) {
  ServiceOptions o;
  o.ZeroRTTHandshake = true;
  StartServer(o);
  auto options = BaseClient();
  options.ZeroRTTHandshake = true;
  auto client = *Client::New(options);
  Run([&]() -> awaitable<void> {
    for (int round = 0; round < 2; ++round) {
      auto conn = co_await client->DialConn(Context::Background(), Socksaddr::FromFqdn("example.test", 80));
      CO_ASSERT_TRUE(conn.ok());
      auto data = Pattern(1000, uint8_t(round));
      CO_ASSERT_TRUE((co_await (*conn)->Write(data)).ok());
      auto quic = client->CurrentConnection();
      CO_ASSERT_TRUE(quic != nullptr);
      auto early = co_await quic->HandshakeComplete();
      CO_ASSERT_TRUE(early.ok());
      EXPECT_EQ(*early, round == 1) << "round " << round;
      std::vector<uint8_t> back;
      std::vector<uint8_t> buf(4096);
      while (back.size() < data.size()) {
        auto r = co_await (*conn)->Read(buf);
        CO_ASSERT_TRUE(r.ok());
        back.insert(back.end(), buf.begin(), buf.begin() + ptrdiff_t(*r));
      }
      EXPECT_TRUE(back == data) << "round " << round;
      (*conn)->Close();
      // The server's ticket comes after the handshake.
      co_await SleepFor(std::chrono::milliseconds(300));
      client->CloseWithError(adapter::ErrClosed());
    }
  });
  EXPECT_EQ(dialer_->dials.load(), 2);
}

// Each congestion name installs its sender on the client's connection and
// carries a relay; the server runs its own, and the ends need not agree.
TEST_F(TUICTest, EveryCongestionNameCarriesARelay) {
  ServiceOptions o;
  o.CongestionControl = "new_reno";
  StartServer(o);
  struct Case {
    std::string name;
    std::string sender;
  };
  const std::vector<Case> cases = {
      {"", "cubic"}, {"bbr", "bbr"}, {"cubic", "cubic"}, {"new_reno", "new_reno"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = BaseClient();
    options.CongestionControl = c.name;
    auto client = *Client::New(options);
    Run([&]() -> awaitable<void> {
      auto conn = co_await client->DialConn(Context::Background(), Socksaddr::FromFqdn("example.test", 80));
      CO_ASSERT_TRUE(conn.ok());
      auto data = Pattern(200000, 3);
      auto back = co_await hysteria2::testing::EchoThrough(*conn, data);
      EXPECT_TRUE(back == data);
      auto quic = client->CurrentConnection();
      CO_ASSERT_TRUE(quic != nullptr);
      std::string sender = "another";
      co_await quic->Run([&sender](q::Connection& qc, q::Time) {
        if (auto* cubic = dynamic_cast<q::CubicSender*>(qc.congestion())) {
          sender = cubic->Reno() ? "new_reno" : "cubic";
        } else if (dynamic_cast<congestion_meta2::BbrSender*>(qc.congestion())) {
          sender = "bbr";
        }
      });
      EXPECT_EQ(sender, c.sender);
      (*conn)->Close();
      client->CloseWithError(adapter::ErrClosed());
    });
  }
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
