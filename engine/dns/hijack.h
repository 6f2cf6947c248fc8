#pragma once
// Answers the DNS queries of a flow that a route rule took over ("hijack-dns")
// through the DNS router, on the flow's own connection: DNS over TCP framing on
// streams, one message per datagram on packet connections.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "base/packet_buffer.h"
#include "engine/adapter/conn.h"
#include "engine/adapter/inbound_context.h"
#include "engine/adapter/router.h"
#include "engine/common/context.h"

namespace corvane::dns {

namespace asio = boost::asio;

// Room left in front of a packet answer for the headers the lower layers add.
inline constexpr size_t kHijackHeadroom = 1024;
// A hijacked flow that sends nothing for this long ends.
inline constexpr std::chrono::seconds kHijackIdleTimeout{10};

// A datagram read before the flow was handed over, with the address the client
// sent it to.
struct PendingPacket {
  tarvo::PacketBuffer buffer;
  Socksaddr destination;
};

// Reads one framed query, starts its answer and returns once it is read; the
// caller may read the next one at once. Answers leave in one write each, in
// the order their exchanges finish; a failed exchange closes the stream.
// Several answers may be ready at once: `conn` must take concurrent writes,
// as one made by WithAnswerTurns does.
asio::awaitable<Error> HandleStreamDNSRequest(ContextPtr ctx, std::shared_ptr<adapter::DNSRouter> router,
                                              adapter::StreamPtr conn, adapter::InboundContext metadata);

// The client's stream as its answers share it: a write waits for the one
// before it to finish instead of failing as concurrent, since a stream takes
// one write at a time and a client may send its next query before the last
// answer is out. Reads go straight to `conn`.
adapter::StreamPtr WithAnswerTurns(adapter::StreamPtr conn);

// Answers the pending datagrams, then every datagram of the connection, each
// from the address it was sent to, until a read, decode or answer fails, ctx
// ends, or nothing moved for kHijackIdleTimeout. The connection is closed on
// return. `idle` is shortened by tests only.
asio::awaitable<Error> NewDNSPacketConnection(ContextPtr ctx, std::shared_ptr<adapter::DNSRouter> router,
                                              adapter::PacketConnPtr conn, std::vector<PendingPacket> pending,
                                              adapter::InboundContext metadata,
                                              std::chrono::nanoseconds idle = kHijackIdleTimeout);

}  // namespace corvane::dns
