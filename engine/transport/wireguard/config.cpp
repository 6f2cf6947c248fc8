/*
 * Turns WireGuard endpoint options into the text that configures a device. Prepare checks the
 * options, converts the keys to hexadecimal and merges the peers' allowed prefixes into one
 * address list. Peers named by domain have no endpoint until ResolvePeers fills it in, and
 * NeedsResolve tells whether that step is due. ConfigText and ChooseBind read the endpoints, so
 * they belong after it.
 */
#include "engine/transport/wireguard/config.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "wireguard/crypto.h"

namespace corvane::transport::wireguard {
namespace {

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  // Unsigned, because a plain char above 0x7f could be negative and index outside the digits. The
  // byte 0xab gives 10 and 11, hence "ab".
  for (unsigned char b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// The key's text in hexadecimal; lengths are the device's to check.
Result<std::string> DecodeKey(const std::string& text) {
  auto bytes = tarvo::Base64Decode(text);
  if (!bytes) return Error::New("illegal base64 data");
  return Hex(*bytes);
}

// A prefix counts as within itself, which is how Merge drops duplicates.
bool Within(const Prefix& inner, const Prefix& outer) {
  return inner.bits >= outer.bits && outer.Contains(inner.addr);
}

// At equal addresses the shorter prefix sorts first, so a container comes before what it contains
// and Merge need only look at the last prefix kept.
bool Before(const Prefix& a, const Prefix& b) { return a.addr != b.addr ? a.addr < b.addr : a.bits < b.bits; }

// The fewest prefixes of one family that cover exactly the given ones:
// contained prefixes go, and two halves of one prefix become that prefix.
std::vector<Prefix> Merge(std::vector<Prefix> in) {
  for (auto& p : in) p = p.Masked();
  // Repeats until a pass changes nothing, since a join can make a new pair. Take a /23 given as
  // its first /24 and the two /25 halves of its second: the first pass leaves two /24s, the next
  // joins them into the /23.
  for (bool changed = true; changed;) {
    changed = false;
    std::sort(in.begin(), in.end(), Before);
    std::vector<Prefix> out;
    for (const auto& p : in) {
      if (!out.empty() && Within(p, out.back())) {
        changed = true;
        continue;
      }
      // Duplicates are already gone, so two neighbours of equal length under one parent are its
      // two halves. A prefix of length 0 has no parent, hence the check on bits.
      if (!out.empty() && out.back().bits == p.bits && p.bits > 0) {
        Prefix parent{p.addr, p.bits - 1};
        parent = parent.Masked();
        if (parent.addr == out.back().addr) {
          out.back() = parent;
          changed = true;
          continue;
        }
      }
      out.push_back(p);
    }
    in = std::move(out);
  }
  return in;
}

}  // namespace

// Each line starts with its newline because the text before it ends without one. The public key
// comes first, as in WireGuard's configuration protocol it opens a peer and the lines after it
// apply to that peer. Unset values are left out.
std::string PeerConfig::GenerateIpcLines() const {
  std::string s = "\npublic_key=" + public_key_hex;
  if (endpoint) s += "\nendpoint=" + endpoint->String();
  if (!pre_shared_key_hex.empty()) s += "\npreshared_key=" + pre_shared_key_hex;
  for (const auto& p : allowed_ips) s += "\nallowed_ip=" + p.String();
  if (keepalive != 0) s += fmt::format("\npersistent_keepalive_interval={}", keepalive);
  return s;
}

// Stops at the first invalid value; peers are numbered from 0 in the errors.
Result<PreparedConfig> Prepare(const std::string& private_key, uint16_t listen_port,
                               const std::vector<PeerOptions>& peers) {
  if (private_key.empty()) return Error::New("missing private key");
  auto key = DecodeKey(private_key);
  if (!key.ok()) return tarvo::Wrap(key.error(), "decode private key");
  PreparedConfig out;
  out.ipc_conf = "private_key=" + *key;
  if (listen_port != 0) out.ipc_conf += fmt::format("\nlisten_port={}", listen_port);

  std::vector<Prefix> v4, v6;
  for (size_t i = 0; i < peers.size(); ++i) {
    const PeerOptions& p = peers[i];
    PeerConfig c;
    // An address becomes the endpoint at once, while a domain is only kept as the destination for
    // ResolvePeers.
    if (p.endpoint.IsIP()) {
      c.endpoint = UdpAddr{p.endpoint.addr, p.endpoint.port};
    } else if (p.endpoint.IsFqdn()) {
      c.destination = p.endpoint;
    }
    auto pub = DecodeKey(p.public_key);
    if (!pub.ok()) return tarvo::Wrapf(pub.error(), "decode public key for peer {}", i);
    c.public_key_hex = *pub;
    if (!p.pre_shared_key.empty()) {
      auto psk = DecodeKey(p.pre_shared_key);
      if (!psk.ok()) return tarvo::Wrapf(psk.error(), "decode pre shared key for peer {}", i);
      c.pre_shared_key_hex = *psk;
    }
    if (p.allowed_ips.empty()) return tarvo::Errorf("missing allowed ips for peer {}", i);
    c.allowed_ips = p.allowed_ips;
    c.keepalive = p.persistent_keepalive_interval;
    if (!p.reserved.empty()) {
      // Checked before the copy below, which does not limit itself to the size of its target.
      if (p.reserved.size() != 3) {
        return tarvo::Errorf("invalid reserved value for peer {}, required 3 bytes, got {}", i,
                             p.reserved.size());
      }
      std::copy(p.reserved.begin(), p.reserved.end(), c.reserved.begin());
    }
    // Split by family because Merge handles one at a time; the result lists IPv4 first. Each peer
    // keeps its own prefixes unmerged.
    for (const auto& prefix : p.allowed_ips) (prefix.addr.Is4() ? v4 : v6).push_back(prefix);
    out.peers.push_back(std::move(c));
  }
  out.allowed_address = Merge(v4);
  auto six = Merge(v6);
  out.allowed_address.insert(out.allowed_address.end(), six.begin(), six.end());
  return out;
}

std::string ConfigText(const PreparedConfig& config) {
  std::string s = config.ipc_conf;
  for (const auto& p : config.peers) s += p.GenerateIpcLines();
  return s;
}

bool NeedsResolve(const std::vector<PeerConfig>& peers) {
  for (const auto& p : peers) {
    if (!p.endpoint && p.destination.IsFqdn()) return true;
  }
  return false;
}

Error ResolvePeers(std::vector<PeerConfig>* peers,
                   const std::function<Result<IPAddr>(const std::string&)>& resolve) {
  for (size_t i = 0; i < peers->size(); ++i) {
    PeerConfig& p = (*peers)[i];
    // Peers that already have an endpoint are skipped, so after a failure a second call resumes
    // with those still unresolved.
    if (p.endpoint || !p.destination.IsFqdn()) continue;
    auto ip = resolve(p.destination.fqdn);
    if (!ip.ok()) {
      return tarvo::Wrapf(ip.error(), "resolve endpoint domain for peer[{}]: {}", i, p.destination.String());
    }
    p.endpoint = UdpAddr{*ip, p.destination.port};
  }
  return {};
}

// With the standard bind or several peers, reserved bytes are listed per endpoint, leaving out
// peers with no endpoint or with zero bytes. A single peer with an endpoint on a non-standard bind
// gets a connected socket instead, and its bytes go into b.reserved.
BindChoice ChooseBind(const std::vector<PeerConfig>& peers, bool reaches_default_dialer) {
  BindChoice b;
  b.standard = reaches_default_dialer;
  if (!b.standard && peers.size() == 1 && peers[0].endpoint) {
    b.connected = true;
    b.connect_addr = *peers[0].endpoint;
    b.reserved = peers[0].reserved;
  }
  if (b.standard || peers.size() > 1) {
    for (const auto& p : peers) {
      if (p.endpoint && p.reserved != Reserved{}) b.per_endpoint.emplace_back(*p.endpoint, p.reserved);
    }
  }
  return b;
}

}  // namespace corvane::transport::wireguard
