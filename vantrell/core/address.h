#pragma once
// A captured address as the packets carry it: IPv4 in the first four bytes in
// network order (the rest zero), or sixteen IPv6 bytes.

#include <cstdint>
#include <cstring>
#include <string>

#include "base/netaddr.h"

namespace vantrell {

struct Address {
  bool v6 = false;
  uint8_t bytes[16] = {};

  static Address V4(uint32_t network_order) {
    Address a;
    std::memcpy(a.bytes, &network_order, 4);
    return a;
  }
  static Address V6(const uint8_t b[16]) {
    Address a;
    a.v6 = true;
    std::memcpy(a.bytes, b, 16);
    return a;
  }
  uint32_t v4() const {
    uint32_t x;
    std::memcpy(&x, bytes, 4);
    return x;
  }
  bool operator==(const Address& o) const { return v6 == o.v6 && std::memcmp(bytes, o.bytes, 16) == 0; }
  // The key reports are de-duplicated by: the IPv4 address, or the XOR of the
  // IPv6 address's four words.
  uint32_t ReportKey() const;
  // "a.b.c.d" or the standard IPv6 text; empty when it cannot be written.
  std::string Text() const;
  tarvo::IPAddr ToIPAddr() const;
};

}  // namespace vantrell
