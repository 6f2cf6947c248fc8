#pragma once
// Payloads and messages for this folder's tests.

#include <memory>
#include <string>
#include <vector>

#include "engine/vellquic/hysteria2/udp_message.h"

namespace corvane::vellquic::hysteria2::testing {

// An IPv4 address with a five-digit port: a 21-byte destination text.
inline const std::string kDest21 = "203.113.100.101:54321";

// Bytes that differ from one offset (and one seed) to the next.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed);
  return v;
}

inline UDPMessage MakeMessage(uint32_t session, uint16_t packet, uint8_t id, uint8_t total, std::string dest,
                              std::vector<uint8_t> payload) {
  auto owned = std::make_shared<std::vector<uint8_t>>(std::move(payload));
  UDPMessage m;
  m.session_id = session;
  m.packet_id = packet;
  m.fragment_id = id;
  m.fragment_total = total;
  m.destination = std::move(dest);
  m.data = *owned;
  m.hold = owned;
  return m;
}

}  // namespace corvane::vellquic::hysteria2::testing
