#pragma once
// Address rewriting for flows routed at packet level. A client that pinged a
// fake address gets its echo sent to the address the name resolved to, and
// the replies come back from the address it pinged, so neither side sees the
// other's address.

#include <span>

#include "engine/adapter/adapter.h"
#include "engine/common/netaddr.h"

namespace corvane::route {

// Sets the source, or the destination, of one whole IPv4 or IPv6 packet in
// place, and recomputes what covers it: the IPv4 header checksum, and for
// ICMPv6 the message checksum (its pseudo-header holds both addresses).
// Fails, leaving the packet as it was, when it is not a whole IP packet of
// the address's family.
Error RewritePacketSource(std::span<uint8_t> packet, const IPAddr& source);
Error RewritePacketDestination(std::span<uint8_t> packet, const IPAddr& destination);

// Packets written back to the client through the result carry `source`.
adapter::DirectRouteContextPtr NewSourceRewritingContext(adapter::DirectRouteContextPtr inner, IPAddr source);
// Packets sent on through the result carry `destination`.
adapter::DirectRouteDestinationPtr NewDestinationRewritingDestination(
    adapter::DirectRouteDestinationPtr inner, IPAddr destination);

}  // namespace corvane::route
