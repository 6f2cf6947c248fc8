#pragma once
// Addresses used throughout: an IP address that may be absent, a prefix, and
// the socket address (IP or domain name, plus port) that every destination
// and source is. Plain values with no socket library behind them; the engine
// converts to and from Asio's types at its edges.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// An IPv4 or IPv6 address, or no address at all (the default). An IPv6
// address may carry a zone (the scope id of a link-local address).
class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr From4(const std::array<uint8_t, 4>& bytes);
  static IPAddr From16(const std::array<uint8_t, 16>& bytes, uint32_t zone = 0);
  // Accepts dotted IPv4 and IPv6 text (with an optional %zone: an interface
  // name or number, kept for link-local addresses only); nullopt otherwise.
  static std::optional<IPAddr> Parse(std::string_view text);

  bool IsValid() const { return family_ != Family::kNone; }
  bool Is4() const { return family_ == Family::k4; }
  bool Is6() const { return family_ == Family::k6; }
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address; others unchanged.
  IPAddr Unmap() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }
  // The last four bytes: the IPv4 address, also of an IPv4-mapped one.
  std::array<uint8_t, 4> As4() const;
  // The 16-byte form; an IPv4 address as its IPv4-mapped IPv6 address.
  const std::array<uint8_t, 16>& As16() const { return bytes_; }
  uint32_t zone() const { return zone_; }
  // "" for no address; an IPv6 zone prints as "%name" for a link-local
  // address on an interface that exists, else as "%number".
  std::string String() const;

  // No address first, then IPv4, then IPv6; by bytes, then by zone.
  friend bool operator==(const IPAddr& x, const IPAddr& y) = default;
  friend std::strong_ordering operator<=>(const IPAddr& x, const IPAddr& y) = default;

 private:
  enum class Family : uint8_t { kNone, k4, k6 };
  Family family_ = Family::kNone;
  std::array<uint8_t, 16> bytes_{};
  uint32_t zone_ = 0;
};

// An address and a prefix length; the address is kept as given (not masked).
struct Prefix {
  IPAddr addr;
  int bits = -1;

  bool IsValid() const { return addr.IsValid() && bits >= 0 && bits <= addr.BitLen(); }
  // "a.b.c.d/n" or "x::y/n"; nullopt otherwise.
  static std::optional<Prefix> Parse(std::string_view text);
  Prefix Masked() const;
  bool Contains(const IPAddr& ip) const;
  std::string String() const;
  friend bool operator==(const Prefix& x, const Prefix& y) { return x.addr == y.addr && x.bits == y.bits; }
};

// IP address or domain name, and a port.
struct Socksaddr {
  IPAddr addr;
  uint16_t port = 0;
  std::string fqdn;

  Socksaddr() = default;
  Socksaddr(IPAddr a, uint16_t p) : addr(std::move(a)), port(p) {}
  static Socksaddr FromFqdn(std::string name, uint16_t p) {
    Socksaddr s;
    s.fqdn = std::move(name);
    s.port = p;
    return s;
  }
  // A host that parses as an IP address becomes one; any other text is a domain.
  static Socksaddr FromHostPort(std::string_view host, uint16_t p);
  // "host:port", "[v6]:port"; nullopt when the port is missing or not a number.
  static std::optional<Socksaddr> Parse(std::string_view text);

  bool IsIP() const { return addr.IsValid(); }
  bool IsFqdn() const { return !IsIP() && !fqdn.empty(); }
  bool IsValid() const { return IsIP() || IsFqdn(); }
  Socksaddr Unwrap() const;
  // The host part: the IP text, else the domain.
  std::string AddrString() const;
  // "1.2.3.4:80", "[::1]:80", "example.com:443".
  std::string String() const;

  friend bool operator==(const Socksaddr& x, const Socksaddr& y) {
    return x.addr == y.addr && x.port == y.port && x.fqdn == y.fqdn;
  }
};

}  // namespace tarvo
