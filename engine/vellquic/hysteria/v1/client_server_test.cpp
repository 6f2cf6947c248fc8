// Our Hysteria (v1) client against our server on loopback: streams and UDP
// sessions through one connection, plain and under XPlus, refusals, and
// what ends a connection and what does not.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "engine/common/bufio/handshake.h"
#include "engine/testing/coro.h"
#include "engine/vellquic/hysteria/v1/client.h"
#include "engine/vellquic/hysteria/v1/protocol.h"
#include "engine/vellquic/hysteria/v1/server.h"
#include "engine/vellquic/hysteria2/testing/pair.h"
#include "engine/vellquic/hysteria2/udp_test_util.h"
#include "quic/connection.h"
#include "quic/testing/cert.h"
#include "quic/testing/run.h"

namespace corvane::vellquic::hysteria {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using hysteria2::testing::Pattern;
namespace q = tarvo::quic;

using hysteria2::testing::EchoThrough;
using hysteria2::testing::kRefusedPort;
using hysteria2::testing::kTwiceReportedPort;
using hysteria2::testing::SleepFor;

// EchoOnce sends to this address and expects the answer to name it as the source.
// DatagramsForClosedSessionsAreDropped spells the same address out by hand as text and port.
const Socksaddr kEchoDest(IPAddr::From4({127, 0, 0, 1}), 5353);

// Both ends take their XPlus password from obfs_ and their partners (handler, dialer, log) from
// the base fixture. A test calls StartServer first and then builds clients from BaseClient,
// changing the options before NewClient.
class HysteriaTest : public hysteria2::testing::PairTest<Service> {
 protected:
  // The TLS configuration, handler and logger are overwritten whatever the caller passed, while
  // rates and XPlus password are filled in only where they were left unset.
  void StartServer(ServiceOptions o = {}, std::vector<std::string> auths = {"secret"}) {
    o.TLSConfig = ServerTLS();
    o.Handler = handler_;
    o.Logger = server_log_;
    // Zero counts as unset because Service::New refuses a zero rate. The default is 100 << 20 =
    // 104857600 bytes per second, far above the client's minimum of 16384.
    if (!o.SendBPS) o.SendBPS = 100 << 20;
    if (!o.ReceiveBPS) o.ReceiveBPS = 100 << 20;
    if (o.XPlusPassword.empty()) o.XPlusPassword = obfs_;
    service_ = *Service::New(io_.get_executor(), std::move(o));
    std::vector<int> users;
    // A user is the index of its authentication text: {"secret", "other"} become users 0 and 1.
    // FlowsShareOneConnectionIntact relies on this when it expects the handler to have seen user
    // 0.
    for (size_t i = 0; i < auths.size(); ++i) users.push_back(int(i));
    service_->UpdateUsers(users, auths);
    auto socket = BindServerSocket(io_.get_executor());
    ASSERT_TRUE(socket);
    // Start returns an Error, which is true when something failed, so success is the false case.
    // The users are registered before this, so the first hello already finds them.
    ASSERT_FALSE(service_->Start(socket));
  }

  // Called after StartServer, which binds the server's socket. The password defaults to the text
  // of user 0, and passing another one gives a client the server turns away.
  ClientOptions BaseClient(std::string auth = "secret") {
    ClientOptions o;
    o.Dialer = dialer_;
    o.ServerAddress = ServerAddress();
    o.Password = std::move(auth);
    o.TLSConfig = ClientTLS();
    o.XPlusPassword = obfs_;
    o.SendBPS = 100 << 20;
    o.ReceiveBPS = 100 << 20;
    return o;
  }
  // Only for options that Client::New accepts, since the result is dereferenced unchecked.
  // RatesAreCheckedInOrder calls Client::New itself to see the errors.
  std::shared_ptr<Client> NewClient(ClientOptions o) { return *Client::New(std::move(o)); }

  // Must be set before StartServer and BaseClient run, as each copies it into its options. A later
  // change would leave the two ends with different passwords.
  std::string obfs_;
};

// Sends one payload and waits for its echo. A failed write, a failed read or different bytes give
// false; the session stays open for the next call.
awaitable<bool> EchoOnce(const std::shared_ptr<UDPPacketConn>& session, size_t size) {
  // The second argument is the low byte of the size, so it changes between most payloads: 1168
  // gives 144 and 1400 gives 120.
  auto data = Pattern(size, uint8_t(size));
  auto w = co_await session->WriteTo(data, kEchoDest);
  if (!w) co_return false;
  // Datagrams may be lost, and without a deadline a lost one would leave the read waiting. After 5
  // seconds it fails and the caller sees false.
  session->SetReadDeadline(adapter::Clock::now() + std::chrono::seconds(5));
  // Larger than the biggest payload sent, 65535 bytes, so an answer that is too long shows up as a
  // mismatch.
  std::vector<uint8_t> buf(70000);
  auto r = co_await session->ReadFrom(buf);
  // Taken off before the result is looked at, so that it does not linger on the session when this
  // returns early.
  session->SetReadDeadline({});
  if (!r) co_return false;
  buf.resize(r->n);
  // A wrong source fails the test on its own; the return value speaks only for the bytes.
  EXPECT_EQ(r->from, kEchoDest);
  co_return buf == data;
}

class HysteriaBothWays : public HysteriaTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Runs before the test body, so the password is in place when StartServer and BaseClient copy
  // it.
  void SetUp() override {
    if (GetParam()) obfs_ = "obfs-key";
  }
};

// Ten streams and two UDP sessions over one connection: bytes intact, UDP
// from 1 byte to the largest payload, session IDs counted from 1.
TEST_P(HysteriaBothWays, FlowsShareOneConnectionIntact) {
  StartServer();
  auto client = NewClient(BaseClient());
  Run([&]() -> awaitable<void> {
    std::vector<adapter::StreamPtr> conns;
    for (int i = 0; i < 10; ++i) {
      auto conn = co_await client->DialConn(Context::Background(), Socksaddr::FromFqdn("example.test", 80));
      CO_ASSERT_TRUE(conn.ok());
      // The request travels with the first write, so a stream that was only opened still has its
      // handshake ahead of it.
      EXPECT_TRUE((*conn)->NeedHandshake());
      conns.push_back(*conn);
    }
    // The coroutines below hold references to conns and to this counter, so this frame has to
    // outlive them; the wait loop sees to that. They use EXPECT and no early return, so a failed
    // echo is still counted and the wait ends.
    int finished = 0;
    for (size_t i = 0; i < conns.size(); ++i) {
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&, i]() -> awaitable<void> {
            // Each stream gets its own length, 200000 to 200009 bytes, and its own second
            // argument, so data that crossed over to another stream would not compare equal.
            auto data = Pattern(200000 + i, uint8_t(i));
            auto back = co_await EchoThrough(conns[i], data);
            EXPECT_TRUE(back == data) << i << ": " << back.size() << " bytes";
            conns[i]->Close();
            ++finished;
          },
          asio::detached);
    }
    while (finished < 10) co_await SleepFor(std::chrono::milliseconds(5));

    auto first = co_await client->ListenPacket(Context::Background(), kEchoDest);
    auto second = co_await client->ListenPacket(Context::Background(), kEchoDest);
    CO_ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ((*first)->session_id(), 1u);
    EXPECT_EQ((*second)->session_id(), 2u);
    // The largest size cannot fit one UDP packet even without a header, so it has to arrive in
    // fragments and be put together again.
    for (size_t size : {size_t{1}, size_t{1168}, size_t{1400}, size_t{4096}, size_t{65535}}) {
      EXPECT_TRUE(co_await EchoOnce(*first, size)) << size;
    }
    (*first)->Close();
    (*second)->Close();
  });
  // Ten streams and two sessions, yet a single dial: nothing opened a second connection.
  EXPECT_EQ(dialer_->dials.load(), 1);
  std::lock_guard lock(handler_->mu);
  EXPECT_EQ(handler_->users, std::set<int>{0});
}

// A client that hops to a fresh socket (here to the one server port) while
// a transfer runs keeps its connection: the server follows it to each new
// port.
TEST_P(HysteriaBothWays, HoppingClientKeepsItsConnection) {
  StartServer();
  auto options = BaseClient();
  // A range whose two ends are the same port, so every hop leads back to the one server socket.
  options.ServerPorts = {std::to_string(server_.port()) + ":" + std::to_string(server_.port())};
  // Eight rounds with a 60 ms pause each last at least 480 ms, room for about four hops. With the
  // first dial that makes about five sockets, and the bound of 4 at the end leaves one to spare.
  options.HopInterval = std::chrono::milliseconds(100);
  auto client = NewClient(options);
  Run([&]() -> awaitable<void> {
    auto conn = co_await client->DialConn(Context::Background(), Socksaddr::FromFqdn("example.test", 80));
    CO_ASSERT_TRUE(conn.ok());
    auto first = client->CurrentConnection();
    for (int round = 0; round < 8; ++round) {
      auto data = Pattern(20000, uint8_t(round));
      std::vector<uint8_t> back;
      CO_ASSERT_TRUE((co_await (*conn)->Write(data)).ok());
      std::vector<uint8_t> buf(65536);
      // A stream read may return part of what was written. Collecting all 20000 bytes first keeps
      // the tail of one round out of the next.
      while (back.size() < data.size()) {
        auto r = co_await (*conn)->Read(buf);
        CO_ASSERT_TRUE(r.ok());
        back.insert(back.end(), buf.begin(), buf.begin() + ptrdiff_t(*r));
      }
      EXPECT_TRUE(back == data) << round;
      co_await SleepFor(std::chrono::milliseconds(60));
    }
    // Compares the pointers: a replacement that worked just as well would still fail here.
    EXPECT_EQ(client->CurrentConnection(), first);
    (*conn)->Close();
  });
  // Every hop dialed a socket of its own.
  EXPECT_GE(dialer_->dials.load(), 4);
}

INSTANTIATE_TEST_SUITE_P(PlainAndXPlus, HysteriaBothWays, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "XPlus" : "Plain"; });

// Refusals: a dial the server's handler fails, a wrong authentication, UDP
// at a server without it.
TEST_F(HysteriaTest, RefusalsReachTheCallerWithTheServersText) {
  ServiceOptions no_udp;
  no_udp.UDPDisabled = true;
  // The second text only adds a user. Neither client uses it, and "wrong" matches neither.
  StartServer(no_udp, {"secret", "other"});
  auto client = NewClient(BaseClient());
  auto stranger = NewClient(BaseClient("wrong"));
  Run([&]() -> awaitable<void> {
    auto conn =
        co_await client->DialConn(Context::Background(), Socksaddr::FromFqdn("example.test", kRefusedPort));
    // The dial succeeds although the port is refused, because no request has been sent. The write
    // below carries it, and the refusal comes back through the first read.
    CO_ASSERT_TRUE(conn.ok());
    std::vector<uint8_t> hello = {1};
    CO_ASSERT_TRUE((co_await (*conn)->Write(hello)).ok());
    std::vector<uint8_t> buf(16);
    auto r = co_await (*conn)->Read(buf);
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error().Text(), "remote error: connection refused");

    // Unlike a stream, a session learns of its refusal inside ListenPacket, so the error is the
    // result of the call itself.
    auto session = co_await client->ListenPacket(Context::Background(), kEchoDest);
    CO_ASSERT_TRUE(!session.ok());
    EXPECT_EQ(session.error().Text(), "UDP disabled by server");

    auto refused =
        co_await stranger->DialConn(Context::Background(), Socksaddr::FromFqdn("example.test", 80));
    // Authentication belongs to setting up the connection, so a wrong password fails the dial and
    // no stream is handed out. This is a separate Client, which leaves the other one's connection
    // alone.
    CO_ASSERT_TRUE(!refused.ok());
    EXPECT_EQ(refused.error().Text(), "remote error: Wrong password");
    // The server logs in its own time, possibly after the client has its answer. The loop polls
    // for up to 300 × 10 ms = 3 seconds and stops as soon as the text appears.
    for (int i = 0; i < 300 && server_log_->All().find("authentication failed") == std::string::npos; ++i) {
      co_await SleepFor(std::chrono::milliseconds(10));
    }
  });
  EXPECT_NE(server_log_->All().find("connection failed: authentication failed"), std::string::npos)
      << server_log_->All();
}

// The response goes out once: reports after the first change nothing, and
// the data follows the one response.
TEST_F(HysteriaTest, TheResponseIsWrittenOnce) {
  StartServer();
  auto client = NewClient(BaseClient());
  Run([&]() -> awaitable<void> {
    auto conn = co_await client->DialConn(Context::Background(),
                                          Socksaddr::FromFqdn("example.test", kTwiceReportedPort));
    CO_ASSERT_TRUE(conn.ok());
    auto data = Pattern(5000);
    // A second response would sit in the stream ahead of the echoed data and spoil the comparison,
    // so equal bytes show that only one was written.
    auto back = co_await EchoThrough(*conn, data);
    EXPECT_TRUE(back == data) << back.size() << " bytes";
  });
}

// A source that keeps guessing is refused unchecked: after 30 wrong texts,
// a right one gets the same answer.
TEST_F(HysteriaTest, AGuessingSourceIsRefusedUnchecked) {
  StartServer();
  auto stranger = NewClient(BaseClient("wrong"));
  auto client = NewClient(BaseClient());
  Run([&]() -> awaitable<void> {
    // A refused attempt leaves no connection to reuse, so each pass is a new attempt at the
    // server. Both clients dial over loopback and so share one source.
    for (int i = 0; i < 30; ++i) {
      auto refused =
          co_await stranger->DialConn(Context::Background(), Socksaddr::FromFqdn("example.test", 80));
      CO_ASSERT_TRUE(!refused.ok());
      EXPECT_EQ(refused.error().Text(), "remote error: Wrong password") << i;
    }
    auto locked_out =
        co_await client->DialConn(Context::Background(), Socksaddr::FromFqdn("example.test", 80));
    CO_ASSERT_TRUE(!locked_out.ok());
    // This client holds the right password, so the same text as before can only come from the
    // source being refused.
    EXPECT_EQ(locked_out.error().Text(), "remote error: Wrong password");
  });
}

// A datagram for a session the client just closed, or for one that never
// was, is dropped: the connection and its other flows go on.
TEST_F(HysteriaTest, DatagramsForClosedSessionsAreDropped) {
  StartServer();
  auto client = NewClient(BaseClient());
  Run([&]() -> awaitable<void> {
    auto doomed = co_await client->ListenPacket(Context::Background(), kEchoDest);
    auto kept = co_await client->ListenPacket(Context::Background(), kEchoDest);
    CO_ASSERT_TRUE(doomed.ok() && kept.ok());
    uint32_t doomed_id = (*doomed)->session_id();
    (*doomed)->Close();
    // Gives the server time to learn of the close, so that the datagram below meets a session that
    // is gone and not one about to go.
    co_await SleepFor(std::chrono::milliseconds(100));
    auto quic = client->CurrentConnection();
    CO_ASSERT_TRUE(quic != nullptr);
    // The two sessions have the IDs 1 and 2, so 999 was never handed out.
    for (uint32_t id : {doomed_id, uint32_t{999}}) {
      UDPMessage m;
      m.session_id = id;
      // One fragment of one is a complete message, so it reaches the session lookup and does not
      // wait for further parts.
      m.fragment_total = 1;
      m.destination = "127.0.0.1";
      m.port = 5353;
      auto payload = Pattern(20);
      m.data = payload;
      auto datagram = PackUDPMessage(m);
      // No error here means only that the datagram was sent. The dropping happens at the server,
      // and the checks after the loop look for its effects.
      EXPECT_FALSE(co_await quic->SendDatagram(datagram));
    }
    co_await SleepFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(co_await EchoOnce(*kept, 500));
    // Same pointer as before the stray datagrams, so the connection survived and was not quietly
    // replaced.
    EXPECT_EQ(client->CurrentConnection(), quic);
    (*kept)->Close();
  });
}

// A client that opens no stream is closed after the handshake time with
// code 1.
TEST_F(HysteriaTest, SilentClientIsClosedWithProtocolError) {
  StartServer();
  Run(
      [&]() -> awaitable<void> {
        // Taken before the dial, so the measured time includes it and cannot come out shorter than
        // the server's own wait.
        auto started = std::chrono::steady_clock::now();
        auto raw = co_await DialRaw("hysteria");
        CO_ASSERT_TRUE(raw.ok());
        Error why = co_await (*raw)->conn->Wait();
        auto waited = std::chrono::steady_clock::now() - started;
        auto* closed = why.As<q::ConnectionClosedError>();
        CO_ASSERT_TRUE(closed != nullptr);
        // An application close carries the protocol's own code and reason, as opposed to an error
        // of the QUIC layer.
        EXPECT_TRUE(closed->info().application);
        EXPECT_EQ(closed->info().code, 1u);
        EXPECT_EQ(closed->info().reason, "protocol error");
        // The lower bound shows that the server waited out its handshake time and did not close at
        // once. Run gets 20 seconds to leave room for this.
        EXPECT_GE(waited, std::chrono::seconds(10));
      },
      std::chrono::seconds(20));
}

// On the wire: a wrong authentication gets the refusing hello and then the
// close with code 2 "auth error"; a hello of another version the close with
// code 1 "protocol error".
TEST_F(HysteriaTest, RefusedHellosAndTheirCloseCodes) {
  StartServer();
  struct Case {
    std::vector<uint8_t> hello;
    bool answered;
    uint64_t code;
    std::string reason;
  };
  // The rates must not be zero, or ReadClientHello would refuse the hello for its rate before the
  // password was looked at.
  auto wrong = EncodeClientHello({1 << 20, 1 << 20, "wrong"});
  auto v2 = wrong;
  // The version is the first byte and is checked before anything else is read, so the wrong
  // password behind it plays no part.
  v2[0] = 2;
  const std::vector<Case> cases = {{wrong, true, 2, "auth error"}, {v2, false, 1, "protocol error"}};
  for (const auto& c : cases) {
    // The server closes the connection in both cases, so each case dials one of its own.
    Run([&]() -> awaitable<void> {
      auto raw = co_await DialRaw("hysteria");
      CO_ASSERT_TRUE(raw.ok());
      auto conn = (*raw)->conn;
      auto st = co_await conn->OpenStream(true);
      CO_ASSERT_TRUE(st.ok());
      EXPECT_FALSE(co_await st->Write(c.hello));
      std::vector<uint8_t> answer;
      std::vector<uint8_t> buf(256);
      // Ends at the end of the stream or at an error, since the close of the connection may cut
      // the stream off.
      for (;;) {
        auto r = co_await st->Read(buf);
        if (!r) break;
        answer.insert(answer.end(), buf.begin(), buf.begin() + ptrdiff_t(r->bytes));
        if (r->fin) break;
      }
      if (c.answered) {
        // A refusal has a first byte of 0 and zero rates; only the message says anything.
        EXPECT_EQ(answer, EncodeServerHello({false, 0, 0, "Wrong password"}));
      }
      Error why = co_await conn->Wait();
      auto* closed = why.As<q::ConnectionClosedError>();
      CO_ASSERT_TRUE(closed != nullptr);
      EXPECT_TRUE(closed->info().application);
      EXPECT_EQ(closed->info().code, c.code);
      EXPECT_EQ(closed->info().reason, c.reason);
    });
  }
}

// A connection thrown away is replaced by the next call; a caller that
// gives up does not stop the dial it waited for.
TEST_F(HysteriaTest, CloseWithErrorMakesTheNextCallDialAnew) {
  StartServer();
  auto client = NewClient(BaseClient());
  Run([&]() -> awaitable<void> {
    auto [gone, cancel] = WithCancel(Context::Background());
    // Cancelled before it is used, so the caller below has given up from the start.
    cancel(Error());
    auto given_up = co_await client->DialConn(gone, Socksaddr::FromFqdn("example.test", 80));
    EXPECT_FALSE(given_up.ok());
    auto conn = co_await client->DialConn(Context::Background(), Socksaddr::FromFqdn("example.test", 80));
    CO_ASSERT_TRUE(conn.ok());
    // The abandoned call had already begun the dial, and the second call was served by it;
    // stopping it would have made this 2.
    EXPECT_EQ(dialer_->dials.load(), 1);
    // Opened before the connection is thrown away, to see below that its flows end with it.
    auto session = co_await client->ListenPacket(Context::Background(), kEchoDest);
    CO_ASSERT_TRUE(session.ok());
    client->CloseWithError(Error::New("network changed"));
    co_await SleepFor(std::chrono::milliseconds(50));
    std::vector<uint8_t> buf(16);
    auto r = co_await (*session)->ReadFrom(buf);
    // The old session fails its read and is not carried over to the next connection.
    EXPECT_FALSE(r.ok());
    auto again = co_await client->DialConn(Context::Background(), Socksaddr::FromFqdn("example.test", 80));
    CO_ASSERT_TRUE(again.ok());
    auto data = Pattern(1000);
    auto back = co_await EchoThrough(*again, data);
    EXPECT_TRUE(back == data);
    // One dial for the connection thrown away and one for its replacement.
    EXPECT_EQ(dialer_->dials.load(), 2);
  });
}

TEST(HysteriaOptions, RatesAreCheckedInOrder) {
  struct Case {
    uint64_t send, receive;
    std::string error;
  };
  // Upload is judged before download, and missing before too low: {0, 0} names only the upload.
  // 16383 is one below kMinSpeedBPS, and 16384 itself is accepted.
  const std::vector<Case> cases = {
      {0, 0, "missing upload speed"},
      {16383, 16384, "invalid upload speed"},
      {16384, 0, "missing download speed"},
      {16384, 16383, "invalid download speed"},
      {16384, 16384, ""},
  };
  for (const auto& c : cases) {
    ClientOptions o;
    o.SendBPS = c.send;
    o.ReceiveBPS = c.receive;
    auto client = Client::New(o);
    // The last case succeeds without a dialer, an address or a TLS configuration, since New dials
    // nothing.
    EXPECT_EQ(client ? "" : client.error().Text(), c.error) << c.send << " " << c.receive;
  }
  asio::io_context io;
  ServiceOptions s;
  EXPECT_EQ(Service::New(io.get_executor(), s).error().Text(), "missing upload speed configuration");
  // The server asks only for a rate that is not zero: 1 passes here, where a client needs at least
  // 16384.
  s.SendBPS = 1;
  EXPECT_EQ(Service::New(io.get_executor(), s).error().Text(), "missing download speed configuration");
  s.ReceiveBPS = 1;
  auto service = Service::New(io.get_executor(), s);
  ASSERT_TRUE(service);
  // With no limit configured the service allows 2^60 streams, the most QUIC permits. A configured
  // value such as 100 is taken as it is.
  EXPECT_EQ((*service)->QuicConfig().max_incoming_streams, uint64_t{1} << 60);
  // Closing a service that was never started is not an error.
  EXPECT_FALSE((*service)->Close());
  s.MaxIncomingStreams = 100;
  EXPECT_EQ((*Service::New(io.get_executor(), s))->QuicConfig().max_incoming_streams, 100u);
}

}  // namespace
}  // namespace corvane::vellquic::hysteria
