/*
 * Decides whether a phone's tunnel profile may be used for one exit region, and takes the region
 * marker off once it may. The region is first turned into its name and number of race paths, which
 * the marker must repeat. The entry point then checks the outer shape, picks out three outbounds
 * by tag, and hands them with the inbound and the route to three checks in a fixed order: tunnel
 * and transport, race paths, routing. Later checks read some members without a null test, because
 * an earlier one has proved them. A refused profile is left unchanged.
 */
#include "desktop/app/domain/vpn_plugin/android_regional_profile.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <vector>

#include "desktop/app/core/json_members.h"
#include "desktop/app/domain/vpn_plugin/windows_connection_profile.h"

namespace tarvo::app {

using corvane::JsonValue;

namespace {

using json_members::At;
using json_members::Integer;
using json_members::IsText;
using json_members::Tagged;

constexpr const char* kMarker = "tarvo_android_kvzr";

Error Refuse(const char* text) { return Error(std::make_shared<FormatError>(text)); }

bool NotBlank(const JsonValue* v) {
  if (!v || !v->is_string()) return false;
  for (char c : v->get_ref<const std::string&>()) {
    // The cast is needed because isspace is undefined for negative values, which the bytes of
    // non-ASCII text become where char is signed.
    if (!std::isspace(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// Exactly one outbound with this tag, and it has this type.
const JsonValue* OnlyOutbound(const JsonValue& outbounds, const char* tag, const char* type) {
  auto tagged = Tagged(&outbounds, tag);
  // Counting by tag before looking at the type refuses two outbounds with one tag, even when just
  // one of them has the right type.
  if (tagged.size() != 1 || !IsText(At(*tagged[0], "type"), type)) return nullptr;
  return tagged[0];
}

// RaceValid relies on this check: it reads the transport's server without testing for null again.
bool TunAndTransportValid(const JsonValue& inbound, const JsonValue& transport) {
  if (!inbound.is_object() || !IsText(At(inbound, "type"), "tun") || !IsText(At(inbound, "tag"), "tun-in") ||
      !IsText(At(inbound, "stack"), "gvisor") || Integer(At(inbound, "mtu")) != 1153) {
    return false;
  }
  const JsonValue* auto_route = At(inbound, "auto_route");
  if (!auto_route || !auto_route->is_boolean() || !auto_route->get<bool>()) return false;
  const JsonValue* server = At(transport, "server");
  if (!server || !_externalIPv4(*server) || Integer(At(transport, "server_port")) != 8443) return false;
  if (!NotBlank(At(transport, "password"))) return false;
  const JsonValue* tls = At(transport, "tls");
  if (!tls || !tls->is_object()) return false;
  const JsonValue* enabled = At(*tls, "enabled");
  const JsonValue* insecure = At(*tls, "insecure");
  // Comparing JSON values, instead of calling get<bool>(), lets a wrong type count as not true
  // without throwing. insecure may be absent, but enabled may not.
  if (!enabled || *enabled != true || (insecure && *insecure == true)) return false;
  if (!NotBlank(At(*tls, "server_name"))) return false;
  const JsonValue* obfs = At(transport, "obfs");
  return obfs && obfs->is_object() && IsText(At(*obfs, "type"), "salamander") &&
         NotBlank(At(*obfs, "password"));
}

bool RaceValid(const JsonValue& race, const JsonValue& transport, int paths) {
  static const std::regex kSession("^[0-9a-f]{32}$");
  static const std::regex kKey("^[0-9a-f]{64}$");
  auto direct = ReadRaceEndpoint(At(race, "direct"));
  auto mow = ReadRaceEndpoint(At(race, "mow"));
  const std::string server = At(transport, "server")->get<std::string>();
  const auto port = Integer(At(transport, "server_port"));
  if (!direct || direct->server != server || direct->port == port) return false;
  if (!mow || mow->server == direct->server) return false;
  if (paths == 3) {
    auto relay2 = ReadRaceEndpoint(At(race, "relay2"));
    if (!relay2 || relay2->server == direct->server || relay2->server == mow->server) return false;
  } else if (race.contains("relay2")) {
    return false;
  }
  if (!IsText(At(race, "path_mode"), "race")) return false;
  for (const char* absent : {"direct_network", "mow_network", "detour", "bind_interface"}) {
    if (race.contains(absent)) return false;
  }
  const JsonValue* diagnostics = At(race, "diagnostics");
  if (!diagnostics || *diagnostics != false) return false;
  // Has to be a real boolean, because RoutingValid dereferences it and compares it with false.
  const JsonValue* any_port = At(race, "allow_any_port");
  if (!any_port || !any_port->is_boolean()) return false;
  const JsonValue* session = At(race, "session_id");
  const JsonValue* key = At(race, "key");
  if (!session || !session->is_string() ||
      !std::regex_match(session->get_ref<const std::string&>(), kSession))
    return false;
  if (!key || !key->is_string() || !std::regex_match(key->get_ref<const std::string&>(), kKey)) return false;
  const JsonValue* ports = At(race, "allowed_ports");
  if (!ports || !ports->is_array() || ports->size() > 16) return false;
  // insert reports a repeated port through second: 9339, 22222, 9339 fails at the third entry.
  std::set<int64_t> seen;
  for (const auto& p : *ports) {
    auto n = Integer(&p);
    if (!n || *n < 1 || *n > 65535 || !seen.insert(*n).second) return false;
  }
  // Both ports are required even when allow_any_port is true.
  return seen.count(9339) && seen.count(22222);
}

bool RoutingValid(const JsonValue& route, const JsonValue& race) {
  if (At(route, "auto_detect_interface") == nullptr || *At(route, "auto_detect_interface") != true)
    return false;
  if (At(route, "override_android_vpn") == nullptr || *At(route, "override_android_vpn") != false)
    return false;
  if (!IsText(At(route, "final"), "game-transport")) return false;
  JsonValue game_race = {{"inbound", {"tun-in"}},
                         {"network", "udp"},
                         {"ip_version", 4},
                         {"action", "route"},
                         {"outbound", "game-race"}};
  // The rule must repeat the race outbound's own port list, in the same order. When any port is
  // allowed, the rule must have no port member, and one that has it is refused.
  if (*At(race, "allow_any_port") == false) game_race["port"] = *At(race, "allowed_ports");
  const std::vector<JsonValue> expected = {
      {{"network", "tcp"}, {"ip_cidr", {"172.19.0.2/32"}}, {"port", 853}, {"action", "reject"}},
      {{"port", 53}, {"action", "hijack-dns"}},
      {{"ip_is_private", true}, {"action", "route"}, {"outbound", "direct"}},
      {{"network", "udp"}, {"action", "route-options"}, {"udp_timeout", "120s"}},
      {{"network", "udp"}, {"port", 443}, {"action", "route"}, {"outbound", "game-transport"}},
      game_race,
  };
  const JsonValue* rules = At(route, "rules");
  // Equal sizes make the indexing below valid and rule out extra rules at the end.
  if (!rules || !rules->is_array() || rules->size() != expected.size()) return false;
  // Objects compare by members, whatever their order; lists by position.
  auto same = [](const JsonValue& a, const JsonValue& b) { return nlohmann::json(a) == nlohmann::json(b); };
  for (size_t i = 0; i < expected.size(); ++i) {
    if (!same((*rules)[i], expected[i])) return false;
  }
  return true;
}

}  // namespace

// The entries are static, so the returned reference stays valid. Moscow's two paths are direct and
// mow; Helsinki adds relay2.
const AndroidKvzrRegionInfo& Info(AndroidKvzrRegion region) {
  static const AndroidKvzrRegionInfo kStandard{"standard", "Стандартный", 0};
  static const AndroidKvzrRegionInfo kMoscow{"moscow", "Москва", 2};
  static const AndroidKvzrRegionInfo kHelsinki{"helsinki", "Хельсинки", 3};
  switch (region) {
    case AndroidKvzrRegion::moscow:
      return kMoscow;
    case AndroidKvzrRegion::helsinki:
      return kHelsinki;
    case AndroidKvzrRegion::standard:
      break;
  }
  return kStandard;
}

// The match is exact: "Moscow" gives helsinki, and so does "standard", so this function does not
// return the standard region.
AndroidKvzrRegion fromRegionalPreference(std::string_view text) {
  return text == "moscow" ? AndroidKvzrRegion::moscow : AndroidKvzrRegion::helsinki;
}

Error AndroidRegionalConnectionProfile::validateAndStripMarker(JsonValue& profile, AndroidKvzrRegion region) {
  const AndroidKvzrRegionInfo& info = Info(region);
  constexpr const char* kInvalid = "Invalid Android regional KVZR profile";
  // The standard region has no race paths, so it is refused before its profile is looked at.
  if (info.racePathCount == 0 || !profile.is_object() || profile.contains("tarvo_windows_kvzr"))
    return Refuse(kInvalid);
  const JsonValue* marker = At(profile, kMarker);
  if (!marker || !marker->is_object() || Integer(At(*marker, "version")) != 2 ||
      !IsText(At(*marker, "egress"), info.name) || Integer(At(*marker, "race_paths")) != info.racePathCount) {
    return Refuse(kInvalid);
  }
  const JsonValue* inbounds = At(profile, "inbounds");
  const JsonValue* outbounds = At(profile, "outbounds");
  const JsonValue* route = At(profile, "route");
  if (!inbounds || !inbounds->is_array() || inbounds->size() != 1 || !outbounds || !outbounds->is_array() ||
      outbounds->size() != 3 || !route || !route->is_object()) {
    return Refuse(kInvalid);
  }
  const JsonValue* transport = OnlyOutbound(*outbounds, "game-transport", "hysteria2");
  const JsonValue* race = OnlyOutbound(*outbounds, "game-race", "tarvo-race");
  const JsonValue* direct = OnlyOutbound(*outbounds, "direct", "direct");
  // With exactly three outbounds and three different tags to find, a duplicate leaves one tag
  // missing and an unknown outbound has no room.
  if (!transport || !race || !direct) return Refuse("Missing or ambiguous Android KVZR outbound");
  if (!TunAndTransportValid((*inbounds)[0], *transport))
    return Refuse("Invalid Android regional TUN or Hysteria2");
  // Must come after the transport check and before the routing check, which reads allow_any_port
  // and allowed_ports unchecked.
  if (!RaceValid(*race, *transport, info.racePathCount))
    return Refuse("Invalid Android regional Packet Race paths");
  if (!RoutingValid(*route, *race)) return Refuse("Invalid Android regional game routing");
  // Erased last: the pointers above lead into the profile, and removing a member may move the
  // others.
  profile.erase(kMarker);
  return Error();
}

}  // namespace tarvo::app
