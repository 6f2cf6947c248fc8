// Remote rule-sets from real servers: a binary set over HTTPS and HTTP/2 from
// nghttpd, trusted through the engine's certificate store, and sets from nginx.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/common/httpclient/testing/servers.h"
#include "engine/common/tls/config.h"
#include "engine/route/rule/rule_set.h"
#include "engine/route/rule/testing/fakes.h"
#include "engine/testing/base.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"

namespace corvane::rule {
namespace {

using namespace httpclient::testing;
using corvane::testing::CaptureLogger;
using corvane::testing::Loop;
using corvane::testing::WaitFor;

// One object serves both as the certificate store registered in the context and as the provider of
// its root pool. The pool is fixed at construction, so whether a server is trusted depends only on
// the authority whose PEM is passed in.
class TestStore final : public adapter::CertificateStore, public tls::RootPoolProvider {
 public:
  explicit TestStore(std::string pem) : pool_(std::make_shared<tls::RootPool>(tls::RootPool{pem, false})) {}
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  std::string Name() const override { return "certificate"; }
  std::shared_ptr<const tls::RootPool> Pool() override { return pool_; }

 private:
  std::shared_ptr<const tls::RootPool> pool_;
};

// Hands every stream to the loopback helper and ignores the network name. Datagrams are refused,
// so a download that needed them would fail.
class LoopbackDialer final : public adapter::Dialer {
 public:
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string,
                                                          Socksaddr destination) override {
    co_return co_await DialLoopback(std::move(ctx), std::move(destination));
  }
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr, Socksaddr) override {
    co_return Error::New("no packets");
  }
};

// Follows a binary set the whole way: JSON to srs, srs over TLS, then decoding and matching.
TEST(RemoteRuleSetPeer, BinarySetOverHttp2FromNghttpd) {
  TempDir docs, work;
  std::string source = work.File("set.json", R"({"version":3,"rules":[{"domain_suffix":"blocked.test"}]})");
  // The source directory macro is a string literal joined at compile time. The shell redirections
  // feed the JSON in and put the result in the served folder; a non-zero exit stops the test here,
  // before a server is started for a file that isn't there.
  std::string cmd = "/usr/bin/python3 " TARVO_SOURCE_DIR "/tests/srs_writer.py <" + source + " >" +
                    docs.path.string() + "/set.srs";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  corvane::testing::Authority ca;
  // The leaf is issued for the address in the URL, since the client checks the certificate against
  // the host it asked for.
  auto leaf = ca.Leaf("127.0.0.1");
  uint16_t port = FreePort();
  // nghttpd takes the port, then the key, then the certificate. Key and log lie in `work`, apart
  // from the served `docs`. Both folders are declared before the peer and so outlive it.
  Peer peer({"nghttpd", "-a", "127.0.0.1", "-d", docs.path.string(), std::to_string(port),
             work.File("key.pem", leaf.key), work.File("cert.pem", leaf.cert)},
            work.path.string() + "/nghttpd.log");
  ASSERT_TRUE(WaitListening(port));

  testing::Env env;
  // The store has to be in the context before the set starts, because the download's trust comes
  // from there.
  adapter::RegisterService<adapter::CertificateStore>(env.ctx, std::make_shared<TestStore>(ca.ca().cert));
  auto logger = std::make_shared<CaptureLogger>();
  option::RuleSet o;
  ASSERT_EQ(option::testing::DecodeText(env.ctx,
                                        R"({"type":"remote","tag":"blocked","url":"https://127.0.0.1:)" +
                                            std::to_string(port) + R"(/set.srs"})",
                                        o),
            "");
  // The JSON names no format, so decoding the options must have settled on "binary", which the
  // served .srs file needs.
  EXPECT_EQ(o.format, "binary");
  auto set = RemoteRuleSet::New(env.ctx, logger, o,
                                [](const std::string&) -> Result<std::shared_ptr<adapter::Dialer>> {
                                  return std::shared_ptr<adapter::Dialer>(std::make_shared<LoopbackDialer>());
                                });
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto http = std::make_shared<httpclient::StartContext>(env.ctx);
    Error e = co_await set->StartContext(env.ctx, http);
    // Closed before the assert, so a failed start doesn't leave the shared HTTP context open.
    http->Close();
    CO_ASSERT_TRUE(!e);
    EXPECT_TRUE(logger->Has("updated rule-set blocked"));
    adapter::RuleMatchFlags flags;
    // The rule is a suffix: "cdn.blocked.test" ends in "blocked.test", while "open.test" does not.
    EXPECT_TRUE(set->Match(testing::Flow("tcp", "cdn.blocked.test", 443), flags));
    EXPECT_FALSE(set->Match(testing::Flow("tcp", "open.test", 443), flags));
    (void)set->Close();
  }());
}

// A server whose certificate the store does not trust fails the start.
TEST(RemoteRuleSetPeer, UntrustedServerFailsTheStart) {
  TempDir docs, work;
  docs.File("set.json", R"({"version":3,"rules":[{"domain":"a.test"}]})");
  // The leaf is signed by `ca`, but the store below gets the root of `other`. Port, address and
  // file are all in order, which leaves the missing trust as the reason to fail.
  corvane::testing::Authority ca, other;
  auto leaf = ca.Leaf("127.0.0.1");
  uint16_t port = FreePort();
  Peer peer({"nghttpd", "-a", "127.0.0.1", "-d", docs.path.string(), std::to_string(port),
             work.File("key.pem", leaf.key), work.File("cert.pem", leaf.cert)},
            work.path.string() + "/nghttpd.log");
  ASSERT_TRUE(WaitListening(port));
  testing::Env env;
  adapter::RegisterService<adapter::CertificateStore>(env.ctx, std::make_shared<TestStore>(other.ca().cert));
  option::RuleSet o;
  ASSERT_EQ(option::testing::DecodeText(env.ctx,
                                        R"({"type":"remote","tag":"t","url":"https://127.0.0.1:)" +
                                            std::to_string(port) + R"(/set.json"})",
                                        o),
            "");
  auto set = RemoteRuleSet::New(env.ctx, nullptr, o,
                                [](const std::string&) -> Result<std::shared_ptr<adapter::Dialer>> {
                                  return std::shared_ptr<adapter::Dialer>(std::make_shared<LoopbackDialer>());
                                });
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    Error e = co_await set->StartContext(env.ctx, nullptr);
    CO_ASSERT_TRUE(e);
    // Searching backwards from position 0 makes this a prefix check. Only the wrapper and the tag
    // "t" are compared, since the rest is the TLS layer's own wording.
    EXPECT_EQ(e.Text().rfind("initial rule-set: t: ", 0), 0u) << e.Text();
    (void)set->Close();
  }());
}

// nginx serves the set with entity tags of its own: the start downloads, the
// next update is answered 304; with the file gone an update logs the 404 and
// keeps the rules; a file over the download cap fails the first start.
TEST(RemoteRuleSetPeer, NginxEntityTagsMissingFileAndOversizedBody) {
  if (std::system("command -v nginx >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs nginx";
  TempDir docs, work;
  docs.File("set.json", R"({"version":2,"rules":[{"domain":"old.test"}]})");
  // The cap is 32 << 20 = 33554432 bytes, so this file has 33554433, one too many. It is all
  // spaces: without the cap it would fail as JSON, with a different text from the one expected
  // below.
  docs.File("big.json", std::string(kMaxRuleSetDownloadBytes + 1, ' '));
  const std::string w = work.path.string();
  uint16_t port = FreePort();
  // Without a daemon or master process, nginx stays the one foreground process that the peer
  // started. Its pid file, error log and body folder are moved under `work`, so it needs no system
  // directories for them.
  std::string conf =
      work.File("nginx.conf", "daemon off; master_process off; worker_processes 1; pid " + w +
                                  "/nginx.pid; error_log " + w +
                                  "/error.log;\nevents {}\nhttp { access_log off; client_body_temp_path " +
                                  w + "/body; server { listen 127.0.0.1:" + std::to_string(port) + "; root " +
                                  docs.path.string() + "; } }\n");
  // The -e option names the log for errors that come before the configuration is read.
  Peer peer({"nginx", "-p", w, "-c", conf, "-e", w + "/error.log"}, w + "/nginx.out");
  ASSERT_TRUE(WaitListening(port)) << "nginx did not start";

  testing::Env env;
  auto logger = std::make_shared<CaptureLogger>();
  // Returns a value, so it can only use EXPECT: a fatal ASSERT needs a void function. The 100ms
  // interval brings the periodic updates within the time the test waits.
  auto make = [&](const std::string& tag, const std::string& file) {
    option::RuleSet o;
    EXPECT_EQ(option::testing::DecodeText(env.ctx,
                                          R"({"type":"remote","tag":")" + tag +
                                              R"(","format":"source",)"
                                              R"("update_interval":"100ms","url":"http://127.0.0.1:)" +
                                              std::to_string(port) + "/" + file + "\"}",
                                          o),
              "");
    return RemoteRuleSet::New(env.ctx, logger, o,
                              [](const std::string&) -> Result<std::shared_ptr<adapter::Dialer>> {
                                return std::shared_ptr<adapter::Dialer>(std::make_shared<LoopbackDialer>());
                              });
  };
  auto set = make("r", "set.json");
  auto big = make("big", "big.json");
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    Error e = co_await set->StartContext(env.ctx, nullptr);
    EXPECT_FALSE(e) << e.Text();
    CO_ASSERT_TRUE(!e);
    EXPECT_TRUE(logger->Has("updated rule-set r"));
    // Without a stored tag the next update could not be conditional, and the 304 awaited below
    // would not come.
    EXPECT_FALSE(set->last_etag().empty()) << "nginx sends an entity tag for a file";
    adapter::RuleMatchFlags flags;
    EXPECT_TRUE(set->Match(testing::Flow("tcp", "old.test", 443), flags));
    // Stands for a rule that uses the set. Cleanup drops the rules of a set without references,
    // and the matches below rely on them.
    set->IncRef();
    CO_ASSERT_TRUE(!set->PostStart());
    EXPECT_TRUE(co_await WaitFor([&] { return logger->Has("update rule-set r: not modified"); }));
    // Removed only after the 304 has been logged; earlier, the first update could already have met
    // the 404.
    std::filesystem::remove(docs.path / "set.json");
    EXPECT_TRUE(
        co_await WaitFor([&] { return logger->Has("fetch rule-set r: unexpected status: 404 Not Found"); }));
    // The failed update must leave the list from the first download in place.
    EXPECT_TRUE(set->Match(testing::Flow("tcp", "old.test", 443), flags));
    (void)set->Close();

    // This set has neither earlier rules nor a cached copy, so a refused body has to fail the
    // start itself rather than just being logged.
    Error too_big = co_await big->StartContext(env.ctx, nullptr);
    EXPECT_EQ(too_big.Text().rfind("initial rule-set: big: response body too large", 0), 0u)
        << too_big.Text();
    (void)big->Close();
  }());
}

}  // namespace
}  // namespace corvane::rule
