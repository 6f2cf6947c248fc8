#pragma once
// A probe-only game profile for an exit, as the account service hands it to
// the latency probe: the race's direct path on the exit's relay, its other
// paths elsewhere, the transport on any external server.

#include <nlohmann/json.hpp>
#include <string>

#include "desktop/app/domain/vpn_plugin/windows_connection_profile.h"

namespace tarvo::app::testing {

// A version-3 race profile for helsinki as the account service hands it: three
// paths, 203.0.113.13 being helsinki's relay in the default exit table.
inline std::string HelsinkiGameProfile() {
  return R"({
    "outbounds": [
      {"type": "hysteria2", "tag": "game-transport", "server": "203.0.113.13", "server_port": 8443,
       "password": "pw", "up_mbps": 50,
       "tls": {"enabled": true, "server_name": "relay.example.test", "alpn": ["h3"]},
       "obfs": {"type": "salamander", "password": "ob"}},
      {"type": "tarvo-race", "tag": "game-race", "path_mode": "race",
       "direct": {"server": "203.0.113.13", "server_port": 9000},
       "mow": {"server": "198.51.100.20", "server_port": 9001},
       "relay2": {"server": "192.0.2.30", "server_port": 9002},
       "session_id": "0123456789abcdef0123456789abcdef", "key": ")" +
         std::string(43, 'A') + R"(",
       "allowed_ports": [9339, 22222]}
    ],
    "tarvo_windows_kvzr": {"version": 3, "probe_only": false, "egress": "helsinki", "race_paths": 3}
  })";
}

// The relay network's echo service the probe measures against, for a
// namespace whose loopback holds 10.250.0.1: each datagram's payload back to
// its sender after 20 ms. It says "READY" once it listens.
inline constexpr const char* kProbeEchoService =
    "import socket, time\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.bind(('10.250.0.1', 9339))\n"
    "print('READY', flush=True)\n"
    "while True:\n"
    "    data, peer = s.recvfrom(2048)\n"
    "    time.sleep(0.02)\n"
    "    s.sendto(data, peer)\n";

inline std::string ProbeProfile(WindowsRelay relay, int version = 3) {
  WindowsRelayInfo info = Info(relay);
  const char* others[] = {"198.51.100.20", "192.0.2.30", "192.0.2.40"};
  const char* names[] = {"mow", "relay2", "relay3"};
  JsonValue race = {{"type", "tarvo-race"},
                    {"tag", "game-race"},
                    {"path_mode", "race"},
                    {"direct", {{"server", info.address}, {"server_port", 9000}}}};
  for (int i = 0; i + 1 < info.racePathsV3; ++i)
    race[names[i]] = {{"server", others[i]}, {"server_port", 9001 + i}};
  race["session_id"] = std::string(32, 'a');
  race["key"] = std::string(43, 'A');
  race["allowed_ports"] = {9339, 22222};
  JsonValue p = {
      {"outbounds",
       {{{"type", "hysteria2"}, {"tag", "game-transport"}, {"server", "198.51.100.77"}, {"server_port", 443}},
        race}},
      {"tarvo_windows_kvzr",
       {{"version", version},
        {"probe_only", true},
        {"egress", info.egress},
        {"race_paths", info.racePathsV3}}}};
  return p.dump();
}

}  // namespace tarvo::app::testing
