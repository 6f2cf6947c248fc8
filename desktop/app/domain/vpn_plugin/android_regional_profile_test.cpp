// The mobile edition's regional profile check: a valid profile per region,
// then one fault at a time with the text it must give.

#include "desktop/app/domain/vpn_plugin/android_regional_profile.h"

#include <gtest/gtest.h>

#include <functional>

#include "desktop/app/testing/regional_profile.h"

namespace tarvo::app {
namespace {

using corvane::JsonValue;

using testing::ValidRegionalProfile;

// Gives the refusal's text, or "ok" for an empty error. The profile is passed by reference so that
// the caller can see afterwards whether the marker is gone.
std::string Check(JsonValue& profile, AndroidKvzrRegion region) {
  Error err = AndroidRegionalConnectionProfile::validateAndStripMarker(profile, region);
  return err ? err.Text() : "ok";
}

// In the built profiles 0 is the transport, 1 the race and 2 the direct outbound. The reference
// lets a fault change the profile in place; the check itself finds outbounds by tag, not by
// position.
JsonValue& Outbound(JsonValue& p, int i) { return p["outbounds"][i]; }

TEST(AndroidRegionalProfile, ValidProfilesPassAndLoseTheirMarker) {
  for (auto region : {AndroidKvzrRegion::moscow, AndroidKvzrRegion::helsinki}) {
    JsonValue p = ValidRegionalProfile(region);
    EXPECT_EQ(Check(p, region), "ok") << Info(region).name;
    EXPECT_FALSE(p.contains("tarvo_android_kvzr"));
  }
  // Any port: the race rule carries no port list.
  JsonValue p = ValidRegionalProfile(AndroidKvzrRegion::moscow);
  // The two changes belong together. With any port allowed the expected race rule has no port
  // member, so leaving the list in rule 5, the last of six, would be refused as routing.
  p["outbounds"][1]["allow_any_port"] = true;
  p["route"]["rules"][5].erase("port");
  EXPECT_EQ(Check(p, AndroidKvzrRegion::moscow), "ok");
  // Members of a rule in another order are the same rule.
  p = ValidRegionalProfile(AndroidKvzrRegion::moscow);
  // Moving a member inside a rule is allowed, while moving a whole rule is not: the "rules
  // reordered" case below is refused.
  p["route"]["rules"][1] = {{"action", "hijack-dns"}, {"port", 53}};
  EXPECT_EQ(Check(p, AndroidKvzrRegion::moscow), "ok");
}

// The five texts show which step refused: outer shape and marker, outbounds by tag, tunnel and
// transport, race paths, or routing. Since the steps run in that order, a fault that would upset
// two of them gives the text of the earlier one.
TEST(AndroidRegionalProfile, EachFaultGivesItsText) {
  const std::string kInvalid = "Invalid Android regional KVZR profile";
  const std::string kOutbound = "Missing or ambiguous Android KVZR outbound";
  const std::string kTun = "Invalid Android regional TUN or Hysteria2";
  const std::string kPaths = "Invalid Android regional Packet Race paths";
  const std::string kRouting = "Invalid Android regional game routing";
  struct Case {
    const char* name;
    AndroidKvzrRegion region;
    // Applied to a newly built valid profile, so a case describes its own fault alone.
    std::function<void(JsonValue&)> fault;
    std::string text;
  };
  // Helsinki has three race paths and Moscow two, so the case of an unwanted relay2 needs Moscow
  // and the other relay2 cases need Helsinki.
  auto H = AndroidKvzrRegion::helsinki;
  auto M = AndroidKvzrRegion::moscow;
  // The case with two race outbounds overwrites the direct one instead of adding a fourth. The
  // count stays at three, so the shape check passes and the search by tag refuses it.
  std::vector<Case> cases = {
      {"standard region", AndroidKvzrRegion::standard, [](JsonValue&) {}, kInvalid},
      {"windows recipe present", H, [](JsonValue& p) { p["tarvo_windows_kvzr"] = JsonValue::object(); },
       kInvalid},
      {"marker version 1", H, [](JsonValue& p) { p["tarvo_android_kvzr"]["version"] = 1; }, kInvalid},
      {"marker of another region", H, [](JsonValue& p) { p["tarvo_android_kvzr"]["egress"] = "moscow"; },
       kInvalid},
      {"marker path count", H, [](JsonValue& p) { p["tarvo_android_kvzr"]["race_paths"] = 2; }, kInvalid},
      {"two inbounds", H, [](JsonValue& p) { p["inbounds"].push_back(p["inbounds"][0]); }, kInvalid},
      {"four outbounds", H,
       [](JsonValue& p) {
         // The three required outbounds are still there and valid; the count alone causes the
         // refusal.
         p["outbounds"].push_back({{"tag", "x"}});
       },
       kInvalid},
      {"route not an object", H, [](JsonValue& p) { p["route"] = JsonValue::array(); }, kInvalid},
      {"transport of another type", H, [](JsonValue& p) { Outbound(p, 0)["type"] = "tuic"; }, kOutbound},
      {"two race outbounds", H, [](JsonValue& p) { Outbound(p, 2) = Outbound(p, 1); }, kOutbound},
      {"system stack", H, [](JsonValue& p) { p["inbounds"][0]["stack"] = "system"; }, kTun},
      {"mtu 1500", H, [](JsonValue& p) { p["inbounds"][0]["mtu"] = 1500; }, kTun},
      {"private server", H, [](JsonValue& p) { Outbound(p, 0)["server"] = "10.0.0.1"; }, kTun},
      {"server with a leading zero", H, [](JsonValue& p) { Outbound(p, 0)["server"] = "203.0.113.010"; },
       kTun},
      {"port 443", H, [](JsonValue& p) { Outbound(p, 0)["server_port"] = 443; }, kTun},
      {"blank password", H, [](JsonValue& p) { Outbound(p, 0)["password"] = "  "; }, kTun},
      {"insecure TLS", H, [](JsonValue& p) { Outbound(p, 0)["tls"]["insecure"] = true; }, kTun},
      {"no obfuscation", H, [](JsonValue& p) { Outbound(p, 0).erase("obfs"); }, kTun},
      {"direct path elsewhere", H, [](JsonValue& p) { Outbound(p, 1)["direct"]["server"] = "203.0.113.11"; },
       kPaths},
      {"direct path on the transport's port", H,
       [](JsonValue& p) { Outbound(p, 1)["direct"]["server_port"] = 8443; }, kPaths},
      {"mow on the direct server", H, [](JsonValue& p) { Outbound(p, 1)["mow"]["server"] = "203.0.113.10"; },
       kPaths},
      {"relay2 missing for three paths", H, [](JsonValue& p) { Outbound(p, 1).erase("relay2"); }, kPaths},
      {"relay2 on the mow server", H,
       [](JsonValue& p) { Outbound(p, 1)["relay2"]["server"] = "203.0.113.20"; }, kPaths},
      {"relay2 null for two paths", M, [](JsonValue& p) { Outbound(p, 1)["relay2"] = nullptr; }, kPaths},
      {"bind_interface present", H, [](JsonValue& p) { Outbound(p, 1)["bind_interface"] = "wlan0"; }, kPaths},
      {"diagnostics on", H, [](JsonValue& p) { Outbound(p, 1)["diagnostics"] = true; }, kPaths},
      {"upper-case key", H, [](JsonValue& p) { Outbound(p, 1)["key"] = std::string(64, 'A'); }, kPaths},
      {"short session", H, [](JsonValue& p) { Outbound(p, 1)["session_id"] = std::string(31, 'a'); }, kPaths},
      {"ports repeated", H,
       [](JsonValue& p) {
         // Both required ports are present, so it is the repetition that fails. The list no longer
         // matches rule 5 either, but the race check runs before the routing check and its text is
         // the one returned.
         Outbound(p, 1)["allowed_ports"] = {9339, 22222, 9339};
       },
       kPaths},
      {"port 22222 missing", H,
       [](JsonValue& p) {
         // 27015 is within range and not repeated, so only the absence of 22222 is left to refuse.
         Outbound(p, 1)["allowed_ports"] = {9339, 27015};
       },
       kPaths},
      {"rules reordered", H, [](JsonValue& p) { std::swap(p["route"]["rules"][0], p["route"]["rules"][1]); },
       kRouting},
      {"race rule without its ports", H, [](JsonValue& p) { p["route"]["rules"][5].erase("port"); },
       kRouting},
      {"final direct", H, [](JsonValue& p) { p["route"]["final"] = "direct"; }, kRouting},
      {"override on", H, [](JsonValue& p) { p["route"]["override_android_vpn"] = true; }, kRouting},
  };
  for (const auto& c : cases) {
    // There is no regional profile to build for the standard region, so a Helsinki one stands in.
    // The check below still gets c.region, and it is the region that is refused.
    JsonValue p = ValidRegionalProfile(c.region == AndroidKvzrRegion::standard ? H : c.region);
    c.fault(p);
    EXPECT_EQ(Check(p, c.region), c.text) << c.name;
    // Holds for each case because the marker is erased only after the last check has passed.
    EXPECT_TRUE(p.contains("tarvo_android_kvzr")) << c.name << ": a refused profile keeps its marker";
  }
}

// The stored text "standard" does not select the standard region; it falls back to helsinki like
// the empty text.
TEST(AndroidRegionalProfile, StoredPreference) {
  EXPECT_EQ(fromRegionalPreference("moscow"), AndroidKvzrRegion::moscow);
  EXPECT_EQ(fromRegionalPreference("helsinki"), AndroidKvzrRegion::helsinki);
  EXPECT_EQ(fromRegionalPreference("standard"), AndroidKvzrRegion::helsinki);
  EXPECT_EQ(fromRegionalPreference(""), AndroidKvzrRegion::helsinki);
  // The regional check depends on this zero to refuse the standard region.
  EXPECT_EQ(Info(AndroidKvzrRegion::standard).racePathCount, 0);
}

}  // namespace
}  // namespace tarvo::app
