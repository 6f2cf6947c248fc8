// Outbounds, groups, delay tests and the DNS query of the control API in a
// whole engine. Peers: curl, an HTTPS server of python's signed by a test
// authority, and dnsmasq, all on loopback.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing/certs.h"
#include "engine/dns/testing/server.h"
#include "engine/instance/testing/running_engine.h"
#include "engine/testing/base.h"

namespace corvane::clashapi {
namespace {

using namespace corvane::testing;
using Reply = std::pair<std::string, std::string>;

// The status and the body, as curl got them.
Reply Call(uint16_t port, const std::string& path, const std::string& args = "") {
  // The caller's args come after the default --max-time 20, and curl lets the last one win, so a
  // test can shorten the wait by passing its own. The -w format puts a line feed and the status
  // code after the body.
  auto [status, out] = corvane::testing::Run("curl -s --max-time 20 -w '\n%{http_code}' " + args +
                                             " 'http://127.0.0.1:" + std::to_string(port) + path + "'");
  // The last line feed is the one curl added, so a body that itself ends in one stays whole:
  // "{...}\n\n404" splits into "404" and "{...}\n".
  auto cut = out.rfind('\n');
  // A failed or timed-out curl gives this text in place of a code, so it equals no expected status
  // unless a test asks for it by name.
  if (status != 0 || cut == std::string::npos) return {"curl failed", out};
  return {out.substr(cut + 1), out.substr(0, cut)};
}

// HEAD answered 204 after 20 ms, so no loopback test measures 0 ms.
constexpr const char* kSlowHTTPS = R"(
import http.server, ssl, sys, time
class H(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        time.sleep(0.02)
        self.send_response(204)
        self.end_headers()
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
)";

// A listener that never accepts: the handshake completes in the kernel and no
// byte ever comes back.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port in the address is still 0, so the kernel picks a free one and getsockname writes it
    // back into the same struct. If any of the three calls fails, port_ stays 0, which the user of
    // the class has to check.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentListener() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Lays out the outbounds the tests count on. "reject" stands first in "select", and the tests
// expect it to be the member in use at the start. "a b" has a space so that a tag must be
// percent-encoded in a path, and "auto" carries its own test link.
std::string GroupsProfile(uint16_t api, uint16_t dns, const std::string& ca, const std::string& auto_link) {
  nlohmann::json p = {
      {"certificate", {{"store", "none"}, {"certificate", {ca}}}},
      {"dns",
       {{"servers", {{{"type", "udp"}, {"tag", "dnsmasq"}, {"server", "127.0.0.1"}, {"server_port", dns}}}}}},
      {"outbounds",
       {{{"type", "direct"}, {"tag", "direct"}},
        {{"type", "block"}, {"tag", "reject"}},
        {{"type", "direct"}, {"tag", "a b"}},
        {{"type", "selector"}, {"tag", "select"}, {"outbounds", {"reject", "a b", "direct"}}},
        {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"direct"}}, {"url", auto_link}}}},
      {"route", {{"final", "select"}}},
      {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api)}}}}},
  };
  return p.dump();
}

// Starts a fresh HTTPS peer, dnsmasq and engine for each test, so a selection or a history entry
// made by one test is not seen by the next.
class ProxiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, and gtest then leaves the test body out, so no body runs with
    // null peers.
    if (corvane::testing::Run("command -v curl && command -v python3 && command -v dnsmasq").first != 0) {
      GTEST_SKIP() << "needs curl, python3 and dnsmasq";
    }
    tarvo::testing::Authority authority;
    auto leaf = authority.Leaf("127.0.0.1");
    std::string cert = dir_.File("cert.pem", leaf.cert), key = dir_.File("key.pem", leaf.key);
    std::string script = dir_.File("slow.py", kSlowHTTPS);
    // The arguments arrive in the script as sys.argv[1] to [3]: port, certificate, key. The order
    // here must match the script.
    https_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"python3", script, std::to_string(https_port_), cert, key});
    ASSERT_TRUE(https_->WaitListening(https_port_));
    // The "<" in the text record is there on purpose: the DNS test checks that the API escapes it.
    dnsmasq_ = std::make_unique<dns::testing::Dnsmasq>(
        std::vector<std::string>{"--address=/example.test/192.0.2.7", "--txt-record=text.test,a<b"});
    ASSERT_TRUE(dnsmasq_->ready());
    // The engine comes last because its profile needs the port of the running dnsmasq and the
    // authority's certificate.
    engine_ =
        std::make_unique<RunningEngine>(GroupsProfile(api_, dnsmasq_->port(), authority.ca().cert, Link()));
    ASSERT_EQ(engine_->failure(), "");
  }
  std::string Link() const { return "https://127.0.0.1:" + std::to_string(https_port_) + "/"; }
  // A wrong status is recorded but does not stop the test. Parsing is told not to throw, so a body
  // that is no JSON comes back as a discarded value.
  nlohmann::json Json(const std::string& path) {
    auto [status, body] = Call(api_, path);
    EXPECT_EQ(status, "200") << path << ": " << body;
    return nlohmann::json::parse(body, nullptr, false);
  }

  // Members are destroyed in reverse order: the engine goes before the peers it talks to, and the
  // directory with the script and keys goes last.
  TempDir dir_;
  uint16_t api_ = FreePort();
  uint16_t https_port_ = FreePort();
  std::unique_ptr<PeerProcess> https_;
  std::unique_ptr<dns::testing::Dnsmasq> dnsmasq_;
  std::unique_ptr<RunningEngine> engine_;
};

TEST_F(ProxiesTest, OutboundsAndGroupsAsDashboardsSeeThem) {
  auto [status, raw] = Call(api_, "/proxies");
  ASSERT_EQ(status, "200");
  EXPECT_NE(raw.back(), '\n');  // a raw answer: no line feed
  // The plain json type would sort the keys and hide the order the server sent, so this one keeps
  // it.
  auto proxies = nlohmann::ordered_json::parse(raw)["proxies"];
  std::vector<std::string> order;
  for (auto& [tag, info] : proxies.items()) order.push_back(tag);
  EXPECT_EQ(order, (std::vector<std::string>{"GLOBAL", "direct", "reject", "a b", "select", "auto"}));
  // The synthetic group: keys in byte order; the default outbound first, no
  // direct or block outbound listed ("a b" is a direct one).
  EXPECT_EQ(
      proxies["GLOBAL"].dump(),
      R"({"all":["select","auto"],"history":[],"name":"GLOBAL","now":"select","type":"Fallback","udp":true})");
  EXPECT_EQ(proxies["reject"].dump(), R"({"type":"Reject","name":"reject","udp":true,"history":[]})");
  EXPECT_EQ(
      proxies["select"].dump(),
      R"({"type":"Selector","name":"select","udp":true,"history":[],"now":"reject","all":["reject","a b","direct"]})");
  EXPECT_EQ(proxies["auto"]["type"], "URLTest");

  const Reply not_found{"404", R"({"message":"Resource not found"})"
                               "\n"};
  // The %20 has to be decoded before the tag is looked up.
  EXPECT_EQ(Call(api_, "/proxies/a%20b"),
            Reply("200", R"({"type":"Direct","name":"a b","udp":true,"history":[]})"));
  EXPECT_EQ(Call(api_, "/proxies/missing"), not_found);
  EXPECT_EQ(Call(api_, "/proxies/missing/delay?timeout=10"), not_found);
  EXPECT_EQ(Call(api_, "/proxies/direct", "-X DELETE").first, "405");

  struct Put {
    const char* target;
    const char* body;
    Reply answer;
  };
  // The cases run in order against one engine. "auto" is a real outbound but no member of
  // "select", hence the update error. The last case is the one accepted, and the check after the
  // loop reads its effect back.
  const Put puts[] = {
      {"direct", R"({"name":"direct"})", {"400", "{\"message\":\"Must be a Selector\"}\n"}},
      {"select", R"({"name":"auto"})", {"400", "{\"message\":\"Selector update error: not found\"}\n"}},
      {"select", "", {"400", "{\"message\":\"Body invalid\"}\n"}},
      {"select", R"({"name":7})", {"400", "{\"message\":\"Body invalid\"}\n"}},
      {"select", R"({"name":"a b","other":1})", {"204", ""}},
  };
  for (const Put& p : puts) {
    SCOPED_TRACE(p.body);
    // The body sits between single quotes in a shell command, so a new case must not contain one.
    EXPECT_EQ(
        Call(api_, std::string("/proxies/") + p.target, std::string("-X PUT --data-raw '") + p.body + "'"),
        p.answer);
  }
  EXPECT_EQ(Json("/proxies/select")["now"], "a b");

  auto groups = Json("/group")["proxies"];
  // The profile's two groups are listed; the synthetic GLOBAL shown by /proxies is not among them.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["name"], "select");
  EXPECT_EQ(groups[1]["name"], "auto");
  EXPECT_EQ(Call(api_, "/group/direct"), not_found);
  EXPECT_EQ(Json("/group/select")["all"], (nlohmann::json{"reject", "a b", "direct"}));
}

TEST_F(ProxiesTest, DelayTestsAnswerAndFillTheHistory) {
  const std::string link = "&url=" + Link();
  const Reply bad{"400", "{\"message\":\"Body invalid\"}\n"};
  // 40000 would fit an unsigned 16-bit number but is above 32767, the signed limit.
  EXPECT_EQ(Call(api_, "/proxies/direct/delay?timeout=40000" + link), bad);  // beyond 16 bits
  // The timeout is left out here and is no number in the next call; both must be refused before
  // anything is measured.
  EXPECT_EQ(Call(api_, "/proxies/direct/delay?" + link), bad);
  EXPECT_EQ(Call(api_, "/group/select/delay?timeout=abc" + link), bad);

  auto measured = Json("/proxies/direct/delay?timeout=5000" + link);
  ASSERT_TRUE(measured.contains("delay")) << measured;
  // The peer sleeps 20 ms before it answers HEAD, so a smaller delay would mean the answer was not
  // waited for.
  EXPECT_GE(measured["delay"].get<int>(), 20);
  auto history = Json("/proxies/direct")["history"];
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["delay"], measured["delay"]);

  // An "http://" link is dropped for the built-in one, which answers nowhere:
  // the failure removes the record.
  EXPECT_EQ(
      Call(api_, "/proxies/direct/delay?timeout=5000&url=http://127.0.0.1:" + std::to_string(https_port_)),
      Reply("503", "{\"message\":\"An error occurred in the delay test\"}\n"));
  EXPECT_EQ(Json("/proxies/direct")["history"], nlohmann::json::array());

  // Connecting succeeds but the TLS greeting gets no reply, so the 300 ms limit runs out. That
  // must read as 504, apart from the 503 of a failed test.
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  EXPECT_EQ(
      Call(api_, "/proxies/direct/delay?timeout=300&url=https://127.0.0.1:" + std::to_string(silent.port())),
      Reply("504", "{\"message\":\"Timeout\"}\n"));

  // A group's test is stored under the member in use.
  ASSERT_EQ(Call(api_, "/proxies/select", R"(-X PUT --data-raw '{"name":"direct"}')").first, "204");
  // Size 1 means the answer holds the delay alone; an error body would already fail the status
  // check in Json.
  EXPECT_EQ(Json("/proxies/select/delay?timeout=5000" + link).size(), 1u);
  EXPECT_EQ(Json("/proxies/direct")["history"].size(), 1u);
  EXPECT_EQ(Json("/proxies/select")["history"], Json("/proxies/direct")["history"]);

  // "a b" and direct answer, the block member fails and is left out.
  auto members = Json("/group/select/delay?timeout=5000" + link);
  EXPECT_EQ(members.size(), 2u) << members;
  EXPECT_TRUE(members.contains("a b") && members.contains("direct")) << members;
  // Nothing is expected to listen on the free port, so each member fails. The answer is still 200,
  // with an empty object.
  EXPECT_EQ(Json("/group/select/delay?timeout=5000&url=https://127.0.0.1:" + std::to_string(FreePort())),
            nlohmann::json::object());
  EXPECT_EQ(Call(api_, "/group/direct/delay?timeout=10").first, "404");
  // A client that gives up ends a group's tests (not a single outbound's):
  // the record goes long before the 20 s the tests were given.
  ASSERT_TRUE(Json("/proxies/direct/delay?timeout=5000" + link).contains("delay"));
  // The record must exist before the abandoned test, or the loop below would find an empty history
  // at once and prove nothing.
  ASSERT_EQ(Json("/proxies/direct")["history"].size(), 1u);
  const std::string hang = "&url=https://127.0.0.1:" + std::to_string(silent.port());
  // curl leaves after 1 s while the tests still have 19 s to go.
  EXPECT_EQ(Call(api_, "/group/select/delay?timeout=20000" + hang, "--max-time 1").first, "curl failed");
  bool gone = false;
  // Polls every 50 ms for at most 5 s. With the 1 s before it that is about 6 s, well short of 20
  // s, so a test left to run its full time would fail here.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !gone && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gone = Json("/proxies/direct")["history"].empty();
  }
  EXPECT_TRUE(gone);
  // A URL-test group tests with its own link.
  EXPECT_TRUE(Json("/group/auto/delay?timeout=5000").is_object());
  // The stored result shows up under the group too, as its history is that of the member in use,
  // "direct".
  EXPECT_EQ(Json("/proxies/auto")["history"].size(), 1u);
}

TEST_F(ProxiesTest, DNSQueryThroughTheRouter) {
  auto a = Json("/dns/query?name=example.test");
  EXPECT_EQ(a["Status"], 0);
  EXPECT_EQ(a["Server"], "internal");
  EXPECT_EQ(a["Question"].size(), 1u);
  ASSERT_EQ(a["Answer"].size(), 1u);
  EXPECT_EQ(a["Answer"][0]["data"], "192.0.2.7");
  EXPECT_EQ(a["Answer"][0]["name"], "example.test.");
  EXPECT_EQ(a["Answer"][0]["type"], 1);
  EXPECT_FALSE(a.contains("Authority"));
  EXPECT_FALSE(a.contains("Additional"));
  EXPECT_EQ(a["RD"], true);

  auto [status, raw] = Call(api_, "/dns/query?name=text.test&type=TXT");
  ASSERT_EQ(status, "200");
  EXPECT_NE(raw.find(R"("data":"\"a\u003cb\"")"), std::string::npos) << raw;  // quoted as dig shows it
  EXPECT_NE(raw.find(R"("Question":[{"Name":"text.test.","Qtype":16,"Qclass":1}])"), std::string::npos);
  // Keys of the table in byte order.
  EXPECT_LT(raw.find("\"AD\""), raw.find("\"Answer\""));
  // "Se" sorts before "St", as "AD" does before "An" because "D" is the smaller byte.
  EXPECT_LT(raw.find("\"Server\""), raw.find("\"Status\""));

  // The type must be written in capitals: TXT is accepted above, aaaa is refused.
  EXPECT_EQ(Call(api_, "/dns/query?name=example.test&type=aaaa"),
            Reply("400", "{\"message\":\"invalid query type\"}\n"));
}

}  // namespace
}  // namespace corvane::clashapi
