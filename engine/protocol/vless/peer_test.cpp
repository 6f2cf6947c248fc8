// The VLESS adapters against Debian's v2ray 4.34 run as a black box: our
// outbound through its server (TCP, and UDP both as the plain UDP command
// and as XUDP), and its client, behind a SOCKS5 inbound of its own,
// through our inbound over TLS.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "engine/protocol/common/testing/adapter_pair.h"
#include "engine/protocol/vless/inbound.h"
#include "engine/protocol/vless/outbound.h"
#include "engine/testing/echo.h"
#include "engine/testing/streams.h"

namespace corvane::vless {
namespace {

using corvane::testing::PeerProcess;
using corvane::testing::TempDir;

// This v2ray takes only UUID texts as user IDs.
const char* kUuid = "5783a3e7-e373-51cd-8642-c83782b807c5";

// Each test runs v2ray as a separate process and moves bytes between it and one of our adapters.
// The echo servers are the final target, so a round trip proves both directions.
class VLESSPeer : public corvane::testing::AdapterPairFixture<Inbound, Outbound> {
 protected:
  VLESSPeer() : AdapterPairFixture("vless") {}
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so without v2ray neither the base set-up nor the test body
    // runs.
    if (corvane::testing::Run("command -v v2ray").first != 0) GTEST_SKIP() << "needs v2ray";
    AdapterPairFixture::SetUp();
  }
  // v2ray on a configuration the test writes, listening on `port`.
  std::unique_ptr<PeerProcess> StartV2Ray(const std::string& name, const json& config, uint16_t port) {
    const std::string path = dir_.File(name + ".json", config.dump());
    auto p = std::make_unique<PeerProcess>(std::vector<std::string>{"v2ray", "-config", path},
                                           dir_.path / (name + ".log"));
    if (!p->WaitListening(port)) return nullptr;
    return p;
  }
  TempDir dir_;
};

// One server serves both rounds, while the outbound is created anew for each packet encoding.
TEST_F(VLESSPeer, OurOutboundThroughTheirServer) {
  corvane::testing::EchoServers echo;
  const uint16_t port = corvane::testing::FreePort();
  auto server = StartV2Ray("server",
                           {{"log", {{"loglevel", "warning"}}},
                            {"inbounds",
                             {{{"listen", "127.0.0.1"},
                               {"port", port},
                               {"protocol", "vless"},
                               {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}}}}},
                            {"outbounds", {{{"protocol", "freedom"}}}}},
                           port);
  ASSERT_TRUE(server) << corvane::testing::ReadFile(dir_.path / "server.log");
  // The first round has an empty text, the second no value at all. These are different settings:
  // the empty text selects the plain UDP command and absence selects XUDP.
  for (const std::optional<std::string> encoding :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    SCOPED_TRACE(encoding ? "plain UDP" : "xudp");
    json options = {{"server", "127.0.0.1"}, {"server_port", port}, {"uuid", kUuid}};
    // The key is written only when there is a value, since writing an empty text for the second
    // round would repeat the first.
    if (encoding) options["packet_encoding"] = *encoding;
    auto out = CreateOutbound(options);
    ASSERT_TRUE(out) << out.error().Text();
    Run([&]() -> asio::awaitable<void> {
      const Socksaddr tcp(IPAddr::Parse("127.0.0.1").value(), echo.TcpPort());
      auto s = co_await (*out)->DialContext(ctx_, "tcp", tcp);
      // The CO_ form is needed because the plain gtest assertions use return, which a coroutine
      // may not contain.
      CO_ASSERT_TRUE(s.ok());
      const std::string big(200000, 'w');
      auto got = co_await corvane::testing::WriteRead(*s, big);
      CO_ASSERT_TRUE(got.ok());
      // Compared inside EXPECT_TRUE so that a mismatch does not print 200000 bytes twice.
      EXPECT_TRUE(*got == big);
      (*s)->Close();
      const Socksaddr udp(IPAddr::Parse("127.0.0.1").value(), echo.UdpPort());
      auto sock = co_await (*out)->ListenPacket(ctx_, udp);
      CO_ASSERT_TRUE(sock.ok());
      // A 5-byte and a 1200-byte datagram go through the same socket, so the second also shows
      // that message bounds hold once the connection is in use.
      for (const std::string& msg : std::vector<std::string>{"first", std::string(1200, 'u')}) {
        auto d = co_await corvane::testing::SendReceive(*sock, msg, udp);
        // Gives the error text first, as the assertion after it would only say that the result is
        // not ok.
        if (!d) ADD_FAILURE() << d.error().Text();
        CO_ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->payload, msg);
        // The sender has to be the echo server itself, not the v2ray server that relays the
        // answer.
        EXPECT_EQ(d->from, udp);
      }
      (*sock)->Close();
    });
  }
  // The log lies in the fixture's temporary directory, so it is printed while that still exists.
  if (HasFailure()) std::cerr << corvane::testing::ReadFile(dir_.path / "server.log");
}

// With its multiplexing on, the client's stream and datagrams travel as
// sessions of the multiplex command.
TEST_F(VLESSPeer, TheirClientThroughOurInbound) {
  corvane::testing::EchoServers echo;
  // Started once for both rounds. The user name "v2" is what the inbound puts in brackets in its
  // log lines.
  const uint16_t port = StartInbound({{"users", {{{"name", "v2"}, {"uuid", kUuid}}}}, {"tls", ServerTLS()}});
  ASSERT_NE(port, 0);
  const std::string stream_line = "[v2] inbound connection to 127.0.0.1:" + std::to_string(echo.TcpPort());
  const std::string packet_line =
      "[v2] inbound packet connection to 127.0.0.1:" + std::to_string(echo.UdpPort());
  for (bool mux : {false, true}) {
    SCOPED_TRACE(mux ? "multiplexed" : "plain");
    // The inbound, the logger and the echo ports are shared by both rounds, so the first round's
    // line would satisfy a plain search in the second. Counting avoids that: the stream line has
    // to go from 0 to 1 in the first round and from 1 to 2 in the second.
    const size_t streams_before = logger_->Count(stream_line);
    const size_t packets_before = logger_->Count(packet_line);
    const uint16_t socks = corvane::testing::FreePort();
    // Declared outside the lambda so that the process outlives it and the checks below can still
    // tell whether it started.
    std::unique_ptr<PeerProcess> client;
    // The body uses blocking connects, writes and reads, so our inbound has to be served while it
    // runs; Serving is there for that. An ASSERT in the body leaves only the lambda, and the test
    // goes on after it.
    Serving([&] {
      client = StartV2Ray(mux ? "client-mux" : "client",
                          {{"log", {{"loglevel", "warning"}}},
                           {"inbounds",
                            {{{"listen", "127.0.0.1"},
                              {"port", socks},
                              {"protocol", "socks"},
                              {"settings", {{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}}}}}},
                           {"outbounds",
                            {{{"protocol", "vless"},
                              {"settings",
                               {{"vnext",
                                 {{{"address", "127.0.0.1"},
                                   {"port", port},
                                   {"users", {{{"id", kUuid}, {"encryption", "none"}}}}}}}}},
                              {"mux", {{"enabled", mux}}},
                              {"streamSettings",
                               {{"network", "tcp"},
                                {"security", "tls"},
                                {"tlsSettings", {{"serverName", "localhost"}, {"allowInsecure", true}}}}}}}}},
                          socks);
      if (!client) {
        ADD_FAILURE() << "v2ray did not start";
        return;
      }
      asio::io_context io;
      // A stream to the TCP echo through its SOCKS5 inbound.
      asio::ip::tcp::socket stream(io);
      stream.connect({asio::ip::make_address("127.0.0.1"), socks});
      // Ten bytes hold a SOCKS5 reply with an IPv4 address: version, result, reserved byte,
      // address type, four address bytes and two port bytes.
      std::vector<uint8_t> reply(10);
      // The SOCKS5 greeting: version 5, one method offered, and that method is 0, no
      // authentication. The answer is two bytes long, so just two are read.
      asio::write(stream, asio::buffer(std::vector<uint8_t>{5, 1, 0}));
      asio::read(stream, asio::buffer(reply, 2));
      const uint16_t tcp_port = echo.TcpPort();
      // Command 1 asks for a connection, and address type 1 means IPv4. The port goes high byte
      // first: 8080 would be sent as 31 and 144.
      asio::write(stream, asio::buffer(std::vector<uint8_t>{5, 1, 0, 1, 127, 0, 0, 1,
                                                            static_cast<uint8_t>(tcp_port >> 8),
                                                            static_cast<uint8_t>(tcp_port)}));
      asio::read(stream, asio::buffer(reply));
      // Byte 1 of the reply is the result, and zero means success.
      ASSERT_EQ(reply[1], 0);
      // All 50000 bytes are written before the first is read back, so what the echo returns
      // meanwhile has to fit in the buffers on the way. A much larger message could block both
      // sides.
      const std::string msg(50000, 's');
      asio::write(stream, asio::buffer(msg));
      std::string back(msg.size(), '\0');
      asio::read(stream, asio::buffer(back));
      EXPECT_TRUE(back == msg);
      stream.close();

      // Datagrams to the UDP echo through a UDP association.
      asio::ip::tcp::socket control(io);
      // SOCKS5 ties a UDP association to the TCP connection that asked for it, so this socket
      // stays open until the end of the lambda.
      control.connect({asio::ip::make_address("127.0.0.1"), socks});
      asio::write(control, asio::buffer(std::vector<uint8_t>{5, 1, 0}));
      asio::read(control, asio::buffer(reply, 2));
      // Command 3 asks for a UDP association. The address and port are all zeros because the
      // socket that will send is not open yet.
      asio::write(control, asio::buffer(std::vector<uint8_t>{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
      asio::read(control, asio::buffer(reply));
      ASSERT_EQ(reply[1], 0);
      // Datagrams go to the address in the reply, not to the SOCKS5 port. Bytes 4 to 7 are the
      // address and bytes 8 and 9 the port, high byte first: 31 and 144 give 31 * 256 + 144 =
      // 8080.
      const asio::ip::udp::endpoint relay(
          asio::ip::address_v4(asio::ip::address_v4::bytes_type{reply[4], reply[5], reply[6], reply[7]}),
          static_cast<uint16_t>(reply[8] << 8 | reply[9]));
      asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const uint16_t udp_port = echo.UdpPort();
      // The header SOCKS5 puts before each datagram: two reserved bytes, fragment number 0, type 1
      // for IPv4, the address and the port, ten bytes together.
      std::vector<uint8_t> datagram{
          0, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(udp_port >> 8), static_cast<uint8_t>(udp_port)};
      const std::string payload = "over udp";
      datagram.insert(datagram.end(), payload.begin(), payload.end());
      sock.send_to(asio::buffer(datagram), relay);
      // Datagrams can get lost and the receive below would block for good. After 5 seconds poll
      // returns 0 and the test fails instead of hanging.
      pollfd p{sock.native_handle(), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1);
      std::vector<uint8_t> answer(2048);
      // The receive runs first, into the full 2048 bytes; its count then cuts the vector to what
      // arrived.
      answer.resize(sock.receive(asio::buffer(answer)));
      // The answer has a ten-byte header of its own, so 18 bytes are expected for the 8-byte
      // payload. The check also keeps begin() + 10 below within the vector.
      ASSERT_GT(answer.size(), 10u);
      EXPECT_EQ(std::string(answer.begin() + 10, answer.end()), payload);
      if (mux) {
        // Both went through one multiplexed connection, which ends with the client.
        client.reset();
        // Waits for the line, because the inbound learns of the client's end some time after the
        // process is gone.
        EXPECT_TRUE(logger_->WaitFor("mux connection closed"));
      }
    });
    // Has to match the name given to StartV2Ray above.
    const std::string client_log = mux ? "client-mux.log" : "client.log";
    // In the multiplexed round the lambda has already reset the client, so a null pointer is a
    // failure only in the plain round.
    ASSERT_TRUE(client || mux) << corvane::testing::ReadFile(dir_.path / client_log);
    EXPECT_EQ(logger_->Count(stream_line), streams_before + 1);
    EXPECT_EQ(logger_->Count(packet_line), packets_before + 1);
    if (HasFailure()) std::cerr << corvane::testing::ReadFile(dir_.path / client_log);
    client.reset();
  }
}

// Over WebSocket, both ways. This v2ray neither sends nor takes early data
// (its server reads none from the protocol header and answers 404 to it in
// the path), so early data is ours to ours; our server set for it in the
// header still takes its client's plain handshake.
TEST_F(VLESSPeer, OverWebSocketBothWays) {
  corvane::testing::EchoServers echo;
  // The v2ray configuration names its certificate and key by path, so the fixture's PEM texts are
  // written to files.
  const std::string cert = dir_.File("cert.pem", cert_.cert_pem);
  const std::string key = dir_.File("key.pem", cert_.key_pem);
  struct Case {
    const char* name;
    bool tls;
    bool early;  // our server takes early data in the protocol header
  };
  const Case cases[] = {{"plain", false, false}, {"TLS, our server open to early data", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same transport is described twice, in our keys and in v2ray's. The path has to agree on
    // both sides.
    json ours = {{"type", "ws"}, {"path", "/tunnel"}};
    json theirs = {{"path", "/tunnel"}};
    json stream = {{"network", "ws"}, {"wsSettings", theirs}};
    // One set of TLS settings serves both roles of v2ray: the certificates are for its server, and
    // the server name and allowInsecure are for its client.
    if (c.tls) {
      stream["security"] = "tls";
      stream["tlsSettings"] = {{"serverName", "localhost"},
                               {"allowInsecure", true},
                               {"certificates", {{{"certificateFile", cert}, {"keyFile", key}}}}};
    }

    // Our outbound through its server.
    const uint16_t port = corvane::testing::FreePort();
    auto server = StartV2Ray("server-ws",
                             {{"log", {{"loglevel", "warning"}}},
                              {"inbounds",
                               {{{"listen", "127.0.0.1"},
                                 {"port", port},
                                 {"protocol", "vless"},
                                 {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}},
                                 {"streamSettings", stream}}}},
                              {"outbounds", {{{"protocol", "freedom"}}}}},
                             port);
    ASSERT_TRUE(server) << corvane::testing::ReadFile(dir_.path / "server-ws.log");
    // The outbound is created while ours still lacks the early data keys, which are added further
    // down. Setting them earlier would make our outbound send early data to v2ray.
    json out = {{"server", "127.0.0.1"}, {"server_port", port}, {"uuid", kUuid}, {"transport", ours}};
    if (c.tls) out["tls"] = ClientTLS();
    auto outbound = CreateOutbound(out);
    ASSERT_TRUE(outbound) << outbound.error().Text();
    Run([&]() -> asio::awaitable<void> {
      const Socksaddr tcp(IPAddr::Parse("127.0.0.1").value(), echo.TcpPort());
      // The second dial shows that the outbound can connect again after its first stream was
      // closed.
      for (int i = 0; i < 2; i++) {
        auto s = co_await (*outbound)->DialContext(ctx_, "tcp", tcp);
        CO_ASSERT_TRUE(s.ok());
        const std::string big(200000, 'w');
        auto got = co_await corvane::testing::WriteRead(*s, big);
        if (!got) ADD_FAILURE() << got.error().Text();
        CO_ASSERT_TRUE(got.ok());
        EXPECT_TRUE(*got == big);
        (*s)->Close();
      }
    });
    // Printed before the next round, which starts a server under the same name.
    if (HasFailure()) std::cerr << corvane::testing::ReadFile(dir_.path / "server-ws.log");
    // The server ends here, so the second half runs with our inbound alone.
    server.reset();

    // Its client, behind a SOCKS5 inbound of its own, through our inbound.
    if (c.early) {
      ours["max_early_data"] = 2048;
      ours["early_data_header_name"] = "Sec-WebSocket-Protocol";
    }
    // Built after the early data keys are in place, so in the second case the inbound is created
    // with them.
    json in = {{"users", {{{"name", "v2"}, {"uuid", kUuid}}}}, {"transport", ours}};
    if (c.tls) in["tls"] = ServerTLS();
    const uint16_t our_port = StartInbound(in);
    ASSERT_NE(our_port, 0);
    const uint16_t socks = corvane::testing::FreePort();
    // A copy, because the certificates are dropped for the client role only.
    json client_stream = stream;
    if (c.tls) client_stream["tlsSettings"].erase("certificates");
    std::unique_ptr<PeerProcess> client;
    // This half tests a stream only, so the SOCKS5 inbound is set up without UDP.
    Serving([&] {
      client = StartV2Ray("client-ws",
                          {{"log", {{"loglevel", "warning"}}},
                           {"inbounds",
                            {{{"listen", "127.0.0.1"},
                              {"port", socks},
                              {"protocol", "socks"},
                              {"settings", {{"auth", "noauth"}, {"ip", "127.0.0.1"}}}}}},
                           {"outbounds",
                            {{{"protocol", "vless"},
                              {"settings",
                               {{"vnext",
                                 {{{"address", "127.0.0.1"},
                                   {"port", our_port},
                                   {"users", {{{"id", kUuid}, {"encryption", "none"}}}}}}}}},
                              {"streamSettings", client_stream}}}}},
                          socks);
      if (!client) {
        ADD_FAILURE() << "v2ray did not start";
        return;
      }
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      s.connect({asio::ip::make_address("127.0.0.1"), socks});
      std::vector<uint8_t> reply(10);
      asio::write(s, asio::buffer(std::vector<uint8_t>{5, 1, 0}));
      asio::read(s, asio::buffer(reply, 2));
      const uint16_t tcp_port = echo.TcpPort();
      asio::write(s, asio::buffer(std::vector<uint8_t>{5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(tcp_port >> 8),
                                                       static_cast<uint8_t>(tcp_port)}));
      asio::read(s, asio::buffer(reply));
      ASSERT_EQ(reply[1], 0);
      const std::string msg(50000, 's');
      asio::write(s, asio::buffer(msg));
      std::string back(msg.size(), '\0');
      asio::read(s, asio::buffer(back));
      EXPECT_TRUE(back == msg);
    });
    // The echo sees a connection from whoever dials it, so the log line is what shows that our
    // inbound took the stream and for which user and target.
    EXPECT_TRUE(logger_->Has("[v2] inbound connection to 127.0.0.1:" + std::to_string(echo.TcpPort())));
    if (HasFailure()) std::cerr << corvane::testing::ReadFile(dir_.path / "client-ws.log");
    client.reset();
  }
}

// Over HTTP/2 with TLS, both ways.
TEST_F(VLESSPeer, OverHTTP2BothWays) {
  corvane::testing::EchoServers echo;
  const std::string cert = dir_.File("cert.pem", cert_.cert_pem);
  const std::string key = dir_.File("key.pem", cert_.key_pem);
  // TLS is part of the settings from the start here, so both halves use it. Path and host have to
  // match those in ours.
  json stream = {{"network", "http"},
                 {"httpSettings", {{"path", "/h2"}, {"host", {"h2.test"}}}},
                 {"security", "tls"},
                 {"tlsSettings",
                  {{"serverName", "localhost"},
                   {"allowInsecure", true},
                   {"certificates", {{{"certificateFile", cert}, {"keyFile", key}}}}}}};
  // Used unchanged by our outbound and our inbound.
  const json ours = {{"type", "http"}, {"path", "/h2"}, {"host", {"h2.test"}}};

  // Our outbound through its server.
  const uint16_t port = corvane::testing::FreePort();
  auto server = StartV2Ray("server-h2",
                           {{"log", {{"loglevel", "warning"}}},
                            {"inbounds",
                             {{{"listen", "127.0.0.1"},
                               {"port", port},
                               {"protocol", "vless"},
                               {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}},
                               {"streamSettings", stream}}}},
                            {"outbounds", {{{"protocol", "freedom"}}}}},
                           port);
  ASSERT_TRUE(server) << corvane::testing::ReadFile(dir_.path / "server-h2.log");
  auto outbound = CreateOutbound(
      {{"server", "127.0.0.1"}, {"server_port", port}, {"uuid", kUuid}, {"transport", ours}, {"tls", ClientTLS()}});
  ASSERT_TRUE(outbound) << outbound.error().Text();
  Run([&]() -> asio::awaitable<void> {
    const Socksaddr tcp(IPAddr::Parse("127.0.0.1").value(), echo.TcpPort());
    // Both dials go through one outbound, so the second also covers a transport that has already
    // carried a stream.
    for (int i = 0; i < 2; i++) {
      auto s = co_await (*outbound)->DialContext(ctx_, "tcp", tcp);
      CO_ASSERT_TRUE(s.ok());
      // 200000 bytes are more than three times the default HTTP/2 flow control window of 65535, so
      // unless a larger window is announced the transfer needs window updates.
      const std::string big(200000, 'h');
      auto got = co_await corvane::testing::WriteRead(*s, big);
      if (!got) ADD_FAILURE() << got.error().Text();
      CO_ASSERT_TRUE(got.ok());
      EXPECT_TRUE(*got == big);
      (*s)->Close();
    }
  });
  if (HasFailure()) std::cerr << corvane::testing::ReadFile(dir_.path / "server-h2.log");
  server.reset();

  // Its client, behind a SOCKS5 inbound of its own, through our inbound.
  const uint16_t our_port =
      StartInbound({{"users", {{{"name", "v2"}, {"uuid", kUuid}}}}, {"transport", ours}, {"tls", ServerTLS()}});
  ASSERT_NE(our_port, 0);
  const uint16_t socks = corvane::testing::FreePort();
  json client_stream = stream;
  // The certificates belong to the server role; the client keeps the server name and
  // allowInsecure.
  client_stream["tlsSettings"].erase("certificates");
  std::unique_ptr<PeerProcess> client;
  Serving([&] {
    client = StartV2Ray("client-h2",
                        {{"log", {{"loglevel", "warning"}}},
                         {"inbounds",
                          {{{"listen", "127.0.0.1"},
                            {"port", socks},
                            {"protocol", "socks"},
                            {"settings", {{"auth", "noauth"}, {"ip", "127.0.0.1"}}}}}},
                         {"outbounds",
                          {{{"protocol", "vless"},
                            {"settings",
                             {{"vnext",
                               {{{"address", "127.0.0.1"},
                                 {"port", our_port},
                                 {"users", {{{"id", kUuid}, {"encryption", "none"}}}}}}}}},
                            {"streamSettings", client_stream}}}}},
                        socks);
    if (!client) {
      ADD_FAILURE() << "v2ray did not start";
      return;
    }
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    // The calls below report through this variable instead of throwing, so a failure leaves the
    // lambda in the normal way and the client's log still gets printed. Each call overwrites it,
    // so a check sees the outcome of the last call; a broken connection makes the later calls fail
    // too.
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), socks}, ec);
    std::vector<uint8_t> reply(10);
    asio::write(s, asio::buffer(std::vector<uint8_t>{5, 1, 0}), ec);
    asio::read(s, asio::buffer(reply, 2), ec);
    const uint16_t tcp_port = echo.TcpPort();
    asio::write(s, asio::buffer(std::vector<uint8_t>{5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(tcp_port >> 8),
                                                     static_cast<uint8_t>(tcp_port)}), ec);
    asio::read(s, asio::buffer(reply), ec);
    // Looked at before the reply, whose bytes mean nothing if the read failed.
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(reply[1], 0);
    const std::string msg(50000, 's');
    asio::write(s, asio::buffer(msg), ec);
    std::string back(msg.size(), '\0');
    asio::read(s, asio::buffer(back), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(back == msg);
  });
  EXPECT_TRUE(logger_->Has("[v2] inbound connection to 127.0.0.1:" + std::to_string(echo.TcpPort())));
  // Read before the client is reset and while the directory exists.
  if (HasFailure()) std::cerr << corvane::testing::ReadFile(dir_.path / "client-h2.log");
  client.reset();
}

}  // namespace
}  // namespace corvane::vless
