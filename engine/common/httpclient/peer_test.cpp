// The client against real servers on loopback: Python's http.server
// (HTTP/1.x), nghttpd (HTTP/2 over TLS and in the clear) and openssl s_server
// (TLS that offers no HTTP/2).
#include <gtest/gtest.h>

#include "engine/common/httpclient/client.h"
#include "engine/common/httpclient/testing/servers.h"
#include "engine/common/tls/config.h"
#include "engine/testing/base.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"

namespace corvane::httpclient {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using corvane::testing::Loop;

// Bytes every value of which shows where a cut or reorder happened.
std::string Pattern(size_t n) {
  // Since 7 is odd, i * 7 runs through all 256 byte values, and i / 251 shifts that run by one
  // every 251 bytes, so the data does not repeat every 256. Byte 250 is 1750 & 255 = 214, and byte
  // 251 is 1758 & 255 = 222, a step of 8 instead of 7.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251) & 0xff);
  return s;
}

struct Served {
  std::string url;
  size_t limit;
  // 0 means the request must fail, 200 compares the whole body, and another status compares
  // StatusText with body.
  int status;
  std::string body;  // expected body, or a part of the failure's text
};

// Sends the cases in order through one client, each on a Loop of its own and with 15 seconds to
// finish.
void Expect(Client& client, const std::vector<Served>& cases, const std::string& protocol) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Loop loop;
    loop.Run([&]() -> asio::awaitable<void> {
      Request req;
      req.url = c.url;
      req.max_body_bytes = c.limit;
      auto [ctx, cancel] = WithTimeout(Context::Background(), 15s);
      auto r = co_await client.Do(ctx, req);
      cancel({});
      if (c.status == 0) {
        CO_ASSERT_TRUE(!r.ok());
        EXPECT_NE(r.error().Text().find(c.body), std::string::npos) << r.error().Text();
        co_return;
      }
      CO_ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->protocol, protocol);
      if (c.status == 200) {
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of
        // body.
        EXPECT_TRUE(r->body == c.body) << r->body.size() << " bytes";
      } else {
        EXPECT_EQ(r->StatusText(), c.body);
      }
    }());
  }
}

TEST(HttpClientPeerTest, PythonHttpServer) {
  TempDir dir, logs;
  const std::string big = Pattern(300 * 1024);
  dir.File("big.srs", big);
  uint16_t port = FreePort();
  Peer peer({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path.string(),
             std::to_string(port)},
            logs.path.string() + "/http-server.log");
  // The server is a separate process and needs a moment to bind, so the first request waits until
  // the port answers.
  ASSERT_TRUE(WaitListening(port));
  Options o;
  o.dial = DialLoopback;
  Client client(std::move(o));
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The file has 300 * 1024 = 307200 bytes. A limit of just that size passes, and one byte less
  // must fail on the announced length.
  Expect(client,
         {{base + "/big.srs", big.size(), 200, big},
          {base + "/missing", 1024, 404, "404 File not found"},
          {base + "/big.srs", big.size() - 1, 0, "307200 bytes announced"}},
         "HTTP/1.1");
}

class TlsPeers : public ::testing::Test {
 protected:
  // Each test gets an authority of its own, which issues the server's certificate for the loopback
  // address and is the one named in the client's options. Certificate and key go to files because
  // the servers take them as paths.
  void SetUp() override {
    corvane::testing::Authority ca;
    auto leaf = ca.Leaf("127.0.0.1");
    cert_ = dir_.File("cert.pem", leaf.cert);
    key_ = dir_.File("key.pem", leaf.key);
    option::OutboundTLSOptions o;
    o.enabled = true;
    o.certificate = corvane::testing::Lines(ca.ca().cert);
    auto config = tls::NewClientWithOptions({Context::Background(), nullptr, "127.0.0.1", o});
    ASSERT_TRUE(config.ok()) << config.error().Text();
    tls_ = *config;
  }
  TempDir dir_;
  std::string cert_, key_;
  tls::ConfigPtr tls_;
};

TEST_F(TlsPeers, NghttpdOverTlsSpeaksHttp2) {
  TempDir docs;
  // 3 MiB and 17 bytes, 3145745 in all, is about three times the client's 1 MiB stream window, so
  // the download completes only if window updates go out on the way.
  const std::string big = Pattern(3 * 1024 * 1024 + 17);
  docs.File("big.srs", big);
  docs.File("small.json", "{\"version\":3}");
  uint16_t port = FreePort();
  Peer peer({"nghttpd", "-a", "127.0.0.1", "-d", docs.path.string(), std::to_string(port), key_, cert_},
            dir_.path.string() + "/nghttpd.log");
  ASSERT_TRUE(WaitListening(port));
  Options o;
  o.dial = DialLoopback;
  o.tls = tls_;
  Client client(std::move(o));
  std::string base = "https://127.0.0.1:" + std::to_string(port);
  // In the last case both numbers in the text show that the failure came from the announced length
  // and not from counting received bytes.
  Expect(client,
         {{base + "/small.json", 100, 200, "{\"version\":3}"},
          {base + "/big.srs", big.size(), 200, big},
          {base + "/missing", 1024, 404, "404 Not Found"},
          {base + "/big.srs", 65535, 0, "3145745 bytes announced, at most 65535 allowed"}},
         "HTTP/2.0");
}

TEST_F(TlsPeers, NghttpdInTheClearWithPriorKnowledge) {
  TempDir docs;
  docs.File("a.json", "plain h2");
  uint16_t port = FreePort();
  Peer peer({"nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", docs.path.string(), std::to_string(port)},
            dir_.path.string() + "/nghttpd.log");
  ASSERT_TRUE(WaitListening(port));
  Options o;
  o.dial = DialLoopback;
  // Without TLS there is no handshake in which to agree on h2, so the client is told to start with
  // HTTP/2 at once.
  o.http2_prior_knowledge = true;
  Client client(std::move(o));
  Expect(client, {{"http://127.0.0.1:" + std::to_string(port) + "/a.json", 100, 200, "plain h2"}},
         "HTTP/2.0");
}

// A TLS server that does not offer h2 gets HTTP/1.x on the same connection.
TEST_F(TlsPeers, TlsWithoutHttp2FallsBackToHttp1) {
  TempDir docs;
  docs.File("index.txt", "from s_server");
  uint16_t port = FreePort();
  // -WWW serves files relative to its working directory.
  Peer peer({"sh", "-c",
             "cd '" + docs.path.string() + "' && exec openssl s_server -accept " + std::to_string(port) +
                 " -cert '" + cert_ + "' -key '" + key_ + "' -WWW"},
            dir_.path.string() + "/s_server.log");
  ASSERT_TRUE(WaitListening(port));
  Options o;
  o.dial = DialLoopback;
  o.tls = tls_;
  Client client(std::move(o));
  // The version in the server's status line does not matter here, as RoundTripHTTP1 reports
  // HTTP/1.1 for any answer it parses.
  Expect(client, {{"https://127.0.0.1:" + std::to_string(port) + "/index.txt", 100, 200, "from s_server"}},
         "HTTP/1.1");
}

}  // namespace
}  // namespace corvane::httpclient
