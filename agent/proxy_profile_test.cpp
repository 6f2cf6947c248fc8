/*
 * Tests the vetting, the route rewrite and the address lookup through their public functions,
 * mostly with tables of cases. The vetting table starts each case from one accepted profile,
 * applies a small edit, turns the result back into text and compares the exact error message, with
 * an empty string for acceptance. The messages are therefore part of what these tests fix: a
 * reworded message or a reordered check fails them. The other tests cover key matching, the limits
 * of the address filter, and what the rewrite changes and leaves alone.
 */
#include "agent/proxy_profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace tarvo::agent {
namespace {

using corvane::JsonValue;

// The profile the app writes for a run with the race: what every case starts from.
JsonValue Profile() {
  // This text must pass with default options, or every case built on it loses its meaning. The
  // positions count too: the cases take outbound 0 as the transport, outbound 1 as the race, rule
  // 0 as the time-out and rule 1 as the race's route. The null "direct" also shows that a known
  // key may be null, and 1200 lies inside the payload range of 1129 to 1309.
  return JsonValue::parse(R"({
    "log": {"level": "info"},
    "inbounds": [{"type": "mixed", "tag": "tarvo-game-proxy", "listen": "127.0.0.1", "listen_port": 20808}],
    "outbounds": [
      {"type": "hysteria2", "tag": "game-transport", "server": "203.0.113.5", "server_port": 8443},
      {"type": "tarvo-race", "tag": "game-race", "direct": null,
       "relay2": {"server": "203.0.113.6", "server_port": 8443}, "session_id": "s", "key": "k",
       "allowed_ports": [27015], "max_payload_size": 1200, "fallback_tag": "game-transport"}
    ],
    "route": {"final": "game-transport", "rules": [
      {"inbound": "tarvo-game-proxy", "network": "udp", "action": "route-options", "udp_timeout": "120s"},
      {"inbound": "tarvo-game-proxy", "network": "udp", "action": "route", "outbound": "game-race"}
    ]}
  })");
}

// Returns a reference into p, so an edit through it changes the profile itself. It relies on the
// race being at index 1, and is of no use after a case has erased that entry.
JsonValue& Race(JsonValue& p) { return p["outbounds"][1]; }
// Also a reference, which lets a case assign a whole new list as well as change one rule.
JsonValue& Rules(JsonValue& p) { return p["route"]["rules"]; }
// The type and the tag are both "direct", and the vetting requires both. It is accepted only when
// fixture_routes_allowed is set.
JsonValue Fixture() { return JsonValue::parse(R"({"type": "direct", "tag": "direct"})"); }
JsonValue FixtureRule(const char* cidr) {
  // Three keys here and ip_cidr below make the four that the vetting counts; a "network" key would
  // be a fifth and spoil the match.
  JsonValue r =
      JsonValue::parse(R"({"inbound": "tarvo-game-proxy", "action": "route", "outbound": "direct"})");
  // array() is spelled out because the rule needs a list of one string, and a plain assignment of
  // cidr would store a bare string.
  r["ip_cidr"] = JsonValue::array({cidr});
  return r;
}

// Several cases have to satisfy the earlier checks to reach the one they test. The probe cases,
// for example, bind the transport so that the run gets past the underlay check, and then leave the
// race bound or unbound.
TEST(ProxyProfileVetting, ChecksInOrderWithTheirMessages) {
  // The options are positional: {true, false} is a diagnostic run with fixture routes, {false,
  // true} is the A/B probe with a bound underlay, and {} is an ordinary run with both off.
  struct Case {
    const char* name;
    std::function<void(JsonValue&)> change;
    VetOptions options;
    const char* want;  // "" = accepted
  } cases[] = {
      {"the app's profile", [](JsonValue&) {}, {}, ""},
      {"no rules and no race",
       [](JsonValue& p) { p["outbounds"].erase(1), Rules(p) = JsonValue::array(); },
       {},
       ""},
      {"second inbound",
       [](JsonValue& p) { p["inbounds"].push_back(p["inbounds"][0]); },
       {},
       "proxy profile must have exactly one inbound"},
      {"socks inbound",
       [](JsonValue& p) { p["inbounds"][0]["type"] = "socks"; },
       {},
       "proxy profile must use the Tarvo mixed inbound"},
      {"localhost",
       [](JsonValue& p) { p["inbounds"][0]["listen"] = "localhost"; },
       {},
       "proxy listener must bind to loopback only"},
      {"any address",
       [](JsonValue& p) { p["inbounds"][0]["listen"] = "0.0.0.0"; },
       {},
       "proxy listener must bind to loopback only"},
      {"port 1023",
       [](JsonValue& p) { p["inbounds"][0]["listen_port"] = 1023; },
       {},
       "proxy listener port is invalid"},
      {"port out of range",
       [](JsonValue& p) { p["inbounds"][0]["listen_port"] = 70000; },
       {},
       "invalid proxy profile JSON"},
      {"system proxy",
       [](JsonValue& p) { p["inbounds"][0]["set_system_proxy"] = true; },
       {},
       "system proxy changes are forbidden in proxy mode"},
      {"direct final",
       [](JsonValue& p) { p["route"]["final"] = "direct"; },
       {},
       "the Windows proxy must not fall back to a direct route"},
      {"outbound not an object",
       [](JsonValue& p) { p["outbounds"].push_back("x"); },
       {},
       "invalid Windows proxy outbound"},
      {"bound transport outside the probe",
       [](JsonValue& p) { p["outbounds"][0]["bind_interface"] = "eth0", Race(p)["bind_interface"] = "eth0"; },
       {},
       "interface binding is allowed only for the isolated UDP A/B probe"},
      {"probe binding with a blank",
       [](JsonValue& p) { p["outbounds"][0]["bind_interface"] = "eth0 "; },
       {false, true},
       "interface binding is allowed only for the isolated UDP A/B probe"},
      {"probe without binding",
       [](JsonValue&) {},
       {false, true},
       "the isolated UDP A/B probe requires a bound underlay interface"},
      {"probe bound",
       [](JsonValue& p) { p["outbounds"][0]["bind_interface"] = "eth0", Race(p)["bind_interface"] = "eth0"; },
       {false, true},
       ""},
      {"transport udp only",
       [](JsonValue& p) { p["outbounds"][0]["network"] = "udp"; },
       {},
       "Windows Hysteria2 must allow TCP and UDP"},
      {"transport both listed",
       [](JsonValue& p) {
         // Braces around plain strings make a JSON array. The order is "udp" before "tcp" on
         // purpose of the check: the networks are read into a set, so only their presence counts.
         p["outbounds"][0]["network"] = {"udp", "tcp"};
       },
       {},
       ""},
      {"unknown network word",
       [](JsonValue& p) { p["outbounds"][0]["network"] = "icmp"; },
       {},
       "invalid Windows proxy outbound"},
      {"race unbound while transport bound",
       [](JsonValue& p) { p["outbounds"][0]["bind_interface"] = "eth0"; },
       {false, true},
       "Windows Packet Race underlay binding is inconsistent"},
      {"second transport",
       [](JsonValue& p) { p["outbounds"].push_back(p["outbounds"][0]); },
       {},
       "unexpected Windows proxy outbound"},
      {"transport of another type",
       [](JsonValue& p) { p["outbounds"][0]["type"] = "socks"; },
       {},
       "unexpected Windows proxy outbound"},
      {"fixture outside a diagnostic run",
       [](JsonValue& p) { p["outbounds"].push_back(Fixture()); },
       {},
       "unexpected Windows proxy outbound"},
      {"no transport",
       [](JsonValue& p) { p["outbounds"] = JsonValue::array(); },
       {},
       "proxy profile is missing Hysteria2"},
      {"race extra key",
       [](JsonValue& p) { Race(p)["path_mode"] = "all"; },
       {},
       "invalid Windows Packet Race outbound"},
      {"race relay extra key",
       [](JsonValue& p) { Race(p)["relay2"]["tls"] = true; },
       {},
       "invalid Windows Packet Race outbound"},
      {"race diagnostics unbound",
       [](JsonValue& p) { Race(p)["diagnostics"] = true; },
       {},
       "scoped Packet Race diagnostics require the isolated A/B target"},
      {"race falls back to direct",
       [](JsonValue& p) { Race(p)["fallback_tag"] = "direct"; },
       {},
       "Windows Packet Race fallback must use Hysteria2"},
      {"payload 1128",
       [](JsonValue& p) { Race(p)["max_payload_size"] = 1128; },
       {},
       "Windows Packet Race payload limit is invalid"},
      {"payload 1310",
       [](JsonValue& p) { Race(p)["max_payload_size"] = 1310; },
       {},
       "Windows Packet Race payload limit is invalid"},
      {"payload negative",
       [](JsonValue& p) { Race(p)["max_payload_size"] = -1; },
       {},
       "Windows Packet Race payload limit is invalid"},
      {"payload 1129", [](JsonValue& p) { Race(p)["max_payload_size"] = 1129; }, {}, ""},
      {"payload 1309", [](JsonValue& p) { Race(p)["max_payload_size"] = 1309; }, {}, ""},
      {"payload absent", [](JsonValue& p) { Race(p).erase("max_payload_size"); }, {}, ""},
      {"other time-out",
       [](JsonValue& p) { Rules(p)[0]["udp_timeout"] = "5m"; },
       {},
       "invalid Windows SOCKS UDP idle timeout"},
      {"time-out with a fifth key",
       [](JsonValue& p) { Rules(p)[0]["port"] = 53; },
       {},
       "unexpected Windows proxy route rule"},
      {"race route before the time-out",
       [](JsonValue& p) { std::swap(Rules(p)[0], Rules(p)[1]); },
       {},
       "unexpected Windows proxy route rule"},
      {"race route missing",
       [](JsonValue& p) { Rules(p).erase(1); },
       {},
       "Windows Packet Race requires its SOCKS UDP route"},
      {"fixture route",
       [](JsonValue& p) {
         p["outbounds"].push_back(Fixture()), Rules(p).push_back(FixtureRule("10.1.2.3/32"));
       },
       {true, false},
       ""},
      {"fixture route to a public address",
       [](JsonValue& p) {
         // Differs from the accepted case above in the address alone, so the message can only come
         // from the address check.
         p["outbounds"].push_back(Fixture()), Rules(p).push_back(FixtureRule("8.8.8.8/32"));
       },
       {true, false},
       "QA direct route must reference one private or loopback IPv4 address"},
      {"fixture route without its outbound",
       [](JsonValue& p) { Rules(p).push_back(FixtureRule("10.1.2.3/32")); },
       {true, false},
       "unexpected Windows proxy route rule"},
      {"log to a file",
       [](JsonValue& p) { p["log"]["output"] = "/etc/cron.d/x"; },
       {},
       "proxy profile must not set log.output"},
      {"log to stderr", [](JsonValue& p) { p["log"]["output"] = "stderr"; }, {}, ""},
      {"clock",
       [](JsonValue& p) {
         // Here each inner pair starts with a string, so the JSON library builds an object with
         // two members and not an array of arrays. "enabled" is not what gets refused;
         // write_to_system is.
         p["ntp"] = {{"enabled", true}, {"write_to_system", true}};
       },
       {},
       "proxy profile must not set ntp.write_to_system"},
      {"cache file",
       [](JsonValue& p) { p["experimental"]["cache_file"]["enabled"] = true; },
       {},
       "proxy profile must not set experimental.cache_file"},
      {"clash api",
       [](JsonValue& p) { p["experimental"]["clash_api"] = JsonValue::object(); },
       {},
       "proxy profile must not set experimental.clash_api"},
      {"debug listener",
       [](JsonValue& p) { p["debug"]["listen"] = "127.0.0.1:6060"; },
       {},
       "proxy profile must not set debug.listen"},
      {"services",
       [](JsonValue& p) { p["services"] = JsonValue::array({JsonValue::object()}); },
       {},
       "proxy profile must not set services"},
      {"endpoints",
       [](JsonValue& p) { p["endpoints"] = JsonValue::array({JsonValue::object()}); },
       {},
       "proxy profile must not set endpoints"},
  };
  for (const auto& c : cases) {
    // A fresh profile for each case, because the edits change it in place and would otherwise add
    // up from one case to the next.
    JsonValue p = Profile();
    c.change(p);
    // The edited value goes back to text, so the case also passes through the strict parser, as a
    // real profile does.
    corvane::Error err = ValidateProxyProfileForRuntime(p.dump(), c.options);
    // EXPECT and not ASSERT, so one failing case does not hide the rest; the name tells which row
    // failed.
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.name;
  }
}

// The vetting reads keys as the engine does: exactly, and a document whose
// keys differ only in letter case is refused before either reads it.
TEST(ProxyProfileVetting, OneReadingOfEveryKey) {
  // In the second row both lists are empty. Had the parser let it through, the answer would be the
  // message about one inbound, so the JSON message shows that the parser refused it. In the third
  // row "Inbounds" alone is a different key, which leaves zero inbounds. In the last row the port
  // is a string, and a string is not converted to a number.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"not json", "invalid proxy profile JSON"},
      {R"({"inbounds": [], "Inbounds": []})", "invalid proxy profile JSON"},
      {R"({"Inbounds": [{"type": "mixed"}]})", "proxy profile must have exactly one inbound"},
      {R"({"inbounds": [{"type": "mixed", "tag": "tarvo-game-proxy", "listen": "127.0.0.1", "listen_port": "2080"}]})",
       "invalid proxy profile JSON"},
  };
  for (const auto& c : cases) {
    // Default options are enough, since each of these texts fails before the options are read.
    corvane::Error err = ValidateProxyProfileForRuntime(c.text, {});
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.text;
  }
}

TEST(ProxyProfile, LiteralFixtureCIDR) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"10.0.0.1/32", true},          {"172.16.0.1/32", true},       {"172.31.255.1/32", true},
               {"192.168.1.1/32", true},       {"127.0.0.1/32", true},        {"172.32.0.1/32", false},
               {"8.8.8.8/32", false},          {"10.0.0.0/8", false},         {"10.0.0.1", false},
               {"::ffff:10.0.0.1/128", false}, {"::ffff:10.0.0.1/32", false}, {"fd00::1/128", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLiteralFixtureCIDR(c.text), c.want) << c.text;
}

TEST(ProxyProfile, RewriteFollowsTheSystemRouteAndBindsTheGameOutbounds) {
  JsonValue p = Profile();
  // Both route members start out opposite to what the rewrite should leave, so the checks below
  // cannot pass on an untouched document.
  p["route"]["auto_detect_interface"] = true;
  p["route"]["default_interface"] = "wlan0";
  // A third outbound of another type, there to show that the binding goes to the game outbounds
  // alone.
  p["outbounds"].push_back(Fixture());

  auto unbound = PrepareProxyProfileForSystemRouteWithUnderlay(p.dump(), "");
  // ASSERT, because the next line dereferences the result and would have no value to read after a
  // failure.
  ASSERT_TRUE(unbound.ok()) << unbound.error().Text();
  // Parsed again so that values are compared, and the spacing or key order of the dumped text does
  // not matter.
  JsonValue u = JsonValue::parse(*unbound);
  EXPECT_EQ(u["route"]["auto_detect_interface"], false);
  EXPECT_FALSE(u["route"].contains("default_interface"));
  // Compares the whole list, so a binding added as an empty string would fail here as well.
  EXPECT_EQ(u["outbounds"], p["outbounds"]) << "an empty underlay changes only the route";

  // The same p serves again: the function takes text and returns new text, so the first call left
  // p as it was.
  auto bound = PrepareProxyProfileForSystemRouteWithUnderlay(p.dump(), "eth0");
  ASSERT_TRUE(bound.ok()) << bound.error().Text();
  JsonValue b = JsonValue::parse(*bound);
  EXPECT_EQ(b["outbounds"][0]["bind_interface"], "eth0");
  EXPECT_EQ(b["outbounds"][1]["bind_interface"], "eth0");
  // Index 2 is the fixture added above; the key must be absent, not merely empty.
  EXPECT_FALSE(b["outbounds"][2].contains("bind_interface"));
  // A section the rewrite has no business with has to come through the parse and dump with its
  // values intact.
  EXPECT_EQ(b["log"], p["log"]);

  // The first three rows use an empty underlay because they fail on the document or its route,
  // before the outbounds matter. The last two have a valid route and need "eth0", since the
  // outbound list is examined only when there is something to bind.
  struct Case {
    std::string text;
    std::string underlay;
    const char* want;
  } failures[] = {
      {"[", "", "invalid proxy profile JSON"},
      {R"({"outbounds": []})", "", "proxy profile has no valid route object"},
      {R"({"route": null})", "", "proxy profile has no valid route object"},
      {R"({"route": {}, "outbounds": []})", "eth0", "proxy profile has no valid outbound list"},
      {R"({"route": {}, "outbounds": [1]})", "eth0", "proxy profile has no valid outbound list"},
  };
  for (const auto& c : failures) {
    auto r = PrepareProxyProfileForSystemRouteWithUnderlay(c.text, c.underlay);
    // ASSERT again, as the next line reads the error, which exists only when the call failed.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Text(), c.want) << c.text;
  }
}

TEST(ProxyProfile, ProxyAddress) {
  // 1023 is one below the lowest accepted port, and an empty list shares its message because both
  // are tested together. "localhost" carries a usable port but is a name and not an IP, so it gets
  // the same answer as 0.0.0.0. The last row puts a string where the list belongs and is a
  // decoding error.
  struct Case {
    const char* inbounds;
    const char* want;  // the address, or the error's text
    bool ok;
  } cases[] = {
      {R"([{"listen": "127.0.0.1", "listen_port": 20808}])", "127.0.0.1:20808", true},
      {R"([{"listen": "::1", "listen_port": 1080}])", "[::1]:1080", true},
      {R"([{"listen": "127.0.0.1", "listen_port": 1023}])", "invalid proxy listener endpoint", false},
      {R"([])", "invalid proxy listener endpoint", false},
      {R"([{"listen": "0.0.0.0", "listen_port": 2080}])", "WFP redirect listener must bind to a loopback IP",
       false},
      {R"([{"listen": "localhost", "listen_port": 2080}])",
       "WFP redirect listener must bind to a loopback IP", false},
      {R"("x")", "invalid proxy profile JSON", false},
  };
  for (const auto& c : cases) {
    // The document holds the inbounds and nothing else, which shows that the lookup needs no
    // route, outbounds, type or tag.
    auto r = ProxyAddressFromProfile(std::string(R"({"inbounds": )") + c.inbounds + "}");
    if (c.ok) {
      // A failed ASSERT ends the whole test here, so later rows do not run; the text names the row
      // and the error.
      ASSERT_TRUE(r.ok()) << c.inbounds << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.inbounds;
      EXPECT_EQ(r.error().Text(), c.want) << c.inbounds;
    }
  }
}

}  // namespace
}  // namespace tarvo::agent
