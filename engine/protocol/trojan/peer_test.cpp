// The Trojan adapters against independent peers: Debian's trojan as server
// and as client (TCP and UDP), nginx behind the fallback, a client of our
// own on Debian's Go smux library for the multiplexed form, and an engine
// run from a JSON profile with curl at its mixed inbound.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>

#include "engine/protocol/trojan/testing/fixture.h"
#include "engine/testing/echo.h"
#include "engine/testing/socks5_association.h"
#include "engine/testing/streams.h"

namespace corvane::trojan {
namespace {

using corvane::testing::PeerProcess;
using corvane::testing::TempDir;

// The shell's command -v exits with 0 when the program is found, so the exit status in first is
// the whole answer.
bool Have(const std::string& program) { return corvane::testing::Run("command -v " + program).first == 0; }

// Tests compare curl's output with this whole string, so the final newline counts too.
const std::string kPage = "served by nginx\n";

// nginx serving kPage as /page.txt on a free port.
struct Nginx {
  // The port is chosen first because the configuration text has it written in. A constructor has
  // no result to return, so a failed start shows only in ready, which a test must check before it
  // uses the port.
  explicit Nginx(const TempDir& dir) : port(corvane::testing::FreePort()) {
    const std::string w = dir.path.string();
    dir.File("page.txt", kPage);
    // With daemon and master_process off, nginx stays one foreground process, so the PeerProcess
    // holds the very process that serves. The pid file, error log and body directory are placed in
    // the test's directory, away from the system paths nginx would otherwise use.
    const std::string conf =
        dir.File("nginx.conf",
                 "daemon off; master_process off; worker_processes 1; pid " + w + "/nginx.pid; error_log " +
                     w + "/nginx.err;\nevents {}\nhttp { access_log off; client_body_temp_path " + w +
                     "/body; server { listen 127.0.0.1:" + std::to_string(port) + "; root " + w + "; } }\n");
    // The -e option gives nginx its error log for the time before it has read the configuration,
    // which names the same file.
    process = std::make_unique<PeerProcess>(
        std::vector<std::string>{"nginx", "-p", w, "-c", conf, "-e", w + "/nginx.err"},
        dir.path / "nginx.out");
    ready = process->WaitListening(port);
  }
  uint16_t port;
  std::unique_ptr<PeerProcess> process;
  bool ready = false;
};

// Debian's trojan on a configuration the test writes.
std::unique_ptr<PeerProcess> StartTrojan(const TempDir& dir, const std::string& name,
                                         const nlohmann::json& config) {
  // The name picks both files: "server" gives server.json for the configuration and server.log for
  // the output, and the tests read that log by name when something fails.
  const std::string path = dir.File(name + ".json", config.dump());
  auto p = std::make_unique<PeerProcess>(std::vector<std::string>{"trojan", "-c", path},
                                         dir.path / (name + ".log"));
  // The configuration must hold local_port as a number, since a const json object cannot add a
  // missing key on access. When the port never opens, p is destroyed on return and the caller sees
  // null; the log file is still there to print.
  if (!p->WaitListening(config["local_port"].get<uint16_t>())) return nullptr;
  return p;
}

// Adds to the adapter fixture what outside programs need: the certificate and key as files,
// because trojan and curl take paths where our own options can take the PEM text.
class TrojanPeer : public TrojanFixture {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so neither the base setup nor the test body runs when
    // a program is absent.
    if (!Have("trojan") || !Have("nginx") || !Have("curl")) GTEST_SKIP() << "needs trojan, nginx and curl";
    TrojanFixture::SetUp();
    cert_path_ = dir_.File("cert.pem", cert_.cert_pem);
    key_path_ = dir_.File("key.pem", cert_.key_pem);
  }
  TempDir dir_;
  std::string cert_path_, key_path_;
};

// Our outbound through Debian's trojan server: a stream to an echo server
// and datagrams to a UDP echo.
TEST_F(TrojanPeer, OurOutboundThroughTheirServer) {
  // The trojan server's remote address is nginx, where it sends streams that are not Trojan. The
  // flows of this test carry a valid password and go to the echo servers instead.
  Nginx nginx(dir_);
  ASSERT_TRUE(nginx.ready);
  corvane::testing::EchoServers echo;
  const uint16_t port = corvane::testing::FreePort();
  // The server's password entry is a list, here with one element, while our outbound takes a
  // single string; the two must agree on "alpha", and on the port.
  auto server = StartTrojan(dir_, "server",
                            {{"run_type", "server"},
                             {"local_addr", "127.0.0.1"},
                             {"local_port", port},
                             {"remote_addr", "127.0.0.1"},
                             {"remote_port", nginx.port},
                             {"password", {"alpha"}},
                             {"log_level", 1},
                             {"ssl", {{"cert", cert_path_}, {"key", key_path_}}}});
  ASSERT_TRUE(server) << corvane::testing::ReadFile(dir_.path / "server.log");
  auto out = CreateOutbound(
      {{"server", "127.0.0.1"}, {"server_port", port}, {"password", "alpha"}, {"tls", ClientTLS()}});
  ASSERT_TRUE(out) << out.error().Text();
  Run([&]() -> asio::awaitable<void> {
    const Socksaddr tcp(IPAddr::Parse("127.0.0.1").value(), echo.TcpPort());
    auto s = co_await (*out)->DialContext(ctx_, "tcp", tcp);
    CO_ASSERT_TRUE(s.ok());
    // 300000 bytes do not fit in one TLS record, which holds at most 16384 bytes of data: at least
    // 19 records are needed, so the reply has to be put together from many reads.
    const std::string big(300000, 'q');
    auto got = co_await corvane::testing::WriteRead(*s, big);
    CO_ASSERT_TRUE(got.ok());
    // EXPECT_TRUE on the comparison keeps a mismatch from printing both long strings, as EXPECT_EQ
    // would.
    EXPECT_TRUE(*got == big);
    (*s)->Close();
    const Socksaddr udp(IPAddr::Parse("127.0.0.1").value(), echo.UdpPort());
    auto sock = co_await (*out)->ListenPacket(ctx_, udp);
    CO_ASSERT_TRUE(sock.ok());
    // Two datagrams of different sizes use one socket, and each is compared alone, so a lost
    // boundary between them would show. The sender reported with each must be the echo server, not
    // the Trojan server.
    for (const std::string& msg : std::vector<std::string>{"first", std::string(1400, 'd')}) {
      auto d = co_await corvane::testing::SendReceive(*sock, msg, udp);
      CO_ASSERT_TRUE(d.ok());
      EXPECT_EQ(d->payload, msg);
      EXPECT_EQ(d->from, udp);
    }
    (*sock)->Close();
  });
  // The peer's log is printed only after a failure, where it is often the one place that tells why
  // the other side refused.
  if (HasFailure()) std::cerr << corvane::testing::ReadFile(dir_.path / "server.log");
}

// Debian's trojan client (a SOCKS5 server on its side) through our inbound:
// curl's request and a UDP association's datagrams; and a plain HTTPS client
// at our inbound reaches nginx through the fallback.
TEST_F(TrojanPeer, TheirClientThroughOurInbound) {
  Nginx nginx(dir_);
  ASSERT_TRUE(nginx.ready);
  corvane::testing::EchoServers echo;
  // The fallback is the same nginx that curl asks for through the tunnel. The page alone therefore
  // cannot tell the two roads apart; the log lines checked at the end do.
  const uint16_t port = StartInbound({{"users", Users()},
                                      {"tls", ServerTLS()},
                                      {"fallback", {{"server", "127.0.0.1"}, {"server_port", nginx.port}}}});
  ASSERT_NE(port, 0);
  const uint16_t socks = corvane::testing::FreePort();
  // Declared outside the lambda so that the client can be checked, and its log printed, after
  // Serving returns.
  std::unique_ptr<PeerProcess> client;
  // Everything in here blocks the calling thread: curl, the plain sockets and the wait for the
  // client. Serving keeps the inbound answering meanwhile. An ASSERT in the lambda leaves only the
  // lambda, not the test.
  Serving([&] {
    client = StartTrojan(dir_, "client",
                         {{"run_type", "client"},
                          {"local_addr", "127.0.0.1"},
                          {"local_port", socks},
                          {"remote_addr", "127.0.0.1"},
                          {"remote_port", port},
                          {"password", {"beta"}},
                          {"log_level", 1},
                          {"ssl", {{"verify", true}, {"cert", cert_path_}, {"sni", "localhost"}}}});
    // Leaves the lambda only; the assertion on client after Serving reports the failure together
    // with the log.
    if (!client) return;
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/page.txt";
    auto [rc, body] = corvane::testing::Run(
        "curl -s --max-time 10 --socks5 127.0.0.1:" + std::to_string(socks) + " " + url);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(body, kPage);

    // The greeting and the request in separate writes: this client reads
    // the greeting alone and refuses what comes with it.
    asio::io_context io;
    // This connection must stay open until the answer has arrived, since a SOCKS5 UDP association
    // ends with the TCP connection that asked for it.
    asio::ip::tcp::socket control(io);
    control.connect({asio::ip::make_address("127.0.0.1"), socks});
    // Sized for the longer answer, a SOCKS5 reply with an IPv4 address: 4 bytes of header, 4 of
    // address and 2 of port. The method choice before it fills only the first 2.
    std::vector<uint8_t> reply(10);
    // Version 5, one method offered, method 0 for no authentication.
    asio::write(control, asio::buffer(std::vector<uint8_t>{5, 1, 0}));
    asio::read(control, asio::buffer(reply, 2));
    asio::write(control, asio::buffer(std::vector<uint8_t>{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    asio::read(control, asio::buffer(reply));
    ASSERT_EQ(reply[1], 0);
    // Bytes 4 to 7 are the relay's address and bytes 8 and 9 its port, high byte first: 31 and 144
    // give 31 * 256 + 144 = 8080.
    const asio::ip::udp::endpoint relay(
        asio::ip::address_v4(asio::ip::address_v4::bytes_type{reply[4], reply[5], reply[6], reply[7]}),
        static_cast<uint16_t>(reply[8] << 8 | reply[9]));
    asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto datagram = corvane::testing::Socks5Association::Datagram(echo.UdpPort(), "over udp");
    sock.send_to(asio::buffer(datagram), relay);
    // A lost datagram would leave the receive below blocked for good, so poll waits at most 5000
    // ms, and 1 means that the socket is ready.
    pollfd p{sock.native_handle(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    std::vector<uint8_t> answer(2048);
    answer.resize(sock.receive(asio::buffer(answer)));
    // The answer starts with a 10-byte SOCKS5 UDP header for IPv4. This check must stop the lambda
    // on a shorter one, because the next line steps over those 10 bytes.
    ASSERT_GT(answer.size(), 10u);
    EXPECT_EQ(std::string(answer.begin() + 10, answer.end()), "over udp");

    auto [frc, fallback] = corvane::testing::Run(
        "curl -s --max-time 10 --cacert " + cert_path_ + " --resolve localhost:" + std::to_string(port) +
        ":127.0.0.1 https://localhost:" + std::to_string(port) + "/page.txt");
    EXPECT_EQ(frc, 0);
    EXPECT_EQ(fallback, kPage);
  });
  ASSERT_TRUE(client) << corvane::testing::ReadFile(dir_.path / "client.log");
  // The password "beta" belongs to the second user, whose name is empty, so the log shows its
  // position, 1.
  EXPECT_TRUE(logger_->Has("[1] inbound connection to 127.0.0.1:" + std::to_string(nginx.port)));
  // This client's UDP request names the address of its association
  // (0.0.0.0:0), not the first datagram's destination; the frames name that.
  EXPECT_TRUE(logger_->Has("[1] inbound packet connection to 0.0.0.0:0"));
  EXPECT_TRUE(logger_->Has("fallback connection to 127.0.0.1:" + std::to_string(nginx.port)));
  if (HasFailure()) std::cerr << corvane::testing::ReadFile(dir_.path / "client.log");
}

// Command 127 from a client on Debian's Go smux library, whose frames take
// the whole 16-bit length: three streams to a TCP echo and one UDP stream.
TEST_F(TrojanPeer, MultiplexedClientOnGoSmux) {
  // Go is checked here and not in SetUp, so the other tests still run without it.
  if (!Have("go")) GTEST_SKIP() << "needs go";
  const std::string program = (dir_.path / "mux_client").string();
  // With modules off, imports are looked up under GOPATH, where Debian puts its Go libraries, and
  // nothing is downloaded. GOFLAGS is emptied so that the caller's settings do not interfere, and
  // the cache stays in the test's directory. 2>&1 brings compiler messages into build for the
  // assertion.
  auto [brc, build] = corvane::testing::Run(
      "cd " + dir_.path.string() +
      " && GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS= GOCACHE=" + (dir_.path / "cache").string() +
      " go build -o " + program + " " TARVO_SOURCE_DIR "/engine/protocol/trojan/testdata/mux_client.go 2>&1");
  ASSERT_EQ(brc, 0) << build;
  corvane::testing::EchoServers echo;
  const uint16_t port = StartInbound({{"users", Users()}});
  ASSERT_NE(port, 0);
  std::pair<int, std::string> result;
  Serving([&] {
    // The arguments are the inbound's address, the password, the TCP echo and the UDP echo. Since
    // stderr is merged in, any message besides the final "ok" fails the comparison below.
    result = corvane::testing::Run(program + " 127.0.0.1:" + std::to_string(port) +
                                   " alpha 127.0.0.1:" + std::to_string(echo.TcpPort()) +
                                   " 127.0.0.1:" + std::to_string(echo.UdpPort()) + " 2>&1");
  });
  EXPECT_EQ(result.first, 0);
  EXPECT_EQ(result.second, "ok\n");
  // Streams are logged one by one under the user of the connection that carries them: three to the
  // TCP echo and one to the UDP echo, though all use the password "alpha" of alice.
  EXPECT_EQ(logger_->Count("[alice] inbound connection to 127.0.0.1:" + std::to_string(echo.TcpPort())), 3u);
  EXPECT_EQ(
      logger_->Count("[alice] inbound packet connection to 127.0.0.1:" + std::to_string(echo.UdpPort())), 1u);
}

// The engine run from a JSON profile: curl through its mixed inbound and
// our Trojan outbound over TLS to Debian's trojan server, on to nginx.
TEST(TrojanEngine, CurlThroughMixedInboundAndTrojanOutbound) {
  // This test has no fixture, so the check for programs, the directory and the certificate are its
  // own.
  if (!Have("trojan") || !Have("nginx") || !Have("curl")) GTEST_SKIP() << "needs trojan, nginx and curl";
  TempDir dir;
  Nginx nginx(dir);
  ASSERT_TRUE(nginx.ready);
  const auto cert = tarvo::testing::MakeTestCert();
  const std::string cert_path = dir.File("cert.pem", cert.cert_pem);
  const std::string key_path = dir.File("key.pem", cert.key_pem);
  const uint16_t port = corvane::testing::FreePort();
  auto server = StartTrojan(dir, "server",
                            {{"run_type", "server"},
                             {"local_addr", "127.0.0.1"},
                             {"local_port", port},
                             {"remote_addr", "127.0.0.1"},
                             {"remote_port", nginx.port},
                             {"password", {"alpha"}},
                             {"log_level", 1},
                             {"ssl", {{"cert", cert_path}, {"key", key_path}}}});
  ASSERT_TRUE(server) << corvane::testing::ReadFile(dir.path / "server.log");
  const uint16_t mixed = corvane::testing::FreePort();
  // Inbounds and outbounds are arrays, hence one more pair of braces around each single object.
  // The route's final must repeat the outbound's tag for curl's traffic to go to it.
  const nlohmann::json profile = {
      {"log", {{"level", "info"}}},
      {"inbounds",
       {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}}},
      {"outbounds",
       {{{"type", "trojan"},
         {"tag", "trojan-out"},
         {"server", "127.0.0.1"},
         {"server_port", port},
         {"password", "alpha"},
         {"tls", {{"enabled", true}, {"server_name", "localhost"}, {"certificate_path", cert_path}}}}}},
      {"route", {{"final", "trojan-out"}}}};
  // The engine is a process of its own, so its log file is the only view into it, and the mixed
  // port opening is the sign that it is ready.
  PeerProcess engine({RUN_ENGINE, "-c", dir.File("profile.json", profile.dump())}, dir.path / "engine.log");
  ASSERT_TRUE(engine.WaitListening(mixed)) << corvane::testing::ReadFile(dir.path / "engine.log");
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/page.txt";
  // Both proxy protocols go to the same port, which the mixed inbound has to tell apart. With
  // socks5h curl leaves resolving the host to the proxy.
  for (const std::string proxy : {"socks5h://127.0.0.1:", "http://127.0.0.1:"}) {
    SCOPED_TRACE(proxy);
    auto [rc, body] =
        corvane::testing::Run("curl -s --max-time 10 -x " + proxy + std::to_string(mixed) + " " + url);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(body, kPage);
  }
  // The page would look the same had the engine reached nginx directly, so the log must show that
  // the connection went out by trojan-out.
  const std::string log = corvane::testing::ReadFile(dir.path / "engine.log");
  EXPECT_NE(
      log.find("outbound/trojan[trojan-out]: outbound connection to 127.0.0.1:" + std::to_string(nginx.port)),
      std::string::npos)
      << log;
}

}  // namespace
}  // namespace corvane::trojan
