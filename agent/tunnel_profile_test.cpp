/*
 * Tests the reader of tunnel recipes and the engine profile built from what it returns. Recipe and
 * Regional make the starting JSON, a case changes its own copy, and the decoder must then accept
 * it or give one exact error text. The profile tests decode a recipe first and pass the result on,
 * so they depend on the reader too. The address, name, key and process pattern functions are
 * called directly.
 */
#include "agent/tunnel_profile.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace tarvo::agent {
namespace {

using Json = nlohmann::ordered_json;

// 32 bytes as 64 digits. The second half has upper-case letters, so accepting it shows that both
// cases pass.
const char* kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
const char* kSession = "0123456789abcdef0123456789abcdef";

// A recipe without a region, racing: the server is the MOW relay on 443.
Json Recipe() {
  // The port cases depend on these two addresses: .20 (mow) is accepted as the server on 443,
  // while .10 (direct) is refused there and accepted on 8443.
  Json race = {{"direct", {{"server", "198.51.100.10"}, {"server_port", 20000}}},
               {"mow", {{"server", "198.51.100.20"}, {"server_port", 20000}}},
               {"session_id", kSession},
               {"key", kKeyHex},
               {"allowed_ports", {9339, 22222, 27015}},
               {"allow_any_port", false}};
  return {{"server", "198.51.100.20"},
          {"server_port", 443},
          {"password", "pw"},
          {"obfs_password", "ob"},
          {"server_name", "relay.example.com"},
          {"alpn", {"h3"}},
          {"packet_race", race}};
}

// Looks the race up on each call. ordered_json keeps members in a vector, so a reference held
// across an insertion into the same object could dangle.
Json& RaceOf(Json& r) { return r["packet_race"]; }

// A version-3 recipe for a region, with the race paths it needs.
Json Regional(const char* region, int paths) {
  // The region must be in this table, or primary stays empty. paths counts direct and mow as the
  // first two, so 3 adds relay2 and 4 adds relay3 as well.
  const auto& table = DefaultExitRegions();
  std::string primary;
  for (const auto& e : table) {
    if (e.name == region) primary = e.primary_relay;
  }
  Json r = Recipe();
  r["server"] = primary;
  r["server_port"] = 8443;
  r["kvzr_version"] = 3;
  r["egress"] = region;
  // The direct path moves with the server. Changing the server alone is refused, as the last
  // decoding case shows.
  RaceOf(r)["direct"] = {{"server", primary}, {"server_port", 20000}};
  if (paths >= 3) RaceOf(r)["relay2"] = {{"server", "198.51.100.30"}, {"server_port", 20000}};
  if (paths >= 4) RaceOf(r)["relay3"] = {{"server", "198.51.100.40"}, {"server_port", 20000}};
  return r;
}

// The exact text tells the stages apart. Wrong types, unknown keys and port 70000 fail as a
// recipe, while 8080 reads well and fails as a transport. A race fault hides a regional one:
// warsaw with version 2 gets the regional error without a race and the transport error with one.
TEST(TunnelRecipe, DecodingChecksInOrder) {
  // The base64 cases have 43 digits, or 43 * 6 = 258 bits for a 256-bit key, and the two spare
  // bits must be zero. A last digit of 8 has the value 60 (111100) and passes; 9 is 61 (111101)
  // and is refused.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* want;  // "" = accepted
  } cases[] = {
      {"the app's recipe", [](Json&) {}, ""},
      {"upper-case key", [](Json& r) { r["Server"] = r["server"], r.erase("server"); }, ""},
      {"unknown key", [](Json& r) { r["path_mode"] = "race"; }, "invalid tunnel recipe"},
      {"unknown race key", [](Json& r) { RaceOf(r)["tls"] = true; }, "invalid tunnel recipe"},
      {"unknown path key", [](Json& r) { RaceOf(r)["mow"]["x"] = 1; }, "invalid tunnel recipe"},
      {"port as text", [](Json& r) { r["server_port"] = "443"; }, "invalid tunnel recipe"},
      {"port as fraction", [](Json& r) { r["server_port"] = 443.0; }, "invalid tunnel recipe"},
      {"port out of range", [](Json& r) { r["server_port"] = 70000; }, "invalid tunnel recipe"},
      {"null race", [](Json& r) { RaceOf(r) = nullptr, r["server_port"] = 443; }, ""},
      {"port 8080", [](Json& r) { r["server_port"] = 8080; }, "invalid tunnel transport"},
      {"IPv6 server", [](Json& r) { r["server"] = "::1"; }, "invalid tunnel transport"},
      {"one-label server name", [](Json& r) { r["server_name"] = "relay"; }, "invalid tunnel transport"},
      {"line feed in password", [](Json& r) { r["password"] = "a\nb"; }, "invalid tunnel transport"},
      {"empty obfuscation password", [](Json& r) { r["obfs_password"] = ""; }, "invalid tunnel transport"},
      {"password of 4096", [](Json& r) { r["password"] = std::string(4096, 'p'); }, ""},
      {"password of 4097", [](Json& r) { r["password"] = std::string(4097, 'p'); },
       "invalid tunnel transport"},
      {"three ALPN",
       [](Json& r) {
         // Each entry would pass alone, so their number is refused, with the transport error and
         // not the ALPN one that h2 gets.
         r["alpn"] = {"h3", "h3", "h3"};
       },
       "invalid tunnel transport"},
      {"h2", [](Json& r) { r["alpn"] = {"h2"}; }, "invalid tunnel ALPN"},
      {"both ALPN",
       [](Json& r) {
         r["alpn"] = {"h3", "hysteria"};
       },
       ""},
      {"private server", [](Json& r) { r["server"] = "10.1.2.3", RaceOf(r) = nullptr; },
       "invalid tunnel relay address"},
      {"race without 22222",
       [](Json& r) {
         RaceOf(r)["allowed_ports"] = {9339, 27015};
       },
       "invalid tunnel transport"},
      {"race with port 0",
       [](Json& r) {
         RaceOf(r)["allowed_ports"] = {9339, 22222, 0};
       },
       "invalid tunnel transport"},
      {"race with a port twice",
       [](Json& r) {
         RaceOf(r)["allowed_ports"] = {9339, 22222, 9339};
       },
       "invalid tunnel transport"},
      {"race with 17 ports",
       [](Json& r) {
         RaceOf(r)["allowed_ports"] = {9339, 22222};
         // Adds 30001 to 30015, which with the two above makes 17 distinct ports in range, so the
         // count alone is wrong.
         for (int p = 1; p <= 15; ++p) RaceOf(r)["allowed_ports"].push_back(30000 + p);
       },
       "invalid tunnel transport"},
      {"upper-case session", [](Json& r) { RaceOf(r)["session_id"] = "0123456789ABCDEF0123456789ABCDEF"; },
       "invalid tunnel transport"},
      {"base64 key", [](Json& r) { RaceOf(r)["key"] = "ABEiM0RVZneImaq7zN3u_wARIjNEVWZ3iJmqu8zd7v8"; }, ""},
      {"padded base64 key",
       [](Json& r) { RaceOf(r)["key"] = "ABEiM0RVZneImaq7zN3u_wARIjNEVWZ3iJmqu8zd7v8="; },
       "invalid tunnel transport"},
      {"base64 key with stray bits",
       [](Json& r) { RaceOf(r)["key"] = "ABEiM0RVZneImaq7zN3u_wARIjNEVWZ3iJmqu8zd7v9"; },
       "invalid tunnel transport"},
      {"direct server on 8443", [](Json& r) { r["server"] = "198.51.100.10", r["server_port"] = 8443; }, ""},
      {"direct server on 443", [](Json& r) { r["server"] = "198.51.100.10"; }, "invalid tunnel transport"},
      {"payload limit", [](Json& r) { RaceOf(r)["max_payload_size"] = 1200; }, ""},
      {"payload limit too small", [](Json& r) { RaceOf(r)["max_payload_size"] = 1000; },
       "invalid tunnel transport"},
      {"region without version", [](Json& r) { r["egress"] = "moscow", RaceOf(r) = nullptr; },
       "invalid regional tunnel transport"},
      {"version 2 warsaw",
       [](Json& r) {
         r["kvzr_version"] = 2, r["egress"] = "warsaw", r["server_port"] = 8443, RaceOf(r) = nullptr;
       },
       "invalid regional tunnel transport"},
      {"version 2 warsaw racing", [](Json& r) { r["kvzr_version"] = 2, r["egress"] = "warsaw"; },
       "invalid tunnel transport"},
      {"version 3 moscow without a race",
       [](Json& r) {
         r["kvzr_version"] = 3, r["egress"] = "moscow", r["server_port"] = 8443, RaceOf(r) = nullptr;
       },
       ""},
      {"regional on 443", [](Json& r) { r["kvzr_version"] = 3, r["egress"] = "moscow", RaceOf(r) = nullptr; },
       "invalid regional tunnel transport"},
      {"frankfurt", [](Json& r) { r = Regional("frankfurt", 4); }, ""},
      {"frankfurt without relay3", [](Json& r) { r = Regional("frankfurt", 3), r["egress"] = "frankfurt"; },
       "invalid tunnel transport"},
      {"tokyo with relay2", [](Json& r) { r = Regional("tokyo", 3), r["egress"] = "tokyo"; },
       "invalid tunnel transport"},
      {"region's server elsewhere", [](Json& r) { r = Regional("warsaw", 3), r["server"] = "198.51.100.99"; },
       "invalid tunnel transport"},
  };
  for (const auto& c : cases) {
    Json r = Recipe();
    c.change(r);
    auto decoded = DecodeWindowsTunnelRecipe(r.dump());
    EXPECT_EQ(decoded.ok() ? "" : decoded.error().Text(), c.want) << c.name;
  }
}

TEST(TunnelRecipe, OneObjectAndOnlyWhiteSpaceAfter) {
  std::string text = Recipe().dump();
  EXPECT_TRUE(DecodeWindowsTunnelRecipe(text + " \r\n\t").ok());
  EXPECT_FALSE(DecodeWindowsTunnelRecipe(text + " {}").ok());
  EXPECT_FALSE(DecodeWindowsTunnelRecipe(text + "x").ok());
  auto null = DecodeWindowsTunnelRecipe("null");
  ASSERT_FALSE(null.ok());
  EXPECT_EQ(null.error().Text(), "invalid tunnel transport") << "null reads as an empty recipe";
  // A list is the wrong kind of value and stops in the reader, a stage earlier than null does.
  auto list = DecodeWindowsTunnelRecipe("[]");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Text(), "invalid tunnel recipe");
}

TEST(TunnelRecipe, AddressAndKeyTests) {
  struct Case {
    const char* text;
    bool want;
  } addresses[] = {
      {"198.51.100.7", true}, {"0.0.0.1", true},      {"0.0.0.0", false},     {"255.255.255.255", false},
      {"127.0.0.1", false},   {"169.254.1.1", false}, {"224.0.0.1", false},   {"10.0.0.1", false},
      {"172.16.0.1", false},  {"172.32.0.1", true},   {"192.168.0.1", false}, {"100.64.0.1", false},
      {"100.128.0.1", true},  {"198.18.0.1", false},  {"198.20.0.1", true},   {"240.0.0.1", false},
      {"01.2.3.4", false},    {"1.2.3", false},       {"1.2.3.4.5", false},   {"::ffff:1.2.3.4", false},
      {"1.2.3.256", false},   {" 1.2.3.4", false},
  };
  for (const auto& c : addresses) EXPECT_EQ(ValidTunnelIPv4(c.text), c.want) << c.text;
  EXPECT_TRUE(ValidWindowsRaceKey(kKeyHex));
  EXPECT_FALSE(ValidWindowsRaceKey(std::string(kKeyHex).substr(2)));
  EXPECT_FALSE(ValidWindowsRaceKey(std::string(63, 'a') + "g"));
  EXPECT_TRUE(ValidTunnelServerName("relay.example.com"));
  // 250 + 4 = 254 characters, one over the DNS limit for a name, and the first label is far over
  // its limit of 63.
  EXPECT_FALSE(ValidTunnelServerName(std::string(250, 'a') + ".com"));
}

TEST(TunnelProfile, ProcessPatternEscapesAndMatchesTheLastComponent) {
  EXPECT_EQ(WindowsTunnelProcessPattern({"game.exe", "launcher.exe"}),
            "(?i)(?:^|[\\\\/])(?:game\\.exe|launcher\\.exe)$");
  // Unescaped, the parentheses would form a group and RE2 would refuse ++, so this name shows that
  // escaping works.
  std::string pattern = WindowsTunnelProcessPattern({"c++ (x64).exe"});
  EXPECT_EQ(pattern, "(?i)(?:^|[\\\\/])(?:c\\+\\+ \\(x64\\)\\.exe)$");
  RE2 re(pattern);
  ASSERT_TRUE(re.ok()) << re.error();
  EXPECT_TRUE(RE2::PartialMatch("C:\\Games\\C++ (X64).EXE", re));
  EXPECT_TRUE(RE2::PartialMatch("/opt/games/c++ (x64).exe", re));
  EXPECT_TRUE(RE2::PartialMatch("c++ (x64).exe", re));
  // PartialMatch can begin anywhere, so the separator or start of text in the pattern has to keep
  // this longer name out.
  EXPECT_FALSE(RE2::PartialMatch("C:\\Games\\notc++ (x64).exe", re));
}

TEST(TunnelProfile, GeneratedDocument) {
  auto with_race = DecodeWindowsTunnelRecipe(Recipe().dump());
  ASSERT_TRUE(with_race.ok()) << with_race.error().Text();
  // The leading space serves as a marker. If the first space in the text belongs to the name, no
  // layout spaces come before it.
  auto text = BuildWindowsTunnelProfile({"game.exe"}, " eth0", *with_race);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(text->find(' '), text->find(" eth0")) << "compact, the adapter name kept as given";
  Json doc = Json::parse(*text);
  // ordered_json keeps the order of the text, so this sees the order as written, which a sorting
  // type would hide.
  std::vector<std::string> top;
  for (const auto& [k, v] : doc.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"dns", "inbounds", "log", "outbounds", "route"}));
  // 1153 is 37 below the 1190 of the profile without a race.
  EXPECT_EQ(doc["inbounds"][0]["mtu"], 1153);
  EXPECT_EQ(doc["inbounds"][0]["strict_route"], false);
  EXPECT_EQ(doc["route"]["default_interface"], " eth0");
  // The race adds two rules and one outbound to the 4 and 2 of a plain profile.
  ASSERT_EQ(doc["route"]["rules"].size(), 6u);
  EXPECT_EQ(doc["route"]["rules"][4]["port"], Json({9339, 22222, 27015}));
  ASSERT_EQ(doc["outbounds"].size(), 3u);
  EXPECT_EQ(doc["outbounds"][2]["type"], "tarvo-race");
  EXPECT_FALSE(doc["outbounds"][2].contains("fallback_tag"));
  EXPECT_FALSE(doc["outbounds"][2].contains("max_payload_size"));
  EXPECT_EQ(doc["outbounds"][2]["direct"].dump(), R"({"server":"198.51.100.10","server_port":20000})");

  Json any = Recipe();
  // The ports stay in the recipe, but the flag wins and rule 4 is written without them.
  RaceOf(any)["allow_any_port"] = true;
  auto any_text = BuildWindowsTunnelProfile({"game.exe"}, "eth0", *DecodeWindowsTunnelRecipe(any.dump()));
  EXPECT_FALSE(Json::parse(*any_text)["route"]["rules"][4].contains("port"));

  Json plain = Recipe();
  plain.erase("packet_race");
  auto plain_recipe = DecodeWindowsTunnelRecipe(plain.dump());
  ASSERT_TRUE(plain_recipe.ok());
  auto plain_text = BuildWindowsTunnelProfile({"a<b>&c.exe"}, "eth0", *plain_recipe);
  ASSERT_TRUE(plain_text.ok());
  Json p = Json::parse(*plain_text);
  EXPECT_EQ(p["route"]["rules"].size(), 4u);
  EXPECT_EQ(p["inbounds"][0]["mtu"], 1190);
  EXPECT_EQ(p["outbounds"].size(), 2u);
  // Searches the raw text because parsing would turn the escapes back into the plain characters.
  EXPECT_NE(plain_text->find("a\\u003cb\\u003e\\u0026c"), std::string::npos) << *plain_text;

  // One fault in each pair. The adapter name with a leading space passed above, so a name is
  // refused for being blank, not for holding white space.
  for (auto [targets, adapter] :
       {std::pair<std::vector<std::string>, std::string>{{}, "eth0"}, {{"game.exe"}, " \t"}}) {
    auto refused = BuildWindowsTunnelProfile(targets, adapter, *plain_recipe);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Text(), "tunnel requires game targets and a physical underlay");
  }
}

}  // namespace
}  // namespace tarvo::agent
