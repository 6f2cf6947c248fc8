// The Shadowsocks manager API over a stand-in managed inbound (it takes any
// non-empty key but "bad" and records what it was given), reached with curl
// on loopback; the traffic counters over in-memory streams.

#include "engine/service/ssmapi/ssmapi.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/certs.h"
#include "base/testing/temp_dir.h"
#include "base/testing/text.h"
#include "engine/adapter/manager.h"
#include "engine/adapter/registry.h"
#include "engine/adapter/service_map.h"
#include "engine/instance/testing/running_engine.h"
#include "engine/testing/base.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"
#include "engine/testing/streams.h"
#include "platform/testing/netns_fixture.h"

namespace corvane::ssmapi {
namespace {

using namespace corvane::testing;

// Keeps the last accepted list and the tracker it was handed, so a test can compare what the
// service pushed and send traffic through the tracker the service installed.
class StandInServer final : public adapter::ManagedSSMServer {
 public:
  std::string Tag() const override { return "ss-in"; }
  std::string Type() const override { return "shadowsocks"; }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  void SetTracker(std::shared_ptr<adapter::SSMTracker> t) override { tracker = std::move(t); }
  // Checks the whole key list before storing anything, so a refusal leaves the earlier names and
  // keys in place. With keys {"k1", "bad"} the loop returns at the second key and ann's earlier
  // entry survives. An empty list passes, which is how deleting the last user reaches the inbound.
  // The error text comes back to the HTTP caller as the body of a 400.
  Error UpdateUsers(const std::vector<std::string>& n, const std::vector<std::string>& k) override {
    for (const auto& key : k) {
      if (key.empty() || key == "bad") return Error::New("invalid uPSK: " + key);
    }
    names = n;
    keys = k;
    return {};
  }
  std::shared_ptr<adapter::SSMTracker> tracker;
  std::vector<std::string> names, keys;
};

// Does not derive from ManagedSSMServer, so mounting it has to fail. Its type and tag supply the
// "inbound/mixed[plain]" in the expected refusal.
class PlainInbound final : public adapter::Inbound {
 public:
  std::string Tag() const override { return "plain"; }
  std::string Type() const override { return "mixed"; }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
};

// The creators registered in Harness ignore their options, so an empty record is enough for the
// registry.
struct NoOptions : option::Record {};

// An engine context with the two inbounds above and a loop.
struct Harness {
  // The default member initialisers have run before this body, so server and second already exist
  // when the creators capture them.
  Harness() {
    auto logger = std::make_shared<CaptureLogger>();
    auto registry = std::make_shared<adapter::InboundRegistry>();
    // Wraps an existing object in a creator that hands back that same object. The tests can then
    // inspect through h.server or h.second exactly what the service found by tag.
    auto make = [](adapter::InboundPtr in) {
      return [in](const ContextPtr&, adapter::RouterPtr, adapter::LoggerPtr, const std::string&,
                  adapter::OptionsPtr) -> Result<adapter::InboundPtr> { return in; };
    };
    // A registered type yields one fixed object here, so the second server needs a type name of
    // its own.
    registry->Register(
        "stand-in", [] { return std::make_shared<NoOptions>(); }, make(server));
    registry->Register(
        "stand-in-2", [] { return std::make_shared<NoOptions>(); }, make(second));
    registry->Register(
        "plain", [] { return std::make_shared<NoOptions>(); }, make(std::make_shared<PlainInbound>()));
    auto endpoints =
        std::make_shared<adapter::EndpointManager>(logger, std::make_shared<adapter::EndpointRegistry>());
    inbounds = std::make_shared<adapter::InboundManager>(logger, registry, endpoints);
    EXPECT_FALSE(
        inbounds->Create(rt.ctx, nullptr, logger, "ss-in", "stand-in", std::make_shared<NoOptions>()));
    EXPECT_FALSE(inbounds->Create(rt.ctx, nullptr, logger, "plain", "plain", std::make_shared<NoOptions>()));
    // The service must find this inbound by the tag given here, "ss-two". The object's own Tag()
    // says "ss-in", as both servers share one class.
    EXPECT_FALSE(
        inbounds->Create(rt.ctx, nullptr, logger, "ss-two", "stand-in-2", std::make_shared<NoOptions>()));
    // Service::New receives no inbound manager as an argument, only the context, so the manager
    // has to be registered there before Make is called.
    adapter::RegisterService<adapter::InboundManager>(rt.ctx, inbounds);
  }
  // Builds the service without starting it and returns the Result as it is, so a test can check a
  // refusal. Tests that never connect pass port 0. Without `listen` the option keeps its default
  // address.
  Result<std::shared_ptr<Service>> Make(uint16_t port, const std::string& cache = "",
                                        option::StringMap<std::string> servers = {{"/", "ss-in"}},
                                        std::optional<option::InboundTLSOptions> tls = std::nullopt,
                                        std::optional<IPAddr> listen = std::nullopt) {
    SSMAPIServiceOptions o;
    o.listen.listen_port = port;
    if (listen) o.listen.listen = *listen;
    o.tls.tls = std::move(tls);
    o.servers = std::move(servers);
    o.cache_path = cache;
    return Service::New(rt.ctx, log, "ssm", o);
  }
  // Members are destroyed in reverse order, so declaring the runtime first makes it outlive the
  // inbounds and servers below.
  Runtime rt;
  std::shared_ptr<StandInServer> server = std::make_shared<StandInServer>();
  std::shared_ptr<StandInServer> second = std::make_shared<StandInServer>();
  std::shared_ptr<adapter::InboundManager> inbounds;
  // Only the service is given this logger; the inbound manager logs to another one, so its lines
  // cannot satisfy a check made here.
  std::shared_ptr<CaptureLogger> log = std::make_shared<CaptureLogger>();
};

using Reply = std::pair<std::string, std::string>;
// Returns status and body. curl appends a newline and the status after the body, so the last
// newline is the cut: "x\n" arrives as "x\n\n200" and splits into "200" and "x\n". The arguments
// pass through a shell inside single quotes, so a path or body must not contain one.
Reply Curl(uint16_t port, const std::string& path, const std::string& args = "") {
  auto [status, out] = Run("curl -s --max-time 10 -w '\n%{http_code}' " + args +
                           " 'http://127.0.0.1:" + std::to_string(port) + path + "'");
  auto cut = out.rfind('\n');
  // A non-zero exit means that curl got no usable answer. A 404 or 403 still exits with 0, because
  // -f is not passed, and is returned as a normal status.
  if (status != 0 || cut == std::string::npos) return {"curl failed", out};
  return {out.substr(cut + 1), out.substr(0, cut)};
}

TEST(SSMServiceTest, ConstructionTexts) {
  Harness h;
  struct Case {
    option::StringMap<std::string> servers;
    std::string text;
  };
  // The number in brackets is the position in key order, so "/b" after "/" is server[1]. "/a" and
  // "/a/" collide because a trailing slash does not make a different mount, and the later of the
  // two is named.
  const Case cases[] = {
      {{}, "missing servers"},
      {{{"/", "ss-in"}, {"/b", "nowhere"}}, "parse SSM server[1]: inbound nowhere not found"},
      {{{"/", "plain"}}, "parse SSM server[0]: inbound/mixed[plain] is not a SSM server"},
      {{{"x", "ss-in"}}, "parse SSM server[0]: path must begin with /"},
      {{{"/a", "ss-in"}, {"/a/", "ss-in"}}, "parse SSM server[1]: path /a/ mounted twice"},
  };
  for (const Case& c : cases) {
    // All these refusals must come from construction itself: Start is not called.
    auto s = h.Make(0, "", c.servers);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), c.text);
  }
}

// The engine builds the service from its JSON entry; an inbound that is no
// managed server is named in the refusal.
TEST(SSMServiceTest, FromAnEngineConfiguration) {
  struct Case {
    const char* services;
    const char* failure;
  };
  const Case cases[] = {
      {R"([{"type": "ssm-api", "listen_port": 0, "servers": {"/": "m"}}])",
       "parse SSM server[0]: inbound/mixed[m] is not a SSM server"},
      {R"([{"type": "ssm-api", "cache_path": "x.json"}])", "missing servers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.services);
    RunningEngine engine(R"({"inbounds": [{"type": "mixed", "tag": "m", "listen": "127.0.0.1"}],
      "services": )" + std::string(c.services) +
                         "}");
    // Looks for the text anywhere in the failure, so whatever the engine puts around it does not
    // matter.
    EXPECT_NE(engine.failure().find(c.failure), std::string::npos) << engine.failure();
  }
}

// Runs as one long scenario on two mounts. The steps share state, so their order matters: users
// are added and changed first, then traffic is counted for ann, and she is deleted last.
TEST(SSMServiceTest, EveryRouteWithTheStandIn) {
  if (corvane::testing::Run("command -v curl").first != 0) GTEST_SKIP() << "needs curl";
  Harness h;
  // Picked before the service is built, because curl has to be given the same number.
  uint16_t port = FreePort();
  auto made = h.Make(port, "", {{"/", "ss-in"}, {"/second", "ss-two"}});
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto s = *made;
  for (auto stage : adapter::ListStartStages()) ASSERT_FALSE(s->Start(stage));

  EXPECT_EQ(Curl(port, "/server/v1"),
            Reply("200", "{\"server\":\"Corvane unknown\",\"apiVersion\":\"v1\"}\n"));
  // The mount at "/" has an empty prefix, which this path also begins with, so the request must be
  // matched to the more specific mount. The trailing slash is accepted too.
  EXPECT_EQ(Curl(port, "/second/server/v1/").first, "200");
  EXPECT_EQ(
      Curl(port, "/second/server/v1/users", R"(-X POST --data-raw '{"username":"zed","uPSK":"z"}')").first,
      "201");
  EXPECT_EQ(h.second->names, std::vector<std::string>{"zed"});
  // zed was added under /second only; the user table of the other mount stays empty.
  EXPECT_EQ(Curl(port, "/server/v1/users"), Reply("200", "{\"users\":[]}\n"));
  struct Step {
    const char* method;
    const char* path;
    const char* body;
    Reply reply;
  };
  // Later rows depend on earlier ones: ann exists after the first, so the second is a duplicate.
  // The unknown member "x" is ignored. A broken body sent for the missing user "nobody" gives 400
  // and a valid one gives 404, so the body is parsed before the user is looked up.
  const Step steps[] = {
      {"POST", "/server/v1/users", R"({"username":"ann","uPSK":"k1","x":1})", {"201", ""}},
      {"POST", "/server/v1/users", R"({"username":"ann","uPSK":"k2"})", {"400", "user ann already exists"}},
      {"POST", "/server/v1/users", R"({"username":"bob","uPSK":"bad"})", {"400", "invalid uPSK: bad"}},
      {"POST", "/server/v1/users", "{", {"400", ""}},  // the reader's text, checked below
      {"PUT", "/server/v1/users/nobody", "{", {"400", ""}},
      {"PUT", "/server/v1/users/nobody", R"({"uPSK":"k"})", {"404", ""}},
      {"PUT", "/server/v1/users/ann", R"({"uPSK":"bad"})", {"400", "invalid uPSK: bad"}},
      {"PUT", "/server/v1/users/ann", R"({"uPSK":"k3"})", {"204", ""}},
      {"GET", "/server/v1/users/nobody", "", {"404", ""}},
      {"DELETE", "/server/v1/users/nobody", "", {"404", ""}},
      {"PATCH", "/server/v1/users", "", {"405", ""}},
      {"GET", "/server/v2", "", {"404", "404 page not found\n"}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(std::string(st.method) + " " + st.path + " " + st.body);
    // --data-raw alone would turn the request into a POST, so -X names the method in each step,
    // GET included.
    Reply got = Curl(port, st.path, std::string("-X ") + st.method + " --data-raw '" + st.body + "'");
    EXPECT_EQ(got.first, st.reply.first);
    // An empty expected body is compared literally, except with status 400. There it means that
    // the JSON reader words the message, which only has to be non-empty.
    if (!st.reply.second.empty() || st.reply.first != "400") {
      EXPECT_EQ(got.second, st.reply.second);
    } else {
      EXPECT_FALSE(got.second.empty());
    }
  }
  // A refused key changed nothing, here or in the inbound.
  EXPECT_EQ(h.server->names, std::vector<std::string>{"ann"});
  // The key went from k1 to k3. The refused "bad" in between was rolled back, and bob never
  // reached the list.
  EXPECT_EQ(h.server->keys, std::vector<std::string>{"k3"});
  EXPECT_EQ(Curl(port, "/server/v1/users"),
            Reply("200",
                  "{\"users\":[{\"username\":\"ann\",\"uPSK\":\"k3\","
                  "\"downlinkBytes\":0,\"uplinkBytes\":0,\"downlinkPackets\":0,"
                  "\"uplinkPackets\":0,\"tcpSessions\":0,\"udpSessions\":0}]}\n"));

  // Traffic through the tracker the service installed.
  ASSERT_TRUE(h.server->tracker);
  adapter::InboundContext ann;
  // The counters are looked up by this name, so it must equal the username for the traffic to show
  // up under ann.
  ann.user = "ann";
  auto exec = h.rt.io->get_executor();
  TcpPair pair = Await(exec, MakeTcpPair());
  // Wraps the server's end of the pair: what the client sends is read here and counts as uplink,
  // and what is written here counts as downlink.
  auto counted = h.server->tracker->TrackConnection(pair.server, ann);
  Await(exec, [&]() -> asio::awaitable<int> {
    std::string up = "hello", down = "hi";
    (void)co_await pair.client->Write(std::span(reinterpret_cast<const uint8_t*>(up.data()), up.size()));
    uint8_t buf[16];
    size_t got = 0;
    // TCP may deliver "hello" in several pieces. The loop reads until all 5 bytes have passed the
    // counter; a single read could leave uplinkBytes below 5.
    while (got < up.size()) {
      auto n = co_await counted->Read(std::span(buf + got, sizeof(buf) - got));
      if (!n || *n == 0) break;
      got += *n;
    }
    (void)co_await counted->Write(std::span(reinterpret_cast<const uint8_t*>(down.data()), down.size()));
    co_return 0;
  }());
  // "TRUE" does not clear, since only the exact "true" does: the two requests below still see 5.
  // The ordered JSON type keeps the members in the order received, so the comparison covers their
  // order as well.
  auto stats = nlohmann::ordered_json::parse(Curl(port, "/server/v1/stats?clear=TRUE").second);
  EXPECT_EQ(
      stats.dump(),
      R"({"uplinkBytes":5,"downlinkBytes":2,"uplinkPackets":0,"downlinkPackets":0,"tcpSessions":1,"udpSessions":0,)"
      R"("users":[{"username":"ann","downlinkBytes":2,"uplinkBytes":5,"downlinkPackets":0,"uplinkPackets":0,)"
      R"("tcpSessions":1,"udpSessions":0}]})");
  EXPECT_EQ(nlohmann::json::parse(Curl(port, "/server/v1/users/ann").second)["uplinkBytes"], 5);
  // A clearing request answers with the values from before the reset, hence 5 here and 0 in the
  // next one.
  EXPECT_EQ(nlohmann::json::parse(Curl(port, "/server/v1/stats?clear=true").second)["uplinkBytes"], 5);
  EXPECT_EQ(nlohmann::json::parse(Curl(port, "/server/v1/stats").second)["uplinkBytes"], 0);

  EXPECT_EQ(Curl(port, "/server/v1/users/ann", "-X DELETE"), Reply("204", ""));
  // Deleting pushed an empty list to the inbound, not merely changed the service's own table.
  EXPECT_TRUE(h.server->names.empty());
  // Not this machine's name: refused before routing.
  EXPECT_EQ(Curl(port, "/server/v1", "-H 'Host: attacker.example'").first, "403");
  EXPECT_FALSE(s->Close());
}

// Takes one cache file through several service lifetimes. Each block makes a new Harness with
// fresh counters and users, so any state seen after a start must have come from the file.
TEST(SSMServiceTest, CacheFileRoundTripsByteForByte) {
  Harness h;
  TempDir dir;
  // The directory "sub" does not exist yet, so saving has to create it.
  std::string path = (dir.path / "sub" / "ssm.json").string();
  {
    auto s = *h.Make(0, path);
    for (auto stage : adapter::ListStartStages()) ASSERT_FALSE(s->Start(stage));
    // The tracker installed in the inbound is the service's own TrafficManager, so counting
    // through it changes what EncodeCache writes.
    auto traffic = std::dynamic_pointer_cast<TrafficManager>(h.server->tracker);
    ASSERT_TRUE(traffic);
    adapter::InboundContext m;
    m.user = "gone";  // counted, though not in the table
    TcpPair pair = Await(h.rt.io->get_executor(), MakeTcpPair());
    (void)traffic->TrackConnection(pair.server, m);
    // The session is counted when tracking begins, although the returned stream is dropped at
    // once. Tracking also made zero counters for the other kinds, but zeros are left out, so
    // "gone" appears under user_tcp_sessions alone. "users" stays empty because nobody was added.
    EXPECT_EQ(s->EncodeCache(), R"({
  "endpoints": {
    "/": {
      "global_uplink": 0,
      "global_downlink": 0,
      "global_uplink_packets": 0,
      "global_downlink_packets": 0,
      "global_tcp_sessions": 1,
      "global_udp_sessions": 0,
      "user_uplink": {},
      "user_downlink": {},
      "user_uplink_packets": {},
      "user_downlink_packets": {},
      "user_tcp_sessions": {
        "gone": 1
      },
      "user_udp_sessions": {},
      "users": {}
    }
  }
}
)");
    EXPECT_FALSE(s->Close());
  }
  std::string first = ReadFile(path);
  // The file holds the users' keys, so only its owner may read or write it.
  EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    Harness again;
    auto s = *again.Make(0, path);
    for (auto stage : adapter::ListStartStages()) ASSERT_FALSE(s->Start(stage));
    // Equal bytes mean that loading loses nothing, including the counter of a name outside the
    // user table.
    EXPECT_EQ(s->EncodeCache(), first);
    EXPECT_FALSE(s->Close());
  }
  // Not JSON: deleted at start, the service runs empty and writes afresh.
  WriteFile(path, "{\"endpoints\": x");
  {
    Harness again;
    auto s = *again.Make(0, path);
    for (auto stage : adapter::ListStartStages()) ASSERT_FALSE(s->Start(stage));
    EXPECT_TRUE(again.log->Has("load cache: ")) << again.log->All();
    // Before the x stand 14 characters: the brace, 11 for the quoted name, the colon and the
    // space.
    EXPECT_TRUE(again.log->Has("row 1, column 14")) << again.log->All();
    EXPECT_FALSE(std::filesystem::exists(path));
    // No file was left after the start, so the one read next comes from the save made while
    // closing, even with all counters at zero.
    EXPECT_FALSE(s->Close());
    EXPECT_TRUE(ReadFile(path).find("\"global_tcp_sessions\": 0") != std::string::npos);
  }
  // Users the inbound refuses at load stay in the table (and in the file).
  WriteFile(path, R"({"endpoints": {"/": {"users": {"ann": "k", "bob": "bad"}}, "/gone": {}}})");
  {
    Harness again;
    auto s = *again.Make(0, path);
    for (auto stage : adapter::ListStartStages()) ASSERT_FALSE(s->Start(stage));
    // One bad key makes the inbound refuse the whole list, so ann is missing here too, although
    // her key is acceptable.
    EXPECT_TRUE(again.server->names.empty());
    std::string text = s->EncodeCache();
    EXPECT_NE(text.find(R"("users": {
        "ann": "k",
        "bob": "bad"
      })"),
              std::string::npos)
        << text;
    // Only configured mounts are encoded, so an endpoint known to the file alone disappears at the
    // next save.
    EXPECT_EQ(text.find("/gone"), std::string::npos);
    EXPECT_FALSE(s->Close());
  }
  // A close before the start never replaces a file it did not read.
  WriteFile(path, "kept");
  {
    Harness again;
    auto s = *again.Make(0, path);
    // Without a start cache_loaded_ is still false, and that keeps the save in Close from touching
    // the file.
    EXPECT_FALSE(s->Close());
    EXPECT_EQ(ReadFile(path), "kept");
  }
}

// Over TLS the API speaks HTTP/2 as well; a verified client certificate is
// what lets a caller in from anywhere, so only then is the local-only guard
// lifted (a foreign Host stands in for a foreign caller here).
TEST(SSMServiceTest, TLSAndHTTP2WithClientCertificates) {
  if (corvane::testing::Run("curl -V | grep -q HTTP2").first != 0) GTEST_SKIP() << "needs curl with HTTP/2";
  tarvo::testing::Authority ca;
  // curl checks the server certificate against the host in the URL, so the leaf has to be issued
  // for 127.0.0.1.
  tarvo::testing::Pem leaf = ca.Leaf("127.0.0.1");
  tarvo::testing::Pem client = ca.Leaf("client", true);
  tarvo::testing::TempDir dir;
  const std::string ca_file = dir.File("ca.pem", ca.ca().cert);
  const std::string client_args =
      " --cert " + dir.File("client.pem", client.cert) + " --key " + dir.File("client.key", client.key);
  struct Case {
    const char* name;
    option::ClientAuthType auth;
    std::string args;
    std::string status;  // and then the HTTP version, or "curl failed"
  };
  using A = option::ClientAuthType;
  // With kRequireAndVerify a caller without a certificate fails in TLS, so curl has no HTTP status
  // to report. With kNo the connection succeeds and the guard answers: 200 for a local Host, 403
  // for a foreign one.
  const Case cases[] = {
      {"verified over HTTP/2", A::kRequireAndVerify, "--http2" + client_args, "200 2"},
      {"verified over HTTP/1.1", A::kRequireAndVerify, "--http1.1" + client_args, "200 1.1"},
      {"verified, foreign host", A::kRequireAndVerify, "--http2 -H 'Host: attacker.example'" + client_args,
       "200 2"},
      {"no certificate shown", A::kRequireAndVerify, "--http2", "curl failed"},
      {"unverified, local", A::kNo, "--http2", "200 2"},
      {"unverified, foreign host", A::kNo, "--http2 -H 'Host: attacker.example'", "403 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    option::InboundTLSOptions tls;
    tls.enabled = true;
    tls.certificate = tarvo::testing::Lines(leaf.cert);
    tls.key = tarvo::testing::Lines(leaf.key);
    tls.client_authentication = c.auth;
    // The authority is configured only where client certificates are to be checked against it.
    if (c.auth == A::kRequireAndVerify) tls.client_certificate = tarvo::testing::Lines(ca.ca().cert);
    uint16_t port = FreePort();
    auto made = h.Make(port, "", {{"/", "ss-in"}}, tls);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    auto s = *made;
    for (auto stage : adapter::ListStartStages()) ASSERT_FALSE(s->Start(stage));
    auto [status, out] = corvane::testing::Run(
        "curl -s --max-time 10 -w '\n%{http_code} %{http_version}' --cacert " + ca_file + " " + c.args +
        " 'https://127.0.0.1:" + std::to_string(port) + "/server/v1/users'");
    auto cut = out.rfind('\n');
    // The condition is the whole `status != 0 || cut == npos`, as ?: binds more loosely than ||.
    // substr is therefore reached only with a valid cut.
    std::string got = status != 0 || cut == std::string::npos ? "curl failed" : out.substr(cut + 1);
    EXPECT_EQ(got, c.status) << out;
    if (got == "200 2") EXPECT_EQ(out.substr(0, cut), "{\"users\":[]}\n");
    s->Close();
  }
}

// A caller on another machine (a namespace of its own here) is refused
// without a verified client certificate and served with one.
TEST(SSMServiceTest, APeerElsewhereNeedsAVerifiedCertificate) {
  tarvo::platform::testing::NetnsFixture server_ns, client_ns;
  if (!server_ns.ok() || !client_ns.ok()) GTEST_SKIP() << "network namespaces unavailable";
  if (!client_ns.Sh("curl -V | grep -q HTTP2")) GTEST_SKIP() << "needs curl with HTTP/2";
  ASSERT_TRUE(server_ns.VethTo(client_ns, "tvssm0", "10.77.0.1/24", "10.77.0.2/24"));
  tarvo::testing::Authority ca;
  tarvo::testing::Pem leaf = ca.Leaf("10.77.0.1");
  tarvo::testing::Pem client = ca.Leaf("client", true);
  tarvo::testing::TempDir dir;
  const std::string ca_file = dir.File("ca.pem", ca.ca().cert);
  const std::string client_args =
      " --cert " + dir.File("client.pem", client.cert) + " --key " + dir.File("client.key", client.key);
  using A = option::ClientAuthType;
  struct Case {
    A auth;
    std::string args;
    std::string want;  // the last line: status and HTTP version
    std::string body;
  };
  // Both callers complete the TLS handshake. The first is turned away by the API itself, with a
  // 403 and a readable reason, not by a broken connection.
  const Case cases[] = {
      {A::kNo, "", "403 2", "forbidden: without TLS client certificates only this machine may use the API"},
      {A::kRequireAndVerify, client_args, "200 2", "{\"users\":[]}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.auth));
    Harness h;
    option::InboundTLSOptions tls;
    tls.enabled = true;
    tls.certificate = tarvo::testing::Lines(leaf.cert);
    tls.key = tarvo::testing::Lines(leaf.key);
    tls.client_authentication = c.auth;
    if (c.auth == A::kRequireAndVerify) tls.client_certificate = tarvo::testing::Lines(ca.ca().cert);
    // In its own namespace, a fixed port is free.
    auto made = h.Make(18443, "", {{"/", "ss-in"}}, tls, IPAddr::Parse("10.77.0.1"));
    ASSERT_TRUE(made.ok()) << made.error().Text();
    auto s = *made;
    Error started;
    // The listener is made in the namespace of the thread that starts it.
    ASSERT_TRUE(server_ns.Run([&] {
      // An ASSERT in here would leave only the lambda, so the first error is kept, the remaining
      // stages are skipped and the check follows outside.
      for (auto stage : adapter::ListStartStages()) {
        if (!started) started = s->Start(stage);
      }
    }));
    ASSERT_FALSE(started) << started.Text();
    // Runs inside the client's namespace, so the service sees a peer address that is not its own
    // machine's.
    std::string out = client_ns.Output("curl -s --max-time 10 --http2 -w '\n%{http_code} %{http_version}' --cacert " +
                                       ca_file + c.args + " https://10.77.0.1:18443/server/v1/users");
    auto cut = out.rfind('\n');
    ASSERT_NE(cut, std::string::npos) << out;
    EXPECT_EQ(out.substr(cut + 1), c.want) << out;
    EXPECT_EQ(out.substr(0, cut), c.body);
    s->Close();
  }
}

}  // namespace
}  // namespace corvane::ssmapi
