/*
 * Vets a proxy profile, rewrites its route and bindings, and works out the address of its
 * listener. Vetting decodes the document into a small typed view, then checks the inbound, the
 * underlay, the outbounds, the route rules and finally the privileged settings, stopping at the
 * first failure. Outbounds and rules must fit a closed list of shapes, so an entry that matches
 * none is an error. The rewrite and the address lookup parse the text anew and do not run the
 * vetting themselves.
 */
#include "agent/proxy_profile.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "base/netaddr.h"

namespace tarvo::agent {

using corvane::Error;
using corvane::JsonValue;
using corvane::Result;

namespace {

// Tags are compared whole and with their letter case. kTransportTag is also the one value accepted
// as the route's final outbound and as the race's fallback.
constexpr const char* kInboundTag = "tarvo-game-proxy";
constexpr const char* kTransportTag = "game-transport";
constexpr const char* kRaceTag = "game-race";
constexpr const char* kFixtureTag = "direct";

// Decoding as the engine's records do: an absent member and a null read as the
// zero value; a member of another JSON type is a decoding error.
class Reader {
 public:
  // Keeps a reference, so the JSON value must outlive the Reader. A null value is fine here: every
  // key then reads as absent.
  explicit Reader(const JsonValue& object) : object_(object) {}

  // The pointer leads into the document itself and holds only while that document is unchanged.
  const JsonValue* Get(const char* key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  bool String(const char* key, std::string& out) const {
    // Cleared first, so a reused variable cannot carry an earlier value past an absent key.
    out.clear();
    const JsonValue* v = Get(key);
    if (!v) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  }
  bool Bool(const char* key, bool& out) const {
    out = false;
    const JsonValue* v = Get(key);
    if (!v) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
  }
  bool Integer(const char* key, int64_t min, int64_t max, int64_t& out) const {
    // An absent key gives 0 and succeeds without a range check, so a caller that needs a larger
    // minimum must test for it afterwards.
    out = 0;
    const JsonValue* v = Get(key);
    if (!v) return true;
    return IntegerValue(*v, min, max, out);
  }
  static bool IntegerValue(const JsonValue& v, int64_t min, int64_t max, int64_t& out) {
    // Unsigned goes first because the JSON library also counts unsigned numbers as integers;
    // reading one above INT64_MAX as signed would turn it negative. The cast of max needs a max of
    // zero or more. A fraction or a quoted number matches neither branch and is refused.
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(max)) return false;
      out = static_cast<int64_t>(u);
      return out >= min;
    }
    if (!v.is_number_integer()) return false;
    out = v.get<int64_t>();
    return out >= min && out <= max;
  }
  // An object, or nothing at all.
  static bool ObjectOrNull(const JsonValue& v) { return v.is_object() || v.is_null(); }
  // A list, or nothing at all.
  bool List(const char* key, const JsonValue*& out) const {
    // Success with a null out means there is no list, so callers test the pointer before they
    // iterate.
    out = Get(key);
    return !out || out->is_array();
  }

 private:
  const JsonValue& object_;
};

// A JSON value compared as a string: another type reads as empty.
std::string StringOf(const JsonValue& object, const char* key) {
  // Unlike Reader::String, a wrong type is no error here; it simply fails to equal the non-empty
  // word the caller compares with.
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The inbound members that vetting looks at; members missing from the JSON keep these zero values.
struct Inbound {
  std::string type, tag, listen;
  int64_t listen_port = 0;
  bool set_system_proxy = false;
};

// The inbounds are typed, but the outbounds stay raw because their shape depends on their type and
// is checked later. Each rule is an object by the time it is stored.
struct VettedView {
  std::vector<Inbound> inbounds;
  std::vector<JsonValue> outbounds;
  std::string final_outbound;
  std::vector<JsonValue> rules;
};

// Judges shape only: nullopt means a decoding error, while a well-formed but unsuitable profile
// still yields a view. A null document gives an empty view, which then fails the inbound count.
std::optional<VettedView> DecodeView(const JsonValue& doc) {
  if (!Reader::ObjectOrNull(doc)) return std::nullopt;
  Reader top(doc);
  VettedView view;
  const JsonValue* inbounds = nullptr;
  const JsonValue* outbounds = nullptr;
  if (!top.List("inbounds", inbounds) || !top.List("outbounds", outbounds)) return std::nullopt;
  if (inbounds) {
    for (const auto& item : *inbounds) {
      if (!Reader::ObjectOrNull(item)) return std::nullopt;
      Reader r(item);
      Inbound in;
      // The port range is part of decoding, so 70000 is reported as invalid JSON, while 1023
      // passes here and meets its own message later.
      if (!r.String("type", in.type) || !r.String("tag", in.tag) || !r.String("listen", in.listen) ||
          !r.Integer("listen_port", 0, 65535, in.listen_port) ||
          !r.Bool("set_system_proxy", in.set_system_proxy))
        return std::nullopt;
      view.inbounds.push_back(std::move(in));
    }
  }
  // Copied without looking inside, so that a non-object entry is reported as an invalid outbound
  // and not as invalid JSON.
  if (outbounds) view.outbounds.assign(outbounds->begin(), outbounds->end());
  if (const JsonValue* route = top.Get("route")) {
    if (!route->is_object()) return std::nullopt;
    Reader r(*route);
    const JsonValue* rules = nullptr;
    if (!r.String("final", view.final_outbound) || !r.List("rules", rules)) return std::nullopt;
    if (rules) {
      for (const auto& rule : *rules) {
        if (!Reader::ObjectOrNull(rule)) return std::nullopt;
        // A null rule becomes an object with no keys. It cannot match a rule shape, since each of
        // those needs exactly four keys.
        view.rules.push_back(rule.is_null() ? JsonValue::object() : rule);
      }
    }
  }
  return view;
}

// The outbound's "network": one word or a list of words, each "tcp" or "udp";
// nothing (or an empty list) means both.
bool DecodeNetworks(const Reader& r, std::set<std::string>& out) {
  out.clear();
  const JsonValue* v = r.Get("network");
  std::vector<JsonValue> words;
  if (!v) {
  } else if (v->is_string()) {
    words.push_back(*v);
  } else if (v->is_array()) {
    words.assign(v->begin(), v->end());
  } else {
    return false;
  }
  for (const auto& w : words) {
    if (!w.is_string()) return false;
    std::string word = w.get<std::string>();
    // The words are case-sensitive, and one unknown word spoils the whole list.
    if (word != "tcp" && word != "udp") return false;
    out.insert(word);
  }
  // The default applies only when nothing was named: "udp" alone stays {udp}, which the Hysteria2
  // check then refuses.
  if (out.empty()) out = {"tcp", "udp"};
  return true;
}

// Blanks inside a name are allowed: "eth 0" passes, "eth0 " does not. An empty string returns
// false, so callers test for emptiness themselves.
bool HasEdgeSpaceOrNul(const std::string& s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  if (s.find('\0') != std::string::npos) return true;
  return !s.empty() && (space(s.front()) || space(s.back()));
}

// What an elevated engine must not be given: file, clock and listener power
// beyond what the app's own profiles ask for.
Error CheckPrivilegedSettings(const JsonValue& doc) {
  auto refuse = [](const char* path) {
    return Error::New(std::string("proxy profile must not set ") + path);
  };
  Reader top(doc);
  if (const JsonValue* log = top.Get("log"); log && log->is_object()) {
    if (const JsonValue* output = Reader(*log).Get("output")) {
      // A value that is not a string becomes "?", which matches none of the accepted outputs and
      // is therefore refused.
      std::string to = output->is_string() ? output->get<std::string>() : "?";
      if (to != "" && to != "stderr" && to != "stdout") return refuse("log.output");
    }
  }
  if (const JsonValue* ntp = top.Get("ntp"); ntp && ntp->is_object()) {
    auto it = ntp->find("write_to_system");
    // Absent, null and false pass; anything else, such as 1 or "false", is refused. The type test
    // must come before get<bool>, which throws on another type.
    if (it != ntp->end() && !it->is_null() && !(it->is_boolean() && !it->get<bool>()))
      return refuse("ntp.write_to_system");
  }
  if (const JsonValue* experimental = top.Get("experimental"); experimental && experimental->is_object()) {
    Reader exp(*experimental);
    if (const JsonValue* cache = exp.Get("cache_file"); cache && cache->is_object()) {
      auto it = cache->find("enabled");
      if (it != cache->end() && !it->is_null() && !(it->is_boolean() && !it->get<bool>()))
        return refuse("experimental.cache_file");
    }
    // Presence is enough here: even an empty object is refused, and only an absent or null member
    // passes.
    if (exp.Get("clash_api")) return refuse("experimental.clash_api");
  }
  if (const JsonValue* debug = top.Get("debug"); debug && debug->is_object()) {
    auto it = debug->find("listen");
    if (it != debug->end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty()))
      return refuse("debug.listen");
  }
  for (const char* key : {"services", "endpoints"}) {
    // Only an absent member, null or an empty array passes; an empty object is refused too.
    if (const JsonValue* v = top.Get(key); v && !(v->is_array() && v->empty())) return refuse(key);
  }
  return {};
}

}  // namespace

bool IsLiteralFixtureCIDR(std::string_view text) {
  auto prefix = Prefix::Parse(text);
  if (!prefix || !prefix->addr.Is4() || prefix->bits != 32) return false;
  auto b = prefix->addr.As4();
  // The mask keeps the high half of the second byte, which covers 172.16 to 172.31: 31 & 0xF0 is
  // 16, but 32 & 0xF0 is 32.
  return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// Works in two steps: first the keys and their JSON types, then the values. A null race passes the
// first step but cannot pass the second, because its empty fallback differs from the transport's
// tag.
Error ValidateWindowsProxyRace(const JsonValue& race, const std::string& underlay) {
  const Error invalid = Error::New("invalid Windows Packet Race outbound");
  if (!Reader::ObjectOrNull(race)) return invalid;
  // These sets, with allowed_ports and max_payload_size, are the full list of accepted keys. A new
  // engine option for this outbound must be added here, or profiles that use it are refused.
  static const std::set<std::string> kStrings = {"type", "tag",          "session_id",
                                                 "key",  "fallback_tag", "bind_interface"};
  static const std::set<std::string> kPaths = {"direct", "mow", "relay2", "relay3"};
  static const std::set<std::string> kBools = {"allow_any_port", "diagnostics"};
  Reader r(race);
  if (race.is_object()) {
    for (const auto& [key, value] : race.items()) {
      // Null counts as absent, but only under a known key. This has to come before the type
      // checks, which would refuse a null.
      if (value.is_null()) {
        if (kStrings.count(key) || kPaths.count(key) || kBools.count(key) || key == "allowed_ports" ||
            key == "max_payload_size")
          continue;
        return invalid;
      }
      if (kStrings.count(key)) {
        if (!value.is_string()) return invalid;
      } else if (kBools.count(key)) {
        if (!value.is_boolean()) return invalid;
      } else if (kPaths.count(key)) {
        if (!value.is_object()) return invalid;
        Reader path(value);
        for (const auto& [field, v] : value.items()) {
          // Paths have a closed key list of their own, and here even a null under another name is
          // refused.
          if (field != "server" && field != "server_port") return invalid;
        }
        std::string server;
        int64_t port = 0;
        if (!path.String("server", server) || !path.Integer("server_port", 0, 65535, port)) return invalid;
      } else if (key == "allowed_ports") {
        if (!value.is_array()) return invalid;
        for (const auto& p : value) {
          int64_t port = 0;
          if (!Reader::IntegerValue(p, 0, 65535, port)) return invalid;
        }
      } else if (key == "max_payload_size") {
        int64_t size = 0;
        // Only the type matters at this point; the full int64 range lets a value such as -1
        // through to the payload check and its clearer message.
        if (!Reader::IntegerValue(value, INT64_MIN, INT64_MAX, size)) return invalid;
      } else {
        return invalid;
      }
    }
  }
  std::string bind, fallback;
  bool diagnostics = false;
  int64_t max_payload = 0;
  // The results can be dropped because the loop above has already proved the types; absent keys
  // leave the defaults.
  r.String("bind_interface", bind);
  r.String("fallback_tag", fallback);
  r.Bool("diagnostics", diagnostics);
  r.Integer("max_payload_size", INT64_MIN, INT64_MAX, max_payload);
  // Both sides are empty in an ordinary run. In the probe the race has to name the same interface
  // as the transport.
  if (bind != underlay) return Error::New("Windows Packet Race underlay binding is inconsistent");
  if (diagnostics && underlay.empty())
    return Error::New("scoped Packet Race diagnostics require the isolated A/B target");
  if (fallback != kTransportTag) return Error::New("Windows Packet Race fallback must use Hysteria2");
  // Zero stands for no limit given and passes, whether absent or written out. Otherwise both ends
  // are included: 1129 and 1309 pass, 1128 and 1310 fail.
  if (max_payload != 0 && (max_payload < 1129 || max_payload > 1309))
    return Error::New("Windows Packet Race payload limit is invalid");
  return {};
}

// The order of the checks decides which message a profile with several faults gets, so moving one
// changes what callers see.
Error ValidateProxyProfileForRuntime(std::string_view profile, const VetOptions& options) {
  const Error invalid_json = Error::New("invalid proxy profile JSON");
  auto doc = corvane::ParseJSON(profile);
  if (!doc) return invalid_json;
  auto view = DecodeView(*doc);
  if (!view) return invalid_json;

  // An absent or null list counts as zero inbounds and fails here.
  if (view->inbounds.size() != 1) return Error::New("proxy profile must have exactly one inbound");
  const Inbound& in = view->inbounds[0];
  if (in.type != "mixed" || in.tag != kInboundTag)
    return Error::New("proxy profile must use the Tarvo mixed inbound");
  if (in.listen != "127.0.0.1" && in.listen != "::1")
    return Error::New("proxy listener must bind to loopback only");
  // A missing port reads as 0 and fails here; the upper bound was already kept by DecodeView.
  if (in.listen_port < 1024) return Error::New("proxy listener port is invalid");
  if (in.set_system_proxy) return Error::New("system proxy changes are forbidden in proxy mode");
  if (view->final_outbound != kTransportTag)
    return Error::New("the Windows proxy must not fall back to a direct route");

  const Error invalid_outbound = Error::New("invalid Windows proxy outbound");
  // A pass of its own finds the transport's binding first, so the race may stand before the
  // transport in the list and still be compared with it.
  std::string underlay;
  for (const auto& raw : view->outbounds) {
    if (!Reader::ObjectOrNull(raw)) return invalid_outbound;
    Reader r(raw);
    std::string tag, bind;
    if (!r.String("tag", tag) || !r.String("bind_interface", bind)) return invalid_outbound;
    if (tag == kTransportTag) underlay = bind;
  }
  // Outside the probe a bound transport is refused; inside it, the binding must be present and
  // free of edge blanks.
  if (!underlay.empty() && (!options.test_underlay_binding_allowed || HasEdgeSpaceOrNul(underlay)))
    return Error::New("interface binding is allowed only for the isolated UDP A/B probe");
  if (options.test_underlay_binding_allowed && underlay.empty())
    return Error::New("the isolated UDP A/B probe requires a bound underlay interface");

  // Each flag admits its outbound once. A second one with the same tag falls through to the final
  // else, while the order in the list does not matter.
  bool transport = false, race = false, fixture = false;
  for (const auto& raw : view->outbounds) {
    Reader r(raw);
    std::string type, tag, bind;
    std::set<std::string> networks;
    if (!r.String("type", type) || !r.String("tag", tag) || !DecodeNetworks(r, networks) ||
        !r.String("bind_interface", bind))
      return invalid_outbound;
    if (!transport && tag == kTransportTag && type == "hysteria2") {
      if (!networks.count("tcp") || !networks.count("udp"))
        return Error::New("Windows Hysteria2 must allow TCP and UDP");
      if (bind != underlay) return Error::New("Windows Hysteria2 underlay binding is inconsistent");
      transport = true;
    } else if (!race && tag == kRaceTag && type == "tarvo-race") {
      if (Error err = ValidateWindowsProxyRace(raw, underlay)) return err;
      race = true;
    } else if (options.fixture_routes_allowed && !fixture && tag == kFixtureTag && type == "direct") {
      fixture = true;
    } else {
      return Error::New("unexpected Windows proxy outbound");
    }
  }
  if (!transport) return Error::New("proxy profile is missing Hysteria2");

  bool timeout_rule = false, race_rule = false, fixture_rule = false;
  for (const auto& rule : view->rules) {
    auto value = [&rule](const char* key) { return StringOf(rule, key); };
    // Counting the keys shuts out extra conditions: the branches below name the members they
    // expect, so a fifth, such as "port", makes the rule unexpected.
    bool four = rule.size() == 4;
    bool ours = value("inbound") == kInboundTag;
    if (ours && value("network") == "udp" && value("action") == "route-options" && !timeout_rule && four) {
      // The first three keys already identify the rule, so a missing or different time-out gets
      // this message instead of the general one.
      if (value("udp_timeout") != "120s") return Error::New("invalid Windows SOCKS UDP idle timeout");
      // From here on the race's route may follow. One that comes earlier, or that has no race
      // outbound behind it, is unexpected.
      timeout_rule = true;
    } else if (race && timeout_rule && !race_rule && ours && value("network") == "udp" &&
               value("action") == "route" && value("outbound") == kRaceTag && four) {
      race_rule = true;
    } else if (fixture && !fixture_rule && ours && value("action") == "route" &&
               value("outbound") == kFixtureTag && four) {
      // ip_cidr has to be the fourth key, and a list of exactly one string, so one rule opens one
      // address.
      auto it = rule.find("ip_cidr");
      if (it == rule.end() || !it->is_array() || it->size() != 1 || !(*it)[0].is_string() ||
          !IsLiteralFixtureCIDR((*it)[0].get<std::string>()))
        return Error::New("QA direct route must reference one private or loopback IPv4 address");
      fixture_rule = true;
    } else {
      return Error::New("unexpected Windows proxy route rule");
    }
  }
  // The reverse of the check in the loop: a race outbound without a route leading to it is refused
  // too.
  if (race && !race_rule) return Error::New("Windows Packet Race requires its SOCKS UDP route");
  return CheckPrivilegedSettings(*doc);
}

Result<std::string> PrepareProxyProfileForSystemRouteWithUnderlay(std::string_view profile,
                                                                  const std::string& underlay) {
  auto doc = corvane::ParseJSON(profile);
  if (!doc || !Reader::ObjectOrNull(*doc)) return Error::New("invalid proxy profile JSON");
  // Null passes the shape test above, so it is caught here and reported like a missing route.
  if (doc->is_null()) return Error::New("proxy profile has no valid route object");
  auto route = doc->find("route");
  if (route == doc->end() || !route->is_object())
    return Error::New("proxy profile has no valid route object");
  (*route)["auto_detect_interface"] = false;
  // Erasing an absent key does nothing. route points into doc, so both edits land in the text
  // dumped at the end.
  route->erase("default_interface");
  if (!underlay.empty()) {
    auto outbounds = doc->find("outbounds");
    if (outbounds == doc->end() || !outbounds->is_array() || outbounds->empty())
      return Error::New("proxy profile has no valid outbound list");
    // The whole list is checked before the first change, since indexing a number by key would
    // throw and a null would quietly become an object.
    for (const auto& o : *outbounds) {
      if (!o.is_object()) return Error::New("proxy profile has no valid outbound list");
    }
    for (auto& o : *outbounds) {
      std::string type = StringOf(o, "type");
      // Both game outbounds get the same name because the vetting compares their bindings; other
      // types keep what they had.
      if (type == "hysteria2" || type == "tarvo-race") o["bind_interface"] = underlay;
    }
  }
  return corvane::DumpJSON(*doc);
}

Result<std::string> ProxyAddressFromProfile(std::string_view profile) {
  auto doc = corvane::ParseJSON(profile);
  if (!doc || !Reader::ObjectOrNull(*doc)) return Error::New("invalid proxy profile JSON");
  const JsonValue* inbounds = nullptr;
  if (!Reader(*doc).List("inbounds", inbounds)) return Error::New("invalid proxy profile JSON");
  std::vector<Inbound> found;
  if (inbounds) {
    for (const auto& item : *inbounds) {
      if (!Reader::ObjectOrNull(item)) return Error::New("invalid proxy profile JSON");
      Reader r(item);
      Inbound in;
      if (!r.String("listen", in.listen) || !r.Integer("listen_port", 0, 65535, in.listen_port))
        return Error::New("invalid proxy profile JSON");
      found.push_back(std::move(in));
    }
  }
  // The upper bound comes from the Integer call above, so a port that passes lies between 1024 and
  // 65535.
  if (found.size() != 1 || found[0].listen_port < 1024) return Error::New("invalid proxy listener endpoint");
  std::string host = found[0].listen;
  // Brackets keep the port apart from an IPv6 host: "::1" with 1080 becomes "[::1]:1080".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string address = host + ":" + std::to_string(found[0].listen_port);
  // The finished text is checked, not its parts, so a wildcard address or a host name is refused
  // here.
  if (Error err = ValidateLoopbackListenAddress(address)) return err;
  return address;
}

Error ValidateLoopbackListenAddress(std::string_view address) {
  auto parsed = Socksaddr::Parse(address);
  if (!parsed)
    return Error::New("invalid WFP redirect listener address: address " + std::string(address) +
                      ": not a host and port");
  // IsIP comes first because a host name can parse as an endpoint without giving an address to
  // test.
  if (!parsed->IsIP() || !parsed->addr.IsLoopback())
    return Error::New("WFP redirect listener must bind to a loopback IP");
  return {};
}

}  // namespace tarvo::agent
