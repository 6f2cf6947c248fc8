#pragma once
// Messages for this folder's tests, their payload held by the message.

#include <memory>
#include <string>
#include <vector>

#include "engine/vellquic/hysteria2/udp_message.h"

namespace corvane::vellquic::hysteria2::testing {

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
