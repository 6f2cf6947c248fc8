// The "vless" inbound and outbound made from configuration text by the
// engine's own registries: our outbound through our inbound in every packet
// encoding, the creation checks and the requests the server refuses.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "engine/adapter/socket_conn.h"
#include "engine/protocol/common/testing/adapter_pair.h"
#include "engine/protocol/vless/inbound.h"
#include "engine/protocol/vless/outbound.h"
#include "engine/testing/echo.h"
#include "engine/testing/streams.h"

namespace corvane::vless {
namespace {

class VLESSFixture : public corvane::testing::AdapterPairFixture<Inbound, Outbound> {
 protected:
  VLESSFixture() : AdapterPairFixture("vless") {}
  // A plain word stands for its version-5 UUID.
  static json Users() {
    return json::array({{{"name", ""}, {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}},
                        {{"name", "bob"}, {"uuid", "open sesame"}}});
  }
};

// TCP and UDP through our inbound, plain, with TLS and multiplexed, with UDP
// as XUDP (no "packet_encoding"), as the plain UDP command ("") and in the
// packet-address framing.
TEST_F(VLESSFixture, OurOutboundThroughOurInbound) {
  corvane::testing::EchoServers echo;
  struct Case {
    const char* name;
    bool tls;
    bool multiplex;
    std::optional<std::string> encoding;
    const char* uuid;
    std::string user_log;
    std::string packet_log;
  };
  const std::string udp_to = "127.0.0.1:" + std::to_string(echo.UdpPort());
  const Case cases[] = {
      {"xudp", false, false, std::nullopt, "open sesame",
       "[bob] inbound connection to 127.0.0.1:", "[bob] inbound packet connection to " + udp_to},
      {"plain UDP, TLS", true, false, "", "{b831381d-6324-4d53-ad4f-8cda48b30811}",
       "[0] inbound connection to 127.0.0.1:", "[0] inbound packet connection to " + udp_to},
      {"packetaddr", false, false, "packetaddr", "open sesame",
       "[bob] inbound connection to 127.0.0.1:", "[bob] inbound packet addr connection"},
      {"multiplexed", true, true, std::nullopt, "open sesame",
       "[bob] inbound connection to 127.0.0.1:", "[bob] inbound packet connection to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json in = {{"users", Users()}};
    json out = {{"server", "127.0.0.1"}, {"uuid", c.uuid}};
    if (c.encoding) out["packet_encoding"] = *c.encoding;
    if (c.tls) {
      in["tls"] = ServerTLS();
      out["tls"] = ClientTLS();
    }
    if (c.multiplex) {
      in["multiplex"] = {{"enabled", true}};
      out["multiplex"] = {{"enabled", true}, {"protocol", "smux"}};
    }
    const uint16_t port = StartInbound(in);
    ASSERT_NE(port, 0);
    out["server_port"] = port;
    auto outbound = CreateOutbound(out);
    ASSERT_TRUE(outbound) << outbound.error().Text();
    Run([&]() -> asio::awaitable<void> {
      const Socksaddr tcp(IPAddr::Parse("127.0.0.1").value(), echo.TcpPort());
      auto s = co_await (*outbound)->DialContext(ctx_, "tcp", tcp);
      CO_ASSERT_TRUE(s.ok());
      const std::string big(100000, 'v');
      auto got = co_await corvane::testing::WriteRead(*s, big);
      CO_ASSERT_TRUE(got.ok());
      EXPECT_TRUE(*got == big);
      (*s)->Close();
      const Socksaddr udp(IPAddr::Parse("127.0.0.1").value(), echo.UdpPort());
      auto sock = co_await (*outbound)->ListenPacket(ctx_, udp);
      CO_ASSERT_TRUE(sock.ok());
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

TEST_F(VLESSFixture, CreationChecks) {
  struct Case {
    const char* name;
    json outbound;
    std::string error;
  };
  const Case cases[] = {
      {"flow", {{"flow", "xtls-rprx-direct"}}, "unsupported flow: xtls-rprx-direct"},
      {"packet encoding", {{"packet_encoding", "raw"}}, "unknown packet encoding: raw"},
      {"transport",
       {{"transport", {{"type", "ws"}}}},
       "create client transport: ws: v2ray transport ws is not included in this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json out = c.outbound;
    out["server"] = "127.0.0.1";
    out["server_port"] = 1;
    out["uuid"] = "x";
    EXPECT_EQ(CreateOutbound(out).error().Text(), c.error);
  }
  EXPECT_EQ(CreateInbound({{"transport", {{"type", "grpc"}}}}).error().Text(),
            "create server transport: grpc: v2ray transport grpc is not included in this build");
}

// Dials that fail before anything is sent.
TEST_F(VLESSFixture, DialRefusals) {
  const uint16_t port = StartInbound({{"users", Users()}});
  ASSERT_NE(port, 0);
  auto packet_addr = CreateOutbound({{"server", "127.0.0.1"},
                                     {"server_port", port},
                                     {"uuid", "open sesame"},
                                     {"packet_encoding", "packetaddr"}});
  auto vision = CreateOutbound({{"server", "127.0.0.1"},
                                {"server_port", port},
                                {"uuid", "open sesame"},
                                {"flow", "xtls-rprx-vision"}});
  ASSERT_TRUE(packet_addr && vision);
  Run([&]() -> asio::awaitable<void> {
    auto named = co_await (*packet_addr)->ListenPacket(ctx_, Socksaddr::FromFqdn("dns.test", 53));
    EXPECT_EQ(named.error().Text(), "packetaddr: domain destination is not supported");
    auto odd = co_await (*packet_addr)->DialContext(ctx_, "ip", *Socksaddr::Parse("127.0.0.1:53"));
    EXPECT_EQ(odd.error().Text(), "unknown network: ip");
    auto stream = co_await (*vision)->DialContext(ctx_, "tcp", *Socksaddr::Parse("127.0.0.1:53"));
    EXPECT_EQ(stream.error().Text(), "initialize vision: not supported in this build");
  });
}

// What the server refuses, as its error log line says.
TEST_F(VLESSFixture, Refusals) {
  corvane::testing::EchoServers echo;
  const uint16_t port = StartInbound(
      {{"users", json::array({{{"name", "plain"}, {"uuid", "one"}},
                              {{"name", "vision"}, {"uuid", "two"}, {"flow", "xtls-rprx-vision"}},
                              {{"name", "odd"}, {"uuid", "three"}, {"flow", "other"}}})}});
  ASSERT_NE(port, 0);
  struct Case {
    const char* name;
    const char* uuid;
    const char* flow;
    uint8_t command;
    std::string error;
  };
  const Case cases[] = {
      {"unknown UUID", "four", "", kCommandTCP,
       "unknown UUID: " + tarvo::FormatUuid(tarvo::UuidFromText("four"))},
      {"flow asked, none set", "one", "xtls-rprx-vision", kCommandTCP,
       "flow mismatch: expected none, but got xtls-rprx-vision"},
      {"no flow asked, vision set", "two", "", kCommandTCP,
       "flow mismatch: expected xtls-rprx-vision, but got none"},
      {"vision over UDP", "two", "xtls-rprx-vision", kCommandUDP,
       "xtls-rprx-vision flow does not support UDP"},
      {"unknown flow", "three", "other", kCommandTCP, "unknown flow: other"},
      {"unknown command", "one", "", 9, "unknown command: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&]() -> asio::awaitable<void> {
      asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
      co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      auto conn = adapter::NewTcpStream(std::move(sock));
      const Socksaddr to(IPAddr::Parse("127.0.0.1").value(), echo.TcpPort());
      Request request{tarvo::UuidFromText(c.uuid), c.flow, c.command, to};
      auto bytes = EncodeRequest(request);
      CO_ASSERT_TRUE(bytes.ok());
      bytes->push_back(0);
      bytes->push_back(1);
      bytes->push_back('x');
      co_await conn->Write(*bytes);
      std::vector<uint8_t> buf(16);
      auto r = co_await conn->Read(buf);
      EXPECT_FALSE(r.ok());
      conn->Close();
      co_await corvane::testing::WaitFor([&] { return logger_->Has(c.error); },
                                         std::chrono::milliseconds(2000));
    });
    EXPECT_TRUE(logger_->Has(": " + c.error)) << c.error;
  }
}

}  // namespace
}  // namespace corvane::vless
