/*
 * Parses, prints, masks and compares IP addresses, prefixes and host-port pairs. An address of
 * either family sits in one 16-byte form, IPv4 in the last four bytes behind the mapped prefix, so
 * the family field alone tells an IPv4 address from its mapped IPv6 twin. Socksaddr::Parse splits
 * off the port, and FromHostPort then tries IPAddr::Parse before it settles for a domain name.
 * Malformed text comes back as nullopt.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace tarvo {
namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Zones mean something on link-local unicast (fe80::/10) and multicast
// addresses; elsewhere a written zone is dropped.
bool ZoneApplies(const std::array<uint8_t, 16>& b) {
  // The first test compares the top ten bits, so fe80 to febf pass and fec0 does not. The second
  // looks at the scope in the low four bits, so ff02 and ff12 both pass.
  return (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] == 0xFF && (b[1] & 0x0F) == 0x02);
}

}  // namespace

IPAddr IPAddr::From4(const std::array<uint8_t, 4>& bytes) {
  IPAddr a;
  a.family_ = Family::k4;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), a.bytes_.begin());
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin() + 12);
  return a;
}

IPAddr IPAddr::From16(const std::array<uint8_t, 16>& bytes, uint32_t zone) {
  IPAddr a;
  a.family_ = Family::k6;
  a.bytes_ = bytes;
  a.zone_ = zone;
  return a;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  // inet_pton stops at a NUL, so without this check text after an embedded one would be ignored.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  // The zone is split off before the address is read: the C library refuses it.
  auto percent = text.find('%');
  std::string head(text.substr(0, percent));
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET6, head.c_str(), b.data()) == 1) {
    uint32_t zone = 0;
    if (percent != std::string_view::npos && ZoneApplies(b)) {
      std::string name(text.substr(percent + 1));
      // An interface name is tried before a number. Text that is neither gives 0, which means no
      // zone.
      zone = if_nametoindex(name.c_str());
      if (zone == 0) zone = static_cast<uint32_t>(std::atoi(name.c_str()));
    }
    return From16(b, zone);
  }
  std::array<uint8_t, 4> v4{};
  // IPv4 text with a zone is refused, not stripped of it.
  if (percent == std::string_view::npos && inet_pton(AF_INET, head.c_str(), v4.data()) == 1) return From4(v4);
  return std::nullopt;
}

bool IPAddr::Is4In6() const {
  // The family test is needed because an IPv4 address carries the same twelve bytes.
  return Is6() && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes_.begin());
}

IPAddr IPAddr::Unmap() const { return Is4In6() ? From4(As4()) : *this; }

bool IPAddr::IsLoopback() const {
  if (Is4()) return bytes_[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return Is6() && bytes_ == kLoopback6;
}

bool IPAddr::IsUnspecified() const {
  if (Is4()) return As4() == std::array<uint8_t, 4>{};
  return Is6() && bytes_ == std::array<uint8_t, 16>{};
}

std::array<uint8_t, 4> IPAddr::As4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (Is4()) {
    auto v4 = As4();
    return inet_ntop(AF_INET, v4.data(), buf, sizeof(buf));
  }
  if (!Is6()) return std::string();
  std::string out = inet_ntop(AF_INET6, bytes_.data(), buf, sizeof(buf));
  if (zone_ != 0) {
    char name[IF_NAMESIZE];
    out += '%';
    out += ZoneApplies(bytes_) && if_indextoname(zone_, name) != nullptr ? std::string(name)
                                                                         : std::to_string(zone_);
  }
  return out;
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IPAddr::Parse(text.substr(0, slash));
  auto len = text.substr(slash + 1);
  int bits = -1;
  // At most three characters and no leading zero: "0" passes, "08" does not. from_chars accepts a
  // minus sign, so "-1" gets through to IsValid, which refuses it.
  if (!ip || len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || p != len.data() + len.size()) return std::nullopt;
  Prefix out{*ip, bits};
  if (!out.IsValid()) return std::nullopt;
  return out;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  // The 16-byte form holds an IPv4 address in its last four bytes.
  int skip = addr.Is4() ? 96 : 0;
  auto bytes = addr.As16();
  for (int i = skip / 8; i < 16; ++i) {
    int keep = std::clamp(bits + skip - i * 8, 0, 8);
    bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
  }
  IPAddr masked = addr.Is4() ? IPAddr::From4({bytes[12], bytes[13], bytes[14], bytes[15]})
                             : IPAddr::From16(bytes, addr.zone());
  return {masked, bits};
}

bool Prefix::Contains(const IPAddr& ip) const {
  if (!IsValid() || !ip.IsValid() || ip.Is4() != addr.Is4()) return false;
  // Both addresses are cut to the same length and compared whole, zone included, so a zoned
  // link-local address is not inside a prefix written without that zone.
  Prefix other{ip, bits};
  return other.Masked().addr == Masked().addr;
}

std::string Prefix::String() const { return addr.String() + "/" + std::to_string(bits); }
Socksaddr Socksaddr::FromHostPort(std::string_view host, uint16_t p) {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (auto ip = IPAddr::Parse(h)) return Socksaddr(*ip, p);
  // The host is stored as given, so brackets around text that is not an address stay.
  return FromFqdn(std::string(host), p);
}

std::optional<Socksaddr> Socksaddr::Parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // bare IPv6 needs brackets
  }
  // Reading into a type wider than the port lets 65536 be seen and refused instead of wrapping to
  // 0. An unsigned target also makes from_chars reject "-1".
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value > 65535)
    return std::nullopt;
  // An empty host, as in ":80", still gives a value here, but one whose IsValid is false.
  return FromHostPort(host, static_cast<uint16_t>(value));
}

Socksaddr Socksaddr::Unwrap() const {
  Socksaddr s = *this;
  s.addr = addr.Unmap();
  return s;
}

std::string Socksaddr::AddrString() const { return IsIP() ? addr.String() : fqdn; }

std::string Socksaddr::String() const {
  std::string host = AddrString();
  // The brackets keep the address's own colons apart from the port's, so Parse can read the text
  // back.
  if (addr.Is6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace tarvo
