/*
 * Turns a downloaded JSON profile into the text a runner can start. Control enters at prepare,
 * which picks out the transport and race outbounds, checks them against the chosen exit's row from
 * Info, and has RaceRecipe rebuild the race from checked members. It then splits by mode: proxy
 * mode wraps the recipe as an outbound and passes it with the transport to
 * ApplyWindowsGameTrafficPolicy, while tunnel mode checks TLS and writes a flat recipe. The
 * regional facts come from the exit table in Settings, and refusals travel back as FormatError
 * values carrying the message to show.
 */
#include "desktop/app/domain/vpn_plugin/windows_connection_profile.h"

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <vector>

#include "agent/tunnel_profile.h"
#include "desktop/app/core/json_members.h"
#include "desktop/app/core/settings.h"

namespace tarvo::app {

namespace {

// Wraps the message in a FormatError node, so a caller can tell a profile refusal from other
// errors with As<FormatError>() and still read the plain text.
Error Format(std::string text) { return Error(std::make_shared<FormatError>(std::move(text))); }

using json_members::AbsentOrNull;
using json_members::At;
using json_members::Integer;
using json_members::IsText;
using json_members::Tagged;
using Endpoint = RaceEndpoint;

// Rebuilds the object from the two checked fields instead of copying the source, so extra members
// of a path are dropped. Members are written in the order the expected texts use.
JsonValue EndpointJson(const Endpoint& e) {
  JsonValue o = JsonValue::object();
  o["server"] = e.server;
  o["server_port"] = e.port;
  return o;
}

// The race recipe, or none when the race outbound does not hold one.
std::optional<JsonValue> RaceRecipe(const JsonValue& race, const std::vector<Endpoint>& endpoints,
                                    std::optional<int64_t> default_payload, bool strict_key) {
  // Lower-case hex only: a session id with A to F in it is refused, not normalised.
  static const std::regex kSession("^[a-f0-9]{32}$");
  // Two spellings of a 32-byte key: 64 hex digits, or 43 unpadded base64url characters. The latter
  // hold 43 × 6 = 258 bits, two more than needed, which is where stray bits can sit.
  static const std::regex kKey("^(?:[A-Za-z0-9_-]{43}|[A-Fa-f0-9]{64})$");
  if (!IsText(At(race, "path_mode"), "race")) return std::nullopt;
  // A path tied to a particular network is declined; null counts the same as leaving the member
  // out.
  if (!AbsentOrNull(At(race, "direct_network")) || !AbsentOrNull(At(race, "mow_network")))
    return std::nullopt;
  const JsonValue* session = At(race, "session_id");
  if (!session || !session->is_string() || !std::regex_match(session->get<std::string>(), kSession))
    return std::nullopt;
  const JsonValue* key = At(race, "key");
  if (!key || !key->is_string() || !std::regex_match(key->get<std::string>(), kKey)) return std::nullopt;
  // The agent decodes a tunnel recipe's 43-character key strictly, stray bits
  // included; a key it would refuse is refused here, before any prompt.
  if (strict_key && !agent::ValidWindowsRaceKey(key->get<std::string>())) return std::nullopt;
  const JsonValue* ports = At(race, "allowed_ports");
  if (!ports || !ports->is_array() || ports->size() < 2 || ports->size() > 16) return std::nullopt;
  std::set<int64_t> seen;
  for (const auto& p : *ports) {
    auto v = Integer(&p);
    // insert().second is false for a port already seen, so a repeated port refuses the whole list,
    // as does a non-integer or an out-of-range one.
    if (!v || *v < 1 || *v > 65535 || !seen.insert(*v).second) return std::nullopt;
  }
  // Both ports are mandatory, whatever else the list holds.
  if (!seen.count(9339) || !seen.count(22222)) return std::nullopt;
  std::optional<int64_t> payload = default_payload;
  // The default stands only when the member is absent or null. A member that is present but not an
  // integer refuses the recipe and does not fall back to the default.
  if (const JsonValue* m = At(race, "max_payload_size"); !AbsentOrNull(m)) {
    payload = Integer(m);
    if (!payload) return std::nullopt;
  }
  // Applies to the default too, so a new default must stay within 1129 to 1309; the 1300 passed by
  // prepare does.
  if (payload && (*payload < 1129 || *payload > 1309)) return std::nullopt;

  static const char* kNames[] = {"direct", "mow", "relay2", "relay3"};
  JsonValue recipe = JsonValue::object();
  // Names go by position, so the caller must pass the paths as direct, mow, relay2, relay3, and no
  // more than four of them or the index leaves kNames.
  for (size_t i = 0; i < endpoints.size(); ++i) recipe[kNames[i]] = EndpointJson(endpoints[i]);
  recipe["session_id"] = *session;
  recipe["key"] = *key;
  recipe["allowed_ports"] = *ports;
  const JsonValue* any = At(race, "allow_any_port");
  // Written in every recipe. Absent, null or a non-boolean such as 1 gives false; it takes a
  // literal true to allow any port.
  recipe["allow_any_port"] = any && any->is_boolean() && any->get<bool>();
  // The app never asks for race diagnostics: the agent refuses them outside
  // its own A/B runs, which set them themselves.
  if (payload) recipe["max_payload_size"] = *payload;
  return recipe;
}

// Absent, null and empty mean no restriction. Otherwise both names must occur and no other may:
// ["udp","tcp","tcp"] passes, while ["tcp"] and ["tcp","udp","quic"] fail.
bool ValidNetworkList(const JsonValue* network) {
  if (AbsentOrNull(network)) return true;
  if (!network->is_array()) return false;
  if (network->empty()) return true;
  bool tcp = false, udp = false;
  for (const auto& n : *network) {
    if (n == "tcp") {
      tcp = true;
    } else if (n == "udp") {
      udp = true;
    } else {
      return false;
    }
  }
  return tcp && udp;
}

}  // namespace

// Joins the fixed names with the settings' exit table, matched on egress. If no region matches,
// the address stays empty and the counts and port stay 0.
WindowsRelayInfo Info(WindowsRelay relay) {
  struct Fixed {
    const char* name;
    const char* label;
    const char* egress;
  };
  static const Fixed kFixed[] = {{"mow1", "Москва", "moscow"},
                                 {"novosibirsk", "Новосибирск", "novosibirsk"},
                                 {"helsinki", "Хельсинки", "helsinki"},
                                 {"warsaw", "Варшава", "warsaw"},
                                 {"frankfurt", "Франкфурт", "frankfurt"},
                                 {"tokyo", "Токио", "tokyo"}};
  // The enum value is the index, so the rows of kFixed must keep the order of WindowsRelay, and a
  // new relay needs a row here as well as an entry in kAllRelays.
  const Fixed& f = kFixed[static_cast<int>(relay)];
  WindowsRelayInfo info{f.name, f.label, f.egress, "", 0, 0, 0};
  // Addresses and path counts are the agent's table, so both check one set of facts.
  for (const auto& region : Settings().exits) {
    if (region.name != f.egress) continue;
    info.address = region.primary_relay;
    info.racePathsV3 = region.race_paths;
    // Zero doubles as "version 2 not accepted here"; prepare tests for it before it looks at the
    // race.
    info.racePathsV2 = region.accepted_with_version_2 ? region.race_paths : 0;
    info.port = region.accepted_with_version_2 ? 8443 : 0;
  }
  return info;
}

WindowsRelay fromName(std::string_view text) {
  // The comparison is exact and case-sensitive: "moscow" finds mow1 through its egress, but
  // "Tokyo" matches nothing and also ends as mow1, so the result does not reveal a miss.
  for (WindowsRelay r : kAllRelays) {
    WindowsRelayInfo i = Info(r);
    if (i.name == text || i.egress == text) return r;
  }
  return WindowsRelay::mow1;
}

bool canFallbackFromWindowsPacketRaceError(std::string_view code) {
  // rfind with position 0 can match at the very start only, which makes it a prefix test; whatever
  // follows the prefix is ignored.
  return code.rfind("server_packet_race_", 0) == 0 || code.rfind("server_windows_kvzr_race_", 0) == 0;
}

// Reads strict dotted decimal by hand, then rejects by range. Four full octets are required, with
// no spaces, port or shortened form.
bool _externalIPv4(const JsonValue& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  int octets[4];
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    size_t start = at;
    int v = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9' && at - start < 3) v = v * 10 + (s[at++] - '0');
    size_t len = at - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
    octets[i] = v;
    if (i < 3) {
      if (at >= s.size() || s[at] != '.') return false;
      ++at;
    }
  }
  // Anything left after the fourth octet refuses the text.
  if (at != s.size()) return false;
  int a = octets[0], b = octets[1];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  if (a == 198 && (b == 18 || b == 19)) return false;
  return true;
}

// Takes a pointer so a lookup result can be passed straight in: a missing member or a non-object
// gives no endpoint, just as a bad address or port does.
std::optional<RaceEndpoint> ReadRaceEndpoint(const JsonValue* o) {
  if (o == nullptr || !o->is_object()) return std::nullopt;
  const JsonValue* server = json_members::At(*o, "server");
  auto port = json_members::Integer(json_members::At(*o, "server_port"));
  if (!server || !_externalIPv4(*server) || !port || *port < 1024 || *port > 65535) return std::nullopt;
  return RaceEndpoint{server->get<std::string>(), *port};
}

Result<std::string> ApplyWindowsGameTrafficPolicy(std::string_view outbounds,
                                                  const std::optional<JsonValue>& race) {
  auto root = corvane::ParseJSON(outbounds);
  if (!root.ok() || !root->is_object()) return Format("KVZR profile root is not an object");
  auto transports = Tagged(At(*root, "outbounds"), "game-transport");
  // Exactly one outbound may carry the tag, because the route below refers to it by that tag and
  // two would be ambiguous.
  if (transports.size() != 1 || !IsText(At(*transports[0], "type"), "hysteria2"))
    return Format("KVZR profile is missing Hysteria2 transport");
  const JsonValue& transport = *transports[0];
  if (!ValidNetworkList(At(transport, "network")))
    return Format("KVZR transport must support both TCP and UDP");
  // The tags are checked because the route rule names "game-race" and the fallback must name the
  // transport placed in the same configuration.
  if (race && (!IsText(At(*race, "type"), "tarvo-race") || !IsText(At(*race, "tag"), "game-race") ||
               !IsText(At(*race, "fallback_tag"), "game-transport")))
    return Format("Invalid Windows Packet Race proxy outbound");

  JsonValue config = JsonValue::object();
  config["log"] = JsonValue::object();
  config["log"]["level"] = "warn";
  config["log"]["timestamp"] = true;
  JsonValue local = JsonValue::object();
  local["type"] = "local";
  local["tag"] = "dns-local";
  config["dns"] = JsonValue::object();
  config["dns"]["servers"] = JsonValue::array({local});
  config["dns"]["final"] = "dns-local";
  JsonValue inbound = JsonValue::object();
  inbound["type"] = "mixed";
  inbound["tag"] = "tarvo-game-proxy";
  inbound["listen"] = "127.0.0.1";
  inbound["listen_port"] = 20808;
  inbound["set_system_proxy"] = false;
  config["inbounds"] = JsonValue::array({inbound});
  // The transport is copied whole, so members not looked at here, such as up_mbps, reach the
  // engine unchanged.
  config["outbounds"] = JsonValue::array({transport});
  if (race) config["outbounds"].push_back(*race);
  JsonValue timeout = JsonValue::object();
  timeout["inbound"] = "tarvo-game-proxy";
  timeout["network"] = "udp";
  timeout["action"] = "route-options";
  timeout["udp_timeout"] = "120s";
  JsonValue route = JsonValue::object();
  // Traffic without a routing rule ends here. That is TCP in every case, and UDP too when there is
  // no race.
  route["final"] = "game-transport";
  route["auto_detect_interface"] = false;
  route["default_domain_resolver"] = "dns-local";
  route["rules"] = JsonValue::array({timeout});
  // The race takes UDP only. Its rule is appended after the timeout rule, and the tests fix that
  // order.
  if (race) {
    JsonValue rule = JsonValue::object();
    rule["inbound"] = "tarvo-game-proxy";
    rule["network"] = "udp";
    rule["action"] = "route";
    rule["outbound"] = "game-race";
    route["rules"].push_back(rule);
  }
  config["route"] = route;
  return config.dump();
}

// Checks run from the general to the particular: JSON shape, transport, region, race, then the
// chosen mode. The race is fully checked before the mode branch, so both modes rest on the same
// regional facts.
Result<WindowsConnectionProfile> prepare(std::string_view text, WindowsConnectionMode mode,
                                         WindowsRelay relay) {
  const WindowsRelayInfo exit = Info(relay);
  auto parsed = corvane::ParseJSON(text);
  if (!parsed.ok()) return Format(parsed.error().Text());
  const JsonValue& root = *parsed;
  const JsonValue* outbounds = At(root, "outbounds");
  if (!root.is_object() || !outbounds || !outbounds->is_array())
    return Format("Сервер не вернул игровой профиль.");

  auto transports = Tagged(outbounds, "game-transport");
  if (transports.size() != 1 || !IsText(At(*transports[0], "type"), "hysteria2"))
    return Format("В профиле Tarvo нет транспорта Hysteria2.");
  JsonValue transport = *transports[0];

  auto races = Tagged(outbounds, "game-race");
  // A missing, repeated or wrongly typed race outbound is only noted as null here; it becomes an
  // error further down if the section announces race paths.
  const JsonValue* race =
      races.size() == 1 && IsText(At(*races[0], "type"), "tarvo-race") ? races[0] : nullptr;

  const Error region = Format("Сервер не подтвердил регион «" + exit.label + "».");
  auto direct = race ? ReadRaceEndpoint(At(*race, "direct")) : std::nullopt;
  auto mow = race ? ReadRaceEndpoint(At(*race, "mow")) : std::nullopt;
  const JsonValue* server = At(transport, "server");
  auto server_port = Integer(At(transport, "server_port"));
  const JsonValue* section = At(root, "tarvo_windows_kvzr");
  if (AbsentOrNull(section)) return region;
  const JsonValue* version_value = At(*section, "version");
  std::optional<int64_t> version = Integer(version_value);
  bool probe_only = section->is_object() && At(*section, "probe_only") && *At(*section, "probe_only") == true;

  // An absent version compares unequal to 3 and takes the version-2 values for the moment; the
  // next check refuses it.
  int64_t paths = version == 3 ? exit.racePathsV3 : exit.racePathsV2;
  int64_t expected_port = version == 3 ? 8443 : exit.port;
  if (!section->is_object() || !(version == 2 || version == 3) || (version == 2 && exit.racePathsV2 == 0) ||
      !IsText(At(*section, "egress"), exit.egress.c_str()))
    return region;

  // A probe-only profile may use another port and server: 443 is refused normally but passes with
  // probe_only set. A missing port also compares unequal and is refused.
  if (!probe_only && server_port != expected_port) return region;
  if (version == 3 && !probe_only && !(server && *server == exit.address)) return region;
  // Applies to probe-only profiles as well, since the exit address comparison above is waived for
  // them.
  if (!server || !_externalIPv4(*server)) return region;

  const JsonValue* race_paths = At(*section, "race_paths");
  bool race_used = false;
  bool zero = race_paths && race_paths->is_number() && *race_paths == 0;
  // An explicit 0 means no race and needs no match in the table. A missing count is not 0 and is
  // refused, and any other count must equal the exit's own.
  if (!zero) {
    if (!(race_paths && race_paths->is_number_integer() && Integer(race_paths) == paths)) return region;
    race_used = true;
  } else {
    paths = 0;
  }

  std::optional<JsonValue> recipe;
  if (race_used) {
    if (race == nullptr) return region;  // a race announced without its outbound
    // This order is what RaceRecipe turns into member names.
    std::vector<std::optional<Endpoint>> read = {direct, mow};
    if (paths >= 3) read.push_back(ReadRaceEndpoint(At(*race, "relay2")));
    if (paths >= 4) read.push_back(ReadRaceEndpoint(At(*race, "relay3")));
    std::vector<Endpoint> endpoints;
    std::set<std::string> servers;
    std::set<std::pair<std::string, int64_t>> pairs;
    for (const auto& e : read) {
      if (!e) return region;
      endpoints.push_back(*e);
      servers.insert(e->server);
      pairs.insert({e->server, e->port});
    }
    // Each path needs its own server. With three paths, putting mow on relay2's address leaves two
    // distinct servers, and 2 != 3 refuses the profile.
    if (static_cast<int64_t>(servers.size()) != paths || static_cast<int64_t>(pairs.size()) != paths)
      return region;
    // In a probe-only profile the transport may be elsewhere, so the direct path is tied to the
    // exit's address. Otherwise it must share the transport's server on a different port, for
    // example 9000 beside 8443.
    if (probe_only) {
      if (endpoints[0].server != exit.address) return region;
    } else if (endpoints[0].server != server->get<std::string>() || endpoints[0].port == server_port) {
      return region;
    }
    // A path beyond the announced count is refused, not silently dropped; null counts as absent.
    if (paths < 3 && !AbsentOrNull(At(*race, "relay2"))) return region;
    if (paths < 4 && !AbsentOrNull(At(*race, "relay3"))) return region;
    // Version 3 fills in a payload size when the profile gives none, while version 2 leaves the
    // member out.
    recipe = RaceRecipe(*race, endpoints, version == 3 ? std::optional<int64_t>(1300) : std::nullopt,
                        mode == WindowsConnectionMode::tunnel);
    if (!recipe) return region;
  }

  if (mode == WindowsConnectionMode::proxy) {
    std::optional<JsonValue> race_outbound;
    if (recipe) {
      JsonValue o = JsonValue::object();
      o["type"] = "tarvo-race";
      o["tag"] = "game-race";
      // The recipe's members go between the tag and fallback_tag, keeping the order the expected
      // configuration shows.
      for (auto& [k, v] : recipe->items()) o[k] = v;
      o["fallback_tag"] = "game-transport";
      race_outbound = std::move(o);
    }
    // Only the transport is forwarded, so other outbounds of the downloaded profile never reach
    // the configuration. The policy function parses it again and applies the network-list check,
    // whose error is passed on as it is.
    JsonValue wrapper = JsonValue::object();
    wrapper["outbounds"] = JsonValue::array({transport});
    auto config = ApplyWindowsGameTrafficPolicy(wrapper.dump(), race_outbound);
    if (!config.ok()) return config.error();
    return WindowsConnectionProfile{*config, paths, true, version, probe_only};
  }

  const Error tls_error = Format("Профиль туннеля не прошёл проверку TLS.");
  const JsonValue* tls = At(transport, "tls");
  const JsonValue* obfs = At(transport, "obfs");
  if (!tls || !tls->is_object() || !(At(*tls, "enabled") && *At(*tls, "enabled") == true) ||
      (At(*tls, "insecure") && *At(*tls, "insecure") == true) || !obfs || !obfs->is_object() ||
      !IsText(At(*obfs, "type"), "salamander"))
    return tls_error;
  // What the agent's recipe reader demands of the TLS fields, checked here so
  // that no elevation is asked for a recipe it would refuse.
  const JsonValue* server_name = At(*tls, "server_name");
  const JsonValue* alpn = At(*tls, "alpn");
  if (!server_name || !server_name->is_string() ||
      !agent::ValidTunnelServerName(server_name->get<std::string>()))
    return tls_error;
  if (!alpn || !alpn->is_array() || alpn->empty() || alpn->size() > 2) return tls_error;
  for (const auto& a : *alpn) {
    if (a != "h3" && a != "hysteria") return tls_error;
  }
  const JsonValue* network = At(transport, "network");
  // Stricter than the proxy check: a non-empty list must be exactly one "tcp" and one "udp", so
  // ["udp","tcp","tcp"] is refused here although proxy mode accepts it.
  if (!AbsentOrNull(network)) {
    if (!network->is_array()) return Format("Туннелю нужен профиль TCP и UDP.");
    if (!network->empty()) {
      bool tcp = false, udp = false;
      for (const auto& n : *network) {
        tcp = tcp || n == "tcp";
        udp = udp || n == "udp";
      }
      if (network->size() != 2 || !tcp || !udp) return Format("Туннелю нужен профиль TCP и UDP.");
    }
  }
  // An absent member becomes an explicit null, so the recipe keeps the same set of members.
  auto copy = [](const JsonValue* v) { return v ? *v : JsonValue(); };
  JsonValue out = JsonValue::object();
  out["server"] = *server;
  out["server_port"] = copy(At(transport, "server_port"));
  out["password"] = copy(At(transport, "password"));
  out["obfs_password"] = copy(At(*obfs, "password"));
  out["server_name"] = *server_name;
  out["alpn"] = *alpn;
  // Dereferencing is sound because the region check let through only versions 2 and 3.
  out["kvzr_version"] = *version;
  out["egress"] = exit.egress;
  // Left out entirely when the profile announced zero race paths.
  if (recipe) out["packet_race"] = *recipe;
  return WindowsConnectionProfile{out.dump(), paths, true, version, false};
}

}  // namespace tarvo::app
