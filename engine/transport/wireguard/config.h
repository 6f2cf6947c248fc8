#pragma once
// What the endpoint hands our WireGuard device: the keys in hexadecimal,
// the peers checked in order, the configuration text and the choice of the
// bind. No I/O here; the endpoint drives the device with the results.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "wireguard/device.h"
#include "wireguard/driver.h"

namespace corvane::transport::wireguard {

using tarvo::Error;
using tarvo::IPAddr;
using tarvo::Prefix;
using tarvo::Result;
using tarvo::Socksaddr;
using tarvo::wireguard::Reserved;
using tarvo::wireguard::UdpAddr;

struct PeerOptions {
  Socksaddr endpoint;  // an IP literal, a domain, or neither
  std::string public_key;
  std::string pre_shared_key;
  std::vector<Prefix> allowed_ips;
  uint16_t persistent_keepalive_interval = 0;
  std::vector<uint8_t> reserved;
};

struct PeerConfig {
  Socksaddr destination;            // a domain endpoint, until it is resolved
  std::optional<UdpAddr> endpoint;  // a literal or resolved endpoint
  std::string public_key_hex;
  std::string pre_shared_key_hex;
  std::vector<Prefix> allowed_ips;
  uint16_t keepalive = 0;
  Reserved reserved{};

  // The peer's lines of the configuration text, each after a line feed.
  std::string GenerateIpcLines() const;
};

struct PreparedConfig {
  std::string ipc_conf;  // "private_key=" and, with a port, "listen_port="
  std::vector<PeerConfig> peers;
  std::vector<Prefix> allowed_address;  // all peers' allowed IPs, merged
};

// Checks and converts the keys and peers, in order; the first failure
// ends it.
Result<PreparedConfig> Prepare(const std::string& private_key, uint16_t listen_port,
                               const std::vector<PeerOptions>& peers);

// The head and every peer's lines, as the device is configured with them.
std::string ConfigText(const PreparedConfig& config);

// Peers given by a domain and not resolved yet.
bool NeedsResolve(const std::vector<PeerConfig>& peers);

// Resolves each domain endpoint in order; the first failure ends it.
Error ResolvePeers(std::vector<PeerConfig>* peers,
                   const std::function<Result<IPAddr>(const std::string&)>& resolve);

// Which bind carries the messages, and what it is told.
struct BindChoice {
  bool standard = true;  // the bind of our own; else the one over the dialer
  bool connected = false;
  UdpAddr connect_addr;
  Reserved reserved{};
  std::vector<std::pair<UdpAddr, Reserved>> per_endpoint;
};
BindChoice ChooseBind(const std::vector<PeerConfig>& peers, bool reaches_default_dialer);

}  // namespace corvane::transport::wireguard
