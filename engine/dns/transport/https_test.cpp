// The request target and headers an "https" or "h3" server sends, from its
// options.
#include <gtest/gtest.h>

#include "engine/dns/transport/https.h"

namespace corvane::dns::transport {
namespace {

TEST(DoHTargetTest, AuthorityPathAndHeadersFromTheOptions) {
  struct Case {
    const char* name;
    std::string server;
    // 0 stands for a port that is not set.
    uint16_t port;
    std::string server_name;
    option::HTTPHeader headers;
    std::string path;
    std::string authority;  // or the creation error
    std::string want_path;
    std::vector<std::string> sent;  // "name: value" in order
  };
  // The host is taken from the Host header, then the TLS server name, then the server address. In
  // the Host case "relay.game.test" beats both others and still gets ":8443", while the two X-Game
  // values become two headers. An empty path becomes "/dns-query".
  const std::vector<Case> cases = {
      {"server as host", "192.0.2.1", 0, "", {}, "", "192.0.2.1", "/dns-query", {}},
      {"port 443 adds nothing", "192.0.2.1", 443, "", {}, "", "192.0.2.1", "/dns-query", {}},
      {"other port", "192.0.2.1", 8443, "", {}, "", "192.0.2.1:8443", "/dns-query", {}},
      {"tls server name first", "192.0.2.1", 0, "doh.game.test", {}, "/q", "doh.game.test", "/q", {}},
      {"IPv6 in brackets", "2001:db8::1", 8443, "", {}, "", "[2001:db8::1]:8443", "/dns-query", {}},
      {"Host header wins and is not sent",
       "192.0.2.1",
       8443,
       "doh.game.test",
       {{"host", {"relay.game.test"}}, {"X-Game", {"1", "2"}}},
       "/resolve?ct",
       "relay.game.test:8443",
       "/resolve?ct",
       {"X-Game: 1", "X-Game: 2"}},
      {"bad escape", "192.0.2.1", 0, "", {}, "/dns%zz", "error", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    option::RemoteHTTPSDNSServerOptions o;
    o.address.server = c.server;
    o.address.server_port = c.port;
    o.headers = c.headers;
    o.path = c.path;
    // 443 is the default port here: with port 0 or 443 the authority has no port suffix.
    auto t = NewDoHTarget(o, c.server_name, 443);
    // "%zz" is no valid percent escape, so creation must fail; there is then no target to look at.
    if (c.authority == "error") {
      EXPECT_FALSE(t.ok());
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(t->target.scheme, "https");
    EXPECT_EQ(t->target.authority, c.authority);
    EXPECT_EQ(t->target.path, c.want_path);
    std::vector<std::string> sent;
    for (const auto& h : t->headers) sent.push_back(h.name + ": " + h.value);
    EXPECT_EQ(sent, c.sent);
  }
}

// The configured names differ in case from the usual spelling on purpose: "Content-Type" and
// "ACCEPT" must both give way to the DNS values, while X-Game is kept and comes first.
TEST(DoHTargetTest, RequestIsAPostOfTheMessageWithIDZero) {
  Message q;
  q.id = 4321;
  q.recursion_desired = true;
  q.question.push_back({"relay.game.test.", kTypeA, kClassINET});
  auto r = NewDoHRequest({{"Content-Type", "text/plain"}, {"X-Game", "1"}, {"ACCEPT", "*/*"}}, q);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->max_body_bytes, 65535u);
  std::vector<std::string> sent;
  for (const auto& h : r->headers) sent.push_back(h.name + ": " + h.value);
  EXPECT_EQ(sent, (std::vector<std::string>{"X-Game: 1", "Content-Type: application/dns-message",
                                            "Accept: application/dns-message"}));
  // A DNS header has 12 bytes and starts with the two bytes of the ID, so the size is checked
  // before they are read.
  ASSERT_GE(r->body.size(), 12u);
  EXPECT_EQ(r->body[0], 0);
  EXPECT_EQ(r->body[1], 0);
  auto back = Unpack(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r->body.data()), r->body.size()));
  ASSERT_TRUE(back.ok());
  // Just the question is compared, since the ID was changed from 4321 to 0 on the way.
  EXPECT_EQ(back->question, q.question);
}

}  // namespace
}  // namespace corvane::dns::transport
