#pragma once
// What becomes of one queued packet: the first packet of a connection without
// a decision (leaving) or a DNS answer (arriving). The kernel keeps the
// verdict's mark for the rest of the connection.

#include <cstddef>
#include <cstdint>

#include "vantrell/core/core.h"

namespace vantrell {

inline constexpr uint32_t kOwnSocketMark = 0x7654a001;
inline constexpr uint32_t kDirectMark = 0x7654a002;
inline constexpr uint32_t kProxyMark = 0x7654a003;

struct PacketVerdict {
  bool accept = true;
  uint32_t mark = 0;  // 0: none, decided again at the next packet
  bool operator==(const PacketVerdict&) const = default;
};

// Handles one packet on the packet thread; data starts at the IP header.
PacketVerdict HandlePacket(Core& core, const uint8_t* data, size_t len, bool inbound);

// Counts a verdict the kernel refused for this packet (its connection is then
// left to the queue's bypass or lost) and logs the first ten and every 500th.
void NoteVerdictFailure(Core& core, unsigned long error, const uint8_t* data, size_t len, bool inbound);

}  // namespace vantrell
