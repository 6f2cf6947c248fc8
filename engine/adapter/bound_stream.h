#pragma once
// A datagram socket serving one peer, for callers that want a connected flow.

#include "engine/adapter/conn.h"

namespace corvane::adapter {

// A read is one received datagram, a write one datagram to `peer`. Datagrams
// have no half-close: CloseWrite does nothing and Close ends the socket.
StreamPtr NewBoundDatagramStream(DatagramSocketPtr socket, Socksaddr peer);

// The engine's packet connection in the operating system's shape: each read
// copies one datagram out (cut to the caller's buffer), each write copies one
// in behind the head room the connection asks for.
DatagramSocketPtr NewPacketConnSocket(PacketConnPtr conn);

}  // namespace corvane::adapter
