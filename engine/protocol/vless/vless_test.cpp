// The "vless" inbound and outbound made from configuration text by the
// engine's own registries: our outbound through our inbound in every packet
// encoding, the creation checks and the requests the server refuses.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/adapter/socket_conn.h"
#include "engine/common/tls/config.h"
#include "engine/protocol/common/testing/adapter_pair.h"
#include "engine/protocol/vless/inbound.h"
#include "engine/protocol/vless/outbound.h"
#include "engine/testing/echo.h"
#include "engine/testing/streams.h"
#include "engine/transport/vless/vision.h"

namespace corvane::vless {
namespace {

class VLESSFixture : public corvane::testing::AdapterPairFixture<Inbound, Outbound> {
 protected:
  VLESSFixture() : AdapterPairFixture("vless") {}
  // A plain word stands for its version-5 UUID.
  static json Users() {
    // The first user has no name, so the log shows its position, "[0]". The second has a word in
    // place of a UUID, and the outbound has to give the same word to be recognized.
    return json::array({{{"name", ""}, {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}},
                        {{"name", "bob"}, {"uuid", "open sesame"}}});
  }
};

// TCP and UDP through our inbound, plain, with TLS and multiplexed, with UDP
// as XUDP (no "packet_encoding"), as the plain UDP command ("") and in the
// packet-address framing.
TEST_F(VLESSFixture, OurOutboundThroughOurInbound) {
  corvane::testing::EchoServers echo;
  // One combination of settings together with the log lines the inbound has to write for it.
  struct Case {
    const char* name;
    bool tls;
    bool multiplex;
    // No value leaves the key out, which means XUDP; an empty text is written and means the plain
    // UDP command.
    std::optional<std::string> encoding;
    const char* uuid;
    // The expected text stops before the TCP port, so a match on part of a line is enough.
    std::string user_log;
    // For "packetaddr" it names no destination, because the request has only the fixed host name.
    // The multiplexed cases leave the address out.
    std::string packet_log;
    json transport = nullptr;  // on both sides
  };
  const std::string udp_to = "127.0.0.1:" + std::to_string(echo.UdpPort());
  // The second case writes the first user's UUID in braces, a form that has to lead to the same
  // user.
  const Case cases[] = {
      {"xudp", false, false, std::nullopt, "open sesame",
       "[bob] inbound connection to 127.0.0.1:", "[bob] inbound packet connection to " + udp_to},
      {"plain UDP, TLS", true, false, "", "{b831381d-6324-4d53-ad4f-8cda48b30811}",
       "[0] inbound connection to 127.0.0.1:", "[0] inbound packet connection to " + udp_to},
      {"packetaddr", false, false, "packetaddr", "open sesame",
       "[bob] inbound connection to 127.0.0.1:", "[bob] inbound packet addr connection"},
      {"multiplexed", true, true, std::nullopt, "open sesame",
       "[bob] inbound connection to 127.0.0.1:", "[bob] inbound packet connection to "},
      {"websocket, TLS", true, false, std::nullopt, "open sesame", "[bob] inbound connection to 127.0.0.1:",
       "[bob] inbound packet connection to " + udp_to, json{{"type", "ws"}, {"path", "/tunnel"}}},
      {"websocket, early data in the path", false, false, std::nullopt, "open sesame",
       "[bob] inbound connection to 127.0.0.1:", "[bob] inbound packet connection to " + udp_to,
       json{{"type", "ws"}, {"path", "/tunnel"}, {"max_early_data", 2048}}},
      {"websocket, early data in a header, multiplexed", false, true, std::nullopt, "open sesame",
       "[bob] inbound connection to 127.0.0.1:", "[bob] inbound packet connection to ",
       json{{"type", "ws"},
            {"path", "/tunnel"},
            {"max_early_data", 2048},
            {"early_data_header_name", "Sec-WebSocket-Protocol"}}},
      {"quic", true, false, std::nullopt, "open sesame", "[bob] inbound connection to 127.0.0.1:",
       "[bob] inbound packet connection to " + udp_to, json{{"type", "quic"}}},
      {"grpc, TLS", true, false, std::nullopt, "open sesame", "[bob] inbound connection to 127.0.0.1:",
       "[bob] inbound packet connection to " + udp_to, json{{"type", "grpc"}, {"service_name", "tunnel"}}},
      {"grpc, prior knowledge", false, false, std::nullopt, "open sesame", "[bob] inbound connection to 127.0.0.1:",
       "[bob] inbound packet connection to " + udp_to, json{{"type", "grpc"}}},
      {"http, TLS", true, false, std::nullopt, "open sesame", "[bob] inbound connection to 127.0.0.1:",
       "[bob] inbound packet connection to " + udp_to, json{{"type", "http"}, {"path", "/h"}}},
      {"http, plain", false, false, std::nullopt, "open sesame", "[bob] inbound connection to 127.0.0.1:",
       "[bob] inbound packet connection to " + udp_to, json{{"type", "http"}, {"host", {"a.test"}}}},
      {"httpupgrade", false, false, std::nullopt, "open sesame", "[bob] inbound connection to 127.0.0.1:",
       "[bob] inbound packet connection to " + udp_to, json{{"type", "httpupgrade"}, {"path", "/up"}}},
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
    // Null marks a case without a transport, and then neither side gets the key.
    if (!c.transport.is_null()) {
      in["transport"] = c.transport;
      out["transport"] = c.transport;
    }
    if (c.multiplex) {
      in["multiplex"] = {{"enabled", true}};
      // Only the outbound names the multiplex protocol; the inbound is just told to accept
      // multiplexing.
      out["multiplex"] = {{"enabled", true}, {"protocol", "smux"}};
    }
    const uint16_t port = StartInbound(in);
    ASSERT_NE(port, 0);
    // The port is known only once the inbound listens, so the outbound's options are completed
    // here.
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
      // Two exchanges on one socket, so the second runs on a connection already in use.
      for (const char* msg : {"ping", "pong"}) {
        auto d = co_await corvane::testing::SendReceive(*sock, msg, udp);
        CO_ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->payload, msg);
        EXPECT_EQ(d->from, udp);
      }
      (*sock)->Close();
    });
    // The echo proves that the data came through; these lines prove that the inbound knew the user
    // and took the expected path.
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
  // Each case holds just the options that matter to its error; the loop adds the rest.
  const Case cases[] = {
      {"flow", {{"flow", "xtls-rprx-direct"}}, "unsupported flow: xtls-rprx-direct"},
      {"packet encoding", {{"packet_encoding", "raw"}}, "unknown packet encoding: raw"},
      // The encoding is settled before the flow, the flow before the
      // multiplex client.
      {"packet encoding first", {{"packet_encoding", "raw"}, {"flow", "x"}}, "unknown packet encoding: raw"},
      {"flow before multiplex",
       {{"flow", "x"}, {"multiplex", {{"enabled", true}, {"brutal", {{"enabled", true}}}}}},
       "unsupported flow: x"},
      {"transport",
       {{"transport", {{"type", "quic"}}}},
       "create client transport: quic: TLS required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json out = c.outbound;
    // Fills in what a valid outbound needs, so that the option under test is the only fault.
    // Nothing is dialed here, so port 1 need not be open.
    out["server"] = "127.0.0.1";
    out["server_port"] = 1;
    out["uuid"] = "x";
    // The whole text is compared, so the prefix that names the failing stage is covered too.
    EXPECT_EQ(CreateOutbound(out).error().Text(), c.error);
  }
  // The inbound refuses QUIC without TLS in the same way, under its own prefix.
  EXPECT_EQ(CreateInbound({{"transport", {{"type", "quic"}}}}).error().Text(),
            "create server transport: quic: TLS required");
}

// Dials that fail before anything is sent.
TEST_F(VLESSFixture, DialRefusals) {
  // A listening server is needed because two of the refusals, the domain and the Vision one, come
  // only after the connection to it is made.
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
    // Refused in OpenPacket, after the connect and before a request is made.
    auto named = co_await (*packet_addr)->ListenPacket(ctx_, Socksaddr::FromFqdn("dns.test", 53));
    EXPECT_EQ(named.error().Text(), "packetaddr: domain destination is not supported");
    // Refused at the top of DialContext, before the connect; the packet encoding plays no part in
    // it.
    auto odd = co_await (*packet_addr)->DialContext(ctx_, "ip", *Socksaddr::Parse("127.0.0.1:53"));
    EXPECT_EQ(odd.error().Text(), "unknown network: ip");
    // This outbound has no TLS, so VisionConn::New finds no stream beneath that it could take
    // over, and DialContext closes the connection.
    auto stream = co_await (*vision)->DialContext(ctx_, "tcp", *Socksaddr::Parse("127.0.0.1:53"));
    EXPECT_EQ(stream.error().Text(),
              "initialize vision: no TLS connection beneath that can hand over its stream");
  });
}

// What the server refuses, as its error log line says.
TEST_F(VLESSFixture, Refusals) {
  corvane::testing::EchoServers echo;
  // The third user's flow is unknown, yet the inbound is created all the same; the flow is refused
  // only when a request comes with it.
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
  // For the word "four" the message shows the UUID made from it, so the expected text is computed
  // by the same functions.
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
      // The request is sent by hand on a bare socket, since our outbound could not send all of
      // these: Outbound::New refuses the flow "other", and command 9 is never used there.
      asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
      co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      auto conn = adapter::NewTcpStream(std::move(sock));
      const Socksaddr to(IPAddr::Parse("127.0.0.1").value(), echo.TcpPort());
      Request request{tarvo::UuidFromText(c.uuid), c.flow, c.command, to};
      auto bytes = EncodeRequest(request);
      CO_ASSERT_TRUE(bytes.ok());
      // A length of 1 in two bytes and then one byte of data, which is how the plain UDP command
      // frames a packet. For the other commands they are just three more bytes.
      bytes->push_back(0);
      bytes->push_back(1);
      bytes->push_back('x');
      co_await conn->Write(*bytes);
      std::vector<uint8_t> buf(16);
      auto r = co_await conn->Read(buf);
      // The server gives no answer to a refused request, so the read has to end in an error.
      EXPECT_FALSE(r.ok());
      conn->Close();
      // The log line may come later than the end of the connection, so it gets up to 2 seconds.
      // The result is not used; the check after Run decides.
      co_await corvane::testing::WaitFor([&] { return logger_->Has(c.error); },
                                         std::chrono::milliseconds(2000));
    });
    // The leading ": " requires the reason to follow some other text in the line.
    EXPECT_TRUE(logger_->Has(": " + c.error)) << c.error;
  }
}

// One TLS connection accepted on a port of its own and echoed: the inner
// TLS that Vision hands to the socket beneath.
class TLSEcho {
 public:
  // Port 0 lets the system choose, and Port() tells which one it got. Serve uses this object after
  // the constructor returns, so the object has to live as long as the context may still run it.
  TLSEcho(asio::io_context& io, tls::ServerConfigPtr config)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), config_(std::move(config)) {
    asio::co_spawn(io, Serve(), asio::detached);
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Serve() {
    // The error comes back as a value here. On any failure Serve just ends, and the test notices
    // it at its own end of the connection.
    auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto conn =
        co_await tls::ServerHandshake(Context::Background(), adapter::NewTcpStream(std::move(sock)), config_);
    if (!conn) co_return;
    co_await corvane::testing::EchoUntilEnd(*conn);
  }
  asio::ip::tcp::acceptor acceptor_;
  tls::ServerConfigPtr config_;
};

// With the Vision flow over TLS, a stream that carries TLS 1.3 of its own
// leaves the outer TLS both ways after the handshake and stays whole;
// plain bytes are padded at first and then go through the outer TLS; UDP
// travels as XUDP on a Vision stream.
TEST_F(VLESSFixture, Vision) {
  corvane::testing::EchoServers echo;
  // The inbound uses TLS, because Vision needs a TLS connection beneath it.
  const uint16_t port =
      StartInbound({{"users", json::array({{{"name", "v"}, {"uuid", "seen"}, {"flow", "xtls-rprx-vision"}}})},
                    {"tls", ServerTLS()}});
  ASSERT_NE(port, 0);
  auto out = CreateOutbound({{"server", "127.0.0.1"},
                             {"server_port", port},
                             {"uuid", "seen"},
                             {"flow", "xtls-rprx-vision"},
                             {"tls", ClientTLS()}});
  ASSERT_TRUE(out) << out.error().Text();
  // The inner TLS uses the fixture's certificate as well, but has configurations of its own and is
  // separate from the tunnel's TLS.
  option::InboundTLSOptions server_tls;
  server_tls.enabled = true;
  server_tls.certificate = {cert_.cert_pem};
  server_tls.key = {cert_.key_pem};
  auto inner_server = tls::NewServerWithOptions({ctx_, nullptr, server_tls});
  ASSERT_TRUE(inner_server.ok()) << inner_server.error().Text();
  option::OutboundTLSOptions client_tls;
  client_tls.enabled = true;
  client_tls.server_name = "localhost";
  client_tls.certificate = {cert_.cert_pem};
  auto inner_client = tls::NewClientWithOptions({ctx_, nullptr, "localhost", client_tls});
  ASSERT_TRUE(inner_client.ok()) << inner_client.error().Text();
  // Runs on the fixture's context and is declared before Run, so it outlives the coroutine below.
  TLSEcho inner(*io_, *inner_server);
  Run([&]() -> asio::awaitable<void> {
    auto s = co_await (*out)->DialContext(ctx_, "tcp",
                                          *Socksaddr::Parse("127.0.0.1:" + std::to_string(inner.Port())));
    CO_ASSERT_TRUE(s.ok());
    // Keeps a handle on the Vision layer, which the inner TLS is about to cover, so that its state
    // can be asked later. The cast also proves that the dial returned such a stream.
    auto vision = std::dynamic_pointer_cast<VisionConn>(*s);
    CO_ASSERT_TRUE(vision != nullptr);
    // The inner handshake runs through the tunnel, so at first there is TLS within TLS.
    auto conn = co_await tls::ClientHandshake(ctx_, *s, *inner_client);
    if (!conn) ADD_FAILURE() << conn.error().Text();
    CO_ASSERT_TRUE(conn.ok());
    std::string big(300000, '\0');
    // The bytes vary with their position, so swapped pieces would show, which a run of one letter
    // would hide. Index 7, for example, gives 91 + 1 = 92.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 7);
    auto got = co_await corvane::testing::WriteRead(*conn, big);
    CO_ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got == big);
    // Asked only after the round trip, since the switch follows the inner handshake and needs
    // traffic in each direction.
    EXPECT_TRUE(vision->DirectWrite());
    EXPECT_TRUE(vision->DirectRead());
    (*conn)->Close();

    const Socksaddr tcp(IPAddr::Parse("127.0.0.1").value(), echo.TcpPort());
    auto plain = co_await (*out)->DialContext(ctx_, "tcp", tcp);
    CO_ASSERT_TRUE(plain.ok());
    // Twelve round trips on one stream, growing from 1000 to 34000 bytes, take it through the
    // padded start and beyond.
    for (int i = 0; i < 12; ++i) {
      auto back = co_await corvane::testing::WriteRead(*plain, std::string(1000 + i * 3000, 'p'));
      CO_ASSERT_TRUE(back.ok());
      EXPECT_EQ(back->size(), 1000u + i * 3000);
    }
    // Past the padding, reads take runs of records: a bulk stays whole.
    const std::string bulk(300000, 'b');
    auto bulk_back = co_await corvane::testing::WriteRead(*plain, bulk);
    CO_ASSERT_TRUE(bulk_back.ok());
    EXPECT_TRUE(*bulk_back == bulk);
    auto plain_vision = std::dynamic_pointer_cast<VisionConn>(*plain);
    CO_ASSERT_TRUE(plain_vision != nullptr);
    // These bytes hold no TLS of their own, so even after this much data the stream must not have
    // left the outer TLS.
    EXPECT_FALSE(plain_vision->DirectWrite());
    (*plain)->Close();

    const Socksaddr udp(IPAddr::Parse("127.0.0.1").value(), echo.UdpPort());
    // No packet encoding is set, so OpenPacket takes its XUDP case and, because of the flow, the
    // Vision branch in it.
    auto sock = co_await (*out)->ListenPacket(ctx_, udp);
    CO_ASSERT_TRUE(sock.ok());
    for (const char* msg : {"one", "two"}) {
      auto d = co_await corvane::testing::SendReceive(*sock, msg, udp);
      if (!d) ADD_FAILURE() << d.error().Text();
      CO_ASSERT_TRUE(d.ok());
      EXPECT_EQ(d->payload, msg);
    }
    (*sock)->Close();
  });
  // The line names the echo's address although the XUDP request carries none, so the inbound must
  // have learned it from the frames.
  EXPECT_TRUE(logger_->Has("[v] inbound packet connection to 127.0.0.1:" + std::to_string(echo.UdpPort())));
}

}  // namespace
}  // namespace corvane::vless
