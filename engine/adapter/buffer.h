#pragma once
// The engine's datagram and stream-chunk buffer: the pooled buffer of the
// base library, shared with the QUIC transport's sockets.

#include "base/packet_buffer.h"

namespace corvane::adapter {

using PacketBuffer = tarvo::PacketBuffer;

}  // namespace corvane::adapter
