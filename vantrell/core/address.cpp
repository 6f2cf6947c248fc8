#include "vantrell/core/address.h"

#include <arpa/inet.h>

namespace vantrell {

uint32_t Address::ReportKey() const {
  if (!v6) return v4();
  uint32_t w[4];
  std::memcpy(w, bytes, 16);
  return w[0] ^ w[1] ^ w[2] ^ w[3];
}

std::string Address::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof(buf))) return {};
  return buf;
}

}  // namespace vantrell
