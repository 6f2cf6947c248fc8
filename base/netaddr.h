#pragma once
// Addresses used throughout the engine: an IP address that may be absent, a
// prefix, and the socket address (IP or domain name, plus port) that every
// destination and source is.

#include <boost/asio/ip/address.hpp>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// An IPv4 or IPv6 address, or no address at all (the default).
class IPAddr {
 public:
  IPAddr() = default;
  IPAddr(const boost::asio::ip::address& a) : a_(a), valid_(true) {}  // NOLINT
  // Accepts dotted IPv4 and IPv6 text (with an optional %zone); nullopt otherwise.
  static std::optional<IPAddr> Parse(std::string_view text);

  bool IsValid() const { return valid_; }
  bool Is4() const { return valid_ && a_.is_v4(); }
  bool Is6() const { return valid_ && a_.is_v6(); }
  bool Is4In6() const { return Is6() && a_.to_v6().is_v4_mapped(); }
  // The IPv4 address of an IPv4-mapped IPv6 address; others unchanged.
  IPAddr Unmap() const;
  bool IsLoopback() const { return valid_ && a_.is_loopback(); }
  bool IsUnspecified() const { return valid_ && a_.is_unspecified(); }
  int BitLen() const { return !valid_ ? 0 : a_.is_v4() ? 32 : 128; }
  const boost::asio::ip::address& asio() const { return a_; }
  // "" for no address.
  std::string String() const;

  friend bool operator==(const IPAddr& x, const IPAddr& y) {
    return x.valid_ == y.valid_ && (!x.valid_ || x.a_ == y.a_);
  }
  friend bool operator<(const IPAddr& x, const IPAddr& y) {
    if (x.valid_ != y.valid_) return !x.valid_;
    return x.valid_ && x.a_ < y.a_;
  }

 private:
  boost::asio::ip::address a_;
  bool valid_ = false;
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

}  // namespace corvane
