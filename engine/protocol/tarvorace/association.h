#pragma once
// A SOCKS5 UDP association carried by the race: one inbound packet connection
// whose datagrams go to many destinations. Each destination gets its own
// upstream flow, a race flow or one through the fallback outbound, decided
// when its first datagram arrives; answers go back to the client with the
// address they came from, and destinations that fall silent are closed.

#include <chrono>
#include <cstddef>
#include <memory>

#include "engine/adapter/conn.h"
#include "engine/common/context.h"

namespace corvane::tarvorace {

class Outbound;

// Destinations one association keeps open: each holds a reader and its
// buffer, and nothing else bounds what a client may address.
inline constexpr size_t kAssociationMaxDestinations = 1024;
// The request reader's buffer, and each answer's.
inline constexpr size_t kAssociationBufferSize = 16384;
// Room in front of an answer for the largest SOCKS5 UDP header (reserved
// bytes, fragment, address type, a 255-byte name with its length, port),
// which the inbound writes in place.
inline constexpr size_t kSocksAnswerHeadroom = 262;

struct AssociationTimings {
  // How often destinations are checked, and how long one may stay silent.
  std::chrono::nanoseconds sweep = std::chrono::seconds(15);
  std::chrono::nanoseconds idle = std::chrono::seconds(120);
};

const Error& ErrAssociationDestinationLimit();  // "tarvo-race association destination limit reached"

// Runs the association of `conn` on the connection's executor until the
// client ends it or `ctx` ends; then closes every destination's flow and,
// after their readers have ended, calls `on_close` once with the request
// reader's error.
void StartPacketAssociation(std::shared_ptr<Outbound> outbound, ContextPtr ctx, adapter::PacketConnPtr conn,
                            adapter::OnClose on_close, AssociationTimings timings);

}  // namespace corvane::tarvorace
