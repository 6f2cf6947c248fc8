/*
 * Turns the runner's tunnel recipe, a JSON text, into the JSON profile the tunnel engine runs on.
 * DecodeWindowsTunnelRecipe reads the text through StrictObject tables whose entries write
 * straight into the recipe's fields, then checks the result against the address, port, key and
 * exit region rules. ValidRaceRecipe holds the rules for the optional packet race.
 * BuildWindowsTunnelProfile takes the recipe as it stands, without checking its values again, so
 * decoding has to come first. It adds the process pattern that separates the game's traffic from
 * the rest.
 */
#include "agent/tunnel_profile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "agent/app_json.h"
#include "agent/command_line.h"
#include "base/base64.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "engine/common/json.h"

namespace tarvo::agent {

using corvane::Error;
using corvane::JsonValue;
using corvane::Result;

namespace {

// The recipe's reader: every key names a field (exactly, else ignoring case),
// numbers are integers within the field's range, null leaves a field empty.
class StrictObject {
 public:
  using Field = std::function<bool(const JsonValue&)>;

  // The field's setter keeps a reference to its target, so the object being filled must outlive
  // the reader. Returning the reader lets a whole table be written as one chain.
  StrictObject& Add(const char* key, Field field) {
    fields_.emplace_back(key, std::move(field));
    return *this;
  }

  // Succeeds on null without touching a field, so a document that is just "null" gets past the
  // reader and is refused later, when its port is still 0. Missing keys are no error here either:
  // required fields are caught by the checks on their values. A failure part way leaves earlier
  // fields written, so callers drop the whole result.
  bool Read(const JsonValue& v) const {
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    for (const auto& [key, value] : v.items()) {
      const Field* field = nullptr;
      for (const auto& [name, f] : fields_) {
        if (name == key) field = &f;
      }
      // The pass that ignores case runs only when no exact name matched, so an exact match can't
      // be displaced by a looser one.
      if (!field) {
        for (const auto& [name, f] : fields_) {
          if (EqualFold(name, key)) field = &f;
        }
      }
      if (!field || (!value.is_null() && !(*field)(value))) return false;
    }
    return true;
  }

 private:
  std::vector<std::pair<std::string, Field>> fields_;
};

StrictObject::Field String(std::string& out) {
  return [&out](const JsonValue& v) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
}

// Reads an integer into out if it lies in min..max; max must not be negative, since it is cast to
// unsigned below. Fractions and numbers written as 1.0 are refused because they are not integers
// to the JSON library. On false, out may already hold the refused value.
bool IntegerIn(const JsonValue& v, int64_t min, int64_t max, int64_t& out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Compared while still unsigned: a value above INT64_MAX would turn negative in the cast and
    // could slip under max.
    if (u > static_cast<uint64_t>(max)) return false;
    out = static_cast<int64_t>(u);
    return out >= min;
  }
  // A sign on an unsigned field is refused, "-0" included.
  if (!v.is_number_integer() || min >= 0) return false;
  out = v.get<int64_t>();
  return out >= min && out <= max;
}

StrictObject::Field Unsigned(int64_t max, int64_t& out) {
  return [max, &out](const JsonValue& v) { return IntegerIn(v, 0, max, out); };
}

StrictObject::Field Bool(bool& out) {
  return [&out](const JsonValue& v) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  };
}

StrictObject::Field Path(TunnelPath& out) {
  return [&out](const JsonValue& v) {
    return StrictObject()
        .Add("server", String(out.server))
        .Add("server_port", Unsigned(65535, out.server_port))
        .Read(v);
  };
}

// The path is created before it is read, so "relay2": {} yields a present path with an empty
// server and port 0, which ValidRaceRecipe then refuses. A null never gets here, because the
// reader skips it, and leaves the path absent.
StrictObject::Field OptionalPath(std::optional<TunnelPath>& out) {
  return [&out](const JsonValue& v) {
    out.emplace();
    return Path(*out)(v);
  };
}

// True for empty text, so callers check the length as well.
bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

const ExitRegion* FindRegion(const std::vector<ExitRegion>& regions, const std::string& name) {
  for (const auto& r : regions) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

}  // namespace

// Accepts a dotted IPv4 address in its one plain spelling, outside the unspecified, broadcast,
// loopback, link-local, multicast, private, shared and reserved ranges tested below. The strict
// spelling means two equal addresses are equal strings, which the race rules rely on when they
// compare servers as text.
bool ValidTunnelIPv4(std::string_view text) {
  std::array<int, 4> parts{};
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 4) ++at;
    size_t len = at - start;
    // The scan takes up to four digits so that an overlong part shows here as length 4: "1234" is
    // refused, as is "01", while a lone "0" passes.
    if (len == 0 || len > 3 || (len > 1 && text[start] == '0')) return false;
    int value = 0;
    for (size_t k = start; k < at; ++k) value = value * 10 + (text[k] - '0');
    if (value > 255) return false;
    parts[i] = value;
    if (i < 3) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
  }
  if (at != text.size()) return false;
  auto [a, b, c, d] = parts;
  if ((a | b | c | d) == 0 || (a & b & c & d) == 255) return false;
  if (a == 127 || (a == 169 && b == 254) || (a >= 224 && a <= 239)) return false;
  // The mask keeps the upper four bits of the second part, so 172.16 to 172.31 are refused and
  // 172.32 passes.
  if (a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168)) return false;
  if ((a == 100 && (b & 0xC0) == 64) || (a == 198 && (b & 0xFE) == 18) || a >= 240) return false;
  return true;
}

bool ValidTunnelServerName(std::string_view text) { return text.size() < 254 && MatchesTunnelDomain(text); }

// The key is 32 bytes, written as 64 hex digits or as unpadded URL-safe base64. 256 bits at 6 bits
// a character need 43 characters; the decoded size is still checked.
bool ValidWindowsRaceKey(std::string_view text) {
  if (text.size() == 64 && IsHex(text)) return true;
  if (text.size() != 43) return false;
  auto bytes = Base64Decode(text, {Base64Alphabet::kUrl, Base64Padding::kForbidden});
  return bytes && bytes->size() == 32;
}

// Checks the race on its own first, then against the transport it accompanies. Which relays may be
// present, and how the transport's address must relate to the race's, depends on kvzr_version: 2
// has two fixed layouts, 3 follows the region table, and other values allow no extra relays.
bool ValidRaceRecipe(const RaceRecipe& r, const TunnelRecipe& t, const std::vector<ExitRegion>& regions) {
  auto path_ok = [](const TunnelPath& p) { return ValidTunnelIPv4(p.server) && p.server_port >= 1024; };
  if (!ValidTunnelIPv4(r.direct.server) || !ValidTunnelIPv4(r.mow.server) || r.direct.server == r.mow.server)
    return false;
  if (r.direct.server_port < 1024 || r.mow.server_port < 1024) return false;
  if (r.session_id.size() != 32) return false;
  if (!ValidWindowsRaceKey(r.key)) return false;
  const auto& ports = r.allowed_ports;
  auto has = [&ports](int64_t p) { return std::find(ports.begin(), ports.end(), p) != ports.end(); };
  // Both named ports are required, which makes a list of two the shortest that can pass.
  if (ports.size() < 2 || ports.size() > 16 || !has(9339) || !has(22222)) return false;
  if (!IsHex(r.session_id) || ToLower(r.session_id) != r.session_id) return false;
  // The set drops duplicates, so a smaller size than the list's means a port was repeated.
  if (has(0) || std::set<int64_t>(ports.begin(), ports.end()).size() != ports.size()) return false;
  // The app writes a payload limit the recipe format left open: none, or the
  // race outbound's own range.
  if (r.max_payload_size != 0 && (r.max_payload_size < 1129 || r.max_payload_size > 1309)) return false;

  if (t.kvzr_version == 2 || t.kvzr_version == 3) {
    // The race's direct path shares the transport's address, so the two must differ in port.
    if (r.direct.server != t.server || r.direct.server_port == t.server_port) return false;
    if (t.kvzr_version == 2) {
      if (r.relay3) return false;
      if (t.egress == "moscow") return !r.relay2;
      if (t.egress == "helsinki") {
        return r.relay2 && path_ok(*r.relay2) && r.relay2->server != r.direct.server &&
               r.relay2->server != r.mow.server;
      }
      return false;
    }
    const ExitRegion* region = FindRegion(regions, t.egress);
    if (!region || t.server != region->primary_relay) return false;
    // race_paths counts direct and mow too: a region with 3 needs relay2 and must not have relay3,
    // one with 4 needs both, and one with 2 takes neither.
    if (r.relay2.has_value() != (region->race_paths >= 3) ||
        r.relay3.has_value() != (region->race_paths >= 4))
      return false;
    std::vector<const TunnelPath*> paths = {&r.direct, &r.mow};
    if (r.relay2) paths.push_back(&*r.relay2);
    if (r.relay3) paths.push_back(&*r.relay3);
    std::set<std::string> servers;
    for (const TunnelPath* p : paths) {
      // insert reports false for an address already in the set, so one pass proves that all the
      // paths go to different servers.
      if (!path_ok(*p) || !servers.insert(p->server).second) return false;
    }
    return true;
  }
  // Here the transport has to be the mow address on 443 or the direct address on 8443, and no
  // third or fourth path is accepted.
  if (r.relay2 || r.relay3) return false;
  return (t.server == r.mow.server && t.server_port == 443) ||
         (t.server == r.direct.server && t.server_port == 8443);
}

// Each stage returns its own error text, so the order of the checks decides which one is reported
// for a recipe with several faults. Regions are needed for both the race and the egress checks.
Result<TunnelRecipe> DecodeWindowsTunnelRecipe(std::string_view frame,
                                               const std::vector<ExitRegion>& regions) {
  TunnelRecipe t;
  auto doc = corvane::ParseJSON(frame);
  StrictObject race_reader;
  RaceRecipe race;
  race_reader.Add("direct", Path(race.direct))
      .Add("mow", Path(race.mow))
      .Add("relay2", OptionalPath(race.relay2))
      .Add("relay3", OptionalPath(race.relay3))
      .Add("session_id", String(race.session_id))
      .Add("key", String(race.key))
      .Add("allowed_ports",
           [&race](const JsonValue& v) {
             if (!v.is_array()) return false;
             for (const auto& p : v) {
               int64_t port = 0;
               if (!IntegerIn(p, 0, 65535, port)) return false;
               race.allowed_ports.push_back(port);
             }
             return true;
           })
      .Add("allow_any_port", Bool(race.allow_any_port))
      .Add("max_payload_size",
           [&race](const JsonValue& v) { return IntegerIn(v, INT32_MIN, INT32_MAX, race.max_payload_size); });
  StrictObject reader;
  reader.Add("server", String(t.server))
      .Add("server_port", Unsigned(65535, t.server_port))
      .Add("password", String(t.password))
      .Add("obfs_password", String(t.obfs_password))
      .Add("server_name", String(t.server_name))
      .Add("alpn",
           [&t](const JsonValue& v) {
             if (!v.is_array()) return false;
             for (const auto& a : v) {
               if (!a.is_string()) return false;
               t.alpn.push_back(a.get<std::string>());
             }
             return true;
           })
      .Add("kvzr_version", Unsigned(255, t.kvzr_version))
      .Add("egress", String(t.egress))
      .Add("packet_race", [&](const JsonValue& v) {
        if (!race_reader.Read(v)) return false;
        // Copied only after the whole object was read, so packet_race stays empty when the key is
        // missing or null, and that absence is what later means "no race".
        t.packet_race = race;
        return true;
      });
  if (!doc || !reader.Read(*doc)) return Error::New("invalid tunnel recipe");

  const Error transport = Error::New("invalid tunnel transport");
  if (!(ValidTunnelIPv4(t.server) || ValidTunnelServerName(t.server)) ||
      !ValidTunnelServerName(t.server_name))
    return transport;
  if (t.server_port != 443 && t.server_port != 8443) return transport;
  for (const std::string* secret : {&t.password, &t.obfs_password}) {
    // The length 3 is given explicitly because the set begins with a NUL, which would otherwise
    // end the string and leave nothing to search for.
    if (secret->empty() || secret->size() > 4096 ||
        secret->find_first_of(std::string("\0\r\n", 3)) != std::string::npos)
      return transport;
  }
  if (t.alpn.empty() || t.alpn.size() > 2) return transport;
  if (t.packet_race && !ValidRaceRecipe(*t.packet_race, t, regions)) return transport;

  // Version and egress go together: giving either one brings in this check, and an egress with
  // version 0 is refused. A version 1 recipe is refused here as well, as neither accepted pairing
  // covers it.
  if (t.kvzr_version != 0 || !t.egress.empty()) {
    const ExitRegion* region = FindRegion(regions, t.egress);
    bool pair =
        (t.kvzr_version == 2 && region && region->accepted_with_version_2) || (t.kvzr_version == 3 && region);
    if (!pair || !ValidTunnelIPv4(t.server) || t.server_port != 8443)
      return Error::New("invalid regional tunnel transport");
  }
  // Catches an address that got through the first check as a server name: whatever parses as an IP
  // address must also meet the IPv4 rules.
  if (IPAddr::Parse(t.server) && !ValidTunnelIPv4(t.server))
    return Error::New("invalid tunnel relay address");
  for (const auto& a : t.alpn) {
    if (a != "h3" && a != "hysteria") return Error::New("invalid tunnel ALPN");
  }
  return t;
}

// Matches the last component of a process path, ignoring case. {"game.exe", "a+b.exe"} gives
// (?i)(?:^|[\\/])(?:game\.exe|a\+b\.exe)$, which matches C:\Games\Game.exe but not
// C:\Games\mygame.exe, since a separator or the start must come right before the name. Escaping
// keeps a dot or plus in a file name literal. The list must not be empty, or the pattern would
// match without any name.
std::string WindowsTunnelProcessPattern(const std::vector<std::string>& executables) {
  static const std::string kMeta = "\\.+*?()|[]{}^$";
  std::string alternatives;
  for (size_t i = 0; i < executables.size(); ++i) {
    if (i) alternatives += '|';
    for (char c : executables[i]) {
      if (kMeta.find(c) != std::string::npos) alternatives += '\\';
      alternatives += c;
    }
  }
  return "(?i)(?:^|[\\\\/])(?:" + alternatives + ")$";
}

// Refuses an empty target list or a blank adapter name. The tags given to the outbounds are what
// the rules refer to, so a renamed tag must change in both places.
Result<std::string> BuildWindowsTunnelProfile(const std::vector<std::string>& executables,
                                              const std::string& physical_adapter,
                                              const TunnelRecipe& recipe) {
  if (executables.empty() || TrimSpace(physical_adapter).empty())
    return Error::New("tunnel requires game targets and a physical underlay");
  // nlohmann::json keeps object members in byte order, which is the order
  // this document is written in at every level.
  using Doc = nlohmann::json;
  const std::string pattern = WindowsTunnelProcessPattern(executables);
  const auto& race = recipe.packet_race;
  auto path = [](const TunnelPath& p) { return Doc{{"server", p.server}, {"server_port", p.server_port}}; };

  Doc tun = {
      {"address", {"198.18.42.1/30"}},
      {"auto_route", true},
      {"interface_name", kTunnelAdapterName},
      {"mtu", race ? 1153 : 1190},
      {"route_exclude_address",
       {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
        "192.168.0.0/16", "198.18.0.0/15", "224.0.0.0/3"}},
      {"stack", "gvisor"},
      {"strict_route", false},
      {"tag", "tarvo-game-tun"},
      {"type", "tun"},
  };
  Doc outbounds = Doc::array();
  outbounds.push_back({{"tag", "direct"}, {"type", "direct"}});
  outbounds.push_back({
      {"obfs", {{"password", recipe.obfs_password}, {"type", "salamander"}}},
      {"password", recipe.password},
      {"server", recipe.server},
      {"server_port", recipe.server_port},
      {"tag", "game-transport"},
      {"tls",
       {{"alpn", recipe.alpn},
        {"curve_preferences", {"X25519"}},
        {"enabled", true},
        {"server_name", recipe.server_name}}},
      {"type", "hysteria2"},
  });
  // Order matters: a game datagram to a raced port also fits the last, general rule, so the
  // narrower rules have to stand before it. Private destinations and port 53 come first and go
  // direct even for the game.
  Doc rules = Doc::array();
  rules.push_back({{"action", "route"}, {"ip_is_private", true}, {"outbound", "direct"}});
  rules.push_back({{"action", "route"}, {"outbound", "direct"}, {"port", 53}});
  // Names no outbound: it sets the timeout for the game's UDP and leaves the choice of route to
  // the rules below.
  rules.push_back({{"action", "route-options"},
                   {"network", "udp"},
                   {"process_path_regex", pattern},
                   {"udp_timeout", "120s"}});
  if (race) {
    Doc r = {
        {"allow_any_port", race->allow_any_port},
        {"allowed_ports", race->allowed_ports},
        {"diagnostics", false},
        {"direct", path(race->direct)},
        {"key", race->key},
        {"mow", path(race->mow)},
        {"path_mode", "race"},
        {"session_id", race->session_id},
        {"tag", "game-race"},
        {"type", "tarvo-race"},
    };
    if (race->relay2) r["relay2"] = path(*race->relay2);
    if (race->relay3) r["relay3"] = path(*race->relay3);
    outbounds.push_back(std::move(r));
    // Keeps the game's UDP to port 443 on the transport even if the race allows any port or lists
    // 443, so it must precede the race rule.
    rules.push_back({{"action", "route"},
                     {"network", "udp"},
                     {"outbound", "game-transport"},
                     {"port", 443},
                     {"process_path_regex", pattern}});
    Doc raced = {
        {"action", "route"}, {"network", "udp"}, {"outbound", "game-race"}, {"process_path_regex", pattern}};
    // With any port allowed, the port condition is left out and the rule covers the game's UDP to
    // all ports not settled above.
    if (!race->allow_any_port) raced["port"] = race->allowed_ports;
    rules.push_back(std::move(raced));
  }
  // Takes what is left of the game's traffic: its TCP, and the UDP that was not raced. Without a
  // race that is all its UDP past the first two rules. Other programs match no pattern and fall to
  // "final", which is direct.
  rules.push_back({{"action", "route"},
                   {"network", {"tcp", "udp"}},
                   {"outbound", "game-transport"},
                   {"process_path_regex", pattern}});
  Doc profile = {
      {"dns", {{"final", "dns-local"}, {"servers", Doc::array({{{"tag", "dns-local"}, {"type", "local"}}})}}},
      {"inbounds", Doc::array({tun})},
      {"log", {{"disabled", true}}},
      {"outbounds", outbounds},
      {"route",
       {{"default_domain_resolver", "dns-local"},
        {"default_interface", physical_adapter},
        {"final", "direct"},
        {"rules", rules}}},
  };
  // With the replace handler, bytes that are not valid UTF-8, say in an adapter name, become
  // U+FFFD; the default handler would throw.
  return EscapeJSONLikeTheApp(profile.dump(-1, ' ', false, Doc::error_handler_t::replace));
}

}  // namespace tarvo::agent
