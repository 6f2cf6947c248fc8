// The "https" server against unbound serving DNS over HTTPS (HTTP/2 only) and
// against an HTTP/1.1-only server (Python's http.server behind TLS that offers
// "http/1.1" alone).
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "base/testing/process.h"
#include "base/testing/sockets.h"
#include "base/testing/temp_dir.h"
#include "engine/adapter/service_map.h"
#include "engine/common/dialer/dialer.h"
#include "engine/common/httpclient/client.h"
#include "engine/dns/testing/server.h"
#include "engine/dns/testing/transport_test.h"
#include "engine/dns/testing/unbound.h"
#include "engine/dns/transport/https.h"
#include "engine/include/registry.h"
#include "engine/option/options.h"
#include "engine/protocol/dns/rdata.h"
#include "engine/testing/coro.h"
#include "engine/testing/counting_dialer.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"

namespace corvane::dns::transport {
namespace {

using namespace corvane::testing;
using namespace corvane::dns::testing;
namespace tt = tarvo::testing;

// gtest builds a new fixture for each test, so no test sees the connections or server state of
// another. counter_ stays null until Make() runs, so a test that builds its transport from JSON
// must not read it.
class DoHUnboundTest : public TransportTest {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // A transport over a dialer that counts its connections.
  std::shared_ptr<adapter::DNSTransport> Make(const std::string& path = "/dns-query") {
    // Make() replaces the counter each time, so the count belongs to the transport made last.
    counter_ = std::make_shared<CountingDialer>(*dialer::NewDefault(rt_.ctx, option::DialerOptions{}));
    option::OutboundTLSOptions o = server_.ClientTLS();
    // Both protocols are offered, so that HTTP/2 comes from the server's choice and not from a
    // list with a single entry.
    o.alpn = {"h2", "http/1.1"};
    tls::ClientOptions client;
    client.context = rt_.ctx;
    client.server_address = "127.0.0.1";
    client.options = o;
    auto config = tls::NewClientWithOptions(client);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and does not compile in a
    // function that returns a pointer.
    EXPECT_TRUE(config.ok()) << config.error().Text();
    // The request names kUnboundServerName, while the address passed below is loopback with
    // unbound's port, so the name never has to be resolved.
    httpclient::internal::Target target{"https", std::string(kUnboundServerName), path};
    auto t = NewHTTPSRaw(NewTransportAdapter("https", "doh", {}), log_, counter_, target, {}, *config,
                         Socksaddr(*IPAddr::Parse("127.0.0.1"), server_.port()));
    EXPECT_TRUE(t.ok());
    return *t;
  }

  Unbound server_{Unbound::Service::kHTTPS};
  std::shared_ptr<CountingDialer> counter_;
};

// Builds the server from JSON rather than through Make(), so that type, address, port and TLS
// settings are read as a configuration gives them.
TEST_F(DoHUnboundTest, ServerFromAConfigurationAnswersFromUnboundsData) {
  auto t = FromJSON(R"({"type":"https","tag":"doh","server":"127.0.0.1","server_port":)" +
                    std::to_string(server_.port()) + "," + server_.TLSJSON() + "}");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Type(), "https");
  ExpectUnboundsData(*t);
  t->Close();
}

// Sixteen threads ask at once over a transport that has no connection yet. Odd numbers ask for A
// and even ones for AAAA, so an answer handed to the wrong caller shows up as an address of the
// other family.
TEST_F(DoHUnboundTest, ConcurrentQueriesShareOneConnectionUntilReset) {
  auto t = Make();
  constexpr int kQueries = 16;
  std::vector<std::future<Result<std::shared_ptr<Message>>>> answers;
  for (int i = 0; i < kQueries; ++i)
    answers.push_back(std::async(std::launch::async, [&, i] {
      // The IDs run from 1000 to 1015, so the 0 found in the answers below can't come from the
      // queries.
      return Exchange(*t, Query("relay.game.test.", i % 2 ? kTypeA : kTypeAAAA, uint16_t(1000 + i)));
    }));
  for (int i = 0; i < kQueries; ++i) {
    auto r = answers[i].get();
    EXPECT_EQ(AnswerAddress(r), i % 2 ? "192.0.2.7" : "2001:db8::7");
    // Every request carried ID 0; the DNS client puts the query's back.
    if (r.ok()) {
      EXPECT_EQ((*r)->id, 0);
    }
  }
  // One dial for 16 queries: those that found no connection waited for the dial under way instead
  // of starting their own.
  EXPECT_EQ(counter_->dials.load(), 1);
  // Reset() gives up the shared connection but leaves the transport usable, so the next query has
  // to dial and brings the count to 2.
  t->Reset();
  EXPECT_EQ(AnswerAddress(Exchange(*t, Query("relay.game.test.", kTypeA))), "192.0.2.7");
  EXPECT_EQ(counter_->dials.load(), 2);
  t->Close();
}

// The transport is not told of the restart and still holds the old connection. The second query
// must succeed without the caller seeing an error. The test relies on Restart() bringing unbound
// back on the same port, since the transport keeps the one it was made with.
TEST_F(DoHUnboundTest, ConnectionTheServerDroppedIsReplaced) {
  auto t = Make();
  EXPECT_EQ(AnswerAddress(Exchange(*t, Query("relay.game.test.", kTypeA))), "192.0.2.7");
  ASSERT_TRUE(server_.Restart());
  EXPECT_EQ(AnswerAddress(Exchange(*t, Query("relay.game.test.", kTypeA))), "192.0.2.7");
  // One dial for each life of the server.
  EXPECT_EQ(counter_->dials.load(), 2);
  t->Close();
}

// The connection and the HTTP exchange work here and just the path is wrong, so the error has to
// come from the response status.
TEST_F(DoHUnboundTest, OtherPathIsAnUnexpectedStatus) {
  auto t = Make("/not-dns");
  auto r = Exchange(*t, Query("relay.game.test.", kTypeA));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unexpected status: 404 Not Found");
  t->Close();
}

// Python's HTTP/1.1 server behind TLS that offers "http/1.1" alone.
class HTTP1Server {
 public:
  HTTP1Server() : leaf_(authority_.Leaf(kUnboundServerName)) {
    cert_ = dir_.File("cert.pem", leaf_.cert);
    key_ = dir_.File("key.pem", leaf_.key);
    log_ = (dir_.path / "requests.log").string();
  }
  // mode "silent-h2": HTTP/2 offered, nothing ever answered.
  bool Start(const std::string& mode = "") {
    // Another process can take the free port before the server binds it, so each attempt picks a
    // new port and starts a new process, five times at most.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = tt::FreePort();
      std::vector<std::string> argv = {"python3", DOH_HTTP1_SERVER, cert_, key_, std::to_string(port_), log_};
      if (!mode.empty()) argv.push_back(mode);
      process_ = std::make_unique<tt::PeerProcess>(argv, dir_.path / "server.out");
      if (process_->WaitListening(port_)) return true;
    }
    return false;
  }
  uint16_t port() const { return port_; }
  std::string TLSJSON() const { return testing::TLSJSON(kUnboundServerName, authority_.ca().cert); }
  // The logged events of one kind, in order.
  std::vector<nlohmann::json> Events(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      // The server may still be writing while the log is read. Parsing without exceptions turns a
      // half-written line into a discarded value, which is skipped.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("event", "") == kind) out.push_back(j);
    }
    return out;
  }

 private:
  // Must stay ahead of leaf_, which the constructor makes from it: members are initialised in the
  // order of declaration.
  tt::Authority authority_;
  tt::Pem leaf_;
  tt::TempDir dir_;
  std::string cert_, key_, log_;
  uint16_t port_ = 0;
  // Declared last and so destroyed first, while dir_ with the certificate, key and log still
  // exists.
  std::unique_ptr<tt::PeerProcess> process_;
};

class DoHHTTP1Test : public TransportTest {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  // `extra` is pasted right after the port number, so it must begin with a comma and not end with
  // one.
  std::shared_ptr<adapter::DNSTransport> Make(const std::string& extra = "") {
    return FromJSON(R"({"type":"https","tag":"doh","server":"127.0.0.1","server_port":)" +
                    std::to_string(server_.port()) + extra + "," + server_.TLSJSON() + "}");
  }
  HTTP1Server server_;
};

TEST_F(DoHHTTP1Test, ServerWithoutHTTP2IsAskedOverHTTP1FromThenOn) {
  auto t = Make(
      R"(,"method":"GET","headers":{"Host":"doh.game.test","X-Game":"1","Content-Type":"text/plain","accept":"*/*"})");
  ASSERT_TRUE(t);
  // The first query's connection offers "h2", gets "http/1.1", and the
  // query goes again on a connection of the HTTP/1.1 client.
  EXPECT_EQ(AnswerAddress(Exchange(*t, Query("relay.game.test.", kTypeA, 4242))), "192.0.2.9");
  EXPECT_EQ(server_.Events("connection").size(), 2u);
  // The kept connection serves the next query.
  EXPECT_EQ(AnswerAddress(Exchange(*t, Query("relay.game.test.", kTypeAAAA, 4243))), "192.0.2.9");
  EXPECT_EQ(server_.Events("connection").size(), 2u);
  // After a reset HTTP/2 is not tried again: one new connection.
  t->Reset();
  EXPECT_EQ(AnswerAddress(Exchange(*t, Query("relay.game.test.", kTypeA))), "192.0.2.9");
  // Two connections before the reset and one after it; another try of HTTP/2 would have made it
  // four.
  EXPECT_EQ(server_.Events("connection").size(), 3u);
  auto requests = server_.Events("request");
  // Three queries gave three requests, so the connection that offered "h2" in vain carried none.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["path"], "/dns-query");
    // The configured Host has no port; the server's is added because it is not 443.
    EXPECT_EQ(r["host"], "doh.game.test:" + std::to_string(server_.port()));
    // The log keeps header values as a list. A single entry shows that the configured "text/plain"
    // was replaced and not sent beside the right value; the same goes for "accept" below.
    EXPECT_EQ(r["content_type"], nlohmann::json::array({"application/dns-message"}));
    EXPECT_EQ(r["accept"], nlohmann::json::array({"application/dns-message"}));
    EXPECT_EQ(r["game"], "1");
    // Holds for the queries with IDs 4242 and 4243 too.
    EXPECT_EQ(r["id"], 0);
  }
  t->Close();
}

TEST_F(DoHHTTP1Test, AnswersTheServerRefusesOrOversizes) {
  struct Case {
    const char* path;
    std::string error;
  };
  // The second body is refused on its announced length: 70000 is above 65535, the largest size a
  // DNS message can have with a 16-bit length.
  const std::vector<Case> cases = {
      {"/missing", "unexpected status: 404 Not Found"},
      {"/big", "response body too large: 70000 bytes announced, at most 65535 allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto t = Make(std::string(R"(,"path":")") + c.path + "\"");
    ASSERT_TRUE(t);
    auto r = Exchange(*t, Query("relay.game.test.", kTypeA));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
    t->Close();
  }
}

using DoHSilentTest = TransportTest;

TEST_F(DoHSilentTest, ExchangesTimingOutTogetherResetOnce) {
  HTTP1Server server;
  ASSERT_TRUE(server.Start("silent-h2"));
  auto t = FromJSON(R"({"type":"https","tag":"doh","server":"127.0.0.1","server_port":)" +
                      std::to_string(server.port()) + "," + server.TLSJSON() + "}");
  ASSERT_TRUE(t);
  // Starts the queries together and collects every result before it returns, so waves don't
  // overlap. A future from std::async waits in its destructor, so even when an ASSERT leaves early
  // no thread outlives the wave and its reference to `t`.
  auto wave = [&](int queries) {
    std::vector<std::future<Result<std::shared_ptr<Message>>>> answers;
    for (int i = 0; i < queries; ++i)
      answers.push_back(std::async(std::launch::async, [&] {
        // The server takes the connection and stays silent, so the 300 ms limit is what ends each
        // exchange.
        return Exchange(*t, Query("relay.game.test.", kTypeA), 300ms);
      }));
    for (auto& a : answers) {
      auto r = a.get();
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Text();
    }
  };
  // Every query of a wave began before its reset: one reset for all.
  wave(4);
  EXPECT_EQ(log_->Count("reset HTTP connections after a time-out"), 1u) << log_->All();
  // A query after it is a wave of its own, on a new connection.
  wave(1);
  EXPECT_EQ(log_->Count("reset HTTP connections after a time-out"), 2u) << log_->All();
  // One connection per wave: the four queries shared the first, and its reset made the fifth query
  // open another.
  EXPECT_EQ(server.Events("connection").size(), 2u);
  t->Close();
}

}  // namespace
}  // namespace corvane::dns::transport
