/*
 * Checks which options the outbound accepts, which error each refusal gives, and what the built
 * record holds. Build takes JSON through the option decoder and then NewOutbound, so a case
 * exercises both steps, and it marks decoder errors with a "decode: " prefix. The validation table
 * merges small patches into one valid base configuration. The key tests call DecodeKey directly
 * for the accepted encodings and then confirm that the outbound stores the same bytes.
 */
#include "engine/protocol/tarvorace/outbound.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/testing/option_codec.h"

namespace corvane::tarvorace {
namespace {

using nlohmann::json;

// The required keys with "direct" and "mow" only.
json BaseOptions() {
  // A configuration that passes every check and leaves path_mode and max_payload_size out, so the
  // defaults of "race" and 1129 apply. The cases patch it rather than repeat it.
  return json::parse(R"({
    "direct": {"server": "203.0.113.10", "server_port": 9000},
    "mow": {"server": "198.51.100.20", "server_port": 9000},
    "session_id": "00112233445566778899aabbccddeeff",
    "key": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    "allowed_ports": [9339, 22222]
  })");
}

// Router and logger are null, which creation must accept. The default tag "game-race" matters to
// the fallback case that names the outbound itself.
Result<std::shared_ptr<Outbound>> Build(const json& o, const std::string& tag = "game-race") {
  PacketRaceOutboundOptions options;
  std::string err = option::testing::DecodeText(Context::Background(), o.dump(), options);
  // The prefix tells a decoder refusal from a NewOutbound refusal when a test compares texts.
  if (!err.empty()) return Error::New("decode: " + err);
  return NewOutbound(Context::Background(), nullptr, nullptr, tag, options);
}

// The numbers in the case names follow the order of checks in NewOutbound. Some cases carry two
// faults on purpose: the first patch also sets a detour and a bad mode, yet must report the
// logging error. Moving a check in NewOutbound can therefore fail a case even though each message
// is unchanged.
TEST(RaceOutboundOptions, ChecksInOrderWithTheirTexts) {
  struct Case {
    const char* why;
    // A JSON merge patch: objects merge key by key, arrays are replaced whole, and null removes
    // the key.
    json patch;  // merged into the base options
    // An empty text means the outbound must be created.
    std::string want;
  };
  const std::string target_logging = "diagnostic target logging requires Packet Race diagnostics";
  const std::string detour = "tarvo-race path sockets cannot share a detour";
  const std::string mode = "tarvo-race path_mode must be race, direct, or mow";
  const std::string net_mode = "explicit physical-network Packet Race requires path_mode=\"race\"";
  const std::string net_both = "explicit physical-network Packet Race requires both direct_network and mow_network";
  const std::string net_kind = "direct_network and mow_network must be wifi, cellular, or ethernet";
  const std::string net_same = "direct_network and mow_network must select different physical networks";
  const std::string net_refused =
      "explicit physical-network Packet Race is restricted to the Android staging candidate build";
  const std::string endpoints = "tarvo-race requires direct and first relay endpoints";
  const std::string distinct = "tarvo-race endpoints must be valid and distinct";
  // Also expected when direct and mow share a host, because adding relay2 turns the host-and-port
  // comparison into a host-only one.
  const std::string third =
      "third Packet Race path requires race mode and three distinct numeric relay hosts on the same underlay";
  const std::string fourth =
      "fourth Packet Race path requires race mode and four distinct numeric relay hosts on the same underlay";
  const std::string port_count = "tarvo-race requires UDP/9339 and UDP/22222 and allows at most 16 explicit ports";
  const std::string port_zero = "tarvo-race destination ports must be valid UDP ports";
  const std::string port_dup = "tarvo-race destination ports must be unique";
  const std::string port_required = "tarvo-race requires UDP/9339 and UDP/22222";
  const std::string fallback = "tarvo-race fallback_tag must reference a different outbound";
  const std::string payload = "tarvo-race max_payload_size is outside the supported range";
  const std::string session = "tarvo-race session_id must be 16 bytes encoded as hex";
  const std::string key = "tarvo-race key must be an encoded 32-byte secret";
  const json relay2 = {{"server", "192.0.2.30"}, {"server_port", 9000}};
  const json relay3 = {{"server", "192.0.2.40"}, {"server_port", 9000}};
  // Boundaries are tested from both sides: 16 ports pass and 17 fail, payload sizes 1309 passes
  // and 1310 fails, and session identifiers of 15 and 17 bytes fail around the required 16.
  const Case cases[] = {
      {"the base options", json::object(), ""},
      {"1: target logging without diagnostics, before anything else",
       {{"diagnostic_target_logging", true}, {"detour", "x"}, {"path_mode", "bad"}}, target_logging},
      {"1: target logging with diagnostics", {{"diagnostic_target_logging", true}, {"diagnostics", true}}, ""},
      {"2: detour", {{"detour", "other"}, {"path_mode", "bad"}}, detour},
      {"3: unknown path mode", {{"path_mode", "Race"}}, mode},
      {"3: direct mode", {{"path_mode", "direct"}}, ""},
      {"3: mow mode", {{"path_mode", "mow"}}, ""},
      {"4a: networks outside race mode", {{"path_mode", "mow"}, {"direct_network", "wifi"}}, net_mode},
      {"4b: one network", {{"direct_network", "wifi"}}, net_both},
      {"4c: unknown network", {{"direct_network", "wifi"}, {"mow_network", "wired"}}, net_kind},
      {"4d: the same network", {{"direct_network", "wifi"}, {"mow_network", "wifi"}}, net_same},
      {"4e: a valid pair is refused", {{"direct_network", "wifi"}, {"mow_network", "ethernet"}}, net_refused},
      {"5: empty direct server", {{"direct", {{"server", ""}, {"server_port", 1}}}}, endpoints},
      {"5: mow port 0", {{"mow", {{"server", "192.0.2.1"}, {"server_port", 0}}}}, endpoints},
      {"5: mow missing", {{"mow", nullptr}}, endpoints},  // the patch's null removes the key
      {"6: a host name", {{"direct", {{"server", "relay.example"}, {"server_port", 9000}}}}, distinct},
      {"6: direct and mow the same",
       {{"mow", {{"server", "203.0.113.10"}, {"server_port", 9000}}}}, distinct},
      {"6: one host, two ports", {{"mow", {{"server", "203.0.113.10"}, {"server_port", 9001}}}}, ""},
      {"7: one host, two ports, and a third path",
       {{"mow", {{"server", "203.0.113.10"}, {"server_port", 9001}}}, {"relay2", relay2}}, third},
      {"7: relay2 in direct mode", {{"path_mode", "direct"}, {"relay2", relay2}}, third},
      {"7: relay2 on direct's host with another port",
       {{"relay2", {{"server", "203.0.113.10"}, {"server_port", 9100}}}}, third},
      {"7: relay2 on mow's host written IPv4-mapped",
       {{"relay2", {{"server", "::ffff:198.51.100.20"}, {"server_port", 9100}}}}, third},
      {"7: relay2 port 0", {{"relay2", {{"server", "192.0.2.30"}, {"server_port", 0}}}}, third},
      {"7: relay2 a name", {{"relay2", {{"server", "r2.example"}, {"server_port", 1}}}}, third},
      {"7: three paths", {{"relay2", relay2}}, ""},
      {"8: relay3 without relay2", {{"relay3", relay3}}, fourth},
      {"8: relay3 on relay2's host", {{"relay2", relay2}, {"relay3", {{"server", "192.0.2.30"}, {"server_port", 1}}}},
       fourth},
      {"8: four paths", {{"relay2", relay2}, {"relay3", relay3}}, ""},
      {"9a: one port", {{"allowed_ports", {9339}}}, port_count},
      {"9a: seventeen ports",
       {{"allowed_ports", {9339, 22222, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}}, port_count},
      {"9a: sixteen ports", {{"allowed_ports", {9339, 22222, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}}}, ""},
      {"9c: a repeat", {{"allowed_ports", {9339, 9339}}}, port_dup},
      {"9b: a zero", {{"allowed_ports", {9339, 0}}}, port_zero},
      {"9b before 9c of the same entry", {{"allowed_ports", {0, 9339, 0}}}, port_zero},
      {"9c before a later zero", {{"allowed_ports", {9339, 9339, 0}}}, port_dup},
      {"9d: 22222 missing", {{"allowed_ports", {9339, 1000}}}, port_required},
      {"9: any order", {{"allowed_ports", {22222, 9339}}}, ""},
      {"10: fallback is the own tag", {{"fallback_tag", "game-race"}}, fallback},
      {"10: another fallback", {{"fallback_tag", "game-transport"}}, ""},
      {"11: 1128", {{"max_payload_size", 1128}}, payload},
      {"11: 1310", {{"max_payload_size", 1310}}, payload},
      {"11: -1", {{"max_payload_size", -1}}, payload},
      {"11: 1309", {{"max_payload_size", 1309}}, ""},
      {"12: session not hex", {{"session_id", "00112233445566778899aabbccddeefg"}}, session},
      {"12: session of 15 bytes", {{"session_id", "00112233445566778899aabbccddee"}}, session},
      {"12: session of 17 bytes", {{"session_id", "00112233445566778899aabbccddeeff00"}}, session},
      {"13: key too short", {{"key", "0123456789abcdef"}}, key},
      {"13: key not encoded", {{"key", "not a key at all, not base64 nor hex!!"}}, key},
      {"14: the dialer's own error", {{"routing_mark", 1}}, "`routing_mark` is only supported on Linux"},
      {"beacon guard accepted and ignored",
       {{"beacon_guard_enabled", true}, {"beacon_guard_state_path", "C:\\state"}}, ""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one patch from leaking into the next.
    json o = BaseOptions();
    o.merge_patch(c.patch);
    auto got = Build(o);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.why << ": " << got.error().Text();
    } else {
      // An unexpected success is compared as "created", so the failure message shows both the
      // outcome and the wanted error.
      EXPECT_EQ(got.ok() ? std::string("created") : got.error().Text(), c.want) << c.why;
    }
  }
}

// Reads the built record back twice: once from the base options to see the defaults, and once with
// the optional settings moved away from their defaults.
TEST(RaceOutboundOptions, RecordAfterCreation) {
  auto base = Build(BaseOptions());
  ASSERT_TRUE(base.ok()) << base.error().Text();
  const Outbound& o = **base;
  EXPECT_EQ(o.Type(), "tarvo-race");
  EXPECT_EQ(o.Tag(), "game-race");
  EXPECT_EQ(o.Network(), std::vector<std::string>{"udp"});
  EXPECT_TRUE(o.Dependencies().empty());
  EXPECT_EQ(o.PathMode(), "race");
  EXPECT_EQ(o.MaxPayloadSize(), 1129);
  // 64 hex digits decode to 32 bytes; taking the same text as base64 would give 48.
  EXPECT_EQ(o.Key().size(), 32u);
  // The first and last bytes show that the session identifier keeps the order of its text.
  EXPECT_EQ(o.SessionID()[0], 0x00);
  EXPECT_EQ(o.SessionID()[15], 0xff);
  EXPECT_EQ(o.AllowedPorts(), (std::set<uint16_t>{9339, 22222}));
  ASSERT_TRUE(o.Endpoints()[0] && o.Endpoints()[1]);
  EXPECT_EQ(o.Endpoints()[0]->String(), "203.0.113.10:9000");
  EXPECT_EQ(o.Endpoints()[1]->String(), "198.51.100.20:9000");
  // The two relays that were not configured have no endpoint, yet PathDialer still returns a
  // dialer for their indexes.
  EXPECT_FALSE(o.Endpoints()[2] || o.Endpoints()[3]);
  ASSERT_NE(o.PathDialer(0), nullptr);
  for (size_t i = 1; i < kRacePathCount; ++i) EXPECT_EQ(o.PathDialer(i), o.PathDialer(0)) << "one dialer";

  json more = BaseOptions();
  // "mow" mode is allowed here because the base options hold no relay2 or relay3, both of which
  // require race mode.
  more.merge_patch({{"fallback_tag", "game-transport"}, {"max_payload_size", 1309}, {"allow_any_port", true},
                    {"path_mode", "mow"}, {"diagnostics", true}});
  auto other = Build(more);
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_EQ((*other)->Dependencies(), std::vector<std::string>{"game-transport"});
  EXPECT_EQ((*other)->MaxPayloadSize(), 1309);
  EXPECT_TRUE((*other)->AllowAnyPort());
  EXPECT_TRUE((*other)->Diagnostics());
  EXPECT_EQ((*other)->PathMode(), "mow");
}

// "server" is a key inside a path and not of the outbound itself, so the decoder must stop at it
// before NewOutbound runs.
TEST(RaceOutboundOptions, UnknownKeysAreRefused) {
  json o = BaseOptions();
  o["server"] = "relay.example";
  auto got = Build(o);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "decode: json: unknown field \"server\"");
}

TEST(RaceKeyForms, DecodedInOrder) {
  // 32 bytes 00 01 .. 1f, and 48 bytes, in each form.
  std::vector<uint8_t> k32(32), k48(48);
  // Bytes 0 to 31 count up as in k32, and bytes 32 to 47 run from 0xf0 to 0xff. The shared start
  // shows that a longer key is used whole and not cut to 32 bytes.
  for (size_t i = 0; i < k48.size(); ++i) k48[i] = static_cast<uint8_t>(i < 32 ? i : 0xf0 + (i - 32) % 16);
  for (size_t i = 0; i < 32; ++i) k32[i] = static_cast<uint8_t>(i);
  // All bits set makes the text consist of "_" or "/", the characters where the two alphabets
  // differ, so these forms exercise the choice of alphabet.
  std::vector<uint8_t> kff(32, 0xff);
  struct Case {
    const char* why;
    std::string text;
    // No value means the text must be refused.
    std::optional<std::vector<uint8_t>> want;
  };
  // In the 43-character forms, 42 characters give 252 bits and the last gives 4 more. "8" is
  // 111100 and "-" is 111110 in the URL alphabet: both start with 1111, so they decode alike once
  // the low two bits are ignored. 42 characters yield 31 bytes, and 32 hex digits read as base64
  // yield 24, so both are too short.
  const Case cases[] = {
      {"64 hex digits", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", k32},
      {"hex in upper case", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", k32},
      {"URL base64 without padding, 43 characters", "__________________________________________8", kff},
      {"URL base64 with padding", "__________________________________________8=", kff},
      {"standard base64 without padding", "//////////////////////////////////////////8", kff},
      {"standard base64 with padding", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", k32},
      {"unused low bits of the last character ignored", "__________________________________________-", kff},
      {"64 characters that are base64, not hex: 48 bytes used whole",
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh/w8fLz9PX29/j5+vv8/f7/", k48},
      {"URL base64 of 31 bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg", std::nullopt},
      {"32 hex digits", "000102030405060708090a0b0c0d0e0f", std::nullopt},
      {"mixed alphabets", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-/", std::nullopt},
      {"padding inside", "AAECAwQFBgcICQoLDA0ODxAREhMU=RYXGBkaGxwdHh8", std::nullopt},
      {"blank", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8 ", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeKey(c.text), c.want) << c.why;
  }
}

// Takes a 32-byte and a 48-byte base64 key through the whole creation path, so a length limit
// added in NewOutbound would show here even if DecodeKey still accepted both.
TEST(RaceKeyForms, AcceptedKeysCreateTheOutbound) {
  for (const char* key : {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh/w8fLz9PX29/j5+vv8/f7/"}) {
    json o = BaseOptions();
    o["key"] = key;
    auto got = Build(o);
    ASSERT_TRUE(got.ok()) << key << ": " << got.error().Text();
    EXPECT_EQ((*got)->Key(), *DecodeKey(key));
  }
}

}  // namespace
}  // namespace corvane::tarvorace
