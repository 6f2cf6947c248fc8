/*
 * Builds one complete profile as a JSON value, with the region deciding only the exit name, the
 * path count and whether a third race path exists. The race outbound and the route rules are put
 * together first, then placed in the returned object beside the tunnel inbound and the other
 * outbounds. Parts refer to each other by tag, so renaming a tag means changing the rules that
 * name it too.
 */
#pragma once
// A regional profile of the mobile edition that passes its check, for tests
// that take one fault at a time from it.

#include "desktop/app/domain/vpn_plugin/android_regional_profile.h"
#include "engine/common/json.h"

namespace tarvo::app::testing {

inline corvane::JsonValue ValidRegionalProfile(AndroidKvzrRegion region) {
  const int paths = Info(region).racePathCount;
  corvane::JsonValue race = {{"type", "tarvo-race"},
                             {"tag", "game-race"},
                             {"path_mode", "race"},
                             {"direct", {{"server", "203.0.113.10"}, {"server_port", 9443}}},
                             {"mow", {{"server", "203.0.113.20"}, {"server_port", 9443}}},
                             {"diagnostics", false},
                             {"allow_any_port", false},
                             {"session_id", std::string(32, 'a')},
                             {"key", std::string(64, '0')},
                             {"allowed_ports", {9339, 22222, 27015}}};
  // The paths listed must agree with race_paths below: a count of 3 means direct, mow and relay2,
  // while 2 leaves just the first two.
  if (paths == 3) race["relay2"] = {{"server", "203.0.113.30"}, {"server_port", 9443}};
  corvane::JsonValue rules = corvane::JsonValue::array();
  rules.push_back({{"network", "tcp"}, {"ip_cidr", {"172.19.0.2/32"}}, {"port", 853}, {"action", "reject"}});
  rules.push_back({{"port", 53}, {"action", "hijack-dns"}});
  rules.push_back({{"ip_is_private", true}, {"action", "route"}, {"outbound", "direct"}});
  rules.push_back({{"network", "udp"}, {"action", "route-options"}, {"udp_timeout", "120s"}});
  rules.push_back({{"network", "udp"}, {"port", 443}, {"action", "route"}, {"outbound", "game-transport"}});
  // These ports repeat the race's allowed_ports; UDP to other public ports, such as 5000, falls
  // through to the final outbound, game-transport.
  rules.push_back({{"inbound", {"tun-in"}},
                   {"network", "udp"},
                   {"ip_version", 4},
                   {"action", "route"},
                   {"outbound", "game-race"},
                   {"port", {9339, 22222, 27015}}});
  return {{"tarvo_android_kvzr", {{"version", 2}, {"egress", Info(region).name}, {"race_paths", paths}}},
          {"inbounds",
           {{{"type", "tun"}, {"tag", "tun-in"}, {"stack", "gvisor"}, {"mtu", 1153}, {"auto_route", true}}}},
          {"outbounds",
           {{{"type", "hysteria2"},
             {"tag", "game-transport"},
             {"server", "203.0.113.10"},
             {"server_port", 8443},
             {"password", "secret"},
             {"tls", {{"enabled", true}, {"server_name", "relay.example"}}},
             {"obfs", {{"type", "salamander"}, {"password", "obfs"}}}},
            race,
            {{"type", "direct"}, {"tag", "direct"}}}},
          {"route",
           {{"auto_detect_interface", true},
            {"override_android_vpn", false},
            {"final", "game-transport"},
            {"rules", rules}}}};
}

}  // namespace tarvo::app::testing
