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

}  // namespace corvane::vellquic
