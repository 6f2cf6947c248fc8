#pragma once
// The transport's packet socket over an engine packet connection, so that
// obfuscation, port hopping or a detour's UDP can sit beneath QUIC.

#include <memory>

#include "engine/adapter/conn.h"
#include "quic/socket.h"

namespace corvane::vellquic {

// Datagrams from sources that are not IP addresses are dropped; sends are
// queued (at most kSendQueue datagrams, a full queue drops like a full
// network) and written by one task, since an engine connection takes one
// write at a time while every connection of a listener sends on it. Closing
// the socket closes the engine connection.
std::shared_ptr<tarvo::quic::PacketSocket> NewPacketSocket(adapter::PacketConnPtr conn);
std::shared_ptr<tarvo::quic::PacketSocket> NewPacketSocket(adapter::DatagramSocketPtr conn);

inline constexpr size_t kSendQueue = 1024;

// Offered by sockets whose kernel buffers can be sized.
class BufferSizedSocket {
 public:
  virtual ~BufferSizedSocket() = default;
  virtual Error SetReadBuffer(int bytes) = 0;
  virtual Error SetWriteBuffer(int bytes) = 0;
};

// A connected UDP socket of an engine dialer beneath QUIC: sends go to the
// connected peer whatever they name, and everything received counts as
// `server`'s. Its kernel buffers can be sized.
std::shared_ptr<tarvo::quic::PacketSocket> NewConnectedPacketSocket(adapter::StreamPtr conn,
                                                                    tarvo::quic::Endpoint server);

// The server's address as the transport sees it; a name stands as the
// unspecified address, since the dialer alone resolves it and every datagram
// counts as the server's anyway.
tarvo::quic::Endpoint ServerEndpoint(const Socksaddr& addr);

}  // namespace corvane::vellquic
