// Our client and server against OpenSSL's command-line peers.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "engine/adapter/service_map.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/tls/config.h"
#include "engine/common/tls/store.h"
#include "engine/testing/base.h"
#include "engine/testing/coro.h"

namespace corvane::tls {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// One client exchange with a line-echoing or line-reversing server: the
// handshake, then "hello\n" out and the answer back.
struct Outcome {
  Error error;  // of the handshake or the exchange
  uint16_t version = 0;
  std::string alpn;
  std::string answer;
};

// Connects to `port`, runs the client handshake in `ctx`, and with `talk`
// exchanges a line; the handshake's outcome alone otherwise.
Outcome Exchange(const ContextPtr& ctx, const ConfigPtr& config, uint16_t port, bool talk) {
  Outcome out;
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(asio::make_strand(ex));
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    auto raw = adapter::NewTcpStream(std::move(s));
    auto conn = co_await ClientHandshake(ctx, raw, config);
    if (!conn) {
      out.error = conn.error();
    } else if (talk) {
      out.version = (*conn)->ConnectionState().version;
      out.alpn = (*conn)->ConnectionState().negotiated_protocol;
      // In TLS 1.3 a refused client certificate shows at the first read.
      // (No co_await inside a conditional expression: GCC 12 mishandles
      // the temporaries of its arms.)
      auto w = co_await (*conn)->Write(Bytes("hello\n"));
      if (!w) {
        out.error = w.error();
      } else {
        std::vector<uint8_t> buf(64);
        auto r = co_await (*conn)->Read(buf);
        if (r) {
          out.answer = std::string(buf.begin(), buf.begin() + long(*r));
        } else {
          out.error = r.error();
        }
      }
    }
    (void)raw->Close();
  }());
  return out;
}

Outcome TalkTo(uint16_t port, const option::OutboundTLSOptions& o) {
  auto config = NewClientWithOptions({Context::Background(), nullptr, "127.0.0.1", o});
  if (!config.ok()) return Outcome{config.error()};
  return Exchange(Context::Background(), *config, port, true);
}

// One table row: a client trusting `ca`, naming "example.test" and asking
// for ALPN "x-test", changed by the row, either gets `answer` back over the
// version the row names or fails.
void CheckCase(uint16_t port, const Authority& ca,
               const std::function<void(option::OutboundTLSOptions&)>& change, bool ok, uint16_t version,
               const std::string& answer) {
  option::OutboundTLSOptions o;
  o.enabled = true;
  o.server_name = "example.test";
  o.alpn = {"x-test"};
  o.certificate = Lines(ca.ca().cert);
  change(o);
  Outcome got = TalkTo(port, o);
  if (ok) {
    EXPECT_FALSE(got.error) << got.error.Text();
    EXPECT_EQ(got.alpn, "x-test");
    EXPECT_EQ(got.version, version);
    EXPECT_EQ(got.answer, answer);
  } else {
    EXPECT_TRUE(got.error);
  }
}

TEST(TlsPeerTest, OurClientAgainstOpenSslServer) {
  Authority ca;
  Pem server = ca.Leaf("example.test");
  Pem client = ca.Leaf("alice", true);
  TempDir dir;
  auto cert = dir.File("cert.pem", server.cert);
  auto key = dir.File("key.pem", server.key);
  auto ca_file = dir.File("ca.pem", ca.ca().cert);
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    std::function<void(option::OutboundTLSOptions&)> client;
    bool ok;
    uint16_t version;
  };
  const std::vector<Case> cases = {
      {"tls 1.3 with alpn", {"-tls1_3"}, [](auto&) {}, true, 0x0304},
      {"server held to 1.2", {"-tls1_2"}, [](auto&) {}, true, 0x0303},
      {"client wants 1.3, server 1.2", {"-tls1_2"}, [](auto& o) { o.min_version = "1.3"; }, false, 0},
      {"client held to 1.2, server 1.3", {"-tls1_3"}, [](auto& o) { o.max_version = "1.2"; }, false, 0},
      {"certificate demanded, none given", {"-Verify", "1", "-CAfile", ca_file}, [](auto&) {}, false, 0},
      {"certificate demanded and given",
       {"-Verify", "1", "-CAfile", ca_file},
       [&](auto& o) {
         o.client_certificate = Lines(client.cert);
         o.client_key = Lines(client.key);
       },
       true,
       0x0304},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", std::to_string(port),
                                     "-cert",   cert,       "-key",    key,
                                     "-alpn",   "x-test",   "-rev"};
    argv.insert(argv.end(), c.server_args.begin(), c.server_args.end());
    PeerProcess peer(argv, (dir.path / "s_server.log").string());
    ASSERT_TRUE(peer.WaitListening(port));
    CheckCase(port, ca, c.client, c.ok, c.version, "olleh\n");
  }
}

// A server that serves its right certificate only to a client naming it:
// without SNI the client gets the other one, and refuses it by name.
TEST(TlsPeerTest, DisabledSniIsNotSentAndTheNameIsStillChecked) {
  Authority ca;
  Pem named = ca.Leaf("example.test");
  Pem fallback = ca.Leaf("default.test");
  TempDir dir;
  uint16_t port = FreePort();
  PeerProcess peer({"openssl", "s_server", "-accept", std::to_string(port), "-rev", "-cert",
                    dir.File("default.pem", fallback.cert), "-key", dir.File("default.key", fallback.key),
                    "-servername", "example.test", "-cert2", dir.File("named.pem", named.cert), "-key2",
                    dir.File("named.key", named.key)},
                   (dir.path / "s_server.log").string());
  ASSERT_TRUE(peer.WaitListening(port));
  option::OutboundTLSOptions o;
  o.enabled = true;
  o.server_name = "example.test";
  o.certificate = Lines(ca.ca().cert);
  Outcome sent = TalkTo(port, o);
  EXPECT_FALSE(sent.error) << sent.error.Text();
  EXPECT_EQ(sent.answer, "olleh\n");
  o.disable_sni = true;
  Outcome hidden = TalkTo(port, o);
  ASSERT_TRUE(hidden.error) << "the server saw a name";
  EXPECT_NE(hidden.error.Text().find("certificate"), std::string::npos) << hidden.error.Text();
}

// GnuTLS's server: ALPN, version bounds, and a pin on its public key.
TEST(TlsPeerTest, OurClientAgainstGnuTlsServer) {
  if (testing::Run("command -v gnutls-serv").first != 0) GTEST_SKIP() << "gnutls-serv missing";
  Authority ca;
  Pem server = ca.Leaf("example.test");
  Pem other = ca.Leaf("example.test");
  TempDir dir;
  auto cert = dir.File("cert.pem", server.cert);
  auto key = dir.File("key.pem", server.key);
  struct Case {
    const char* name;
    const char* priority;
    std::function<void(option::OutboundTLSOptions&)> client;
    bool ok;
    uint16_t version;
  };
  const std::vector<Case> cases = {
      {"tls 1.3", "NORMAL", [](auto&) {}, true, 0x0304},
      {"server held to 1.2", "NORMAL:-VERS-ALL:+VERS-TLS1.2", [](auto&) {}, true, 0x0303},
      {"client wants 1.3, server 1.2", "NORMAL:-VERS-ALL:+VERS-TLS1.2",
       [](auto& o) { o.min_version = "1.3"; }, false, 0},
      {"client held to 1.2", "NORMAL", [](auto& o) { o.max_version = "1.2"; }, true, 0x0303},
      {"pinned key", "NORMAL",
       [&](auto& o) {
         o.certificate.clear();
         o.certificate_public_key_sha256 = {option::Base64Bytes{SpkiDigest(server.cert)}};
       },
       true, 0x0304},
      {"another key pinned", "NORMAL",
       [&](auto& o) {
         o.certificate.clear();
         o.certificate_public_key_sha256 = {option::Base64Bytes{SpkiDigest(other.cert)}};
       },
       false, 0},
      // The browser-shaped client, on the same terms.
      {"firefox hello", "NORMAL", [](auto& o) {
         o.utls.emplace().enabled = true;
         o.utls->fingerprint = "firefox";
       },
       true, 0x0304},
      {"chrome hello, server held to 1.2", "NORMAL:-VERS-ALL:+VERS-TLS1.2",
       [](auto& o) { o.utls.emplace().enabled = true; }, true, 0x0303},
      {"chrome hello wants 1.3, server 1.2", "NORMAL:-VERS-ALL:+VERS-TLS1.2",
       [](auto& o) {
         o.utls.emplace().enabled = true;
         o.min_version = "1.3";
       },
       false, 0},
      {"firefox hello, another key pinned", "NORMAL",
       [&](auto& o) {
         o.utls.emplace().enabled = true;
         o.utls->fingerprint = "firefox";
         o.certificate.clear();
         o.certificate_public_key_sha256 = {option::Base64Bytes{SpkiDigest(other.cert)}};
       },
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = FreePort();
    PeerProcess peer({"gnutls-serv", "--port", std::to_string(port), "--x509certfile", cert, "--x509keyfile",
                      key, "--alpn", "x-test", "--echo", "--priority", c.priority},
                     (dir.path / "gnutls-serv.log").string());
    ASSERT_TRUE(peer.WaitListening(port));
    CheckCase(port, ca, c.client, c.ok, c.version, "hello\n");
  }
}

// Serves one handshake of `config` per entry of `names` on a thread, each
// expected to ask for that name, accepting on `acceptor`.
std::thread ServeHandshakes(asio::ip::tcp::acceptor& acceptor, ServerConfigPtr config,
                            const std::vector<std::string>& names) {
  return std::thread([&acceptor, config, names] {
    Loop loop;
    loop.Run(
        [&]() -> asio::awaitable<void> {
          for (size_t i = 0; i < names.size(); ++i) {
            asio::ip::tcp::socket s(asio::make_strand(loop.ioc));
            asio::ip::tcp::acceptor a(loop.ioc);
            a.assign(asio::ip::tcp::v4(), ::dup(acceptor.native_handle()));
            co_await a.async_accept(s, asio::use_awaitable);
            auto raw = adapter::NewTcpStream(std::move(s));
            auto conn = co_await ServerHandshake(Context::Background(), raw, config);
            EXPECT_TRUE(conn.ok()) << conn.error().Text();
            if (conn) {
              EXPECT_EQ((*conn)->ConnectionState().server_name, names[i]);
            }
            (void)raw->Close();
          }
        }(),
        60s);
    // A loop that ran out of time stops listening too, so the clients still
    // to come are refused instead of waiting on a handshake nobody serves.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  });
}

// In insecure mode each name a client asks for gets a certificate of its own,
// all from one key: 100 names, asked by OpenSSL's and GnuTLS's clients in turn.
TEST(TlsPeerTest, CommandLineClientsGetACertificateForTheNameTheyAsk) {
  bool gnutls = testing::Run("command -v gnutls-cli").first == 0;
  option::InboundTLSOptions o;
  o.enabled = true;
  o.insecure = true;
  o.alpn = {"x-test"};
  auto config = NewServerWithOptions({Context::Background(), nullptr, o});
  ASSERT_TRUE(config.ok()) << config.error().Text();
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = acceptor.local_endpoint().port();
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("n" + std::to_string(i) + ".example.test");
  names.push_back("n0.example.test");
  std::thread server = ServeHandshakes(acceptor, *config, names);
  std::set<std::string> keys;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    std::string port_text = std::to_string(port);
    bool use_gnutls = gnutls && i % 2 == 1;
    std::string cmd = use_gnutls ? "gnutls-cli -p " + port_text + " 127.0.0.1 --sni-hostname " + name +
                                       " --alpn x-test --insecure </dev/null 2>&1"
                                 : "openssl s_client -connect 127.0.0.1:" + port_text + " -servername " +
                                       name + " -alpn x-test </dev/null 2>&1";
    std::string out = testing::Run(cmd).second;
    if (use_gnutls) {
      EXPECT_NE(out.find("subject `CN=" + name + "'"), std::string::npos) << out;
      EXPECT_NE(out.find("Application protocol: x-test"), std::string::npos) << out;
      auto pin = out.find("pin-sha256=\"");
      if (pin != std::string::npos) keys.insert(out.substr(pin, 56));
    } else {
      EXPECT_NE(out.find("subject=CN = " + name), std::string::npos) << out;
      EXPECT_NE(out.find("ALPN protocol: x-test"), std::string::npos) << out;
    }
  }
  if (gnutls) EXPECT_EQ(keys.size(), 1u) << "one key for every name";
  server.join();
}

// The certificate names only what the client sent, as command-line clients
// see it: a name with a comma stays one DNS name, a name too long for a common
// name still gets its certificate, and a client that sends no name gets one
// that names nothing (not the configured name) and that GnuTLS accepts too.
TEST(TlsPeerTest, CommandLineClientsSeeOnlyTheNameTheySent) {
  bool gnutls = testing::Run("command -v gnutls-cli").first == 0;
  option::InboundTLSOptions o;
  o.enabled = true;
  o.insecure = true;
  o.server_name = "configured.example";
  auto config = NewServerWithOptions({Context::Background(), nullptr, o});
  ASSERT_TRUE(config.ok()) << config.error().Text();
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::string port = std::to_string(acceptor.local_endpoint().port());
  using Names = std::vector<std::string>;
  struct Case {
    bool gnutls;
    std::string name;  // sent as the server name, or none when empty
    Names common_names, dns_names;
  };
  const std::string comma = "x,DNS:victim.example";
  const std::string long_name = std::string(95, 'a') + ".test";
  std::vector<Case> cases = {
      {false, comma, {comma}, {comma}},
      {false, long_name, {}, {long_name}},
      {false, "", {}, {}},
      // gnutls-cli cuts a server name at its colon, so it sends no comma case.
      {true, "", {}, {}},
  };
  if (!gnutls) std::erase_if(cases, [](const Case& c) { return c.gnutls; });
  Names names;
  for (const auto& c : cases) names.push_back(c.name);
  std::thread server = ServeHandshakes(acceptor, *config, names);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gnutls ? "gnutls-cli" : "openssl") + ", name \"" + c.name + "\"");
    std::string cmd;
    if (c.gnutls) {
      cmd = "gnutls-cli -p " + port + " 127.0.0.1 --insecure --print-cert " +
            (c.name.empty() ? "--disable-sni" : "--sni-hostname '" + c.name + "'");
    } else {
      cmd = "openssl s_client -connect 127.0.0.1:" + port + " " +
            (c.name.empty() ? "-noservername" : "-servername '" + c.name + "'");
    }
    std::string out = testing::Run(cmd + " </dev/null 2>&1").second;
    auto got = NamesOf(out);
    EXPECT_TRUE(got.parsed) << out;
    EXPECT_EQ(got.dns_names, c.dns_names);
    EXPECT_EQ(got.common_names, c.common_names);
  }
  server.join();
}

// Verifies an OpenSSL server of `port` with a client that has no roots of
// its own: those of the context's store decide.
Error HandshakeWithStore(const ContextPtr& ctx, const ConfigPtr& config, uint16_t port) {
  return Exchange(ctx, config, port, false).error;
}

TEST(TlsPeerTest, CertificateStoreRootsAgainstOpenSslServers) {
  Authority first("First Root"), second("Second Root");
  TempDir dir;
  struct Server {
    uint16_t port;
    std::unique_ptr<PeerProcess> process;
  };
  std::vector<Server> servers;
  for (const Authority* ca : {&first, &second}) {
    Pem leaf = ca->Leaf("example.test");
    std::string tag = std::to_string(servers.size());
    auto cert = dir.File("cert" + tag + ".pem", leaf.cert);
    auto key = dir.File("key" + tag + ".pem", leaf.key);
    uint16_t port = FreePort();
    servers.push_back(
        {port, std::make_unique<PeerProcess>(
                   std::vector<std::string>{"openssl", "s_server", "-accept", std::to_string(port), "-cert",
                                            cert, "-key", key, "-tls1_3", "-www"},
                   (dir.path / ("s_server" + tag + ".log")).string())});
    ASSERT_TRUE(servers.back().process->WaitListening(port));
  }
  option::OutboundTLSOptions o;
  o.enabled = true;
  o.server_name = "example.test";
  option::OutboundTLSOptions shaped = o;
  shaped.utls.emplace();
  shaped.utls->enabled = true;

  // "none" and one file: that root alone.
  {
    auto ctx = adapter::ContextWithServiceMap(Context::Background());
    option::CertificateOptions co;
    co.store = "none";
    co.certificate_path = {dir.File("first.pem", first.ca().cert)};
    auto store = Store::New(ctx, nullptr, co);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    adapter::RegisterService<adapter::CertificateStore>(ctx, *store);
    // The standard client and the browser-shaped one alike.
    for (const auto& options : {o, shaped}) {
      auto config = NewClientWithOptions({ctx, nullptr, "127.0.0.1", options});
      ASSERT_TRUE(config.ok()) << config.error().Text();
      EXPECT_FALSE(HandshakeWithStore(ctx, *config, servers[0].port));
      EXPECT_TRUE(HandshakeWithStore(ctx, *config, servers[1].port));
    }
  }

  // A directory whose certificate is rewritten: the directory is put back in
  // place, and the same client configuration follows the rebuilt set.
  auto ctx = adapter::ContextWithServiceMap(Context::Background());
  fs::create_directories(dir.path / "roots");
  WriteFile(dir.path / "roots" / "ca.pem", first.ca().cert);
  option::CertificateOptions co;
  co.store = "none";
  co.certificate_directory_path = {(dir.path / "roots").string()};
  auto store = Store::New(ctx, nullptr, co);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  ASSERT_FALSE((*store)->Start(adapter::StartStateStart));
  adapter::RegisterService<adapter::CertificateStore>(ctx, *store);
  std::vector<ConfigPtr> configs;
  for (const auto& options : {o, shaped}) {
    auto config = NewClientWithOptions({ctx, nullptr, "127.0.0.1", options});
    ASSERT_TRUE(config.ok()) << config.error().Text();
    configs.push_back(*config);
  }
  for (const auto& config : configs) {
    EXPECT_FALSE(HandshakeWithStore(ctx, config, servers[0].port));
    EXPECT_TRUE(HandshakeWithStore(ctx, config, servers[1].port));
  }

  auto before = (*store)->Pool();
  fs::rename(dir.path / "roots", dir.path / "roots.old");
  fs::create_directories(dir.path / "roots.new");
  WriteFile(dir.path / "roots.new" / "ca.pem", second.ca().cert);
  fs::rename(dir.path / "roots.new", dir.path / "roots");
  for (int i = 0; i < 500 && (*store)->Pool() == before; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE((*store)->Pool(), before);
  for (const auto& config : configs) {
    EXPECT_TRUE(HandshakeWithStore(ctx, config, servers[0].port));
    EXPECT_FALSE(HandshakeWithStore(ctx, config, servers[1].port));
  }
  EXPECT_FALSE((*store)->Close());
}

// Every fingerprint name finishes a handshake and an exchange with OpenSSL's
// server in both versions, and the server's trace shows the browser's hello:
// Chrome's begins its suites with GREASE, Firefox's with AES-128-GCM and
// carries a record size limit.
TEST(TlsPeerTest, BrowserShapedClientAgainstOpenSslServer) {
  Authority ca;
  Pem server = ca.Leaf("example.test");
  TempDir dir;
  auto cert = dir.File("cert.pem", server.cert);
  auto key = dir.File("key.pem", server.key);
  const std::vector<std::string> names = {"",   "chrome", "firefox", "edge",   "safari",    "360",
                                          "qq", "ios",    "android", "random", "randomized"};
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    for (const auto& name : names) {
      SCOPED_TRACE(std::string(version) + " " + name);
      uint16_t port = FreePort();
      auto log = dir.path / ("s_server" + name + version + ".log");
      {
        PeerProcess peer({"openssl", "s_server", "-accept", std::to_string(port), "-cert", cert, "-key", key,
                          "-alpn", "x-test", "-rev", "-trace", version},
                         log);
        ASSERT_TRUE(peer.WaitListening(port));
        CheckCase(
            port, ca,
            [&](option::OutboundTLSOptions& o) {
              o.utls.emplace();
              o.utls->enabled = true;
              o.utls->fingerprint = name;
            },
            true, std::string(version) == "-tls1_3" ? 0x0304 : 0x0303, "olleh\n");
      }
      std::ifstream in(log);
      std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The hello's first suite, as "{0x13, 0x01}".
      size_t suites = trace.find("cipher_suites (len=");
      ASSERT_NE(suites, std::string::npos);
      std::string first = trace.substr(trace.find("{0x", suites), 12);
      if (name == "firefox") {
        EXPECT_EQ(first, "{0x13, 0x01}");
        EXPECT_NE(trace.find("(28), length=2"), std::string::npos) << "record_size_limit";
      }
      if (name == "chrome") {
        EXPECT_TRUE(first[4] == 'A' && first.substr(3, 2) == first.substr(9, 2)) << first << " is no GREASE";
      }
    }
  }
}

}  // namespace
}  // namespace corvane::tls
