// From a game profile to the proxy configuration or tunnel recipe: a table of
// profiles with the exact text or message each gives, and the tunnel recipes
// read back by the agent's own decoder.

#include "desktop/app/domain/vpn_plugin/windows_connection_profile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/proxy_profile.h"
#include "agent/tunnel_profile.h"
#include "desktop/app/testing/probe_profile.h"

namespace tarvo::app {
namespace {

using Mode = WindowsConnectionMode;

// Has the length of the short key form. The expected texts below splice it in, so it must stay
// equal to the key in the shared Helsinki profile.
const std::string kKey(43, 'A');
const std::string kSession = "0123456789abcdef0123456789abcdef";

// A version-3 race profile for helsinki, its race asking for diagnostics.
JsonValue Helsinki() {
  // Parsed anew on each call, so a change made by one test or table row cannot leak into the next.
  JsonValue p = JsonValue::parse(testing::HelsinkiGameProfile());
  // The recipe builder does not copy this member; setting it here lets the table prove that it is
  // gone from the finished configuration.
  p["outbounds"][1]["diagnostics"] = true;
  return p;
}

// These helpers return references into the given profile, so assigning through them edits it in
// place. They rely on the transport being first and the race second in the outbounds list.
JsonValue& Transport(JsonValue& p) { return p["outbounds"][0]; }
JsonValue& Race(JsonValue& p) { return p["outbounds"][1]; }
JsonValue& Section(JsonValue& p) { return p["tarvo_windows_kvzr"]; }

// Goes through serialized text, as a downloaded profile would, so parsing is exercised too. The
// defaults suit the Helsinki profile in proxy mode.
Result<WindowsConnectionProfile> Prepare(const JsonValue& p, Mode mode = Mode::proxy,
                                         WindowsRelay relay = WindowsRelay::helsinki) {
  return prepare(p.dump(), mode, relay);
}

// Folds success and failure into one string, so a single comparison covers both and a failed
// expectation prints the actual message.
std::string Message(const Result<WindowsConnectionProfile>& r) { return r.ok() ? "<ok>" : r.error().Text(); }

// Pins member order as well as values, so reordering assignments in the builder breaks this test
// even though the JSON would mean the same. The transport keeps its own members, while the race is
// rebuilt: path_mode and diagnostics are absent and fallback_tag closes it. The payload size of
// 1300 is the version-3 default, as the shared profile sets none.
TEST(ConnectionProfile, ProxyConfigurationByteForByte) {
  auto r = Prepare(Helsinki());
  ASSERT_TRUE(r.ok()) << Message(r);
  EXPECT_EQ(r->racePathCount, 3);
  EXPECT_TRUE(r->hasKvzrRecipe);
  EXPECT_EQ(r->kvzrVersion, 3);
  EXPECT_FALSE(r->probeOnly);
  EXPECT_EQ(
      r->config,
      R"({"log":{"level":"warn","timestamp":true},"dns":{"servers":[{"type":"local","tag":"dns-local"}],"final":"dns-local"},)"
      R"("inbounds":[{"type":"mixed","tag":"tarvo-game-proxy","listen":"127.0.0.1","listen_port":20808,"set_system_proxy":false}],)"
      R"("outbounds":[{"type":"hysteria2","tag":"game-transport","server":"203.0.113.13","server_port":8443,"password":"pw","up_mbps":50,)"
      R"("tls":{"enabled":true,"server_name":"relay.example.test","alpn":["h3"]},"obfs":{"type":"salamander","password":"ob"}},)"
      R"({"type":"tarvo-race","tag":"game-race","direct":{"server":"203.0.113.13","server_port":9000},)"
      R"("mow":{"server":"198.51.100.20","server_port":9001},"relay2":{"server":"192.0.2.30","server_port":9002},)"
      R"("session_id":"0123456789abcdef0123456789abcdef","key":")" +
          kKey +
          R"(","allowed_ports":[9339,22222],)"
          R"("allow_any_port":false,"max_payload_size":1300,"fallback_tag":"game-transport"}],)"
          R"("route":{"final":"game-transport","auto_detect_interface":false,"default_domain_resolver":"dns-local",)"
          R"("rules":[{"inbound":"tarvo-game-proxy","network":"udp","action":"route-options","udp_timeout":"120s"},)"
          R"({"inbound":"tarvo-game-proxy","network":"udp","action":"route","outbound":"game-race"}]}})");
  // The agent vets exactly this shape before it starts the engine.
  EXPECT_FALSE(agent::ValidateProxyProfileForRuntime(r->config, {}))
      << agent::ValidateProxyProfileForRuntime(r->config, {}).Text();
}

// Each row makes one small change to a fresh valid profile and names the exact message or success
// it should give. Many refusals share the regional message, so such a row proves that the profile
// is refused but not by which check; a new row should differ from a passing profile in one respect
// only.
TEST(ConnectionProfile, Table) {
  const std::string region = "Сервер не подтвердил регион «Хельсинки».";
  const std::string tls = "Профиль туннеля не прошёл проверку TLS.";
  const std::string nets = "Туннелю нужен профиль TCP и UDP.";
  struct Row {
    const char* name;
    std::function<void(JsonValue&)> change;
    Mode mode;
    std::string want;    // message, or "<ok>"
    // Rows that expect a refusal leave this at -1, because a failed result has no path count to
    // compare.
    int64_t paths = -1;  // checked on success when not -1
  };
  std::vector<Row> rows = {
      {"no outbounds list", [](JsonValue& p) { p["outbounds"] = JsonValue::object(); }, Mode::proxy,
       "Сервер не вернул игровой профиль."},
      {"two transports", [](JsonValue& p) { p["outbounds"].push_back(Transport(p)); }, Mode::proxy,
       "В профиле Tarvo нет транспорта Hysteria2."},
      {"transport of another type", [](JsonValue& p) { Transport(p)["type"] = "tuic"; }, Mode::proxy,
       "В профиле Tarvo нет транспорта Hysteria2."},
      {"no recipe section", [](JsonValue& p) { p.erase("tarvo_windows_kvzr"); }, Mode::proxy, region},
      {"section not an object", [](JsonValue& p) { Section(p) = 3; }, Mode::proxy, region},
      {"other egress", [](JsonValue& p) { Section(p)["egress"] = "warsaw"; }, Mode::proxy, region},
      {"version 4", [](JsonValue& p) { Section(p)["version"] = 4; }, Mode::proxy, region},
      {"race_paths 0: no race", [](JsonValue& p) { Section(p)["race_paths"] = 0; }, Mode::proxy, "<ok>", 0},
      {"race_paths 1", [](JsonValue& p) { Section(p)["race_paths"] = 1; }, Mode::proxy, region},
      {"race_paths missing", [](JsonValue& p) { Section(p).erase("race_paths"); }, Mode::proxy, region},
      {"wrong transport port", [](JsonValue& p) { Transport(p)["server_port"] = 443; }, Mode::proxy, region},
      {"transport not at the exit", [](JsonValue& p) { Transport(p)["server"] = "203.0.113.99"; },
       Mode::proxy, region},
      {"probe-only: any port and external server",
       [](JsonValue& p) {
         // The transport is moved to a foreign address and to port 443, both refused in a regular
         // profile. The race is left alone, its direct path still at the exit's address, so all
         // three paths survive.
         Section(p)["probe_only"] = true;
         Transport(p)["server"] = "198.51.100.77";
         Transport(p)["server_port"] = 443;
       },
       Mode::proxy, "<ok>", 3},
      {"probe-only: private transport server",
       [](JsonValue& p) {
         // Being probe-only waives the comparison with the exit's address, but not the rule that
         // the transport's server must be an external IPv4 address.
         Section(p)["probe_only"] = true;
         Transport(p)["server"] = "10.0.0.1";
       },
       Mode::proxy, region},
      {"probe-only: direct path elsewhere",
       [](JsonValue& p) {
         // The three servers remain distinct and external, so the refusal comes from comparing the
         // direct path with the exit's address, which replaces the comparison with the transport
         // here.
         Section(p)["probe_only"] = true;
         Race(p)["direct"]["server"] = "198.51.100.5";
       },
       Mode::proxy, region},
      {"direct port equal to the transport's", [](JsonValue& p) { Race(p)["direct"]["server_port"] = 8443; },
       Mode::proxy, region},
      {"direct and mow on one server", [](JsonValue& p) { Race(p)["mow"]["server"] = "192.0.2.30"; },
       Mode::proxy, region},
      {"relay3 present with three paths",
       [](JsonValue& p) {
         // The added endpoint is valid in itself. It is refused because Helsinki has three paths
         // and a fourth one was not announced; the next row shows that null is treated as absent.
         Race(p)["relay3"] = {{"server", "192.0.2.40"}, {"server_port", 9003}};
       },
       Mode::proxy, region},
      {"relay3 null with three paths", [](JsonValue& p) { Race(p)["relay3"] = nullptr; }, Mode::proxy, "<ok>",
       3},
      {"race endpoint port below 1024", [](JsonValue& p) { Race(p)["mow"]["server_port"] = 80; }, Mode::proxy,
       region},
      {"no race outbound", [](JsonValue& p) { p["outbounds"].erase(1); }, Mode::proxy, region},
      {"path mode", [](JsonValue& p) { Race(p)["path_mode"] = "first"; }, Mode::proxy, region},
      {"direct network set", [](JsonValue& p) { Race(p)["direct_network"] = "wifi"; }, Mode::proxy, region},
      {"session upper case", [](JsonValue& p) { Race(p)["session_id"] = "0123456789ABCDEF0123456789abcdef"; },
       Mode::proxy, region},
      {"ports without 22222",
       [](JsonValue& p) {
         // Two distinct ports in range satisfy the size and value checks, which leaves the missing
         // 22222 as the only reason to refuse.
         Race(p)["allowed_ports"] = {9339, 27015};
       },
       Mode::proxy, region},
      {"ports repeated",
       [](JsonValue& p) {
         // Both mandatory ports are present and three entries are within the limit, so only the
         // repeated 9339 can fail.
         Race(p)["allowed_ports"] = {9339, 22222, 9339};
       },
       Mode::proxy, region},
      {"payload 1128", [](JsonValue& p) { Race(p)["max_payload_size"] = 1128; }, Mode::proxy, region},
      {"payload 1310", [](JsonValue& p) { Race(p)["max_payload_size"] = 1310; }, Mode::proxy, region},
      {"payload 1129", [](JsonValue& p) { Race(p)["max_payload_size"] = 1129; }, Mode::proxy, "<ok>", 3},
      {"payload 1309", [](JsonValue& p) { Race(p)["max_payload_size"] = 1309; }, Mode::proxy, "<ok>", 3},
      {"key with stray bits, proxy", [](JsonValue& p) { Race(p)["key"] = std::string(42, 'A') + "B"; },
       Mode::proxy, "<ok>", 3},
      {"key with stray bits, tunnel", [](JsonValue& p) { Race(p)["key"] = std::string(42, 'A') + "B"; },
       Mode::tunnel, region},
      {"tunnel", [](JsonValue&) {}, Mode::tunnel, "<ok>", 3},
      {"tunnel insecure", [](JsonValue& p) { Transport(p)["tls"]["insecure"] = true; }, Mode::tunnel, tls},
      {"tunnel other obfs", [](JsonValue& p) { Transport(p)["obfs"]["type"] = "none"; }, Mode::tunnel, tls},
      {"tunnel one-label name", [](JsonValue& p) { Transport(p)["tls"]["server_name"] = "relay"; },
       Mode::tunnel, tls},
      {"tunnel three alpn",
       [](JsonValue& p) {
         // Each name is allowed on its own; the list fails because it has three entries and the
         // limit is two.
         Transport(p)["tls"]["alpn"] = {"h3", "hysteria", "h3"};
       },
       Mode::tunnel, tls},
      {"tunnel other alpn", [](JsonValue& p) { Transport(p)["tls"]["alpn"] = {"h2"}; }, Mode::tunnel, tls},
      {"tunnel tcp only", [](JsonValue& p) { Transport(p)["network"] = {"tcp"}; }, Mode::tunnel, nets},
      {"tunnel empty network", [](JsonValue& p) { Transport(p)["network"] = JsonValue::array(); },
       Mode::tunnel, "<ok>", 3},
      {"proxy tcp only", [](JsonValue& p) { Transport(p)["network"] = {"tcp"}; }, Mode::proxy,
       "KVZR transport must support both TCP and UDP"},
      {"proxy repeats",
       [](JsonValue& p) {
         // Proxy mode asks only that both names occur, so the second "tcp" does no harm. The
         // tunnel check counts entries and would refuse this list.
         Transport(p)["network"] = {"udp", "tcp", "tcp"};
       },
       Mode::proxy, "<ok>", 3},
      {"proxy quic",
       [](JsonValue& p) {
         // Both required names are there, so this shows that an unknown extra name is enough to
         // refuse.
         Transport(p)["network"] = {"tcp", "udp", "quic"};
       },
       Mode::proxy, "KVZR transport must support both TCP and UDP"},
      {"proxy network text", [](JsonValue& p) { Transport(p)["network"] = "tcp"; }, Mode::proxy,
       "KVZR transport must support both TCP and UDP"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The change is applied before serializing, so the row sees its own copy of the profile.
    JsonValue p = Helsinki();
    row.change(p);
    auto r = Prepare(p, row.mode);
    EXPECT_EQ(Message(r), row.want);
    if (!r.ok()) {
      // Refusals must carry the FormatError type whether they arise in prepare or in the traffic
      // policy it calls. The row ends here, since there is no configuration to inspect.
      EXPECT_NE(r.error().As<FormatError>(), nullptr);
      continue;
    }
    if (row.paths >= 0) {
      EXPECT_EQ(r->racePathCount, row.paths);
    }
    auto config = nlohmann::ordered_json::parse(r->config);
    if (row.mode == Mode::proxy) {
      // A race adds one outbound and one routing rule. With zero paths, only the transport and the
      // UDP timeout rule remain.
      EXPECT_EQ(config["outbounds"].size(), row.paths > 0 ? 2u : 1u);
      EXPECT_EQ(config["route"]["rules"].size(), row.paths > 0 ? 2u : 1u);
      if (row.paths > 0) {
        EXPECT_FALSE(config["outbounds"][1].contains("diagnostics"));
      }
      // The builder never reads this member, so finding it shows that the transport was copied
      // whole.
      EXPECT_EQ(config["outbounds"][0]["up_mbps"], 50);
      // The validator returns an error value that tests false when there is nothing to object to,
      // hence EXPECT_FALSE on a passing configuration.
      auto vet = agent::ValidateProxyProfileForRuntime(r->config, {});
      EXPECT_FALSE(vet) << vet.Text();
    } else {
      EXPECT_FALSE(r->probeOnly);
      // The agent's own reader takes every recipe that passes here.
      auto decoded = agent::DecodeWindowsTunnelRecipe(r->config);
      EXPECT_TRUE(decoded.ok()) << decoded.error().Text() << "\n" << r->config;
    }
  }
}

TEST(ConnectionProfile, TunnelRecipeMembersInOrder) {
  JsonValue p = Helsinki();
  // Set on purpose: the tunnel branch returns false in probeOnly whatever the section says, and
  // the expectation below holds it to that.
  Section(p)["probe_only"] = true;
  auto r = Prepare(p, Mode::tunnel);
  ASSERT_TRUE(r.ok()) << Message(r);
  EXPECT_FALSE(r->probeOnly);
  EXPECT_EQ(
      r->config,
      R"({"server":"203.0.113.13","server_port":8443,"password":"pw","obfs_password":"ob",)"
      R"("server_name":"relay.example.test","alpn":["h3"],"kvzr_version":3,"egress":"helsinki",)"
      R"("packet_race":{"direct":{"server":"203.0.113.13","server_port":9000},)"
      R"("mow":{"server":"198.51.100.20","server_port":9001},"relay2":{"server":"192.0.2.30","server_port":9002},)"
      R"("session_id":"0123456789abcdef0123456789abcdef","key":")" +
          kKey +
          R"(","allowed_ports":[9339,22222],)"
          R"("allow_any_port":false,"max_payload_size":1300}})");
}

TEST(ConnectionProfile, VersionTwo) {
  // Moscow takes version 2 with two paths on 8443; Warsaw takes none.
  JsonValue p = Helsinki();
  // Version 2 for Moscow has two paths, and a relay2 left in place would be refused as a path
  // beyond the count.
  p["outbounds"][1].erase("relay2");
  // Transport and direct path move together, because a regular profile needs both on one server
  // with different ports. The mow path keeps its address, so the two race servers stay distinct.
  Transport(p)["server"] = "198.51.100.90";
  Race(p)["direct"]["server"] = "198.51.100.90";
  // Replaces the whole section, so nothing of the version-3 one is left behind.
  Section(p) = {{"version", 2}, {"egress", "moscow"}, {"race_paths", 2}};
  auto r = Prepare(p, Mode::proxy, WindowsRelay::mow1);
  ASSERT_TRUE(r.ok()) << Message(r);
  EXPECT_EQ(r->racePathCount, 2);
  // Version 2 has no default payload size, so the member must be missing when the profile gives
  // none; under version 3 the same race would get 1300.
  EXPECT_FALSE(nlohmann::ordered_json::parse(r->config)["outbounds"][1].contains("max_payload_size"));
  // The egress is changed along with the relay passed below, so the names agree and the refusal
  // comes from Warsaw having no version-2 recipe.
  Section(p)["egress"] = "warsaw";
  EXPECT_EQ(Message(Prepare(p, Mode::proxy, WindowsRelay::warsaw)), "Сервер не подтвердил регион «Варшава».");
}

// Calls the policy function directly, because prepare has already selected a single transport and
// built a complete race by the time it calls it, so these refusals could not be reached through
// it.
TEST(ConnectionProfile, PolicyRefusals) {
  // Valid JSON with an array at the root, so the shape check is tested and not the parser.
  EXPECT_EQ(ApplyWindowsGameTrafficPolicy("[1]", std::nullopt).error().Text(),
            "KVZR profile root is not an object");
  JsonValue t = {{"type", "hysteria2"}, {"tag", "game-transport"}};
  JsonValue two = {{"outbounds", {t, t}}};
  EXPECT_EQ(ApplyWindowsGameTrafficPolicy(two.dump(), std::nullopt).error().Text(),
            "KVZR profile is missing Hysteria2 transport");
  JsonValue one = {{"outbounds", {t}}};
  // Type and tag are right and only fallback_tag is missing; without it the race would not name
  // the transport to fall back to.
  JsonValue race = {{"type", "tarvo-race"}, {"tag", "game-race"}};
  EXPECT_EQ(ApplyWindowsGameTrafficPolicy(one.dump(), race).error().Text(),
            "Invalid Windows Packet Race proxy outbound");
}

TEST(ConnectionProfile, SmallRules) {
  // One address from each refused range, several close to an edge: 172.31 is the last private
  // second octet of its block, 198.19 the upper half of its range, and 224 the first octet cut off
  // at the top. The last three fail in parsing: a leading zero, too few octets, and no digits.
  for (const char* a : {"100.64.0.1", "172.31.1.1", "198.19.0.1", "10.1.1.1", "224.0.0.1", "0.1.2.3",
                        "169.254.1.1", "192.168.0.1", "127.0.0.1", "01.2.3.4", "1.2.3", "host.example"})
    EXPECT_FALSE(_externalIPv4(a)) << a;
  for (const char* a : {"100.128.0.1", "172.32.0.1", "198.20.0.1", "203.0.113.13", "223.255.255.255"})
    EXPECT_TRUE(_externalIPv4(a)) << a;
  // A number is refused before any parsing, since the value must be a string.
  EXPECT_FALSE(_externalIPv4(5));

  // Covers both spellings of an exit, its name and its egress. The capitalised "Tokyo" shows that
  // case matters: it falls back to mow1 and does not find tokyo.
  EXPECT_EQ(fromName("helsinki"), WindowsRelay::helsinki);
  EXPECT_EQ(fromName("moscow"), WindowsRelay::mow1);
  EXPECT_EQ(fromName("tokyo"), WindowsRelay::tokyo);
  EXPECT_EQ(fromName(""), WindowsRelay::mow1);
  EXPECT_EQ(fromName("Tokyo"), WindowsRelay::mow1);

  // The endings after the two prefixes are arbitrary, as only the start of the code is compared;
  // "server_error" shares just its first word with them and does not match.
  EXPECT_TRUE(canFallbackFromWindowsPacketRaceError("server_packet_race_disabled"));
  EXPECT_TRUE(canFallbackFromWindowsPacketRaceError("server_windows_kvzr_race_unavailable"));
  EXPECT_FALSE(canFallbackFromWindowsPacketRaceError("server_error"));
}

}  // namespace
}  // namespace tarvo::app
