// The VMess adapters against Debian's v2ray 4.34 run as a black box: our
// outbound through its server, and its client, behind a SOCKS5 inbound of
// its own, through our inbound; over TCP and TLS, with the AEAD header and
// with the legacy one ("alterId" 4), for each security it accepts, and with
// its multiplexing on.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "engine/protocol/common/testing/adapter_pair.h"
#include "engine/protocol/vmess/inbound.h"
#include "engine/protocol/vmess/outbound.h"
#include "engine/testing/echo.h"
#include "engine/testing/streams.h"

namespace corvane::vmess {
namespace {

using corvane::testing::PeerProcess;
using corvane::testing::TempDir;

// This v2ray takes only UUID texts as user IDs.
const char* kUuid = "5783a3e7-e373-51cd-8642-c83782b807c5";
// Goes with alter id 4 in both tests, as kUuid goes with 0, so the choice of uuid also selects the
// kind of user.
const char* kLegacyUuid = "9d6b3bd1-0f8c-4a5e-9c3e-54a1b2c3d4e5";

// Runs v2ray as a child process against the inbound or outbound that the base fixture creates from
// JSON. Both tests are skipped where v2ray is not installed.
class VMessPeer : public corvane::testing::AdapterPairFixture<Inbound, Outbound> {
 protected:
  VMessPeer() : AdapterPairFixture("vmess") {}
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the base fixture is not set up and the test body does not
    // run.
    if (corvane::testing::Run("command -v v2ray").first != 0) GTEST_SKIP() << "needs v2ray";
    AdapterPairFixture::SetUp();
  }
  // v2ray on a configuration the test writes, listening on `port`; with
  // `legacy` its VMess client sends the legacy header.
  std::unique_ptr<PeerProcess> StartV2Ray(const std::string& name, const json& config, uint16_t port,
                                          bool legacy = false) {
    // The name is the stem of two files: "server" gives server.json and server.log. Peers in one
    // test need different names to keep their logs apart.
    const std::string path = dir_.File(name + ".json", config.dump());
    std::vector<std::string> argv{"v2ray", "-config", path};
    // env sets the variable for this child alone, leaving the test process and other peers as they
    // were.
    if (legacy) argv.insert(argv.begin(), {"env", "V2RAY_VMESS_AEAD_DISABLED=true"});
    auto p = std::make_unique<PeerProcess>(argv, dir_.path / (name + ".log"));
    // Waits for one port only. A configuration with a second listener needs its own wait, as the
    // server test does for its TLS port.
    if (!p->WaitListening(port)) return nullptr;
    return p;
  }
  json V2RayTLS(const std::string& server_name = "") {
    // Serves both ends: with a name it returns client settings, without one the server's, whose
    // certificate and key are written to files because v2ray takes paths.
    if (!server_name.empty()) return {{"serverName", server_name}, {"allowInsecure", true}};
    return {{"certificates",
             {{{"certificateFile", dir_.File("cert.pem", cert_.cert_pem)},
               {"keyFile", dir_.File("key.pem", cert_.key_pem)}}}}};
  }
  // A fixture member, so the directory outlives the peer processes, which are locals of the test
  // bodies.
  TempDir dir_;
};

// A stream to `tcp_port` and a datagram to `udp_port` through a SOCKS5
// server on `socks`, each echoed.
void ThroughSocks(uint16_t socks, uint16_t tcp_port, uint16_t udp_port) {
  asio::io_context io;
  asio::ip::tcp::socket stream(io);
  stream.connect({asio::ip::make_address("127.0.0.1"), socks});
  // Ten bytes fit a SOCKS5 reply with an IPv4 address: four of header, four of address, two of
  // port. The method choice read first is only two bytes long.
  std::vector<uint8_t> reply(10);
  // Offers a single method, 0 for no authentication, which matches "noauth" in the client's
  // configuration.
  asio::write(stream, asio::buffer(std::vector<uint8_t>{5, 1, 0}));
  asio::read(stream, asio::buffer(reply, 2));
  // Command 1 is connect and address type 1 is IPv4. The port goes high byte first: 8080 is sent
  // as 31, 144.
  asio::write(stream,
              asio::buffer(std::vector<uint8_t>{5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(tcp_port >> 8),
                                                static_cast<uint8_t>(tcp_port)}));
  asio::read(stream, asio::buffer(reply));
  // The second byte is the status, 0 for success. A failed ASSERT leaves this function only; the
  // caller carries on.
  ASSERT_EQ(reply[1], 0);
  const std::string msg(50000, 's');
  // Everything is written before anything is read, so the path has to take in the whole message
  // while the echo is already coming back.
  asio::write(stream, asio::buffer(msg));
  std::string back(msg.size(), '\0');
  asio::read(stream, asio::buffer(back));
  // Comparing inside EXPECT_TRUE keeps 50000 bytes out of the failure output.
  EXPECT_TRUE(back == msg);
  stream.close();

  asio::ip::tcp::socket control(io);
  // Stays open to the end of the function: a SOCKS5 UDP association ends with the TCP connection
  // that asked for it.
  control.connect({asio::ip::make_address("127.0.0.1"), socks});
  asio::write(control, asio::buffer(std::vector<uint8_t>{5, 1, 0}));
  asio::read(control, asio::buffer(reply, 2));
  // Command 3 asks for a UDP association. The zero address and port leave open where the datagrams
  // will come from.
  asio::write(control, asio::buffer(std::vector<uint8_t>{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  asio::read(control, asio::buffer(reply));
  ASSERT_EQ(reply[1], 0);
  // Datagrams go to the endpoint named in the reply, not to the SOCKS port. Port bytes 31 and 144
  // give 31 * 256 + 144 = 8080.
  const asio::ip::udp::endpoint relay(
      asio::ip::address_v4(asio::ip::address_v4::bytes_type{reply[4], reply[5], reply[6], reply[7]}),
      static_cast<uint16_t>(reply[8] << 8 | reply[9]));
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Each SOCKS5 datagram starts with its own header: two reserved bytes, fragment number 0,
  // address type, address and port, ten bytes for IPv4.
  std::vector<uint8_t> datagram{
      0, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(udp_port >> 8), static_cast<uint8_t>(udp_port)};
  const std::string payload = "over udp";
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  sock.send_to(asio::buffer(datagram), relay);
  // A lost datagram would leave the blocking receive waiting for good, so poll limits the wait to
  // five seconds.
  pollfd p{sock.native_handle(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  std::vector<uint8_t> answer(2048);
  answer.resize(sock.receive(asio::buffer(answer)));
  // The answer carries a ten-byte header too, which must be there before it is cut off. With the
  // eight bytes of "over udp" the whole is 18 long.
  ASSERT_GT(answer.size(), 10u);
  EXPECT_EQ(std::string(answer.begin() + 10, answer.end()), payload);
}

// One server process with a plain and a TLS listener serves all cases. Each case builds a fresh
// outbound and echoes a stream and then datagrams through it.
TEST_F(VMessPeer, OurOutboundThroughTheirServer) {
  corvane::testing::EchoServers echo;
  // Both ports are chosen up front because they are written into the configuration before v2ray
  // binds them.
  const uint16_t plain = corvane::testing::FreePort();
  const uint16_t tls = corvane::testing::FreePort();
  // Both listeners get both users, so a case can combine either identity with TLS on or off.
  const json clients = {{{"id", kUuid}, {"alterId", 0}}, {{"id", kLegacyUuid}, {"alterId", 4}}};
  auto server = StartV2Ray("server",
                           {{"log", {{"loglevel", "warning"}}},
                            {"inbounds",
                             {{{"listen", "127.0.0.1"},
                               {"port", plain},
                               {"protocol", "vmess"},
                               {"settings", {{"clients", clients}}}},
                              {{"listen", "127.0.0.1"},
                               {"port", tls},
                               {"protocol", "vmess"},
                               {"settings", {{"clients", clients}}},
                               {"streamSettings", {{"security", "tls"}, {"tlsSettings", V2RayTLS()}}}}}},
                            {"outbounds", {{{"protocol", "freedom"}}}}},
                           plain);
  ASSERT_TRUE(server) << corvane::testing::ReadFile(dir_.path / "server.log");
  ASSERT_TRUE(corvane::testing::WaitListening(tls));
  struct Case {
    std::string security;
    int alter_id;
    bool tls;
    std::string encoding;
  };
  std::vector<Case> cases;
  for (const char* security : {"aes-128-gcm", "chacha20-poly1305", "aes-128-cfb", "none", "zero"}) {
    // Five securities with two alter ids give ten cases over plain TCP; the three added below
    // bring the total to 13.
    for (int alter_id : {0, 4}) cases.push_back({security, alter_id, false, ""});
  }
  // Our side settles "auto" to "zero" here because TLS is on.
  cases.push_back({"auto", 0, true, ""});
  cases.push_back({"chacha20-poly1305", 4, true, ""});
  // The encoding affects ListenPacket alone, so the stream half of this case runs as in the
  // others.
  cases.push_back({"aes-128-gcm", 0, false, "xudp"});
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} alterId {}{} {}", c.security, c.alter_id, c.tls ? " TLS" : "", c.encoding));
    json options = {{"server", "127.0.0.1"},
                    {"server_port", c.tls ? tls : plain},
                    {"uuid", c.alter_id ? kLegacyUuid : kUuid},
                    {"alter_id", c.alter_id},
                    {"security", c.security},
                    {"packet_encoding", c.encoding}};
    if (c.tls) options["tls"] = ClientTLS();
    auto out = CreateOutbound(options);
    ASSERT_TRUE(out) << out.error().Text();
    Run([&]() -> asio::awaitable<void> {
      const Socksaddr tcp(IPAddr::Parse("127.0.0.1").value(), echo.TcpPort());
      auto s = co_await (*out)->DialContext(ctx_, "tcp", tcp);
      CO_ASSERT_TRUE(s.ok());
      const std::string big(200000, 'w');
      auto got = co_await corvane::testing::WriteRead(*s, big);
      if (!got) ADD_FAILURE() << got.error().Text();
      CO_ASSERT_TRUE(got.ok());
      EXPECT_TRUE(*got == big);
      (*s)->Close();
      const Socksaddr udp(IPAddr::Parse("127.0.0.1").value(), echo.UdpPort());
      auto sock = co_await (*out)->ListenPacket(ctx_, udp);
      CO_ASSERT_TRUE(sock.ok());
      // Two datagrams on one socket show that the flow stays usable after the first exchange.
      for (const std::string& msg : std::vector<std::string>{"first", std::string(1200, 'u')}) {
        auto d = co_await corvane::testing::SendReceive(*sock, msg, udp);
        if (!d) ADD_FAILURE() << d.error().Text();
        CO_ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->payload, msg);
        // The sender's address has to come back through the framing, not just the payload.
        EXPECT_EQ(d->from, udp);
      }
      (*sock)->Close();
    });
  }
  if (HasFailure()) std::cerr << corvane::testing::ReadFile(dir_.path / "server.log");
}

TEST_F(VMessPeer, TheirClientThroughOurInbound) {
  corvane::testing::EchoServers echo;
  // The names matter: they appear in the log lines counted below. The first user leaves out
  // alterId and so keeps the default 0.
  const json users = {{{"name", "aead"}, {"uuid", kUuid}},
                      {{"name", "legacy"}, {"uuid", kLegacyUuid}, {"alterId", 4}}};
  const uint16_t plain = StartInbound({{"users", users}});
  const uint16_t tls = StartInbound({{"users", users}, {"tls", ServerTLS()}});
  ASSERT_NE(plain, 0);
  ASSERT_NE(tls, 0);
  struct Case {
    std::string security;
    bool legacy;
    bool tls;
    bool mux;
  };
  const Case cases[] = {
      {"aes-128-gcm", false, false, false}, {"chacha20-poly1305", false, true, false},
      {"none", false, false, false},        {"zero", false, true, false},
      {"aes-128-gcm", true, false, false},  {"chacha20-poly1305", true, true, false},
      {"auto", false, false, true},         {"aes-128-gcm", true, true, true},
  };
  // Numbers the clients, so each case has its own configuration and log file.
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = fmt::format("client-{}", n++);
    SCOPED_TRACE(fmt::format("{}{}{}{}", c.security, c.legacy ? " legacy" : "", c.tls ? " TLS" : "",
                             c.mux ? " multiplexed" : ""));
    const std::string user = c.legacy ? "legacy" : "aead";
    const std::string stream_line =
        "[" + user + "] inbound connection to 127.0.0.1:" + std::to_string(echo.TcpPort());
    const std::string packet_line =
        "[" + user + "] inbound packet connection to 127.0.0.1:" + std::to_string(echo.UdpPort());
    // The logger keeps lines from earlier cases, so the checks compare against a count taken
    // beforehand. The second "aead" case, for example, starts at 1 and has to end at 2.
    const size_t streams_before = logger_->Count(stream_line);
    const size_t packets_before = logger_->Count(packet_line);
    const uint16_t socks = corvane::testing::FreePort();
    json stream_settings = {{"network", "tcp"}};
    if (c.tls) {
      stream_settings["security"] = "tls";
      stream_settings["tlsSettings"] = V2RayTLS("localhost");
    }
    // Declared outside the lambda so that the client is still running when the lines are counted,
    // unless the multiplexed case has stopped it.
    std::unique_ptr<PeerProcess> client;
    Serving([&] {
      client = StartV2Ray(name,
                          {{"log", {{"loglevel", "warning"}}},
                           {"inbounds",
                            {{{"listen", "127.0.0.1"},
                              {"port", socks},
                              {"protocol", "socks"},
                              {"settings", {{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}}}}}},
                           {"outbounds",
                            {{{"protocol", "vmess"},
                              {"settings",
                               {{"vnext",
                                 {{{"address", "127.0.0.1"},
                                   {"port", c.tls ? tls : plain},
                                   {"users",
                                    {{{"id", c.legacy ? kLegacyUuid : kUuid},
                                      {"alterId", c.legacy ? 4 : 0},
                                      {"security", c.security}}}}}}}}},
                              {"mux", {{"enabled", c.mux}}},
                              {"streamSettings", stream_settings}}}}},
                          socks, c.legacy);
      if (!client) {
        ADD_FAILURE() << "v2ray did not start";
        return;
      }
      ThroughSocks(socks, echo.TcpPort(), echo.UdpPort());
      if (c.mux) {
        // Both went through one multiplexed connection, which ends with the client.
        client.reset();
        EXPECT_TRUE(logger_->WaitFor("mux connection closed"));
      }
    });
    // Exactly one more line under the expected user: a flow credited to the other user would leave
    // the count unchanged. Multiplexed flows are logged one by one as well.
    EXPECT_EQ(logger_->Count(stream_line), streams_before + 1);
    EXPECT_EQ(logger_->Count(packet_line), packets_before + 1);
    // HasFailure stays true for the rest of the test, so going on would print the logs of later
    // cases that passed.
    if (HasFailure()) {
      std::cerr << corvane::testing::ReadFile(dir_.path / (name + ".log"));
      break;
    }
    // Stops this client before the next case starts; after a multiplexed case the pointer is
    // already empty and this does nothing.
    client.reset();
  }
}

}  // namespace
}  // namespace corvane::vmess
