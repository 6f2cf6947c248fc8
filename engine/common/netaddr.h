#pragma once
// The engine names the addresses of base/ unqualified, and converts them to
// and from Asio's where it meets its sockets.

#include <boost/asio/ip/address.hpp>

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

}  // namespace corvane
