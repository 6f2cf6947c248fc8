#include "engine/common/netaddr.h"

#include <algorithm>
#include <charconv>

namespace corvane {

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return IPAddr(a);
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return IPAddr(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a_.to_v6()));
}

std::string IPAddr::String() const { return valid_ ? a_.to_string() : std::string(); }

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IPAddr::Parse(text.substr(0, slash));
  auto len = text.substr(slash + 1);
  int bits = -1;
  if (!ip || len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || p != len.data() + len.size()) return std::nullopt;
  Prefix out{*ip, bits};
  if (!out.IsValid()) return std::nullopt;
  return out;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  if (addr.Is4()) {
    uint32_t v = addr.asio().to_v4().to_uint();
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return {IPAddr(boost::asio::ip::address_v4(v & mask)), bits};
  }
  auto bytes = addr.asio().to_v6().to_bytes();
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
  }
  return {IPAddr(boost::asio::ip::address_v6(bytes, addr.asio().to_v6().scope_id())), bits};
}

bool Prefix::Contains(const IPAddr& ip) const {
  if (!IsValid() || !ip.IsValid() || ip.Is4() != addr.Is4()) return false;
  Prefix other{ip, bits};
  return other.Masked().addr.asio() == Masked().addr.asio();
}

std::string Prefix::String() const { return addr.String() + "/" + std::to_string(bits); }

Socksaddr Socksaddr::FromHostPort(std::string_view host, uint16_t p) {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (auto ip = IPAddr::Parse(h)) return Socksaddr(*ip, p);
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
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return std::nullopt;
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
  if (addr.Is6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace corvane
