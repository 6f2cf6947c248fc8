/*
 * Checks Authenticate and OriginAllowed with tables of cases, without a server or a socket: the
 * loops fill a RequestFacts or an AccessPolicy by hand and compare the answer. SCOPED_TRACE adds
 * the case's name or origin to a failure, so cases can share the same assertion.
 */
#include "engine/experimental/clashapi/access.h"

#include <gtest/gtest.h>

namespace corvane::clashapi {
namespace {

// For literals that are known to parse: the result is dereferenced unchecked.
IPAddr IP(const char* s) { return *IPAddr::Parse(s); }

TEST(AccessTest, WithoutASecretOnlyThisMachineGetsIn) {
  AccessPolicy policy;
  // Not a loopback address, so a Host naming it passes by the comparison with listen_host rather
  // than by the loopback test.
  policy.listen_host = "192.168.1.5";
  struct Case {
    const char* name;
    const char* peer;
    const char* host;
    Verdict want;
  };
  // The case from another machine has an acceptable Host, and the rebound one a loopback peer, so
  // peer and Host are shown to be required together.
  const Case cases[] = {
      {"loopback peer, loopback host", "127.0.0.1", "127.0.0.1:9090", Verdict::kPass},
      {"localhost in any case", "127.0.0.1", "LocalHost:9090", Verdict::kPass},
      {"IPv6 loopback", "::1", "[::1]:9090", Verdict::kPass},
      {"the listen address", "127.0.0.1", "192.168.1.5:9090", Verdict::kPass},
      {"another machine", "192.168.1.7", "192.168.1.5:9090", Verdict::kForbidden},
      // A page on a name that resolves to 127.0.0.1 sends its own name.
      {"a rebound name", "127.0.0.1", "attacker.example:9090", Verdict::kForbidden},
      {"no host", "127.0.0.1", "", Verdict::kForbidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFacts r;
    r.peer = IP(c.peer);
    r.host = c.host;
    EXPECT_EQ(Authenticate(policy, r), c.want);
  }
}

TEST(AccessTest, WithASecretTheBearerOrTheSocketsTokenMustMatch) {
  AccessPolicy policy;
  policy.secret = "s3cret";
  struct Case {
    const char* name;
    const char* authorization;
    const char* upgrade;
    const char* token;
    Verdict want;
  };
  // The length check turns away "s3cret!" (7 bytes against 6) and the two-blank header, whose
  // compared part is " s3cret", also 7 bytes.
  const Case cases[] = {
      {"bearer", "Bearer s3cret", "", "", Verdict::kPass},
      {"lower-case scheme", "bearer s3cret", "", "", Verdict::kUnauthorized},
      {"two blanks", "Bearer  s3cret", "", "", Verdict::kUnauthorized},
      {"scheme alone", "Bearer", "", "", Verdict::kUnauthorized},
      {"no header", "", "", "", Verdict::kUnauthorized},
      {"a longer secret", "Bearer s3cret!", "", "", Verdict::kUnauthorized},
      {"socket token", "", "websocket", "s3cret", Verdict::kPass},
      {"wrong token beats a right header", "Bearer s3cret", "websocket", "nope", Verdict::kUnauthorized},
      {"empty token: the header decides", "Bearer s3cret", "websocket", "", Verdict::kPass},
      {"token without an upgrade", "", "", "s3cret", Verdict::kUnauthorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFacts r;
    r.peer = IP("192.168.1.7");  // a secret opens the API to other machines
    r.host = "anything";
    r.authorization = c.authorization;
    r.upgrade = c.upgrade;
    r.token = c.token;
    EXPECT_EQ(Authenticate(policy, r), c.want);
  }
}

TEST(AccessTest, Origins) {
  struct Case {
    std::vector<std::string> allowed;
    const char* origin;
    bool want;
  };
  const Case cases[] = {
      {{}, "http://127.0.0.1:9090", true},
      {{}, "http://localhost", true},
      {{}, "http://[::1]:8080", true},
      {{}, "https://dashboard.example", false},
      {{}, "null", false},
      {{"*"}, "https://dashboard.example", true},
      {{"https://Dashboard.example"}, "https://dashboard.EXAMPLE", true},
      {{"https://*.example"}, "https://ui.example", true},
      {{"https://*.example"}, "https://ui.example.evil", false},
      {{"https://a*a"}, "https://a", false},  // shorter than both parts together
      {{"https://dashboard.example"}, "http://127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    AccessPolicy policy;
    policy.allowed_origins = c.allowed;
    EXPECT_EQ(OriginAllowed(policy, c.origin), c.want);
  }
}

}  // namespace
}  // namespace corvane::clashapi
