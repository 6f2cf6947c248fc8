#pragma once
// Sockets behind transparent-proxy steering: where a redirected connection or
// datagram was going, and sockets that answer from that address, so that the
// application sees its replies come from the destination it addressed.

#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/netaddr.h"

namespace tarvo::platform {

// The destination a NAT-redirected TCP connection addressed, asked of its socket.
Result<Socksaddr> OriginalDestination(int fd);

// The destination a datagram addressed, from its control data (the socket asks
// for it with IP_RECVORIGDSTADDR / IPV6_RECVORIGDSTADDR). IPv4-mapped
// addresses come back as IPv4.
Result<Socksaddr> DestinationFromControl(std::span<const uint8_t> control);

// Lets the socket take connections and datagrams for addresses that are not
// its own (and bind to them). An IPv6 socket on the unspecified address also
// takes IPv4, so it gets both families' options when v4 is set too.
// recv_orig_dst: datagrams carry their destination in control data.
Error SetTransparent(int fd, bool v4, bool v6, bool recv_orig_dst);

// A UDP socket bound to a foreign address and port, to send replies from it.
// mark: the SO_MARK of its packets (0: none).
Result<int> OpenTransparentUdp(const Socksaddr& from, uint32_t mark);

}  // namespace tarvo::platform
