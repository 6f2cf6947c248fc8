#pragma once
// The engine names the addresses of base/ unqualified, and converts them to
// and from Asio's where it meets its sockets.

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "base/netaddr.h"

namespace corvane {

using tarvo::IPAddr;
using tarvo::Prefix;
using tarvo::Socksaddr;

// No address converts to Asio's default (0.0.0.0).
inline boost::asio::ip::address ToAsio(const IPAddr& a) {
  if (a.Is4()) return boost::asio::ip::address_v4(a.As4());
  if (a.Is6()) return boost::asio::ip::address_v6(a.As16(), a.zone());
  return {};
}

inline IPAddr FromAsio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return IPAddr::From4(a.to_v4().to_bytes());
  return IPAddr::From16(a.to_v6().to_bytes(), static_cast<uint32_t>(a.to_v6().scope_id()));
}

// The socket address of `to` for a socket of `family` (AF_INET or AF_INET6),
// for the system calls Asio has no batch form of: an IPv4 address on an IPv6
// socket is mapped. False where such a socket cannot reach it.
inline bool ToSockaddr(const Socksaddr& to, int family, sockaddr_storage& out, socklen_t& len) {
  out = {};
  const IPAddr ip = to.addr.Unmap();
  if (family == AF_INET && ip.Is4()) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&out);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(to.port);
    const auto b = ip.As4();
    std::memcpy(&s4->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
    return true;
  }
  if (family != AF_INET6 || !ip.IsValid()) return false;
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&out);
  s6->sin6_family = AF_INET6;
  s6->sin6_port = htons(to.port);
  std::memcpy(&s6->sin6_addr, ip.As16().data(), 16);
  s6->sin6_scope_id = ip.Is6() ? ip.zone() : 0;
  len = sizeof(sockaddr_in6);
  return true;
}

}  // namespace corvane
