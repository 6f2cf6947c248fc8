// The road of a flow with the real pieces: curl through the mixed inbound,
// the router with its rules and sniffers, the connection manager and the
// direct outbound, to python's HTTP server or openssl's TLS server on
// loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "engine/adapter/manager.h"
#include "engine/adapter/service_map.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/bufio/buffered.h"
#include "engine/common/mux/router.h"
#include "engine/include/registry.h"
#include "engine/option/options.h"
#include "engine/protocol/common/proxy_inbound.h"
#include "engine/route/conn.h"
#include "engine/route/router.h"
#include "engine/route/rule/action.h"
#include "engine/testing/fakes.h"
#include "engine/testing/logger.h"

namespace corvane::route {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool Accepts(uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// A peer program serving on a loopback port, until the object goes.
class PeerServer {
 public:
  explicit PeerServer(std::vector<std::string> argv, uint16_t port) : port_(port) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      // The server's own chatter is not the test's.
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execvp(args[0], args.data());
      _exit(127);
    }
    for (int i = 0; i < 500; i++) {
      if (Accepts(port_)) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << argv[0] << " did not start";
  }
  ~PeerServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

// python3 -m http.server on a loopback port.
class HttpServer : public PeerServer {
 public:
  explicit HttpServer(uint16_t port = FreePort())
      : PeerServer(
            {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", "/", std::to_string(port)},
            port) {}
};

// A self-signed certificate for one name, in a directory of its own.
class Certificate {
 public:
  explicit Certificate(const std::string& name) {
    char tmpl[] = "/tmp/route-peer-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + name + " -keyout " +
                      key() + " -out " + cert() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  ~Certificate() { std::filesystem::remove_all(dir_); }
  std::string cert() const { return dir_ + "/cert.pem"; }
  std::string key() const { return dir_ + "/key.pem"; }

 private:
  std::string dir_;
};

// openssl s_server -www: answers any GET with a status page.
class TlsServer : public PeerServer {
 public:
  TlsServer(const Certificate& c, uint16_t port = FreePort())
      : PeerServer({"openssl", "s_server", "-www", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                    c.cert(), "-key", c.key()},
                   port) {}
};

// The router's lines, for the test to look at.
class CaptureFactory final : public log::Factory {
 public:
  explicit CaptureFactory(std::shared_ptr<corvane::testing::CaptureLogger> logger)
      : logger_(std::move(logger)) {}
  Error Close() override { return {}; }
  uint8_t Level() const override { return log::LevelTrace; }
  std::shared_ptr<log::ContextLogger> Logger() override { return logger_; }
  std::shared_ptr<log::ContextLogger> NewLogger(std::string) override { return logger_; }
  void SetLevel(uint8_t) override {}
  Error Start() override { return {}; }

 private:
  std::shared_ptr<corvane::testing::CaptureLogger> logger_;
};

std::pair<int, std::string> RunCommand(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  int status = pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The DNS side is not part of these tests: every destination is an address.
class NoDNS final : public dialer::DialerDNSTransportManager, public dialer::DialerDNSRouter {
 public:
  std::shared_ptr<adapter::DNSTransport> Transport(const std::string&) const override { return nullptr; }
  std::shared_ptr<adapter::DNSTransport> Default() const override { return nullptr; }
  size_t Count() const override { return 0; }
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(ContextPtr, std::string domain,
                                                      dialer::DNSQueryOptions) override {
    co_return Error::New("no DNS here: " + domain);
  }
};

class RoadTest : public ::testing::Test {
 protected:
  void Build(const std::string& rules_json) {
    ctx = include::Context(Context::Background());
    adapter::RegisterService<asio::io_context>(ctx, io);
    dns = std::make_shared<NoDNS>();
    adapter::RegisterService<dialer::DialerDNSTransportManager>(ctx, dns);
    adapter::RegisterService<dialer::DialerDNSRouter>(ctx, dns);
    auto parsed = option::ParseOptions(ctx, R"({"outbounds":[{"type":"direct","tag":"direct-out"}],
        "inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":0}],
        "route":{"rules":)" + rules_json + "}}");
    ASSERT_TRUE(parsed) << parsed.error().Text();
    auto factory = std::make_shared<CaptureFactory>(router_log);
    auto endpoints = std::make_shared<adapter::EndpointManager>(
        logger, adapter::LookupService<adapter::EndpointRegistry>(ctx));
    outbounds = std::make_shared<adapter::OutboundManager>(
        logger, adapter::LookupService<adapter::OutboundRegistry>(ctx), endpoints, "direct-out");
    adapter::RegisterService(ctx, outbounds);
    connections = std::make_shared<ConnectionManager>(logger);
    adapter::RegisterService<adapter::ConnectionManager>(ctx, connections);
    adapter::RegisterService<dialer::DialerConnectionTracker>(ctx, connections);
    auto r = NewRouter(ctx, factory, parsed->route.value_or(option::RouteOptions{}), option::DNSOptions{});
    ASSERT_TRUE(r);
    router = *r;
    ASSERT_FALSE(router->Initialize(parsed->route ? parsed->route->rules : std::vector<option::Rule>{}, {}));
    const auto& o = parsed->outbounds[0];
    Error created_out = outbounds->Create(ctx, router, logger, o.tag, o.type, o.options);
    ASSERT_FALSE(created_out) << created_out.Text();
    const auto& in = parsed->inbounds[0];
    auto created = adapter::LookupService<adapter::InboundRegistry>(ctx)->Create(ctx, router, logger, in.tag,
                                                                                 in.type, in.options);
    ASSERT_TRUE(created) << created.error().Text();
    inbound = *created;
    for (auto stage : adapter::ListStartStages()) {
      ASSERT_FALSE(outbounds->Start(stage));
      ASSERT_FALSE(router->Start(stage));
      ASSERT_FALSE(inbound->Start(stage));
    }
    auto* proxy = dynamic_cast<common::ProxyInbound*>(inbound.get());
    ASSERT_TRUE(proxy);
    proxy_port = proxy->GetListener()->TCPAddr().port;
  }
  void TearDown() override {
    if (inbound) inbound->Close();
    if (connections) connections->Close();
    if (router) router->Close();
    if (outbounds) outbounds->Close();
    guard.reset();
    io->stop();
    for (auto& t : threads) t.join();
    // The context's map holds the managers and the io_context, which hold
    // the context again: unregister to let them go.
    if (auto map = adapter::ServiceMapFromContext(ctx)) {
      map->Unregister<asio::io_context>(io);
      map->Unregister(outbounds);
      map->Unregister<adapter::ConnectionManager>(connections);
      map->Unregister<dialer::DialerConnectionTracker>(connections);
      map->Unregister<dialer::DialerDNSTransportManager>(dns);
      map->Unregister<dialer::DialerDNSRouter>(dns);
    }
  }
  int Curl(uint16_t port) {
    auto [status, out] =
        RunCommand("curl -s -o /dev/null --max-time 10 -x socks5h://127.0.0.1:" + std::to_string(proxy_port) +
                   " http://127.0.0.1:" + std::to_string(port) + "/");
    return status;
  }
  // curl resolves `name` to loopback itself and hands the proxy the address,
  // so only the sniffer can tell the router the name.
  int CurlByName(const std::string& scheme, const std::string& name, uint16_t port) {
    std::string p = std::to_string(port);
    auto [status, out] =
        RunCommand("curl -k -s -o /dev/null --max-time 10 --socks5 127.0.0.1:" + std::to_string(proxy_port) +
                   " --resolve " + name + ":" + p + ":127.0.0.1 " + scheme + "://" + name + ":" + p + "/");
    return status;
  }

  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(*io);
  std::vector<std::thread> threads = [this] {
    std::vector<std::thread> t;
    for (int i = 0; i < 2; i++) t.emplace_back([this] { io->run(); });
    return t;
  }();
  std::shared_ptr<corvane::testing::CaptureLogger> logger =
      std::make_shared<corvane::testing::CaptureLogger>();
  std::shared_ptr<corvane::testing::CaptureLogger> router_log =
      std::make_shared<corvane::testing::CaptureLogger>();
  ContextPtr ctx;
  std::shared_ptr<NoDNS> dns;
  std::shared_ptr<adapter::OutboundManager> outbounds;
  std::shared_ptr<ConnectionManager> connections;
  std::shared_ptr<adapter::Router> router;
  adapter::InboundPtr inbound;
  uint16_t proxy_port = 0;
};

// A flow to an allowed port passes; one whose port a reject rule names gets a
// SOCKS failure and reaches nothing.
TEST_F(RoadTest, CurlPassesAndIsBlockedByPort) {
  HttpServer allowed, blocked;
  ASSERT_NO_FATAL_FAILURE(
      Build(R"([{"port":[)" + std::to_string(blocked.port()) + R"(],"action":"reject"}])"));
  EXPECT_EQ(Curl(allowed.port()), 0);
  EXPECT_NE(Curl(blocked.port()), 0);
  EXPECT_EQ(Curl(allowed.port()), 0);
}

// Trackers see each routed flow in the order they were appended, each given
// what the one before returned, with the flow's record, rule and outbound.
class RecordingTracker final : public adapter::ConnectionTracker {
 public:
  explicit RecordingTracker(bool wrap) : wrap_(wrap) {}
  adapter::StreamPtr RoutedConnection(ContextPtr, adapter::StreamPtr conn,
                                      const adapter::InboundContext& metadata,
                                      std::shared_ptr<adapter::Rule> rule,
                                      adapter::OutboundPtr outbound) override {
    std::lock_guard lock(mu);
    got = conn;
    inbound = metadata.inbound;
    rule_text = rule ? rule->String() : "";
    outbound_tag = outbound ? outbound->Tag() : "";
    if (wrap_) conn = std::make_shared<bufio::BufferedStream>(conn);
    returned = conn;
    return conn;
  }
  adapter::PacketConnPtr RoutedPacketConnection(ContextPtr, adapter::PacketConnPtr conn,
                                                const adapter::InboundContext&,
                                                std::shared_ptr<adapter::Rule>,
                                                adapter::OutboundPtr) override {
    return conn;
  }
  std::mutex mu;
  adapter::StreamPtr got, returned;
  std::string inbound, rule_text, outbound_tag;

 private:
  bool wrap_;
};

TEST_F(RoadTest, TrackersAreChainedInOrder) {
  HttpServer server;
  ASSERT_NO_FATAL_FAILURE(
      Build(R"([{"port":[)" + std::to_string(server.port()) + R"(],"outbound":"direct-out"}])"));
  auto first = std::make_shared<RecordingTracker>(true);
  auto second = std::make_shared<RecordingTracker>(false);
  router->AppendTracker(first);
  router->AppendTracker(second);
  EXPECT_EQ(Curl(server.port()), 0) << "the flow runs through the first tracker's wrapper";
  std::scoped_lock lock(first->mu, second->mu);
  ASSERT_NE(first->returned, nullptr);
  EXPECT_NE(first->returned, first->got);
  EXPECT_EQ(second->got, first->returned);
  EXPECT_EQ(first->inbound, "mixed-in");
  EXPECT_EQ(second->rule_text, "port=" + std::to_string(server.port()));
  EXPECT_EQ(second->outbound_tag, "direct-out");
}

// The sniffed name feeds the domain rules: a reject on it refuses the flow,
// one on another name lets it pass. The TLS server name and the HTTP Host
// header are found alike.
struct SniffCase {
  const char* scheme;
  const char* protocol;
  const char* rejected;
};

void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.scheme << ", rejecting " << c.rejected; }

class SniffRoadTest : public RoadTest, public ::testing::WithParamInterface<SniffCase> {};

TEST_P(SniffRoadTest, SniffedNameMeetsDomainRules) {
  const SniffCase& c = GetParam();
  Certificate cert("sni.test");
  std::unique_ptr<PeerServer> server;
  if (std::string(c.scheme) == "https") {
    server = std::make_unique<TlsServer>(cert);
  } else {
    server = std::make_unique<HttpServer>();
  }
  ASSERT_NO_FATAL_FAILURE(
      Build(R"([{"action":"sniff"},{"domain":[")" + std::string(c.rejected) + R"("],"action":"reject"}])"));
  int status = CurlByName(c.scheme, "sni.test", server->port());
  if (std::string(c.rejected) == "sni.test") {
    EXPECT_NE(status, 0);
  } else {
    EXPECT_EQ(status, 0);
  }
  EXPECT_TRUE(router_log->WaitFor(std::string("sniffed protocol: ") + c.protocol + ", domain: sni.test"))
      << router_log->All();
}

INSTANTIATE_TEST_SUITE_P(Peers, SniffRoadTest,
                         ::testing::Values(SniffCase{"https", "tls", "other.test"},
                                           SniffCase{"https", "tls", "sni.test"},
                                           SniffCase{"http", "http", "other.test"},
                                           SniffCase{"http", "http", "sni.test"}),
                         [](const ::testing::TestParamInfo<SniffCase>& info) {
                           return std::string(info.param.protocol) + "_rejecting_" +
                                  (std::string(info.param.rejected) == "sni.test" ? "sni" : "other");
                         });

// With the action's override, the sniffed name becomes the destination and
// the flow is dialed by name: here a name the DNS stand-in cannot resolve,
// so the dial fails with its text although the address would have worked.
TEST_F(RoadTest, SniffOverrideDialsByName) {
  HttpServer http;
  ASSERT_NO_FATAL_FAILURE(Build(R"([{"action":"sniff","sniffer":["http"]}])"));
  EXPECT_EQ(CurlByName("http", "sni.test", http.port()), 0);
  for (const auto& r : router->Rules()) {
    if (auto sniff = std::dynamic_pointer_cast<rule::RuleActionSniff>(r->Action())) {
      sniff->override_destination = true;
    }
  }
  EXPECT_NE(CurlByName("http", "sni.test", http.port()), 0);
  EXPECT_TRUE(logger->WaitFor("no DNS here: sni.test")) << logger->All() << router_log->All();
}

// The multiplex peer program, built from its source beside the multiplexer;
// empty when Go or its smux and yamux libraries are missing.
std::string BuildMuxPeer(const corvane::testing::TempDir& dir) {
  if (corvane::testing::Run("command -v go").first != 0) return "";
  const std::string out = (dir.path / "mux_peer").string();
  auto [rc, text] = corvane::testing::Run(
      "cd " + dir.path.string() +
      " && GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS= GOCACHE=" + (dir.path / "cache").string() +
      " go build -o " + out + " " TARVO_SOURCE_DIR "/engine/common/mux/testdata/mux_peer.go 2>&1");
  if (rc != 0) {
    ADD_FAILURE() << "go build failed: " << text;
    return "";
  }
  return out;
}

// Streams of a multiplexed connection that the router refuses, or whose dial
// fails, answer their client with the failure and its text: an independent
// smux or yamux client reads them as the multiplex failure response.
TEST_F(RoadTest, MultiplexedStreamsAnswerTheirFailure) {
  corvane::testing::TempDir dir;
  const std::string peer = BuildMuxPeer(dir);
  if (peer.empty()) GTEST_SKIP() << "go or the Go smux and yamux libraries are not installed";
  const uint16_t blocked = FreePort(), down = FreePort();
  ASSERT_NO_FATAL_FAILURE(Build(R"([{"port":[)" + std::to_string(blocked) + R"(],"action":"reject"}])"));
  mux::InboundMultiplexOptions on;
  on.enabled = true;
  auto routed = mux::NewRouterWithOptions(router, logger, on);
  ASSERT_TRUE(routed);
  for (const char* protocol : {"smux", "yamux"}) {
    SCOPED_TRACE(protocol);
    asio::ip::tcp::acceptor acceptor(*io, {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = acceptor.local_endpoint().port();
    std::string out;
    std::thread runner([&] {
      out = corvane::testing::Run(peer + " report " + protocol + " 127.0.0.1:" + std::to_string(port) +
                                  " blocked.test:" + std::to_string(blocked) +
                                  " 127.0.0.1:" + std::to_string(down) + " 2>&1")
                .second;
    });
    asio::ip::tcp::socket sock(asio::make_strand(*io));
    acceptor.accept(sock);
    adapter::InboundContext m;
    m.inbound = "mux-in";
    m.source = adapter::FromEndpoint(sock.remote_endpoint());
    m.destination = mux::Destination();
    std::promise<void> served;
    (*routed)->RouteConnectionEx(ctx, adapter::NewTcpStream(std::move(sock)), m,
                                 adapter::OnClose([&served](Error) { served.set_value(); }));
    runner.join();
    const std::string to_down = "127.0.0.1:" + std::to_string(down);
    EXPECT_EQ(out,
              "remote error: rejected\n"
              "remote error: open connection to " +
                  to_down + " using outbound/direct[direct-out]: dial tcp4 " + to_down +
                  ": connection refused\n");
    EXPECT_EQ(served.get_future().wait_for(5s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace corvane::route
