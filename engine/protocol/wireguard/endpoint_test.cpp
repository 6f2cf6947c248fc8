// Refusals of the "wireguard" endpoint when an engine is built from JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "engine/instance/testing/running_engine.h"

namespace corvane::wireguard {
namespace {

// Repeats one character 32 times, the length of a WireGuard key, so the refusals below don't come
// from a malformed key.
std::string Key(char fill) { return tarvo::Base64Encode(std::string(32, fill)); }

// Starts from a complete peer; update adds the keys of extra or replaces those already present, so
// a case states only what it changes.
nlohmann::json Peer(nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json p = {
      {"address", "192.0.2.1"}, {"port", 51820}, {"public_key", Key('p')}, {"allowed_ips", "10.0.0.0/24"}};
  p.update(extra);
  return p;
}

TEST(WireGuardEndpointOptions, Refusals) {
  // The error is a fragment of the expected message. A reserved value of 1, 2, 300 already fails
  // while the options are decoded, since 300 exceeds 255, whereas two bytes decode well and are
  // refused later by their count.
  struct Case {
    const char* name;
    nlohmann::json endpoint;
    std::string error;
  } cases[] = {
      {"listen port with detour",
       {{"private_key", Key('k')}, {"listen_port", 51820}, {"detour", "direct"}, {"peers", {Peer()}}},
       "`listen_port` is conflict with `detour`"},
      {"no private key", {{"peers", {Peer()}}}, "missing private key"},
      {"reserved of two bytes",
       {{"private_key", Key('k')}, {"peers", {Peer({{"reserved", {1, 2}}})}}},
       "invalid reserved value for peer 0, required 3 bytes, got 2"},
      {"reserved as base64 of two bytes",
       {{"private_key", Key('k')}, {"peers", {Peer({{"reserved", "AQI="}})}}},
       "invalid reserved value for peer 0, required 3 bytes, got 2"},
      {"reserved out of range",
       {{"private_key", Key('k')}, {"peers", {Peer({{"reserved", {1, 2, 300}}})}}},
       "uint8"},
      {"user-space stack", {{"private_key", Key('k')}, {"peers", {Peer()}}}, "create WireGuard device: "},
  };
  for (auto& c : cases) {
    // Added here so that the cases list only the options that matter to them.
    c.endpoint["type"] = "wireguard";
    c.endpoint["tag"] = "wg";
    nlohmann::json profile = {{"log", {{"disabled", true}}},
                              {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
                              {"endpoints", {c.endpoint}}};
    testing::RunningEngine engine(profile.dump());
    // A failure text without the fragment fails the case, as does an engine that starts without
    // any failure.
    EXPECT_NE(engine.failure().find(c.error), std::string::npos) << c.name << ": " << engine.failure();
  }
}

}  // namespace
}  // namespace corvane::wireguard
