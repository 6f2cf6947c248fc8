// Our client against Debian's openssl s_server and gnutls-serv, and our
// server against openssl s_client, gnutls-cli and curl, on loopback.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <future>
#include <string>

#include "base/testing/certs.h"
#include "base/testing/process.h"
#include "base/testing/sockets.h"
#include "base/testing/temp_dir.h"
#include "tls13/client.h"
#include "tls13/presets.h"
#include "tls13/server.h"
#include "tls13/testing/certs.h"
#include "tls13/testing/hellos.h"

namespace tarvo::tls13 {
namespace {

using tarvo::testing::Authority;
using tarvo::testing::FreePort;
using tarvo::testing::PeerProcess;
using tarvo::testing::TempDir;

struct Outcome {
  Error error;
  std::string answer;
  bool retried = false;
  uint16_t version = 0;
  uint16_t cert_compression = 0;
  std::vector<uint8_t> ocsp;
};

// Drives a client over a blocking socket: the handshake, one request, and
// everything the server says until it closes or falls silent.
Outcome Exchange(uint16_t port, ClientConfig config, const std::string& request) {
  Outcome o;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    o.error = Errorf("connect failed");
    return o;
  }
  Client c(std::move(config));
  auto flush = [&] {
    auto out = c.TakeOutput();
    for (size_t at = 0; at < out.size();) {
      ssize_t n = send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += size_t(n);
    }
  };
  o.error = c.Start();
  bool sent = false;
  while (!o.error) {
    flush();
    if (c.handshake_complete() && !sent) {
      sent = true;
      o.error = c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
      flush();
    }
    pollfd p{fd, POLLIN, 0};
    // A server that keeps the connection open after its answer ends the
    // exchange by silence; the handshake itself is never left to this.
    if (poll(&p, 1, c.handshake_complete() ? 2000 : 20000) <= 0) break;
    uint8_t buf[16384];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    o.error = c.Feed(std::span<const uint8_t>(buf, size_t(n)));
    auto data = c.TakeApplicationData();
    o.answer.append(data.begin(), data.end());
    if (c.peer_closed()) break;
  }
  flush();  // an alert for the server, if we failed
  if (!o.error && !c.handshake_complete()) o.error = Errorf("connection closed during the handshake");
  o.retried = c.hello_retried();
  if (c.handshake_complete()) o.version = c.version();
  o.cert_compression = c.certificate_compression();
  o.ocsp = c.ocsp_response();
  close(fd);
  return o;
}

class Tls13PeerTest : public ::testing::Test {
 protected:
  Tls13PeerTest() : leaf_(ca_.Leaf("localhost")) {
    cert_ = dir_.File("leaf.pem", leaf_.cert);
    key_ = dir_.File("leaf.key", leaf_.key);
  }

  ClientConfig Config() const {
    ClientConfig c;
    c.server_name = "localhost";
    c.chain.roots = testing::FromPem(leaf_.cert, leaf_.key, ca_.ca().cert).roots;
    return c;
  }

  Authority ca_;
  tarvo::testing::Pem leaf_;
  TempDir dir_;
  std::string cert_, key_;
};

TEST_F(Tls13PeerTest, OpenSslServer) {
  auto client_id = testing::SelfSigned("ED25519");
  std::string client_ca = dir_.File("client-ca.pem", client_id.cert_pem);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool client_cert;
    std::string want_error;  // empty: a page comes back
    bool retried;
    uint16_t version;
  };
  const Case cases[] = {
      {"plain", {}, false, "", false, 0x0304},
      {"hello retry for P-256", {"-groups", "P-256"}, false, "", true, 0x0304},
      {"client certificate", {"-Verify", "1", "-CAfile", client_ca}, true, "", false, 0x0304},
      {"chacha20", {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, false, "", false, 0x0304},
      {"TLS 1.2", {"-tls1_2"}, false, "", false, 0x0303},
      {"TLS 1.2 AES-256", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"}, false, "", false, 0x0303},
      {"TLS 1.2 ChaCha20 on P-256",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305", "-groups", "P-256"}, false, "", false, 0x0303},
      {"TLS 1.2 client certificate", {"-tls1_2", "-Verify", "1", "-CAfile", client_ca}, true, "", false, 0x0303},
      {"TLS 1.2 CBC only", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, false,
       "remote error: tls: handshake failure", false, 0},
      {"TLS 1.1 only", {"-tls1_1"}, false, "remote error: tls: protocol version not supported", false, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    uint16_t port = FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", std::to_string(port), "-cert", cert_,
                                     "-key",    key_,       "-www"};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    PeerProcess peer(argv, (dir_.path / "s_server.log").string());
    ASSERT_TRUE(peer.WaitListening(port));
    auto config = Config();
    if (tc.client_cert) {
      config.certificate_chain = client_id.chain;
      config.private_key = client_id.key;
    }
    auto o = Exchange(port, config, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(o.error.Text(), tc.want_error);
    EXPECT_EQ(o.version, tc.version);
    if (tc.want_error.empty()) {
      EXPECT_NE(o.answer.find("HTTP/1.0 200 ok"), std::string::npos) << o.answer;
      EXPECT_EQ(o.retried, tc.retried);
    }
  }
}

// A response stapled by s_server reaches the client that asked, in 1.3 (in
// the leaf's entry) and 1.2 (its own message).
TEST_F(Tls13PeerTest, StapledOcspResponse) {
  std::string ca = dir_.File("ca.pem", ca_.ca().cert), ca_key = dir_.File("ca.key", ca_.ca().key);
  std::string d = dir_.path.string();
  auto [status, out] = tarvo::testing::Run(
      "cd " + d + " && printf 'V\\t301231000000Z\\t\\t%s\\tunknown\\t/CN=localhost\\n' "
      "$(openssl x509 -in leaf.pem -noout -serial | cut -d= -f2) > index.txt && "
      "openssl ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -issuer ca.pem -cert leaf.pem "
      "-respout resp.der -ndays 1 2>&1");
  ASSERT_EQ(status, 0) << out;
  std::ifstream in(dir_.path / "resp.der", std::ios::binary);
  std::vector<uint8_t> response((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(response.empty());
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    uint16_t port = FreePort();
    PeerProcess peer({"openssl", "s_server", "-accept", std::to_string(port), "-cert", cert_, "-key", key_, "-www",
                      version, "-status_file", (dir_.path / "resp.der").string()},
                     (dir_.path / "s_server.log").string());
    ASSERT_TRUE(peer.WaitListening(port));
    auto config = Config();
    config.hello = testing::BrowserLike();
    config.alpn = {"http/1.1"};
    auto o = Exchange(port, config, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_FALSE(o.error) << o.error.Text();
    EXPECT_EQ(o.ocsp, response);
  }
}

// The browser presets finish with both peers, through a retry where the
// server wants another group, in 1.2 where it stops there, with a request
// after.
TEST_F(Tls13PeerTest, BrowserPresets) {
  struct Case {
    const char* name;
    HelloSpec (*preset)();
    std::vector<std::string> argv;
    bool retried;
    uint16_t version;
  };
  const Case cases[] = {
      {"chrome, s_server", ChromeHello, {"openssl", "s_server", "-www"}, false, 0x0304},
      {"chrome, s_server P-256", ChromeHello, {"openssl", "s_server", "-www", "-groups", "P-256"}, true, 0x0304},
      {"chrome, s_server 1.2", ChromeHello, {"openssl", "s_server", "-www", "-tls1_2"}, false, 0x0303},
      {"chrome, gnutls-serv", ChromeHello, {"gnutls-serv", "--http"}, false, 0x0304},
      {"firefox, s_server", FirefoxHello, {"openssl", "s_server", "-www"}, false, 0x0304},
      {"firefox, s_server ffdhe2048", FirefoxHello, {"openssl", "s_server", "-www", "-groups", "ffdhe2048"}, true,
       0x0304},
      {"firefox, s_server 1.2", FirefoxHello, {"openssl", "s_server", "-www", "-tls1_2"}, false, 0x0303},
      {"firefox, gnutls-serv", FirefoxHello, {"gnutls-serv", "--http"}, false, 0x0304},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    uint16_t port = FreePort();
    auto argv = tc.argv;
    bool gnutls = argv[0] == "gnutls-serv";
    for (const auto& a : gnutls ? std::vector<std::string>{"--port", std::to_string(port), "--x509certfile", cert_,
                                                           "--x509keyfile", key_}
                                : std::vector<std::string>{"-accept", std::to_string(port), "-cert", cert_, "-key",
                                                           key_}) {
      argv.push_back(a);
    }
    PeerProcess peer(argv, (dir_.path / "server.log").string());
    ASSERT_TRUE(peer.WaitListening(port));
    auto config = Config();
    config.hello = tc.preset();
    config.alpn = {"http/1.1"};
    auto o = Exchange(port, config, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_FALSE(o.error) << o.error.Text();
    EXPECT_EQ(o.version, tc.version);
    EXPECT_EQ(o.retried, tc.retried);
    EXPECT_NE(o.answer.find(gnutls ? "HTTP/1.0 200 OK" : "HTTP/1.0 200 ok"), std::string::npos) << o.answer;
  }
}

// A server that would take 1.2 is refused when we ask for 1.3 alone.
TEST_F(Tls13PeerTest, Tls13OnlyClientAndTls12Server) {
  uint16_t port = FreePort();
  PeerProcess peer({"openssl", "s_server", "-accept", std::to_string(port), "-cert", cert_, "-key", key_, "-www",
                    "-tls1_2"},
                   (dir_.path / "s_server.log").string());
  ASSERT_TRUE(peer.WaitListening(port));
  auto config = Config();
  config.min_version = 0x0304;
  auto o = Exchange(port, config, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(o.error.Text(), "remote error: tls: protocol version not supported");
}

TEST_F(Tls13PeerTest, GnuTlsServer) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool shaped;
    uint16_t version;
    uint16_t cert_compression;
  };
  const Case cases[] = {
      {"plain", {"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3"}, false, 0x0304, 0},
      {"TLS 1.2", {"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2"}, false, 0x0303, 0},
      // Debian's GnuTLS has no certificate compression ("Unknown compression
      // method"): the unit tests compress with our server instead.
      {"shaped", {}, true, 0x0304, 0},
      {"shaped, TLS 1.2", {"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2"}, true, 0x0303, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    uint16_t port = FreePort();
    std::vector<std::string> argv = {"gnutls-serv", "--http", "--port", std::to_string(port), "--x509certfile", cert_,
                                     "--x509keyfile", key_};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    PeerProcess peer(argv, (dir_.path / "gnutls-serv.log").string());
    ASSERT_TRUE(peer.WaitListening(port));
    auto config = Config();
    if (tc.shaped) {
      config.hello = testing::BrowserLike();
      config.alpn = {"http/1.1"};
    }
    auto o = Exchange(port, config, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_FALSE(o.error) << o.error.Text();
    EXPECT_EQ(o.version, tc.version);
    EXPECT_EQ(o.cert_compression, tc.cert_compression);
    EXPECT_NE(o.answer.find("HTTP/1.0 200 OK"), std::string::npos) << o.answer;
  }
}

TEST_F(Tls13PeerTest, OpenSslServerShapedHello) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<uint16_t> groups;  // added to the shape's
    bool retried;
    uint16_t version;
  };
  const Case cases[] = {
      {"plain", {}, {}, false, 0x0304},
      {"retry for P-256", {"-groups", "P-256"}, {}, true, 0x0304},
      {"retry for ffdhe2048", {"-groups", "ffdhe2048"}, {group::kFfdhe2048}, true, 0x0304},
      {"TLS 1.2", {"-tls1_2"}, {}, false, 0x0303},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    uint16_t port = FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", std::to_string(port), "-cert", cert_,
                                     "-key",    key_,       "-www"};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    PeerProcess peer(argv, (dir_.path / "s_server.log").string());
    ASSERT_TRUE(peer.WaitListening(port));
    auto config = Config();
    config.hello = testing::BrowserLike();
    config.hello->groups.insert(config.hello->groups.end(), tc.groups.begin(), tc.groups.end());
    config.alpn = {"http/1.1"};
    auto o = Exchange(port, config, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_FALSE(o.error) << o.error.Text();
    EXPECT_EQ(o.version, tc.version);
    EXPECT_EQ(o.retried, tc.retried);
    EXPECT_NE(o.answer.find("HTTP/1.0 200 ok"), std::string::npos) << o.answer;
  }
}

struct Served {
  Error error;
  std::string request, alpn;
  size_t client_certs = 0;
};

// Serves one connection on `listener`: reads a request, answers with a page
// and closes.
std::future<Served> ServeOne(int listener, ServerConfig config) {
  return std::async(std::launch::async, [listener, config = std::move(config)]() mutable {
    Served s;
    pollfd lp{listener, POLLIN, 0};
    if (poll(&lp, 1, 30000) <= 0) {
      s.error = Errorf("no client came");
      return s;
    }
    int fd = accept(listener, nullptr, nullptr);
    Server server(std::move(config));
    auto flush = [&] {
      auto out = server.TakeOutput();
      for (size_t at = 0; at < out.size();) {
        ssize_t n = send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += size_t(n);
      }
    };
    bool answered = false;
    while (!s.error && !answered) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      uint8_t buf[16384];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      s.error = server.Feed(std::span<const uint8_t>(buf, size_t(n)));
      auto data = server.TakeApplicationData();
      s.request.append(data.begin(), data.end());
      if (!s.error && s.request.find("\r\n\r\n") != std::string::npos) {
        std::string page = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nhello\n";
        s.error = server.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(page.data()), page.size()));
        server.CloseWrite();
        answered = true;
      }
      flush();
    }
    flush();
    s.alpn = server.negotiated_protocol();
    s.client_certs = server.peer_certificates().size();
    if (!s.error && !answered) s.error = Errorf("no request");
    shutdown(fd, SHUT_WR);
    close(fd);
    return s;
  });
}

ServerConfig ServeWith(const testing::Identity& id) {
  ServerConfig c;
  c.get_certificate = [chain = id.chain, key = id.key](const ClientHello&) -> Result<ServerCertificate> {
    return ServerCertificate{chain, key};
  };
  return c;
}

class Tls13ServerPeerTest : public ::testing::Test {
 protected:
  Tls13ServerPeerTest() {
    listener_ = tarvo::testing::Bound(SOCK_STREAM, "127.0.0.1");
    listen(listener_, 4);
    port_ = tarvo::testing::LocalPort(listener_);
  }
  ~Tls13ServerPeerTest() override { close(listener_); }

  int listener_ = -1;
  uint16_t port_ = 0;
  TempDir dir_;
};

TEST_F(Tls13ServerPeerTest, OpenSslClient) {
  auto client_id = testing::SelfSigned("P-256");
  std::string client_cert = dir_.File("client.pem", client_id.cert_pem);
  std::string client_key = dir_.File("client.key", client_id.key_pem);
  std::string request = dir_.File("request", "GET / HTTP/1.0\r\n\r\n");
  struct Case {
    const char* key;
    std::string args;
    bool require_client_cert;
    std::string alpn;
  };
  const Case cases[] = {
      {"P-256", "", false, ""},
      {"RSA-PSS", "", false, ""},
      {"ED25519", "", false, ""},
      {"RSA", "-alpn h2,http/1.1", false, "h2"},
      {"P-256", "-cert " + client_cert + " -key " + client_key, true, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key + (" " + tc.args));
    auto id = testing::SelfSigned(tc.key);
    std::string ca = dir_.File("ca.pem", id.cert_pem);
    auto config = ServeWith(id);
    config.alpn = {"h2", "http/1.1"};
    if (tc.require_client_cert) {
      config.client_auth = ClientAuth::kRequireAndVerify;
      config.client_chain.roots = client_id.roots;
    }
    auto served = ServeOne(listener_, config);
    auto [status, out] = tarvo::testing::Run("openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                             " -servername localhost -verify_hostname localhost -verify_return_error -CAfile " + ca +
                             " -ign_eof " + tc.args + " < " + request + " 2>&1");
    auto s = served.get();
    EXPECT_FALSE(s.error) << s.error.Text();
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("hello"), std::string::npos) << out;
    EXPECT_NE(out.find("TLSv1.3"), std::string::npos);
    EXPECT_EQ(s.alpn, tc.alpn);
    EXPECT_EQ(s.client_certs, tc.require_client_cert ? 1u : 0u);
  }
}

TEST_F(Tls13ServerPeerTest, OpenSslTls12ClientGetsAnAlert) {
  auto id = testing::SelfSigned("P-256");
  auto served = ServeOne(listener_, ServeWith(id));
  auto [status, out] = tarvo::testing::Run("openssl s_client -tls1_2 -connect 127.0.0.1:" + std::to_string(port_) +
                           " < /dev/null 2>&1");
  EXPECT_EQ(served.get().error.Text(), "tls: client offered only unsupported versions");
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("alert protocol version"), std::string::npos) << out;
}

TEST_F(Tls13ServerPeerTest, GnuTlsClientAndCurl) {
  auto id = testing::SelfSigned("P-256");
  std::string ca = dir_.File("ca.pem", id.cert_pem);
  std::string request = dir_.File("request", "GET / HTTP/1.0\r\n\r\n");
  {
    auto served = ServeOne(listener_, ServeWith(id));
    auto [status, out] = tarvo::testing::Run("gnutls-cli --x509cafile " + ca + " -p " + std::to_string(port_) +
                             " localhost < " + request + " 2>&1");
    auto s = served.get();
    EXPECT_FALSE(s.error) << s.error.Text();
    EXPECT_NE(out.find("hello"), std::string::npos) << out;
  }
  {
    auto config = ServeWith(id);
    config.alpn = {"http/1.1"};
    auto served = ServeOne(listener_, config);
    auto [status, out] = tarvo::testing::Run("curl -sS --http1.1 --cacert " + ca + " --resolve localhost:" + std::to_string(port_) +
                             ":127.0.0.1 https://localhost:" + std::to_string(port_) + "/ 2>&1");
    auto s = served.get();
    EXPECT_FALSE(s.error) << s.error.Text();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "hello\n");
    EXPECT_EQ(s.alpn, "http/1.1");
  }
}

}  // namespace
}  // namespace tarvo::tls13
