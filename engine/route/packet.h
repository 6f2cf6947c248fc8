#pragma once
// Packet-connection pieces the routing core puts around a UDP flow: adapters
// from the outbound's socket shapes to datagrams with addresses, the address
// translators that keep the client seeing the peer it addressed, an idle
// time-out, and the datagram copy loop.

#include <chrono>
#include <memory>

#include "engine/adapter/conn.h"
#include "engine/common/context.h"

namespace corvane::route {

namespace asio = boost::asio;

// A connected datagram stream (every datagram goes to its peer): reads report
// the peer as their source.
adapter::PacketConnPtr NewConnectedPacketConn(adapter::StreamPtr conn);
// A datagram socket as a packet connection.
adapter::PacketConnPtr NewDatagramPacketConn(adapter::DatagramSocketPtr conn);

// Writes addressed to `shown` go to `actual`; reads from `actual` are
// reported as coming from `shown`. With `ports_too` false only the
// addresses are compared and swapped and every datagram keeps its port;
// `two_way` false translates writes only.
adapter::PacketConnPtr NewTranslatingPacketConn(adapter::PacketConnPtr conn, Socksaddr actual,
                                                Socksaddr shown, bool ports_too, bool two_way);

// The client side of a flow with a fake destination: reads to `fake` become
// reads to `domain`, writes from `domain` are written as from `fake`;
// addresses only.
adapter::PacketConnPtr NewFakeIPPacketConn(adapter::PacketConnPtr conn, IPAddr fake, std::string domain);

// Closes `conn` once no datagram passed either way for `timeout`, after
// running `on_idle`. Every read and write renews the time.
adapter::PacketConnPtr NewIdleTimeoutPacketConn(adapter::PacketConnPtr conn, std::chrono::nanoseconds timeout,
                                                std::function<void()> on_idle);

// Copies datagrams until a read or a write fails; returns that error.
asio::awaitable<Error> CopyPackets(adapter::PacketConnPtr from, adapter::PacketConnPtr to);

}  // namespace corvane::route
