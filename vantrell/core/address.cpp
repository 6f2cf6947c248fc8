/*
 * Derives a report key, printable text and a base-library address from the stored bytes, with v6
 * deciding whether four or sixteen are read.
 */
#include "vantrell/core/address.h"

#include <arpa/inet.h>

namespace vantrell {

uint32_t Address::ReportKey() const {
  if (!v6) return v4();
  uint32_t w[4];
  std::memcpy(w, bytes, 16);
  // Addresses whose words are merely reordered share a key.
  return w[0] ^ w[1] ^ w[2] ^ w[3];
}

std::string Address::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof(buf))) return {};
  return buf;
}

tarvo::IPAddr Address::ToIPAddr() const {
  if (v6) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), bytes, 16);
    return tarvo::IPAddr::From16(b);
  }
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), bytes, 4);
  return tarvo::IPAddr::From4(b);
}

}  // namespace vantrell
