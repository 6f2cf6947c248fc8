// The "vmess" inbound and outbound made from configuration text by the
// engine's own registries: our outbound through our inbound for each
// security, header kind and packet encoding, the creation checks and the
// dials that fail before anything is sent.
#include <gtest/gtest.h>

#include "engine/adapter/service_map.h"
#include "engine/common/tls/config.h"
#include "engine/protocol/common/testing/adapter_pair.h"
#include "engine/protocol/vmess/inbound.h"
#include "engine/protocol/vmess/outbound.h"
#include "engine/testing/echo.h"
#include "engine/testing/streams.h"
#include "engine/transport/vmess/protocol.h"

namespace corvane::vmess {
namespace {

// The base fixture starts the inbound, creates the outbound and holds the context and logger that
// both sides share, so a test can read in logger_ what the inbound made of a request.
class VMessFixture : public corvane::testing::AdapterPairFixture<Inbound, Outbound> {
 protected:
  VMessFixture() : AdapterPairFixture("vmess") {}
  // A plain word stands for its version-5 UUID.
  static json Users() {
    // The first user has no name, so its log lines carry its index, "[0]", where the second shows
    // "[bob]". The second also has alterId 4, which the legacy case below matches with alter_id 4.
    return json::array({{{"name", ""}, {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}},
                        {{"name", "bob"}, {"uuid", "open sesame"}, {"alterId", 4}}});
  }
};

// Each case starts an inbound, points a new outbound at its port, echoes a stream and two
// datagrams through the pair, then looks in the log for the user and the kind of packet connection
// the inbound recognised.
TEST_F(VMessFixture, OurOutboundThroughOurInbound) {
  corvane::testing::EchoServers echo;
  struct Case {
    const char* name;
    json outbound;
    bool tls;
    // Fragments looked for in the inbound's log. They prove which user was matched and how the
    // packet flow was framed, which the echoed bytes alone would not show.
    std::string user_log;
    std::string packet_log;
  };
  const std::string udp_to = "127.0.0.1:" + std::to_string(echo.UdpPort());
  const Case cases[] = {
      {"AEAD, auto",
       {{"uuid", "{b831381d-6324-4d53-ad4f-8cda48b30811}"}},
       false,
       "[0] inbound connection to 127.0.0.1:",
       "[0] inbound packet connection to " + udp_to},
      {"legacy, chacha20-poly1305, padding and authenticated length",
       {{"uuid", "open sesame"},
        {"alter_id", 4},
        {"security", "chacha20-poly1305"},
        {"global_padding", true},
        {"authenticated_length", true}},
       false,
       "[bob] inbound connection to 127.0.0.1:",
       "[bob] inbound packet connection to " + udp_to},
      {"auto over TLS, packetaddr",
       {{"uuid", "open sesame"}, {"packet_encoding", "packetaddr"}},
       true,
       "[bob] inbound connection to 127.0.0.1:",
       "[bob] inbound packet addr connection"},
      {"aes-128-cfb, xudp",
       {{"uuid", "open sesame"}, {"security", "aes-128-cfb"}, {"packet_encoding", "xudp"}},
       false,
       "[bob] inbound connection to 127.0.0.1:",
       "[bob] inbound packet connection to " + udp_to},
      {"none, multiplexed over TLS",
       {{"uuid", "open sesame"},
        {"security", "none"},
        {"multiplex", {{"enabled", true}, {"protocol", "smux"}}}},
       true,
       "[bob] inbound connection to 127.0.0.1:",
       "[bob] inbound packet connection to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json in = {{"users", Users()}};
    json out = c.outbound;
    out["server"] = "127.0.0.1";
    // TLS has to be switched on at both ends, as the case's flag changes the carrier and, for
    // "auto", the security that is settled on.
    if (c.tls) {
      in["tls"] = ServerTLS();
      out["tls"] = ClientTLS();
    }
    // The inbound needs its own multiplex switch; the protocol, smux in the last case, is named by
    // the outbound alone.
    if (out.contains("multiplex")) in["multiplex"] = {{"enabled", true}};
    const uint16_t port = StartInbound(in);
    ASSERT_NE(port, 0);
    // The port is known only once the inbound listens, so the outbound's configuration is
    // completed after StartInbound.
    out["server_port"] = port;
    auto outbound = CreateOutbound(out);
    ASSERT_TRUE(outbound) << outbound.error().Text();
    Run([&]() -> asio::awaitable<void> {
      const Socksaddr tcp(IPAddr::Parse("127.0.0.1").value(), echo.TcpPort());
      auto s = co_await (*outbound)->DialContext(ctx_, "tcp", tcp);
      // gtest's ASSERT macros leave with a plain `return`, which a coroutine may not contain, so
      // the CO_ form is used inside Run.
      CO_ASSERT_TRUE(s.ok());
      // More than 65535 bytes, so a body framed with 16-bit lengths has to be split over several
      // chunks and joined again in order.
      const std::string big(100000, 'v');
      auto got = co_await corvane::testing::WriteRead(*s, big);
      CO_ASSERT_TRUE(got.ok());
      // Compared as a bool, so a mismatch does not print two strings of 100000 bytes.
      EXPECT_TRUE(*got == big);
      (*s)->Close();
      const Socksaddr udp(IPAddr::Parse("127.0.0.1").value(), echo.UdpPort());
      auto sock = co_await (*outbound)->ListenPacket(ctx_, udp);
      CO_ASSERT_TRUE(sock.ok());
      // Two datagrams on one socket show that the flow outlives its first exchange; `from` must be
      // the echo server's address, not that of the inbound which carried the reply.
      for (const char* msg : {"ping", "pong"}) {
        auto d = co_await corvane::testing::SendReceive(*sock, msg, udp);
        CO_ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->payload, msg);
        EXPECT_EQ(d->from, udp);
      }
      (*sock)->Close();
    });
    EXPECT_TRUE(logger_->Has(c.user_log));
    EXPECT_TRUE(logger_->Has(c.packet_log));
  }
}

// "security" settles to the codec's value: empty counts as "auto", which
// over TLS is "zero" (security byte 5, TCP option bits 0, UDP 0x01).
TEST(VMessSecurity, Settled) {
  struct Case {
    const char* security;
    bool tls;
    int byte, tcp, udp;
  };
  // The rows pair up: "none" without TLS gives the same three values as "auto" over TLS, and
  // "auto" without TLS the same as "aes-128-gcm", which TLS leaves as it is.
  const Case cases[] = {
      {"", true, 5, 0, 0x01},         {"auto", true, 5, 0, 0x01},           {"", false, 3, 0x05, 0x05},
      {"auto", false, 3, 0x05, 0x05}, {"aes-128-gcm", true, 3, 0x05, 0x05}, {"none", false, 5, 0, 0x01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} tls {}", c.security, c.tls));
    // The setting goes through SettleSecurity first, since the client is given the settled value
    // and the expected bytes are read back from it.
    auto client = Client::New("x", SettleSecurity(c.security, c.tls), 0, {});
    ASSERT_TRUE(client.ok());
    EXPECT_EQ((*client)->SecurityByte(), c.byte);
    EXPECT_EQ((*client)->OptionBits(kCommandTCP), c.tcp);
    EXPECT_EQ((*client)->OptionBits(kCommandUDP), c.udp);
  }
}

// Construction refuses a bad multiplex setting before a bad packet
// encoding, and that before a bad security.
TEST_F(VMessFixture, CreationChecks) {
  struct Case {
    const char* name;
    json outbound;
    std::string error;
  };
  // The later rows hold two faults each, and the expected text names only one: "raw" is reported
  // before security "x", and the brutal speed before "raw". That pins the order of the checks.
  const Case cases[] = {
      {"security", {{"security", "aes-256-gcm"}}, "vmess: unsupported security type: aes-256-gcm"},
      {"packet encoding first",
       {{"packet_encoding", "raw"}, {"security", "x"}},
       "unknown packet encoding: raw"},
      {"multiplex first",
       {{"packet_encoding", "raw"}, {"multiplex", {{"enabled", true}, {"brutal", {{"enabled", true}}}}}},
       "brutal: invalid upload speed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json out = c.outbound;
    out["server"] = "127.0.0.1";
    // No inbound is started here: creation has to fail, so the address and port are filler that is
    // never dialled.
    out["server_port"] = 1;
    out["uuid"] = "x";
    auto created = CreateOutbound(out);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().Text(), c.error);
  }
}

// A UDP flow asked for as a stream is the plain UDP command whatever the
// encoding; a packet connection follows the encoding, which refuses a
// domain destination for the packet-address framing.
TEST_F(VMessFixture, PacketEncodingOnlyForListenPacket) {
  corvane::testing::EchoServers echo;
  const uint16_t port = StartInbound({{"users", Users()}});
  ASSERT_NE(port, 0);
  auto out = CreateOutbound({{"server", "127.0.0.1"},
                             {"server_port", port},
                             {"uuid", "open sesame"},
                             {"packet_encoding", "packetaddr"}});
  ASSERT_TRUE(out);
  const Socksaddr udp(IPAddr::Parse("127.0.0.1").value(), echo.UdpPort());
  Run([&]() -> asio::awaitable<void> {
    // The domain is refused although it would resolve to the echo server's host, because the
    // framing carries IP addresses only.
    auto refused = co_await (*out)->ListenPacket(ctx_, Socksaddr::FromFqdn("localhost", echo.UdpPort()));
    EXPECT_EQ(refused.error().Text(), "packetaddr: domain destination is not supported");
    // The same outbound now opens the flow through DialContext, where packet_encoding must have no
    // effect.
    auto stream = co_await (*out)->DialContext(ctx_, "udp", udp);
    CO_ASSERT_TRUE(stream.ok());
    auto got = co_await corvane::testing::WriteRead(*stream, "as a stream");
    CO_ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "as a stream");
    (*stream)->Close();
    EXPECT_TRUE(logger_->Has("[bob] inbound packet connection to " + udp.String()));
    // This has to be checked before the ListenPacket below, which logs the very line that must
    // still be absent here.
    EXPECT_FALSE(logger_->Has("[bob] inbound packet addr connection"));
    auto sock = co_await (*out)->ListenPacket(ctx_, udp);
    CO_ASSERT_TRUE(sock.ok());
    auto d = co_await corvane::testing::SendReceive(*sock, "framed", udp);
    CO_ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->payload, "framed");
    (*sock)->Close();
    EXPECT_TRUE(logger_->Has("[bob] inbound packet addr connection"));
    // A network other than those the outbound knows comes back as an error from the dial itself,
    // so no server reply is needed.
    auto odd = co_await (*out)->DialContext(ctx_, "ip", *Socksaddr::Parse("127.0.0.1:53"));
    EXPECT_EQ(odd.error().Text(), "unknown network: ip");
  });
}

// A clock 130 s behind, as the engine's time service, dates the outbound's
// requests: the server, on the system clock, refuses them.
class LaggingClock final : public tls::TimeService {
 public:
  tls::TimeFunc GetTimeFunc() override {
    // The lag is taken from the system clock at each call, so it stays at 130 s however long the
    // test runs. VMess tolerates a timestamp that is 120 s off, which leaves this one just
    // outside.
    return [] { return std::chrono::system_clock::now() - std::chrono::seconds(130); };
  }
};

TEST_F(VMessFixture, ClockFromTheTimeService) {
  corvane::testing::EchoServers echo;
  const uint16_t port = StartInbound({{"users", Users()}});
  ASSERT_NE(port, 0);
  // The place of this line matters: the inbound is already running and keeps the system clock,
  // while the outbound created next finds the lagging one in ctx_.
  adapter::RegisterService<tls::TimeService>(ctx_, std::make_shared<LaggingClock>());
  auto out = CreateOutbound({{"server", "127.0.0.1"}, {"server_port", port}, {"uuid", "open sesame"}});
  ASSERT_TRUE(out);
  Run([&]() -> asio::awaitable<void> {
    auto s = co_await (*out)->DialContext(ctx_, "tcp",
                                          Socksaddr(IPAddr::Parse("127.0.0.1").value(), echo.TcpPort()));
    // The dial itself succeeds, since the server can judge the timestamp only after it has read
    // the request; the refusal shows in the exchange that follows.
    CO_ASSERT_TRUE(s.ok());
    auto got = co_await corvane::testing::WriteRead(*s, "late");
    EXPECT_FALSE(got.ok());
    (*s)->Close();
    // The client may see its failure before the server has logged the reason, so the test gives
    // the log up to 2000 ms before checking it.
    co_await corvane::testing::WaitFor([&] { return logger_->Has(": bad timestamp"); },
                                       std::chrono::milliseconds(2000));
  });
  EXPECT_TRUE(logger_->Has("process connection from 127.0.0.1:"));
  EXPECT_TRUE(logger_->Has(": bad timestamp"));
}

}  // namespace
}  // namespace corvane::vmess
